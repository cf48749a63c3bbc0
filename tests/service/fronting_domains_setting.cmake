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
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 value)
  list(GET parts 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DZQ_FRONTING_DOMAINS=${value}" -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages: compare with the white space folded.
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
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
  message(FATAL_ERROR "fronting domain setting checks failed")
endif()
