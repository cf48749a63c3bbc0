// The saved session's files: session.conf as a connect answer writes it, with its installed-
// session header line, and as the executor and the session record judge it (the escalated-session
// marker), and the exit hop of session.hop.json.
//
// session.conf holds the session's private key: its text lives in a wiped buffer, is written at
// mode 0600 and never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/secret.h"
#include "service/catalog_policies.h"
#include "service/connect.h"

namespace zq::agent {

// A file's text; none when it is absent or unreadable.
std::optional<std::string> read_text_file(const std::string& path);
// The text of a file in the state directory.
std::optional<std::string> read_state_text(const std::string& dir, std::string_view name);

// What a saved session.conf says about the session it holds.
struct SavedSessionMarks {
  bool carrier_hop = false;  // session.hop.json holds an exit hop
  bool pq_wanted = false;    // a "PostQuantum = require" line
  bool operator==(const SavedSessionMarks&) const = default;
};

// The object under "hop" of a hop file's text; none when the text is not JSON or "hop" is not an
// object.
std::optional<json::Json> parse_hop(std::string_view text);

// None when the configuration begins with the escalated-session line or does not parse; else its
// marks. `hop` is the text of session.hop.json when there is one.
std::optional<SavedSessionMarks> mark_escalated_session(std::string_view conf,
                                                        std::optional<std::string_view> hop);

inline constexpr std::string_view kInstalledHeaderPrefix = "# installed = ";

// The text of session.conf for a connect answer: the interface with the session's key, overlay
// addresses, MTU and socket mark, then (with an exit hop) the exit peer as the endpoint plan for
// `hop_choice` (a hops mode number) and the market's rotation dials it. Every value is written in
// its plain text form, so the configuration reader takes the text back as written.
SecretText write_session_conf(const service::ConnectResponse& answer, const Secret<32>& private_key,
                              uint32_t mark, uint32_t mtu,
                              const std::optional<service::Market>& market, uint32_t hop_choice,
                              bool rotation_allowed);

// A market padding text the configuration takes as it stands: one number from 0 to 65,535, or two
// joined by "-" with the first not above the second; nothing else, not even a blank.
bool valid_padding_text(std::string_view text);

// The session's MTU: the `up` MTU, or the day's MTU limit that the ladder left in the device's dial
// memory text when that is smaller and still fresh on `today`.
uint32_t session_mtu(uint32_t up_mtu, std::optional<std::string_view> dial_memory, uint32_t today);

// What the installed-session header line of session.conf says about the session.
struct InstalledHeader {
  uint8_t hops = 0;
  bool wide_dial = false;
  bool transit_veto = false;
  service::RotationRecord rotation;
  bool operator==(const InstalledHeader& o) const {
    return hops == o.hops && wide_dial == o.wide_dial && transit_veto == o.transit_veto &&
           rotation.interval_secs == o.rotation.interval_secs;
  }
};

// The rest of the first blank-separated word of `line` that starts with `key` and "="; none when
// no word does.
std::optional<std::string_view> installed_header_value(std::string_view line, std::string_view key);

// The header of the first line beginning with "# installed = "; none without one, or when a key is
// missing or a number unreadable.
std::optional<InstalledHeader> read_installed_header(std::string_view text);

}  // namespace zq::agent
