// The control socket's server: "<dir>/<iface>.ctl", one accepting thread "zq-ctl" and one thread
// "zq-ctl-conn" per connection. A connection checks that its peer is root, reads one request
// line, answers it from and acts on the Contract and the StatusRecord, writes one reply line and
// closes. Requests that need the service go through the Contract's single request slot to the
// main loop, which answers within 25 s or the connection answers "busy".
//
// Server error words beside the protocol's: "forbidden", "not_available", "internal",
// "pinned", "unknown", "not_live", "tier", "io", "not_on_demand", "already_linked",
// "not_linked", "paused", "busy".
#pragma once

#include <sys/types.h>

#include <atomic>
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

#include "agent/contract.h"
#include "agent/ctl_protocol.h"
#include "agent/settings.h"
#include "base/clock.h"
#include "base/unique_fd.h"

namespace zq::agent {

// At most this many connection threads run at once; a connection beyond them is answered
// "busy" by the accepting thread.
inline constexpr size_t kCtlMaxConnections = 32;

struct CtlServerConfig {
  std::string iface = "quor0";
  std::string dir = device::kUapiSocketDir;
  uid_t required_uid = 0;
  SettingsFlags settings;
  // Time-outs; tests shorten them.
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds loop_wait{25000};
  std::function<int64_t()> now = [] { return static_cast<int64_t>(wall_clock_secs()); };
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

// The shared part of a running server, held by every connection thread.
struct CtlShared {
  std::shared_ptr<Contract> contract;
  CtlServerConfig config;
  std::atomic<size_t> connections{0};
};

class CtlServer {
 public:
  // The listener set-up; its errors are the fatal start-up texts of `zq up`.
  static tl::expected<std::unique_ptr<CtlServer>, std::string> start(
      std::shared_ptr<Contract> contract, CtlServerConfig config);
  // Stops accepting (connection threads finish on their own) and removes the socket file.
  ~CtlServer();
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;
  const std::string& path() const { return path_; }

 private:
  CtlServer() = default;
  std::shared_ptr<CtlShared> shared_;
  std::unique_ptr<device::UapiListener> listener_;
  std::string path_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
};

// One connection, start to end (the "zq-ctl-conn" body); closes `fd`.
void ctl_handle_connection(CtlShared& shared, UniqueFd fd);

// The line's answer once the peer is known to be allowed: checks, then the verb.
Reply ctl_answer(CtlShared& shared, const CtlLine& line);

// Hands one request to the main loop and waits at most `limit` for its answer. Called with the
// contract locked through `lock`.
Reply submit_to_loop(Contract& contract, std::unique_lock<std::mutex>& lock, PendingRequest request,
                     std::chrono::milliseconds limit = std::chrono::seconds(25));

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
