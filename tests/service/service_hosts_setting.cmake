# The configure-time rules of ZQ_SERVICE_HOSTS: each case runs the check in script mode and
# expects it to pass or to fail with a message that names the fault.
# Run: cmake -DCHECK=<repo>/cmake/service_hosts_check.cmake -P service_hosts_setting.cmake
set(ok7 "a.example,b.example,c.example,d.example,e.example,f.example,g.example")
set(cases
  "${ok7}|PASS"
  "api.zq.invalid,sess.zq.invalid,catalog.zq.invalid,report.zq.invalid,sync.zq.invalid,route.zq.invalid,storage.zq.invalid|PASS"
  "x1,x-2.b,c.example,d.example,e.example,f.example,g.example|PASS"
  "a.example,b.example,c.example,d.example,e.example,f.example|seven host names"
  "${ok7},h.example|seven host names"
  "A.example,b.example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,-b.example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,b-.example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,b..example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,b.example.,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,b_x.example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,b.example:443,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example, b.example,c.example,d.example,e.example,f.example,g.example|not a valid lower-case DNS name"
  "a.example,,c.example,d.example,e.example,f.example,g.example|seven host names"
  "a.example,b.example,c.example,d.example,e.example,f.example,a.example|roles api and storage share"
  "a.example,b.example,c.example,c.example,e.example,f.example,g.example|roles catalog and report share"
  "a.example,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example,c.example,d.example,e.example,f.example,g.example|label longer than 63"
)
include(${CMAKE_CURRENT_LIST_DIR}/setting_cases.cmake)
zq_check_setting_cases(ZQ_SERVICE_HOSTS ${CHECK} "service host setting" ${cases})
