// The small readers that the catalog's records, policies and views share. Every one of them is
// lenient by construction: it answers a value or "does not read" and never throws or logs.
//
// One rule holds wherever the catalog's own rules are silent about a repeated member: a repeated
// listed field makes its record, entry or policy not read (a record or entry is dropped, there
// is no evidence policy, the report policy keeps every default); a repeated unknown member is
// ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zq::service::catalog_read {

using json::Json;

// The listed fields of one record, found in its object form (by name; a repeated listed field
// does not read) or its array form (by position; missing trailing values are absent, one value
// more than the fields does not read).
class Fields {
 public:
  static constexpr size_t kMax = 24;

  static std::optional<Fields> of(const Json& record, std::initializer_list<std::string_view> names,
                                  bool array_form = true);
  // The value of the i-th listed field, or nullptr when absent.
  const Json* operator[](size_t i) const { return values_[i]; }

 private:
  std::array<const Json*, kMax> values_{};
};

// A 32-bit float from a JSON number, rounded to nearest; none when it is not finite as a float.
std::optional<float> narrow_to_float(double d);

// Lenient readers of one field value (nullptr = absent).
std::string text_or_empty(const Json* v);
std::vector<std::string> string_elements(const Json* v);  // non-array: empty
std::vector<std::string> country_codes(const Json* v);    // non-array: empty
uint8_t u8_or(const Json* v, uint8_t fallback);           // an integer 0..255, else fallback

// Strict readers: none when the value does not read.
std::optional<std::string> strict_text(const Json* v);
std::optional<int64_t> strict_i64(const Json* v);
// An optional text that is strict: absent and null give an empty optional inside; a string its
// text; anything else does not read (the outer optional is empty).
std::optional<std::optional<std::string>> strict_optional_text(const Json* v);

// An upper-cased copy (ASCII letters only, whatever the locale).
std::string ascii_upper(std::string_view s);

}  // namespace zq::service::catalog_read
