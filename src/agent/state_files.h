// The small files of the state directory beside state.json, and the durable writers every file
// of the agent goes through.
//
// The durable writer is base's state writer (write_state_file): ".<name>.tmp" beside the target,
// opened without following links, mode 0600 whatever the umask, synced, renamed, directory
// synced. Its temporary name is fixed per target, so two writes of one target must never overlap:
// every writer of a file that more than one thread writes (zq.conf, dns-server,
// remote-location-off, desired-location) holds the state-files lock around its whole
// read-modify-write.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/command_line.h"

namespace zq::agent {

inline constexpr const char* kDesiredLocationFile = "desired-location";
inline constexpr const char* kRemoteLocationOffFile = "remote-location-off";
inline constexpr const char* kRouteHintsOffFile = "route_hints_off";
inline constexpr std::string_view kSmartLocation = "smart";

// The process-wide state-files lock, held while it lives. Writers of shared files take it as
// their first argument, so a call without it does not compile. Not recursive: take it once, at
// the start of the read-modify-write.
class StateFilesLock {
 public:
  StateFilesLock();
  StateFilesLock(const StateFilesLock&) = delete;
  StateFilesLock& operator=(const StateFilesLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The agent's state writer (write_state_file at mode 0600).
tl::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes);

// Whether a regular file at the path, opened without following links, holds exactly these bytes.
bool file_holds_exactly(const std::string& path, std::string_view bytes);

// Writes only when the file does not already hold exactly these bytes: then it only sets the
// file's mode to 0600 (a failure of that is ignored) and answers false. Otherwise
// write_file_atomic, answering true. The file is compared through a descriptor opened without
// following links, so a link at the path is replaced, never followed.
tl::expected<bool, std::string> write_if_changed(const std::string& path, std::string_view bytes);

// The location to ask for: the --location option when given; else the trimmed content of
// "desired-location" when it reads and is not empty; else "smart".
std::string desired_location(const cli::UpCommand& options, const std::string& dir);
// Whether a location is pinned: --location given, or "desired-location" reading as a text that is
// neither empty nor "smart" once trimmed. A missing or unreadable file pins nothing.
bool read_desired_location(const std::optional<std::string>& location_option,
                           const std::string& dir);

// allow: removes "remote-location-off" (a missing file is fine); otherwise writes "off\n" there.
tl::expected<void, std::string> set_remote_location_off(const StateFilesLock& held,
                                                        const std::string& dir, bool allow);
// Whether a phone may choose the exit: the --remote-location option is on and
// "remote-location-off" does not exist.
bool remote_location_allowed(bool remote_location_option, const std::string& dir);

// Tells the engine whether route hints are enabled; the signed-calls side connects it to the
// engine slot (it submits RouteHints while the driver is alive, and does nothing otherwise).
using SubmitRouteHints = std::function<void(bool enabled)>;
// With neither flag set, nothing at all. Otherwise `manual` creates the empty marker
// "route_hints_off" (a plain create, not the durable writer) and `auto_routing` alone removes it,
// file errors ignored; then `submit` is told enabled = !manual.
void route_hints_off(const std::string& dir, bool manual, bool auto_routing,
                     const SubmitRouteHints& submit);

}  // namespace zq::agent
