/*
 * Reads a signed country label, in object or three-element array form, from JSON text or from an
 * already parsed value, and checks its form. Each failure gives an error text that names the field
 * and "struct Label". Values are read in the order cc, d, sig, so the first bad one in that order
 * is the one reported.
 */
#include "service/label.h"

#include <fmt/format.h>

#include <array>

namespace zq::service {

namespace {

constexpr std::string_view kStruct = "struct Label";
constexpr std::array<std::string_view, 3> kLabelFields{"cc", "d", "sig"};
// The parser lets duplicate members through, so read_label_value can report them as "duplicate
// field".
constexpr json::ParseOptions kLabelLiteral{
    .refuse_duplicates = false, .max_depth = 64, .literal = true};

tl::unexpected<std::string> fail(std::string_view what, std::string_view field) {
  return tl::unexpected(fmt::format("{} field `{}` in {}", what, field, kStruct));
}

tl::expected<std::string, std::string> text_of(const json::Json& v, std::string_view field) {
  if (!v.is_string()) return fail("invalid type for", field);
  return v.get<std::string>();
}

tl::expected<uint32_t, std::string> day_of(const json::Json& v) {
  const auto n = json::as_uint64(v);
  // Values that are not unsigned integers, or that exceed UINT32_MAX, are refused: 4294967296
  // gives "invalid value for field `d` in struct Label".
  if (!n || *n > UINT32_MAX) return fail("invalid value for", "d");
  return static_cast<uint32_t>(*n);
}

tl::expected<Label, std::string> from_values(const json::Json& cc, const json::Json& d,
                                             const json::Json& sig) {
  Label l;
  auto c = text_of(cc, "cc");
  if (!c) return tl::unexpected(c.error());
  l.cc = *std::move(c);
  auto day = day_of(d);
  if (!day) return tl::unexpected(day.error());
  l.d = *day;
  auto s = text_of(sig, "sig");
  if (!s) return tl::unexpected(s.error());
  l.sig = *std::move(s);
  return l;
}

// The URL-safe base64 alphabet; "=" is not part of it.
bool sig_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

tl::expected<Label, std::string> read_label_value(const json::Json& value) {
  if (value.is_array()) {
    if (value.size() != 3)
      return tl::unexpected(
          fmt::format("invalid length {}, expected {} with 3 elements", value.size(), kStruct));
    return from_values(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return tl::unexpected(fmt::format("invalid type: expected {}", kStruct));
  // Unknown members are reported before missing or repeated ones: {"cc":"DE","x":1} fails on `x`,
  // not on the missing `d`.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::string_view f : kLabelFields) known = known || it.key() == f;
    if (!known)
      return tl::unexpected(fmt::format(
          "unknown field `{}`, expected one of `cc`, `d`, `sig` in {}", it.key(), kStruct));
  }
  for (std::string_view f : kLabelFields) {
    const size_t n = json::member_count(value, f);
    if (n == 0) return fail("missing", f);
    if (n > 1) return fail("duplicate", f);
  }
  // Each field was counted exactly once above, so first_member cannot give null here.
  return from_values(*json::first_member(value, "cc"), *json::first_member(value, "d"),
                     *json::first_member(value, "sig"));
}

tl::expected<Label, std::string> read_label(std::string_view text) {
  auto parsed = json::parse(text, kLabelLiteral);
  // A parse error is reported with ", expected struct Label" appended to it.
  if (!parsed) return tl::unexpected(fmt::format("{}, expected {}", parsed.error(), kStruct));
  return read_label_value(*parsed);
}

bool is_valid_cc_label(const Label& label) {
  if (label.cc.size() != 2) return false;
  for (char c : label.cc)
    if (c < 'A' || c > 'Z') return false;
  if (label.sig.size() != 86) return false;
  for (char c : label.sig)
    if (!sig_char(c)) return false;
  return true;
}

}  // namespace zq::service
