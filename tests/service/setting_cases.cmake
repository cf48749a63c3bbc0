# Runs a configure-time check in script mode over a table of cases: each case is
# "<value>|PASS" or "<value>|<words the failure must name>". Included by the *_setting.cmake
# tests, which give the table.
cmake_policy(PUSH)
cmake_policy(SET CMP0007 NEW)  # an empty value is a case of its own
function(zq_check_setting_cases setting check what)
  set(failed 0)
  foreach(c IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 value)
    list(GET parts 1 want)
    execute_process(COMMAND ${CMAKE_COMMAND} "-D${setting}=${value}" -P ${check}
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
    message(FATAL_ERROR "${what} checks failed")
  endif()
endfunction()
cmake_policy(POP)
