# The rules of the service profile's smaller settings, kept apart so that a test can run them in
# script mode: cmake -D<SETTING>=<value> -P cmake/profile_values_check.cmake checks each of
# ZQ_RELEASE_KEY, ZQ_HELP_SITE, ZQ_SUPPORT_ADDRESS, ZQ_CONSOLE_HOST, ZQ_SERVICE_DOMAIN,
# ZQ_RESOLVER_NAMES and ZQ_CDN_RANGES that is defined. Every value ends up inside a C++ string
# literal, so each rule also keeps quotes and backslashes out.
cmake_policy(SET CMP0007 NEW)  # empty entries count, so ",," is refused as a missing entry
include(${CMAKE_CURRENT_LIST_DIR}/service_hosts_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/catalog_keys_check.cmake)

# Empty: the build pins no router-release key (every release check then ends in
# release.no_key); otherwise one key of the catalog keys' form.
function(zq_check_release_key value)
  if(NOT value STREQUAL "")
    zq_check_ed25519_key(ZQ_RELEASE_KEY "the key" "${value}")
  endif()
endfunction()

# "https://" and a host name, nothing after it: the help pages are appended as "/en/help/...".
function(zq_check_help_site value)
  if(NOT value MATCHES "^https://([^/]*)$")
    message(FATAL_ERROR
      "ZQ_HELP_SITE: \"${value}\" must be \"https://\" followed by a host name, with no path or trailing \"/\"")
  endif()
  zq_check_dns_name(ZQ_HELP_SITE "${CMAKE_MATCH_1}")
endfunction()

function(zq_check_support_address value)
  if(NOT value MATCHES "^[A-Za-z0-9._+-]+@([^@]*)$")
    message(FATAL_ERROR
      "ZQ_SUPPORT_ADDRESS: \"${value}\" is not a mail address (letters, digits and ._+- before one \"@\" and a domain)")
  endif()
  zq_check_dns_name(ZQ_SUPPORT_ADDRESS "${CMAKE_MATCH_1}")
endfunction()

# Checks `count` comma-separated DNS names and sets `out` to their list.
function(zq_check_dns_names setting value count what out)
  string(REPLACE "," ";" names "${value}")
  list(LENGTH names n)
  if(NOT n EQUAL count)
    message(FATAL_ERROR "${setting}: needs ${count} ${what} (comma-separated), got ${n}: \"${value}\"")
  endif()
  foreach(name IN LISTS names)
    zq_check_dns_name(${setting} "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Comma-separated IPv4 and IPv6 prefixes ("192.0.2.0/24", "2001:db8::/32"); empty is allowed
# (no address counts as the CDN's). Sets `v4` and `v6` to the two lists.
function(zq_check_cdn_ranges value v4 v6)
  set(four "")
  set(six "")
  if(NOT value STREQUAL "")
    string(REPLACE "," ";" ranges "${value}")
    set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
    foreach(r IN LISTS ranges)
      if(r MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}/(3[0-2]|[12]?[0-9])$")
        list(APPEND four "${r}")
      elseif(r MATCHES "^[0-9a-f:]*:[0-9a-f:]*/(12[0-8]|1[01][0-9]|[1-9]?[0-9])$"
             AND NOT r MATCHES ":::" AND NOT r MATCHES "::.*::")
        list(APPEND six "${r}")
      else()
        message(FATAL_ERROR
          "ZQ_CDN_RANGES: \"${r}\" is not an IPv4 or lower-case IPv6 prefix (address/length)")
      endif()
    endforeach()
  endif()
  set(${v4} "${four}" PARENT_SCOPE)
  set(${v6} "${six}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED ZQ_RELEASE_KEY)
    zq_check_release_key("${ZQ_RELEASE_KEY}")
  endif()
  if(DEFINED ZQ_HELP_SITE)
    zq_check_help_site("${ZQ_HELP_SITE}")
  endif()
  if(DEFINED ZQ_SUPPORT_ADDRESS)
    zq_check_support_address("${ZQ_SUPPORT_ADDRESS}")
  endif()
  if(DEFINED ZQ_CONSOLE_HOST)
    zq_check_dns_name(ZQ_CONSOLE_HOST "${ZQ_CONSOLE_HOST}")
  endif()
  if(DEFINED ZQ_SERVICE_DOMAIN)
    zq_check_dns_name(ZQ_SERVICE_DOMAIN "${ZQ_SERVICE_DOMAIN}")
  endif()
  if(DEFINED ZQ_RESOLVER_NAMES)
    zq_check_dns_names(ZQ_RESOLVER_NAMES "${ZQ_RESOLVER_NAMES}" 3 "resolver host names" names)
  endif()
  if(DEFINED ZQ_CDN_RANGES)
    zq_check_cdn_ranges("${ZQ_CDN_RANGES}" v4 v6)
  endif()
endif()
