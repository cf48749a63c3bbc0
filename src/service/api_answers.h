// Small documents that several answers of the service carry: the data-quota facts, the hops
// setting, the error-word test, two JSON member helpers, and the bodies that the router agent
// reads from device registration (DeviceExists) and from the session push channel (Frame).
// A decoder whose input has the wrong shape names the record it expected ("struct Frame") in
// its error text, as every decoder of the service's records does.
//
// A member written twice where these readers look for one value is ambiguous; it is read as
// absent (for Quota) or makes the record unreadable (for the decoders).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"

namespace zq::service {

// A suggestion that comes with a quota refusal: a location and how many boxes it has.
struct QuotaBetter {
  std::string location;
  uint8_t boxes = 0;

  bool operator==(const QuotaBetter&) const = default;
};

// The data-quota facts of an answer; every field optional.
struct Quota {
  std::optional<std::string> window;
  std::optional<int64_t> cap_bytes;
  std::optional<int64_t> used_bytes;
  std::optional<int64_t> held_bytes;
  std::optional<int64_t> remaining_bytes;
  std::optional<int64_t> window_resets_at;  // Unix seconds
  std::optional<std::string> required;
  std::optional<int64_t> next_ticket_at;  // Unix seconds
  std::optional<QuotaBetter> better;

  bool operator==(const Quota&) const = default;
};

// The Quota read from the members of the body's top-level object. A body that is not a JSON
// object gives every field absent; each field is read only when its member has its type (texts
// strings; numbers integers within the signed 64-bit range, never fractions; `better` an
// object with a string `location` and an unsigned `boxes` below 256).
Quota parse_quota(std::string_view body);

// "ok" and "over" give true, "exhausted" and "none" false; an absent or other word gives
// `fallback`.
bool quota_allows(bool fallback, std::optional<std::string_view> word);

enum class HopsMode : uint8_t { Single = 0, Automatic = 1, Always = 2, AlwaysThree = 3 };
// "single", "automatic", "always", "always_three" and "three" (also AlwaysThree), compared
// exactly; anything else gives none.
std::optional<HopsMode> parse_hops_mode(std::string_view text);

// True when the status is 400 or above and the body is a JSON object whose "error" member is a
// string (read as reason_of_error_body reads it). Elsewhere in the design this test is called
// error_reason_of.
bool has_error_word(uint16_t status, std::string_view body);

// A member's string value; none when `value` is not an object, the member is absent or not a
// string. For a value read literally, a repeated member is read as absent.
std::optional<std::string> json_string_field(const json::Json& value, std::string_view name);
// The same for a member whose value is an array.
std::optional<json::Json> json_array_field(const json::Json& value, std::string_view name);

// The body of the 409 answer to device registration.
struct DeviceExists {
  bool linked = false;
  bool suspended = false;
  std::optional<std::string> account_id_last4;  // the linked account's last four characters

  bool operator==(const DeviceExists&) const = default;
};
// An object with both booleans and, optionally, the text `account_id_last4` (absent or null:
// none); other members are ignored.
tl::expected<DeviceExists, std::string> decode_device_exists(std::string_view body);

// One message of the session push channel: `t` names it; `remaining` is kept as sent, for the
// agent to read.
struct Frame {
  std::optional<std::string> t;
  std::optional<std::string> reason;
  std::optional<json::Json> remaining;

  bool operator==(const Frame&) const = default;
};
// An object; `t` and `reason` absent, null or strings; other members are ignored.
tl::expected<Frame, std::string> decode_frame(std::string_view body);

}  // namespace zq::service
