# The configure-time rules of the profile's smaller settings: each case runs the check in script
# mode and expects it to pass or to fail with a message that names the fault.
# Run: cmake -DCHECK=<repo>/cmake/profile_values_check.cmake -P profile_values_setting.cmake
include(${CMAKE_CURRENT_LIST_DIR}/setting_cases.cmake)
set(k1 "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=")

zq_check_setting_cases(ZQ_RELEASE_KEY ${CHECK} "release key setting"
  "${k1}|PASS"
  "|PASS"
  "MCowBQYDK2VuAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=|not an Ed25519 SubjectPublicKeyInfo"
  "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArzihp=|not canonical"
  "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho|59 characters"
  "${k1}\"|61 characters")

zq_check_setting_cases(ZQ_HELP_SITE ${CHECK} "help site setting"
  "https://help.zq.invalid|PASS"
  "http://help.zq.invalid|must be \"https://\""
  "https://help.zq.invalid/|no path or trailing"
  "https://help.zq.invalid/en|no path or trailing"
  "https://Help.zq.invalid|not a valid lower-case DNS name"
  "https://help\".zq.invalid|not a valid lower-case DNS name"
  "|must be \"https://\"")

zq_check_setting_cases(ZQ_SUPPORT_ADDRESS ${CHECK} "support address setting"
  "support@zq.invalid|PASS"
  "first.last+vpn@zq.invalid|PASS"
  "zq.invalid|not a mail address"
  "a@b@zq.invalid|not a mail address"
  "a\"b@zq.invalid|not a mail address"
  "support@|not a valid DNS name"
  "|not a mail address")

zq_check_setting_cases(ZQ_CONSOLE_HOST ${CHECK} "console host setting"
  "console.zq.invalid|PASS"
  "console..zq.invalid|not a valid lower-case DNS name"
  "https://console.zq.invalid|not a valid lower-case DNS name"
  "|not a valid DNS name")

zq_check_setting_cases(ZQ_SERVICE_DOMAIN ${CHECK} "service domain setting"
  "zq.invalid|PASS"
  "-zq.invalid|not a valid lower-case DNS name"
  "invalid|needs at least two labels"
  "Zq.invalid|not a valid lower-case DNS name"
  "zq.invalid.|not a valid lower-case DNS name"
  "|not a valid DNS name")

zq_check_setting_cases(ZQ_RESOLVER_NAMES ${CHECK} "resolver names setting"
  "a.example,b.example,c.example|PASS"
  "cloudflare-dns.com,dns.google,dns.quad9.net|PASS"
  "a.example,b.example,c.example,d.example|needs 3 resolver host names"
  "|needs 3 resolver host names"
  "a.example,b.example|needs 3 resolver host names"
  "a.example,,c.example|not a valid DNS name"
  "a.example,b.example,c_example|not a valid lower-case DNS name")

zq_check_setting_cases(ZQ_CDN_RANGES ${CHECK} "CDN ranges setting"
  "|PASS"
  "192.0.2.0/24,198.51.100.0/24,2001:db8::/32|PASS"
  "192.0.2.0|not an IPv4 or lower-case IPv6 prefix"
  "192.0.2.256/24|not an IPv4 or lower-case IPv6 prefix"
  "192.0.2.0/33|not an IPv4 or lower-case IPv6 prefix"
  "2001:DB8::/32|not an IPv4 or lower-case IPv6 prefix"
  "2001:db8::/129|not an IPv4 or lower-case IPv6 prefix"
  "2001::db8::/32|not an IPv4 or lower-case IPv6 prefix"
  "192.0.2.0/24,,2001:db8::/32|not an IPv4 or lower-case IPv6 prefix"
  "104.16.0.0/13,172.64.0.0/13,2606:4700::/32,2a06:98c0::/29|PASS"
  "0.0.0.0/0,::/0,10.0.0.1/32,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128|PASS"
  "192.0.2.1/24|\"192.0.2.1/24\" has host bits set"
  "104.20.0.0/13|\"104.20.0.0/13\" has host bits set"
  "2001:db8::1/32|\"2001:db8::1/32\" has host bits set"
  "2a06:98c4::/29|\"2a06:98c4::/29\" has host bits set"
  "2001:db8:0:0:0:0:0:0:1/64|not an IPv4 or lower-case IPv6 prefix"
  "2001:db8:0:0/32|not an IPv4 or lower-case IPv6 prefix"
  "2001:db8:12345::/32|not an IPv4 or lower-case IPv6 prefix")
