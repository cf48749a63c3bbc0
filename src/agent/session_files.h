// The saved session's files as the executor and the session record judge them: session.conf
// with its escalated-session marker, and the exit hop of session.hop.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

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

}  // namespace zq::agent
