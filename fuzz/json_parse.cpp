// zq-fuzz: base
// Outside JSON through the strict reader: it must never crash, the two duplicate modes must
// agree on everything but duplicates, and whatever it accepts must write back to the same value.
// The literal read accepts all that the others accept, and its helpers hold on what it builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void walk_literal(const zq::json::Json& v, int budget) {
  using zq::json::NumberClass;
  if (budget <= 0) return;
  auto cls = zq::json::number_class(v);
  if (zq::json::as_double(v).has_value() != (cls != NumberClass::NotNumber)) std::abort();
  if (zq::json::as_int64(v) && cls != NumberClass::Int64) std::abort();
  (void)zq::json::as_uint64(v);
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const zq::json::Json::object_t&>()) {
      auto all = zq::json::members_named(v, key);
      if (all.empty() || zq::json::first_member(v, key) != all.front() ||
          zq::json::last_member(v, key) != all.back() ||
          zq::json::member_count(v, key) != all.size() ||
          zq::json::any_repeated(v, {key}) != (all.size() > 1))
        std::abort();
      walk_literal(value, budget - 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) walk_literal(e, budget - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = zq::json::parse(text, {.refuse_duplicates = true, .max_depth = 64});
  auto lenient = zq::json::parse(text, {.refuse_duplicates = false, .max_depth = 64});
  if (strict && !lenient) std::abort();
  if (strict && *strict != *lenient) std::abort();
  auto literal = zq::json::parse(text, {.literal = true});
  if (lenient && !literal) std::abort();
  if (literal)
    walk_literal(*literal, 16);
  else if (literal.error().find("at byte ") == std::string::npos)
    std::abort();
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
