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
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 value)
  list(GET parts 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DZQ_SERVICE_HOSTS=${value}" -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "refused \"${value}\": ${err}")
      set(failed 1)
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "accepted \"${value}\", wanted a failure naming \"${want}\"")
    set(failed 1)
  elseif(NOT err MATCHES "${want}")
    message(SEND_ERROR "\"${value}\" failed without naming \"${want}\": ${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "service host setting checks failed")
endif()
