// zq-fuzz: base
// Outside JSON through the strict reader: it must never crash, the two duplicate modes must
// agree on everything but duplicates, and whatever it accepts must write back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = zq::json::parse(text, {.refuse_duplicates = true, .max_depth = 64});
  auto lenient = zq::json::parse(text, {.refuse_duplicates = false, .max_depth = 64});
  if (strict && !lenient) std::abort();
  if (strict && *strict != *lenient) std::abort();
  if (!lenient) {
    if (lenient.error().find("at byte ") == std::string::npos) std::abort();
    return 0;
  }
  const zq::json::Json& v = *lenient;
  auto again = zq::json::parse(zq::json::dump_line(v), {.refuse_duplicates = true});
  if (!again || *again != v) std::abort();
  (void)zq::json::dump_sorted_line(v);
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      auto i = zq::json::get_int(v, key);
      if (i && !value.is_number_integer()) std::abort();
      (void)zq::json::get_uint(v, key);
      (void)zq::json::get_number(v, key);
      (void)zq::json::get_string(v, key);
      (void)zq::json::get_bool(v, key);
    }
  }
  return 0;
}
