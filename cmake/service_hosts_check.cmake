# The rules of the ZQ_SERVICE_HOSTS setting, kept apart so that a test can run them in script
# mode: cmake -DZQ_SERVICE_HOSTS=<value> -P cmake/service_hosts_check.cmake

# Fails unless `name` is a lower-case DNS name: labels of 1 to 63 letters, digits and inner
# hyphens, dot-separated, at most 253 bytes in all.
function(zq_check_dns_name setting name)
  string(LENGTH "${name}" len)
  if(len EQUAL 0 OR len GREATER 253)
    message(FATAL_ERROR "${setting}: \"${name}\" is not a valid DNS name (1 to 253 bytes)")
  endif()
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  if(NOT name MATCHES "^${label}(\\.${label})*$")
    message(FATAL_ERROR
      "${setting}: \"${name}\" is not a valid lower-case DNS name (letters a-z, digits, inner hyphens, dot-separated labels)")
  endif()
  string(REPLACE "." ";" labels "${name}")
  foreach(l IN LISTS labels)
    string(LENGTH "${l}" llen)
    if(llen GREATER 63)
      message(FATAL_ERROR "${setting}: \"${name}\" has a label longer than 63 bytes")
    endif()
  endforeach()
endfunction()

# Checks the seven comma-separated names of `value` and sets `out` to their list.
function(zq_check_service_hosts value out)
  string(REPLACE "," ";" hosts "${value}")
  list(LENGTH hosts n)
  if(NOT n EQUAL 7)
    message(FATAL_ERROR
      "ZQ_SERVICE_HOSTS: needs seven host names in role order (api, sess, catalog, report, sync, route, storage), got ${n}: \"${value}\"")
  endif()
  set(roles api sess catalog report sync route storage)
  set(seen "")
  foreach(i RANGE 6)
    list(GET hosts ${i} h)
    list(GET roles ${i} role)
    zq_check_dns_name("ZQ_SERVICE_HOSTS (${role})" "${h}")
    list(FIND seen "${h}" dup)
    if(NOT dup EQUAL -1)
      list(GET roles ${dup} other)
      message(FATAL_ERROR
        "ZQ_SERVICE_HOSTS: roles ${other} and ${role} share the host \"${h}\"; each role needs its own")
    endif()
    list(APPEND seen "${h}")
  endforeach()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zq_check_service_hosts("${ZQ_SERVICE_HOSTS}" hosts)
  message(STATUS "ZQ_SERVICE_HOSTS: ${hosts}")
endif()
