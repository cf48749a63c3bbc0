# The rules of the ZQ_CATALOG_KEYS setting, kept apart so that a test can run them in script
# mode: cmake -DZQ_CATALOG_KEYS=<value> -P cmake/catalog_keys_check.cmake
#
# Each key is the 60-character standard padded base64 of a 44-byte Ed25519
# SubjectPublicKeyInfo: the 12-byte prefix 302a300506032b6570032100 (base64 "MCowBQYDK2VwAyEA",
# which fills whole groups) and the 32-byte public key, whose last group carries one "=" and
# whose last data character has its two unused bits clear (canonical base64).

# Fails unless `key` is one such key; `setting` and `which` name it in the message.
function(zq_check_ed25519_key setting which key)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 60)
    message(FATAL_ERROR
      "${setting}: ${which} is ${len} characters; an Ed25519 public key in SubjectPublicKeyInfo form is 60 characters of padded base64")
  endif()
  if(NOT key MATCHES "^MCowBQYDK2VwAyEA")
    message(FATAL_ERROR
      "${setting}: ${which} is not an Ed25519 SubjectPublicKeyInfo (it must begin MCowBQYDK2VwAyEA)")
  endif()
  if(NOT key MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "${setting}: ${which} is not canonical padded base64")
  endif()
endfunction()

function(zq_check_catalog_keys value out)
  string(REPLACE "," ";" keys "${value}")
  list(LENGTH keys n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR
      "ZQ_CATALOG_KEYS: needs two keys in the order they are tried (comma-separated), got ${n}")
  endif()
  set(i 0)
  foreach(k IN LISTS keys)
    math(EXPR i "${i} + 1")
    zq_check_ed25519_key(ZQ_CATALOG_KEYS "key ${i}" "${k}")
  endforeach()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zq_check_catalog_keys("${ZQ_CATALOG_KEYS}" keys)
  message(STATUS "ZQ_CATALOG_KEYS: ${keys}")
endif()
