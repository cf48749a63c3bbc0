/*
 * Reads small JSON answer bodies (quota facts, the device-exists record and push frames) and
 * supplies word and member helpers. Bodies are parsed literally with duplicates kept, so every
 * reader counts members. single_member treats a repeat as absent, which serves Quota and the
 * public field helpers. optional_text and required_bool instead turn a repeat into an error naming
 * the field and the record. record_object yields the top-level object or an error naming the
 * expected struct, and field_error and kind_of compose texts such as "missing field `linked` in
 * struct DeviceExists".
 */
#include "service/api_answers.h"

#include <fmt/format.h>

#include <array>

namespace zq::service {

namespace {

constexpr json::ParseOptions kAnswerLiteral{
    .refuse_duplicates = false, .max_depth = 64, .literal = true};

// The one member of this name; none when absent or repeated.
const json::Json* single_member(const json::Json& obj, std::string_view name) {
  // A non-object, an absent member or a repeated one all give null, so
  // {"cap_bytes":1,"cap_bytes":2} leaves cap_bytes absent.
  if (!obj.is_object() || json::member_count(obj, name) != 1) return nullptr;
  return json::first_member(obj, name);
}

std::optional<int64_t> int_member(const json::Json& obj, std::string_view name) {
  const json::Json* v = single_member(obj, name);
  // json::as_int64 decides which numbers count; anything it rejects reads as absent rather than as
  // an error.
  return v ? json::as_int64(*v) : std::nullopt;
}

std::optional<std::string> string_member(const json::Json& obj, std::string_view name) {
  const json::Json* v = single_member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The type word of a value, for error texts.
std::string_view kind_of(const json::Json& v) {
  // Every type tag not listed, the numeric ones included, reads as "a number".
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return "a boolean";
    case json::Json::value_t::string:
      return "a string";
    case json::Json::value_t::array:
      return "a sequence";
    case json::Json::value_t::object:
      return "a map";
    default:
      return "a number";
  }
}

// The object of a record body, or the error that names the record.
tl::expected<json::Json, std::string> record_object(std::string_view body, std::string_view name) {
  auto parsed = json::parse(body, kAnswerLiteral);
  // The parser's own error text is kept, with ", expected struct " and the record name appended.
  if (!parsed) return tl::unexpected(fmt::format("{}, expected struct {}", parsed.error(), name));
  if (!parsed->is_object())
    return tl::unexpected(
        fmt::format("invalid type: {}, expected struct {}", kind_of(*parsed), name));
  return *std::move(parsed);
}

std::string field_error(std::string_view what, std::string_view field, std::string_view name) {
  return fmt::format("{} field `{}` in struct {}", what, field, name);
}

// An optional text field: absent or null is none; repeated or another type is an error.
tl::expected<std::optional<std::string>, std::string> optional_text(const json::Json& obj,
                                                                    std::string_view field,
                                                                    std::string_view name) {
  const size_t n = json::member_count(obj, field);
  // Absent and null both give none; only a repeat or a non-string value is an error.
  if (n == 0) return std::nullopt;
  if (n > 1) return tl::unexpected(field_error("duplicate", field, name));
  const json::Json& v = *json::first_member(obj, field);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    return tl::unexpected(fmt::format("invalid type: {}, expected a string, for {}", kind_of(v),
                                      field_error("the", field, name)));
  return v.get<std::string>();
}

tl::expected<bool, std::string> required_bool(const json::Json& obj, std::string_view field,
                                              std::string_view name) {
  const size_t n = json::member_count(obj, field);
  // Missing and duplicate get separate texts, such as "duplicate field `linked` in struct
  // DeviceExists".
  if (n == 0) return tl::unexpected(field_error("missing", field, name));
  if (n > 1) return tl::unexpected(field_error("duplicate", field, name));
  const json::Json& v = *json::first_member(obj, field);
  if (!v.is_boolean())
    return tl::unexpected(fmt::format("invalid type: {}, expected a boolean, for {}", kind_of(v),
                                      field_error("the", field, name)));
  return v.get<bool>();
}

}  // namespace

Quota parse_quota(std::string_view body) {
  Quota q;
  auto parsed = json::parse(body, kAnswerLiteral);
  // A body that does not parse, or parses to a non-object, returns the all-absent Quota rather
  // than an error.
  if (!parsed || !parsed->is_object()) return q;
  const json::Json& o = *parsed;
  q.window = string_member(o, "window");
  q.cap_bytes = int_member(o, "cap_bytes");
  q.used_bytes = int_member(o, "used_bytes");
  q.held_bytes = int_member(o, "held_bytes");
  q.remaining_bytes = int_member(o, "remaining_bytes");
  q.window_resets_at = int_member(o, "window_resets_at");
  q.required = string_member(o, "required");
  q.next_ticket_at = int_member(o, "next_ticket_at");
  // better is read only when it is a single member holding an object.
  if (const json::Json* b = single_member(o, "better"); b && b->is_object()) {
    auto location = string_member(*b, "location");
    const json::Json* boxes = single_member(*b, "boxes");
    const auto n = boxes ? json::as_uint64(*boxes) : std::nullopt;
    // Boxes 3 gives 3, but boxes 300 or a missing location leaves better absent altogether.
    if (location && n && *n < 256) q.better = QuotaBetter{*location, static_cast<uint8_t>(*n)};
  }
  return q;
}

bool quota_allows(bool fallback, std::optional<std::string_view> word) {
  if (!word) return fallback;
  // Comparison is case-sensitive, so "OK" falls through to fallback.
  if (*word == "ok" || *word == "over") return true;
  if (*word == "exhausted" || *word == "none") return false;
  return fallback;
}

std::optional<HopsMode> parse_hops_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, HopsMode>, 5> kForms{{
      {"single", HopsMode::Single},
      {"automatic", HopsMode::Automatic},
      {"always", HopsMode::Always},
      {"always_three", HopsMode::AlwaysThree},
      {"three", HopsMode::AlwaysThree},
  }};
  for (const auto& [form, mode] : kForms)
    if (text == form) return mode;
  return std::nullopt;
}

bool has_error_word(uint16_t status, std::string_view body) {
  // Answers below 400 are never parsed.
  if (status < 400) return false;
  // Read as reason_of_error_body reads the same body, so that the two never disagree on
  // whether an answer carries a word.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto it = parsed->find("error");
  // An "error" member that is present but not a string, such as a number, gives false.
  return it != parsed->end() && it->is_string();
}

std::optional<std::string> json_string_field(const json::Json& value, std::string_view name) {
  return string_member(value, name);
}

std::optional<json::Json> json_array_field(const json::Json& value, std::string_view name) {
  const json::Json* v = single_member(value, name);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  // The array is returned by value, as a copy of the member.
  return *v;
}

tl::expected<DeviceExists, std::string> decode_device_exists(std::string_view body) {
  constexpr std::string_view kName = "DeviceExists";
  // Checks run in a fixed order (body, linked, suspended, account_id_last4), and the first
  // failure's text is returned.
  auto obj = record_object(body, kName);
  if (!obj) return tl::unexpected(obj.error());
  auto linked = required_bool(*obj, "linked", kName);
  if (!linked) return tl::unexpected(linked.error());
  auto suspended = required_bool(*obj, "suspended", kName);
  if (!suspended) return tl::unexpected(suspended.error());
  auto last4 = optional_text(*obj, "account_id_last4", kName);
  if (!last4) return tl::unexpected(last4.error());
  return DeviceExists{*linked, *suspended, *std::move(last4)};
}

tl::expected<Frame, std::string> decode_frame(std::string_view body) {
  constexpr std::string_view kName = "Frame";
  auto obj = record_object(body, kName);
  if (!obj) return tl::unexpected(obj.error());
  Frame f;
  auto t = optional_text(*obj, "t", kName);
  if (!t) return tl::unexpected(t.error());
  f.t = *t;
  auto reason = optional_text(*obj, "reason", kName);
  if (!reason) return tl::unexpected(reason.error());
  f.reason = *reason;
  // remaining may hold any JSON value, null included; only a repeat is an error.
  const size_t n = json::member_count(*obj, "remaining");
  if (n > 1) return tl::unexpected(field_error("duplicate", "remaining", kName));
  // An empty object gives a Frame with all three fields absent.
  if (n == 1) f.remaining = *json::first_member(*obj, "remaining");
  return f;
}

}  // namespace zq::service
