// Runs tests/support/fake_control_plane.py for a test: in a fresh network namespace of the test
// process (loopback up, nothing else), listening on 127.0.0.1:443 for all seven service hosts.
// The scenario is a JSON value; the seven host names and the account operations are filled in
// from the route table. Keys,
// the request log and the ready mark live in a temporary directory removed at the end; the
// process is ended by its PID.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "service/api_route.h"
#include "support/child_signals.h"

namespace zq::testing {

// Moves the calling process (single-threaded) into a network namespace of its own with only
// the loopback interface, up. False when that cannot be done (no privilege).
inline bool enter_fresh_netns_with_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The wall-clock time ms from now in Unix milliseconds, as the fake takes expiries.
inline int64_t in_ms(int64_t ms) { return WallTime::now().unix_ms() + ms; }

// The operations whose device-signed headers the fake checks when the scenario names devices:
// the account and device API rows of the route table, as the scenario's "account_routes".
inline json::Json account_routes_json() {
  json::Json routes = json::Json::array();
  for (uint8_t i = 0; i < service::kRouteCount; ++i) {
    auto r = service::api_route(i);
    if (r && r->account)
      routes.push_back(json::Json::array({std::string(r->method), std::string(r->path)}));
  }
  return routes;
}

// Sends one command to the control socket of the fake working in `dir` ({"set": {...}} or
// {"release": "<name>"}) and returns its answer ({"ok": true} or {"ok": false, "error": ...}); a
// null value when the socket cannot be reached.
inline json::Json fake_control(const std::string& dir, const json::Json& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return json::Json();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = dir + "/control.sock";
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) {
    const std::string line = json::dump_line(command) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    }
  }
  ::close(fd);
  auto v = json::parse(reply);
  return v ? *v : json::Json();
}

// Every request the fake working in `dir` logged so far, in order.
inline std::vector<json::Json> fake_requests(const std::string& dir) {
  std::vector<json::Json> out;
  std::ifstream in(dir + "/requests.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (auto v = json::parse(line)) out.push_back(*std::move(v));
  return out;
}

class FakeControlPlane {
 public:
  FakeControlPlane() = default;
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;
  ~FakeControlPlane() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the fake with `scenario` (its "hosts" member is set here) and waits for its ready
  // mark. The error text says what went wrong; empty on success.
  std::string start(json::Json scenario, int port = 443) {
    char tmpl[] = "/tmp/zq-fake-cp-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    json::Json hosts = json::Json::object();
    for (const service::ServiceHost& h : service::service_hosts())
      hosts[std::string(service::host_role_name(h.role()))] = std::string(h.host);
    scenario["hosts"] = hosts;
    scenario["account_routes"] = account_routes_json();
    const std::string scenario_path = dir_ + "/scenario.json";
    std::ofstream(scenario_path) << json::dump_line(scenario);

    const std::string script = std::string(ZQ_SOURCE_DIR) + "/tests/support/fake_control_plane.py";
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      test_support::unblock_signals_for_exec();
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--dir", dir_.c_str(), "--scenario",
              scenario_path.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ + "/ready")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "fake control plane exited before it was ready";
      }
      if (std::chrono::steady_clock::now() > give_up) return "fake control plane never got ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  const std::string& dir() const { return dir_; }

  // The public halves it made ("catalog_1", "catalog_2", "untrusted", ...): 60-character SPKI
  // base64 texts.
  json::Json keys() const { return read_json(dir_ + "/keys.json"); }

  // Sends one command to the fake's control socket ({"set": {...}} or {"release": "<name>"})
  // and returns its answer ({"ok": true} or {"ok": false, "error": ...}); a null value when the
  // socket cannot be reached.
  json::Json control(const json::Json& command) const { return fake_control(dir_, command); }

  // Every request it logged so far, in order.
  std::vector<json::Json> requests() const { return fake_requests(dir_); }

 private:
  static json::Json read_json(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    return v ? *v : json::Json();
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zq::testing
