# The rules of the ZQ_FRONTING_DOMAINS setting, kept apart so that a test can run them in script
# mode: cmake -DZQ_FRONTING_DOMAINS=<value> -P cmake/fronting_domains_check.cmake
cmake_policy(SET CMP0007 NEW)  # empty entries count, so ",," is refused as a missing domain
include(${CMAKE_CURRENT_LIST_DIR}/service_hosts_check.cmake)

# Checks the four comma-separated entries of `value` (the worker suffix: "." and a domain of
# three labels; then three plain domains) and sets `out` to their list.
function(zq_check_fronting_domains value out)
  string(REPLACE "," ";" domains "${value}")
  list(LENGTH domains n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR
      "ZQ_FRONTING_DOMAINS: needs four entries (the worker suffix with its leading \".\", then three plain domains), got ${n}: \"${value}\"")
  endif()
  list(GET domains 0 suffix)
  if(NOT suffix MATCHES "^\\.")
    message(FATAL_ERROR
      "ZQ_FRONTING_DOMAINS: the worker suffix \"${suffix}\" must begin with \".\"")
  endif()
  string(SUBSTRING "${suffix}" 1 -1 suffix_name)
  zq_check_dns_name("ZQ_FRONTING_DOMAINS (worker suffix)" "${suffix_name}")
  string(REPLACE "." ";" labels "${suffix_name}")
  list(LENGTH labels nlabels)
  if(NOT nlabels EQUAL 3)
    message(FATAL_ERROR
      "ZQ_FRONTING_DOMAINS: the worker suffix \"${suffix}\" must have three labels, has ${nlabels}")
  endif()
  set(seen "${suffix}")
  foreach(i RANGE 1 3)
    list(GET domains ${i} d)
    zq_check_dns_name("ZQ_FRONTING_DOMAINS (plain domain ${i})" "${d}")
    list(FIND seen "${d}" dup)
    if(NOT dup EQUAL -1)
      message(FATAL_ERROR "ZQ_FRONTING_DOMAINS: \"${d}\" is given twice")
    endif()
    list(APPEND seen "${d}")
  endforeach()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zq_check_fronting_domains("${ZQ_FRONTING_DOMAINS}" domains)
  message(STATUS "ZQ_FRONTING_DOMAINS: ${domains}")
endif()
