# The configure-time rules of ZQ_CATALOG_KEYS: each case runs the check in script mode and
# expects it to pass or to fail with a message that names the fault.
# Run: cmake -DCHECK=<repo>/cmake/catalog_keys_check.cmake -P catalog_keys_setting.cmake
set(k1 "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=")
set(k2 "MCowBQYDK2VwAyEAkNxhCkQ0csenmoYMoRMp9IoN9XLUqaurCzneKlK9mvo=")
# An X25519 key has another algorithm identifier and so another prefix.
set(x25519 "MCowBQYDK2VuAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=")
set(cases
  "${k1},${k2}|PASS"
  "${k2},${k1}|PASS"
  "${k1}|two keys"
  "${k1},${k2},${k1}|two keys"
  "${k1},|two keys"
  "${k1},${x25519}|not an Ed25519 SubjectPublicKeyInfo"
  "${k1},MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArzihoA|not canonical"
  "${k1},MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArzihp=|not canonical"
  "${k1},MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArz-ho=|not canonical"
  "${k1},MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho|59 characters"
  "${k1},VH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=|44 characters"
)
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 value)
  list(GET parts 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DZQ_CATALOG_KEYS=${value}" -P ${CHECK}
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
  message(FATAL_ERROR "catalog key setting checks failed")
endif()
