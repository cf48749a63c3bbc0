// The control socket's server: "<dir>/<iface>.ctl", one service of the agent's local server
// (base/local_server.h), whose one thread also serves the status page. A connection whose peer
// is not root is answered "forbidden" unread; any other has one request line read, answered from
// and acted on through the Contract and the StatusRecord, one reply line written, and is closed.
// Requests that need the service go through the Contract's single request slot to the main
// loop, which answers within 25 s or the connection answers "busy"; the connection waits
// without holding the thread (the loop's answer pokes the server through `on_answer`).
//
// Nothing here renders the status object: the status verb answers what the main loop rendered,
// and a verb that changes the state restates the object and wakes the loop, whose render writes
// status.json and tells the state hook.
//
// Server error words beside the protocol's: "forbidden", "not_available", "internal",
// "pinned", "unknown", "not_live", "tier", "io", "not_on_demand", "already_linked",
// "not_linked", "paused", "busy".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "agent/agent_io.h"
#include "agent/contract.h"
#include "agent/ctl_protocol.h"
#include "agent/settings.h"
#include "base/clock.h"
#include "base/local_server.h"
#include "base/unique_fd.h"

namespace zq::agent {

// At most this many connections are served at once; one beyond them is answered "busy" unread.
inline constexpr size_t kCtlMaxConnections = 32;

struct CtlServerConfig {
  std::string iface = "quor0";
  std::string dir = device::kUapiSocketDir;
  uid_t required_uid = 0;
  SettingsFlags settings;
  // Time-outs; tests shorten them.
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds loop_wait{25000};
};

// One line as the server reads it: at most 4097 bytes, up to and including the first "\n", read
// through an 8192-byte buffer; end of stream without a newline ends the line.
struct CtlLine {
  enum class Status : uint8_t { Line, Failed };
  Status status = Status::Line;
  std::string text;  // without the newline
  bool too_long = false;
};
// `read` is read(2) on the connection (answers -1 with errno set on failure); EINTR repeats.
CtlLine read_ctl_line(const std::function<ssize_t(char*, size_t)>& read);
// The checks of a line read: failed read "bad_request", more than 4096 bytes "too_large", not
// UTF-8 "bad_encoding", not a JSON object "bad_json", "cmd" missing or not a string
// "bad_request", then parse_ctl_request.
tl::expected<Request, std::string> check_ctl_line(const CtlLine& line);

// What every connection of a running server shares.
struct CtlShared {
  std::shared_ptr<Contract> contract;
  CtlServerConfig config;
  const AgentIo* io = nullptr;
};

class CtlServer {
 public:
  // The listener set-up; its errors are the fatal start-up texts of `zq up`. Served by `local`
  // when given (it outlives this server and is stopped before it goes), else by a local server
  // of its own. Its clocks are `io`'s, which outlives the server.
  static tl::expected<std::unique_ptr<CtlServer>, std::string> start(
      std::shared_ptr<Contract> contract, CtlServerConfig config, const AgentIo& io,
      LocalServer* local = nullptr);
  // Stops its own local server and removes the socket file.
  ~CtlServer();
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;
  const std::string& path() const { return path_; }

 private:
  CtlServer() = default;
  std::shared_ptr<CtlShared> shared_;
  std::unique_ptr<LocalServer> own_;
  std::unique_ptr<device::UapiListener> listener_;
  std::string path_;
};

// The control socket as a service of a local server; `poke` is called when the main loop fills
// an answer a connection may wait for.
LocalService ctl_service(std::shared_ptr<CtlShared> shared);

// The judgement of a location a phone asked for: nothing, or the choice time with an optional
// refusal word ("pinned", "unknown", "not_live", "tier").
using LocationChoice = std::pair<int64_t, std::optional<std::string>>;
std::optional<LocationChoice> check_location_choice(int64_t time,
                                                    const std::optional<std::string>& desired,
                                                    bool pinned,
                                                    const std::vector<CatalogRow>& rows,
                                                    std::string_view tier,
                                                    const std::optional<std::string>& in_effect);

}  // namespace zq::agent
