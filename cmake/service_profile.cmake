# The service profile: every deployment value of a build (src/base/service_profile.h), written
# into one generated translation unit per profile, each built once as an object library.
# zq_profile_production comes from the cache entries below, whose defaults sit under the
# reserved top-level domain "invalid" or are keys nobody holds, so a build nobody configured
# reaches and trusts nobody. zq_profile_test comes from the build folder's testsvc/ (made by
# tests/support/make_test_profile.py) and is linked only into zq-testsvc and the executables
# that play against the test bed. The choice is made when an executable links: no library is
# compiled twice.
include(${CMAKE_CURRENT_LIST_DIR}/service_hosts_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/catalog_keys_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/fronting_domains_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/profile_values_check.cmake)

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

# Empty: the build pins no router-release key, and every release check ends in release.no_key.
set(ZQ_RELEASE_KEY "" CACHE STRING
    "The Ed25519 router-release key: a 60-character base64 SubjectPublicKeyInfo, or empty for none")
set(ZQ_HELP_SITE "https://help.zq.invalid" CACHE STRING
    "The help site's base address: https:// and a host name, no trailing /")
set(ZQ_SUPPORT_ADDRESS "support@zq.invalid" CACHE STRING "The support mail address")
set(ZQ_CONSOLE_HOST "console.zq.invalid" CACHE STRING "The web console's host name")
set(ZQ_SERVICE_DOMAIN "zq.invalid" CACHE STRING "The domain the service's own hosts sit in")
# The names presented by the public DNS-over-HTTPS services at 1.0.0.1, 8.8.4.4 and
# 149.112.112.112, which the built-in lanes reach by address and verify by name.
set(ZQ_RESOLVER_NAMES "cloudflare-dns.com,dns.google,dns.quad9.net" CACHE STRING
    "The host names of the three built-in DNS-over-HTTPS resolvers reached by name (comma-separated)")
# Empty: no address counts as the CDN's until the build names its ranges.
set(ZQ_CDN_RANGES "" CACHE STRING
    "The CDN's IPv4 and IPv6 address ranges as prefixes (comma-separated), e.g. 192.0.2.0/24,2001:db8::/32")

# Lines of C++ string literals, one per list entry, for the template.
function(zq_profile_lines out)
  set(lines "")
  foreach(v IN LISTS ARGN)
    string(APPEND lines "    \"${v}\",\n")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Checks every value of one profile (given as the variables PROFILE_<SETTING> of the caller) and
# writes its translation unit to `file`.
function(zq_write_profile name file)
  set(ZQ_PROFILE_NAME ${name})
  zq_check_service_hosts("${PROFILE_SERVICE_HOSTS}" hosts)
  zq_profile_lines(ZQ_PROFILE_HOST_LINES ${hosts})
  zq_check_catalog_keys("${PROFILE_CATALOG_KEYS}" keys)
  list(GET keys 0 ZQ_PROFILE_CATALOG_KEY_1)
  list(GET keys 1 ZQ_PROFILE_CATALOG_KEY_2)
  zq_check_fronting_domains("${PROFILE_FRONTING_DOMAINS}" fronting)
  list(GET fronting 0 ZQ_PROFILE_FRONTING_WORKER_SUFFIX)
  list(GET fronting 1 ZQ_PROFILE_FRONTING_DOMAIN_1)
  list(GET fronting 2 ZQ_PROFILE_FRONTING_DOMAIN_2)
  list(GET fronting 3 ZQ_PROFILE_FRONTING_DOMAIN_3)
  zq_check_release_key("${PROFILE_RELEASE_KEY}")
  set(ZQ_PROFILE_RELEASE_KEY "${PROFILE_RELEASE_KEY}")
  zq_check_help_site("${PROFILE_HELP_SITE}")
  set(ZQ_PROFILE_HELP_SITE "${PROFILE_HELP_SITE}")
  zq_check_support_address("${PROFILE_SUPPORT_ADDRESS}")
  set(ZQ_PROFILE_SUPPORT_ADDRESS "${PROFILE_SUPPORT_ADDRESS}")
  zq_check_dns_name(ZQ_CONSOLE_HOST "${PROFILE_CONSOLE_HOST}")
  set(ZQ_PROFILE_CONSOLE_HOST "${PROFILE_CONSOLE_HOST}")
  zq_check_service_domain("${PROFILE_SERVICE_DOMAIN}")
  set(ZQ_PROFILE_SERVICE_DOMAIN "${PROFILE_SERVICE_DOMAIN}")
  zq_check_dns_names(ZQ_RESOLVER_NAMES "${PROFILE_RESOLVER_NAMES}" 3 "resolver host names" names)
  list(GET names 0 ZQ_PROFILE_RESOLVER_1)
  list(GET names 1 ZQ_PROFILE_RESOLVER_2)
  list(GET names 2 ZQ_PROFILE_RESOLVER_3)
  zq_check_cdn_ranges("${PROFILE_CDN_RANGES}" v4 v6)
  list(LENGTH v4 ZQ_PROFILE_CDN_IPV4_COUNT)
  list(LENGTH v6 ZQ_PROFILE_CDN_IPV6_COUNT)
  zq_profile_lines(ZQ_PROFILE_CDN_IPV4_LINES ${v4})
  zq_profile_lines(ZQ_PROFILE_CDN_IPV6_LINES ${v6})
  if(PROFILE_WEB_ANCHORS STREQUAL "production")
    # The committed table of public web roots, compiled beside this file.
    set(ZQ_PROFILE_INCLUDES "#include \"profile/web_roots_table.h\"\n")
    set(ZQ_PROFILE_ANCHOR_TABLE "")
    set(ZQ_PROFILE_ANCHORS "profile::production_web_roots()")
  else()
    foreach(a IN LISTS PROFILE_WEB_ANCHORS)
      if(NOT a MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "${name} profile: a web anchor is not base64 text")
      endif()
    endforeach()
    list(LENGTH PROFILE_WEB_ANCHORS n)
    zq_profile_lines(lines ${PROFILE_WEB_ANCHORS})
    set(ZQ_PROFILE_INCLUDES "")
    set(ZQ_PROFILE_ANCHOR_TABLE
        "\nconstexpr std::array<std::string_view, ${n}> kWebAnchors{{\n${lines}}};\n")
    set(ZQ_PROFILE_ANCHORS "kWebAnchors")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/src/profile/service_profile.cpp.in ${file} @ONLY)
endfunction()

# Reads the public values of the test profile from <build>/testsvc/profile.json, making the
# folder first when it is missing.
function(zq_read_test_profile dir)
  if(NOT EXISTS ${dir}/profile.json)
    message(STATUS "Making the test profile in ${dir}")
    execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/support/make_test_profile.py ${dir}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "tests/support/make_test_profile.py failed: ${err}")
    endif()
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/profile.json)
  file(READ ${dir}/profile.json json)
  foreach(key service_hosts catalog_keys fronting_domains release_key help_site support_address
              console_host service_domain resolver_names cdn_ranges web_anchors)
    string(JSON type TYPE "${json}" ${key})
    if(type STREQUAL "ARRAY")
      string(JSON n LENGTH "${json}" ${key})
      set(items "")
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON item GET "${json}" ${key} ${i})
        list(APPEND items "${item}")
      endforeach()
      string(REPLACE ";" "," value "${items}")
    else()
      string(JSON value GET "${json}" ${key})
    endif()
    string(TOUPPER ${key} upper)
    set(PROFILE_${upper} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# Builds the profiles and makes every executable that links zq_base link one: the test profile
# when the executable's property ZQ_PROFILE is "test", the production profile otherwise.
function(zq_service_profile)
  foreach(s SERVICE_HOSTS CATALOG_KEYS FRONTING_DOMAINS RELEASE_KEY HELP_SITE SUPPORT_ADDRESS
            CONSOLE_HOST SERVICE_DOMAIN RESOLVER_NAMES CDN_RANGES)
    set(PROFILE_${s} "${ZQ_${s}}")
  endforeach()
  set(PROFILE_WEB_ANCHORS production)
  set(gen ${CMAKE_BINARY_DIR}/generated/profile/profile_production.cpp)
  zq_write_profile(production ${gen})
  add_library(zq_profile_production OBJECT ${gen} ${CMAKE_SOURCE_DIR}/src/profile/web_roots_table.cpp)
  target_include_directories(zq_profile_production PRIVATE ${CMAKE_BINARY_DIR}/layers/base ${CMAKE_SOURCE_DIR}/src)
  set(choice "$<TARGET_OBJECTS:zq_profile_production>")
  if(ZQ_BUILD_TESTS)
    set(dir ${CMAKE_BINARY_DIR}/testsvc)
    zq_read_test_profile(${dir})
    string(REPLACE "," ";" PROFILE_WEB_ANCHORS "${PROFILE_WEB_ANCHORS}")
    zq_write_profile(test ${dir}/profile_test.cpp)
    add_library(zq_profile_test OBJECT ${dir}/profile_test.cpp)
    target_include_directories(zq_profile_test PRIVATE ${CMAKE_BINARY_DIR}/layers/base)
    set(is_test "$<STREQUAL:$<TARGET_PROPERTY:ZQ_PROFILE>,test>")
    set(choice "$<IF:${is_test},$<TARGET_OBJECTS:zq_profile_test>,$<TARGET_OBJECTS:zq_profile_production>>")
  endif()
  target_link_libraries(zq_base INTERFACE "${choice}")

  if(ZQ_BUILD_TESTS)
    foreach(s service_hosts catalog_keys fronting_domains profile_values)
      add_test(NAME ${s}_setting
               COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${s}_check.cmake
                       -P ${CMAKE_SOURCE_DIR}/tests/service/${s}_setting.cmake)
      set_tests_properties(${s}_setting PROPERTIES LABELS unit)
    endforeach()
  endif()
endfunction()
