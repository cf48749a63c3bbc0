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
include(${CMAKE_CURRENT_LIST_DIR}/setting_cases.cmake)
zq_check_setting_cases(ZQ_CATALOG_KEYS ${CHECK} "catalog key setting" ${cases})
