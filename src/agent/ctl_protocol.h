// The control socket's protocol, shared by the agent's server and the `zq ctl` client: one
// request line tagged by "cmd", one reply line {"ok", "error", "data"}, and the checks both ends
// apply to a request before anything acts on it. Pure: no I/O.
//
// Error words (the only text a failure carries): "bad_request", "too_large", "bad_encoding",
// "bad_json", "unknown_cmd", "bad_location", "bad_pause", "bad_account", "bad_release", and the
// server's and client's own (see ctl_server.h, ctl_client.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "agent/contract.h"
#include "agent/settings.h"
#include "base/json.h"
#include "device/io/uapi_socket.h"

namespace zq::agent {

namespace ctl {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Locations {
  bool operator==(const Locations&) const = default;
};
struct LocationSet {
  std::string loc;
  bool operator==(const LocationSet&) const = default;
};
struct Reconnect {
  bool operator==(const Reconnect&) const = default;
};
struct Pause {
  std::optional<uint32_t> secs;
  bool until_resume = false;
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct RemoteLocation {
  bool allow = false;
  bool operator==(const RemoteLocation&) const = default;
};
struct PairBegin {
  bool operator==(const PairBegin&) const = default;
};
struct PairEnd {
  bool operator==(const PairEnd&) const = default;
};
struct Settings {
  bool operator==(const Settings&) const = default;
};
struct SettingsSet {
  std::optional<std::string> hops;
  std::optional<std::string> rotation;
  std::optional<bool> network_aware;
  std::optional<std::string> dns;
  bool operator==(const SettingsSet&) const = default;
};
}  // namespace ctl

// The sixteen verbs, in the order of kCtlVerbs.
using Request = std::variant<ctl::Status, ctl::Locations, ctl::LocationSet, ctl::Reconnect,
                             ctl::Pause, ctl::Resume, ctl::RemoteLocation, ctl::PairBegin,
                             ctl::PairEnd, LinkPreview, LinkCommit, Signout, IdentityReplace,
                             AccountCreate, ctl::Settings, ctl::SettingsSet>;

inline constexpr std::array<std::string_view, 16> kCtlVerbs = {
    "status",           "locations",      "location_set", "reconnect",    "pause",       "resume",
    "remote_location",  "pair_begin",     "pair_end",     "link_preview", "link_commit", "signout",
    "identity_replace", "account_create", "settings",     "settings_set"};

// The longest request line and argument text.
inline constexpr size_t kCtlMaxRequest = 4096;
inline constexpr std::string_view kCtlSuffix = ".ctl";

std::string_view ctl_verb(const Request& request);

// `rest` is the request object without "cmd". A JSON null for an optional field counts as
// absent; an unknown key, a missing required field, a wrong type or a value that does not fit
// gives "bad_request"; then the verb's own check. (Repeated keys are refused where the text is
// parsed, see parse_ctl_object.)
tl::expected<Request, std::string> parse_ctl_request(std::string_view verb, const json::Json& rest);

// A request text as an object: not a JSON object "bad_json", a key repeated anywhere
// "bad_request".
tl::expected<json::Json, std::string> parse_ctl_object(std::string_view text);

// The client's way from a verb and its argument text: more than 4096 bytes "too_large", then
// UTF-8, then white space only standing for {}, then the object. With `rpcd`, a string member
// "ubus_rpc_session" (LuCI adds it to every call) is dropped.
tl::expected<Request, std::string> parse_ctl_invocation(std::string_view verb,
                                                        std::string_view text, bool rpcd);

// 32 hexadecimal digits, grouped by spaces, "-", "." or "_" in any way, at most 64 bytes.
bool check_account_number(std::string_view text);

inline Reply ctl_error(std::string word) { return Reply::failure(std::move(word)); }

// The compact reply line without its newline: "ok", then "error" when present, then "data"
// when not null, every object of the data with its keys in byte order. A reply that cannot be
// written (text that is not UTF-8) gives exactly {"ok":false,"error":"internal"}.
std::string ctl_reply_json(const Reply& reply);

// The compact request line without its newline: "cmd" first, the fields in table order, absent
// optional fields left out, `until_resume` only when true. Fails ("internal") only on text that
// is not UTF-8.
tl::expected<std::string, std::string> write_ctl_request(const Request& request);

// A settings_set request as the settings code's change: `auto_switch` and `remote_location`
// absent.
Patch settings_patch(const ctl::SettingsSet& request);

// "<dir>/<iface>.ctl".
std::string ctl_socket_path(std::string_view iface, std::string_view dir = device::kUapiSocketDir);

}  // namespace zq::agent
