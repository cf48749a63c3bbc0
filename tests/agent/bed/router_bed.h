// The test bed (tests/e2e/bed.py) for tests that run the agent's engine host in this process: the
// bed is brought up from a scenario, and the calling thread then moves into the bed's router
// namespace with the hosts file and resolv.conf the bed gives that namespace (bound over
// /etc/hosts and /etc/resolv.conf in a mount namespace private to this process), as `ip netns
// exec` would give them to zq up. Threads started afterwards inherit both. down() moves the
// thread back and takes the bed down (bed.py kills only what it started and removes the
// namespaces, whatever the test left behind).
//
// Needs root; the bed ids of these tests begin with "a6".
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "base/json.h"
#include "support/fake_control_plane.h"

namespace zq::agent::bed {

// What a command run through the shell prints, and its exit status.
struct Ran {
  std::string out;
  int status = -1;
};
inline Ran sh(const std::string& command) {
  Ran r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string source_path(const std::string& rel) { return std::string(ZQ_SOURCE_DIR) + rel; }
inline std::string build_dir() {
  return std::filesystem::path(ZQ_TESTSVC_BINARY).parent_path().string();
}

// The bed's base scenario with the device check on ("devices" present, empty) over the account
// routes of the route table.
inline json::Json base_scenario() {
  auto v = json::parse(test::slurp(source_path("/tests/e2e/scenarios/base.json")));
  json::Json s = v ? *v : json::Json::object();
  s["devices"] = json::Json::array();
  s["account_routes"] = testing::account_routes_json();
  return s;
}

class RouterBed {
 public:
  RouterBed() = default;
  RouterBed(const RouterBed&) = delete;
  RouterBed& operator=(const RouterBed&) = delete;
  ~RouterBed() { down(); }

  // Brings the bed `id` up with `scenario` and enters its router namespace; the error text, or
  // empty.
  std::string up(const std::string& id, const json::Json& scenario) {
    id_ = id;
    const std::string scenario_path = "/tmp/zq-bed-scenario-" + id + ".json";
    std::ofstream(scenario_path) << json::dump_line(scenario);
    const Ran r = sh(bed_command("up " + id + " --scenario " + scenario_path));
    std::filesystem::remove(scenario_path);
    if (r.status != 0) return "bed up: " + r.out;
    is_up_ = true;
    return enter();
  }

  void down() {
    if (!is_up_) return;
    leave();
    sh(bed_command("down " + id_));
    is_up_ = false;
  }

  // Takes the bed down from any thread, without leaving the namespaces first: for a watchdog
  // that ends the process.
  void force_down() const { sh(bed_command("down " + id_)); }

  std::string ns(const std::string& part) const { return "zqt" + id_ + "-" + part; }
  std::string workdir() const { return "/tmp/zq-bed-" + id_; }

  // A command in one of the bed's namespaces.
  Ran in(const std::string& part, const std::string& command) const {
    return sh("ip netns exec " + ns(part) + " " + command);
  }

  // The fake's control socket and request log.
  json::Json control(const json::Json& command) const {
    return testing::fake_control(workdir() + "/svc", command);
  }
  std::vector<json::Json> requests() const { return testing::fake_requests(workdir() + "/svc"); }

  // The bytes the fake serves at https://<host><path>, fetched with curl from the router
  // namespace over the test CA; empty when the fetch failed.
  std::string served(const std::string& host, const std::string& path) const {
    const std::string out = workdir() + "/served";
    const Ran r = in("rtr", "curl -sS --max-time 10 --cacert " + build_dir() +
                                "/testsvc/ca.pem -o " + out + " https://" + host + path);
    if (r.status != 0) return "";
    std::string bytes = test::slurp(out);
    std::filesystem::remove(out);
    return bytes;
  }

  // Ends the fake control plane (by the pid the bed recorded for it), so that the service is
  // unreachable from then on.
  bool stop_fake() const {
    std::ifstream in(workdir() + "/pids");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      long pid = 0;
      std::string stamp, log_name;
      fields >> pid >> stamp >> log_name;
      if (log_name != "fake.log" || pid <= 0) continue;
      if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
      for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) ::usleep(10'000);
      return true;
    }
    return false;
  }

 private:
  static std::string bed_command(const std::string& args) {
    return "ZQ_BUILD_DIR=" + build_dir() + " ZQ_TESTSVC_BINARY=" + std::string(ZQ_TESTSVC_BINARY) +
           " /usr/bin/python3 " + source_path("/tests/e2e/bed.py") + " " + args;
  }

  std::string enter() {
    // Once per process: a mount namespace of its own, so that the binds below stay here.
    static const bool private_mounts = [] {
      return ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    if (!private_mounts) return "no private mount namespace";
    original_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns("rtr")).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_net_ < 0 || target < 0) return "cannot open the namespaces";
    const bool joined = ::setns(target, CLONE_NEWNET) == 0;
    ::close(target);
    if (!joined) return "cannot enter the router namespace";
    for (const char* name : {"hosts", "resolv.conf"}) {
      const std::string from = "/etc/netns/" + ns("rtr") + "/" + name;
      const std::string to = std::string("/etc/") + name;
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind " + from;
      bound_.push_back(to);
    }
    return {};
  }

  void leave() {
    for (const std::string& to : bound_) ::umount2(to.c_str(), MNT_DETACH);
    bound_.clear();
    if (original_net_ >= 0) {
      (void)::setns(original_net_, CLONE_NEWNET);
      ::close(original_net_);
      original_net_ = -1;
    }
  }

  std::string id_;
  bool is_up_ = false;
  int original_net_ = -1;
  std::vector<std::string> bound_;
};

}  // namespace zq::agent::bed
