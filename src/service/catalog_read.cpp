/*
 * Shared lenient readers for catalog records: Fields::of finds a record's listed fields, and each
 * helper turns one field pointer into a value or a fallback. Every helper reads nullptr as absent,
 * so the pointers from Fields can be passed in without checks. Only a names list longer than kMax
 * stops the program; bad JSON only ever gives none or a fallback.
 */
#include "service/catalog_read.h"

#include <cmath>
#include <limits>

#include "base/fatal.h"

namespace zq::service::catalog_read {

// Object form: each name is checked against every member, so a second match returns none and
// unknown members never fill a slot; slot i follows the order of names. Array form, when allowed:
// element i fills slot i, e.g. two values for three names leave slot 2 absent.
std::optional<Fields> Fields::of(const Json& record, std::initializer_list<std::string_view> names,
                                 bool array_form) {
  // values_ has only kMax slots, so a longer names list would write past its end.
  if (names.size() > kMax) fatal("catalog record with more fields than Fields holds");
  Fields f;
  if (record.is_object()) {
    size_t i = 0;
    for (std::string_view name : names) {
      size_t seen = 0;
      for (const auto& [k, value] : record.get_ref<const Json::object_t&>()) {
        if (k != name) continue;
        if (++seen > 1) return std::nullopt;
        f.values_[i] = &value;
      }
      ++i;
    }
    return f;
  }
  if (array_form && record.is_array()) {
    if (record.size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < record.size(); ++i) f.values_[i] = &record[i];
    return f;
  }
  return std::nullopt;
}

std::optional<float> narrow_to_float(double d) {
  // NaN and both infinities give none before any range test.
  if (!std::isfinite(d)) return std::nullopt;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(d) <= kMax) return static_cast<float>(d);
  // Between the largest float and half a float step above it, rounding to nearest still gives
  // the largest float; at or past the half step (a tie goes to the even neighbour, infinity) it
  // is infinite. The cast itself would be undefined here, so decide by hand.
  constexpr double kHalfStep = 0x1p103;
  if (std::fabs(d) < kMax + kHalfStep)
    return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return std::nullopt;
}

std::string text_or_empty(const Json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

std::vector<std::string> string_elements(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
  return out;
}

namespace {
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

// e.g. ["de", "DEU", "d1", 7] gives ["DE"]; anything but two ASCII letters is skipped, never
// fatal.
std::vector<std::string> country_codes(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    if (s.size() == 2 && is_ascii_letter(s[0]) && is_ascii_letter(s[1]))
      out.push_back(ascii_upper(s));
  }
  return out;
}

uint8_t u8_or(const Json* v, uint8_t fallback) {
  if (v == nullptr) return fallback;
  auto i = json::as_int64(*v);
  // e.g. 256 or -1 gives the fallback, never a wrapped byte.
  if (!i || *i < 0 || *i > 255) return fallback;
  return static_cast<uint8_t>(*i);
}

std::optional<std::string> strict_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<int64_t> strict_i64(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return json::as_int64(*v);
}

std::optional<std::optional<std::string>> strict_optional_text(const Json* v) {
  // Three outcomes: absent or null gives an empty inner optional, a string gives its text, and a
  // number, array or object gives none.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (v->is_string()) return std::optional<std::string>{v->get_ref<const std::string&>()};
  return std::nullopt;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace zq::service::catalog_read
