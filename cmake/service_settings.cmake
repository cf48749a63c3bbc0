# Build-time settings of the service library, written into one generated header that only
# src/service includes. The defaults sit under the reserved top-level domain "invalid", so a
# build nobody configured reaches nobody. Later settings of the same kind are added here and to
# service_settings.h.in.
include(${CMAKE_CURRENT_LIST_DIR}/service_hosts_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/catalog_keys_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/fronting_domains_check.cmake)

set(ZQ_SERVICE_HOSTS
    "api.zq.invalid,sess.zq.invalid,catalog.zq.invalid,report.zq.invalid,sync.zq.invalid,route.zq.invalid,storage.zq.invalid"
    CACHE STRING
    "The seven service host names in role order: api, sess, catalog, report, sync, route, storage (comma-separated)")

# The two keys a catalog (and the token-epoch list) may be signed under, tried in this order.
# The defaults are keys whose secret halves were never kept, so a build nobody configured
# accepts no catalog at all.
set(ZQ_CATALOG_KEYS
    "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=,MCowBQYDK2VwAyEAkNxhCkQ0csenmoYMoRMp9IoN9XLUqaurCzneKlK9mvo="
    CACHE STRING
    "The two Ed25519 catalog signing keys in the order tried: 60-character base64 SubjectPublicKeyInfo texts, comma-separated")

# The content-delivery domains a fronted host name may sit on: the worker suffix (a domain of
# three labels, written with its leading "."), then three plain domains.
set(ZQ_FRONTING_DOMAINS
    ".workers.zq.invalid,cdn-a.zq.invalid,cdn-b.zq.invalid,cdn-c.zq.invalid"
    CACHE STRING
    "The four fronting domains: the worker suffix with its leading \".\" (three labels), then three plain domains (comma-separated)")

function(zq_service_settings target)
  zq_check_catalog_keys("${ZQ_CATALOG_KEYS}" catalog_keys)
  list(GET catalog_keys 0 ZQ_CATALOG_KEY_1)
  list(GET catalog_keys 1 ZQ_CATALOG_KEY_2)
  zq_check_service_hosts("${ZQ_SERVICE_HOSTS}" hosts)
  set(roles api sess catalog report sync route storage)
  set(lines "")
  foreach(i RANGE 6)
    list(GET hosts ${i} h)
    list(GET roles ${i} role)
    string(APPEND lines "    \"${h}\",  // ${role}\n")
  endforeach()
  set(ZQ_SERVICE_HOST_LINES "${lines}")
  zq_check_fronting_domains("${ZQ_FRONTING_DOMAINS}" fronting)
  list(GET fronting 0 ZQ_FRONTING_WORKER_SUFFIX)
  list(GET fronting 1 ZQ_FRONTING_DOMAIN_1)
  list(GET fronting 2 ZQ_FRONTING_DOMAIN_2)
  list(GET fronting 3 ZQ_FRONTING_DOMAIN_3)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/service_settings.h.in
                 ${CMAKE_BINARY_DIR}/generated/zq_service/service_settings.h @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  if(ZQ_BUILD_TESTS)
    add_test(NAME service_hosts_setting
             COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/service_hosts_check.cmake
                     -P ${CMAKE_SOURCE_DIR}/tests/service/service_hosts_setting.cmake)
    set_tests_properties(service_hosts_setting PROPERTIES LABELS unit)
    add_test(NAME catalog_keys_setting
             COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/catalog_keys_check.cmake
                     -P ${CMAKE_SOURCE_DIR}/tests/service/catalog_keys_setting.cmake)
    set_tests_properties(catalog_keys_setting PROPERTIES LABELS unit)
    add_test(NAME fronting_domains_setting
             COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fronting_domains_check.cmake
                     -P ${CMAKE_SOURCE_DIR}/tests/service/fronting_domains_setting.cmake)
    set_tests_properties(fronting_domains_setting PROPERTIES LABELS unit)
  endif()
endfunction()
