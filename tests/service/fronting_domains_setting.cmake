# The configure-time rules of ZQ_FRONTING_DOMAINS: each case runs the check in script mode and
# expects it to pass or to fail with a message that names the fault.
# Run: cmake -DCHECK=<repo>/cmake/fronting_domains_check.cmake -P fronting_domains_setting.cmake
set(cases
  ".workers.zq.invalid,cdn-a.zq.invalid,cdn-b.zq.invalid,cdn-c.zq.invalid|PASS"
  ".w.example.net,front.example,b.example,c|PASS"
  ".workers.zq.invalid,cdn-a.zq.invalid,cdn-b.zq.invalid|four entries"
  ".workers.zq.invalid,a.example,b.example,c.example,d.example|four entries"
  "workers.zq.invalid,a.example,b.example,c.example|must begin with"
  ".zq.invalid,a.example,b.example,c.example|three labels"
  ".a.workers.zq.invalid,a.example,b.example,c.example|three labels"
  ".Workers.zq.invalid,a.example,b.example,c.example|not a valid lower-case DNS name"
  ".workers..invalid,a.example,b.example,c.example|not a valid lower-case DNS name"
  ".workers.zq.invalid,A.example,b.example,c.example|not a valid lower-case DNS name"
  ".workers.zq.invalid,a.example.,b.example,c.example|not a valid lower-case DNS name"
  ".workers.zq.invalid,a.example,-b.example,c.example|not a valid lower-case DNS name"
  ".workers.zq.invalid,a.example,,c.example|not a valid DNS name"
  ".workers.zq.invalid,a.example,b.example,a.example|given twice"
)
include(${CMAKE_CURRENT_LIST_DIR}/setting_cases.cmake)
zq_check_setting_cases(ZQ_FRONTING_DOMAINS ${CHECK} "fronting domain setting" ${cases})
