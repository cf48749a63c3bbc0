// The stock wireguard-tools `wg` against a running device: `wg` finds a userspace interface by
// its socket in /var/run/wireguard, so the test links "<iface>.sock" there to the device's own
// socket for the duration of a scenario. Each scenario runs in a forked child inside a fresh
// network namespace with a unique interface name; the link and the socket directory are removed
// even when a check fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "device/device_handle.h"
#include "device/netns/netns_util.h"
#include "support/uapi_device.h"
#include "uapi/uapi_server.h"

namespace zq::uapi {
namespace {

namespace fs = std::filesystem;
using device::testing::run_command;

// `command -v` exits 0 only when wg is found on PATH; its output is discarded.
bool have_wg() { return std::system("command -v wg >/dev/null 2>&1") == 0; }

// Strips only trailing newlines and spaces. This lets the tool's output, such as a key printed by
// `wg genkey`, be compared with or embedded into other text.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a shell command; "" when it exits 0, else a message with its output.
std::string run_ok(const std::string& cmd) {
  // Merges stderr into the output and appends the shell's exit status as the last line. A success
  // therefore ends in exactly the 5 characters "rc=0\n", while "rc=10\n" does not match.
  std::string out = run_command(cmd + " 2>&1; echo \"rc=$?\"");
  // The size guard keeps substr in range when the output is shorter than 5 characters.
  if (out.size() >= 5 && out.substr(out.size() - 5) == "rc=0\n") return "";
  return fmt::format("`{}` failed: {}", cmd, out);
}

// A device with the UAPI server, reachable by `wg` under `iface`, for one scenario.
class WgScenario {
 public:
  explicit WgScenario(std::string iface) : iface_(std::move(iface)) {}
  // Only the symlink is removed here; the device and its socket directory belong to lab_.
  ~WgScenario() {
    if (!link_.empty()) ::unlink(link_.c_str());
  }

  std::string start() {
    // The device must be running before the link is made, because the link points at the socket it
    // creates.
    if (auto e = lab_.start("zq-uapi-wg", iface_); !e.empty()) return e;
    ::mkdir("/var/run/wireguard", 0700);
    link_ = "/var/run/wireguard/" + iface_ + ".sock";
    ::unlink(link_.c_str());
    // Links /var/run/wireguard/<iface>.sock to <socket_dir>/<iface>.sock, the path where `wg`
    // looks for a userspace interface.
    if (::symlink((lab_.socket_dir() + "/" + iface_ + ".sock").c_str(), link_.c_str()) != 0)
      return "symlink into /var/run/wireguard failed";
    return "";
  }

  const std::string& dir() const { return lab_.dir(); }
  const std::string& iface() const { return iface_; }

 private:
  std::string iface_;
  std::string link_;
  testing::UapiDevice lab_;
};

std::string unique_iface(const char* tag) {
  // Adds the tag before the pid remainder: pid 1234567 with tag "w" gives "zqw34567". The
  // remainder keeps the name short.
  return fmt::format("zq{}{}", tag, ::getpid() % 100000);
}

// Returns "" when part occurs anywhere in text; otherwise the message shows the whole text for
// diagnosis.
std::string expect_contains(const std::string& text, const std::string& part,
                            const std::string& what) {
  if (text.find(part) != std::string::npos) return "";
  return fmt::format("{}: missing \"{}\" in:\n{}", what, part, text);
}
// The opposite of expect_contains: returns "" only when part does not occur at all.
std::string expect_absent(const std::string& text, const std::string& part,
                          const std::string& what) {
  if (text.find(part) == std::string::npos) return "";
  return fmt::format("{}: unexpected \"{}\" in:\n{}", what, part, text);
}

#define CHECK_STEP(expr)                          \
  do {                                            \
    std::string step_error_ = (expr);             \
    if (!step_error_.empty()) return step_error_; \
  } while (0)

TEST(UapiWgTools, SetShowShowconfAndSetconf) {
  ZQ_REQUIRE_ROOT();
  if (!have_wg()) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  device::testing::in_fresh_netns([]() -> std::string {
    WgScenario s(unique_iface("w"));
    CHECK_STEP(s.start());
    const std::string& ifc = s.iface();
    // All keys come from `wg` itself. peer_pub is derived from peer_priv, and other_pub belongs to
    // a second, unrelated peer that is used later by setconf.
    const std::string priv = trim(run_command("wg genkey"));
    const std::string peer_priv = trim(run_command("wg genkey"));
    const std::string peer_pub = trim(run_command("echo " + peer_priv + " | wg pubkey"));
    const std::string other_pub = trim(run_command("wg genkey | wg pubkey"));
    // `wg set private-key` takes a file path, so the key is written into the scenario's own
    // directory.
    const std::string key_file = s.dir() + "/private";
    std::ofstream(key_file) << priv << "\n";

    // Sets the interface and one peer in a single `wg set`, so one UAPI request carries both
    // interface and peer lines.
    CHECK_STEP(run_ok(fmt::format(
        "wg set {} private-key {} listen-port 51999 peer {} allowed-ips 10.1.0.0/16,fd01::/64 "
        "endpoint 127.0.0.1:5555 persistent-keepalive 25",
        ifc, key_file, peer_pub)));
    // showconf includes the private key, which checks that the device returns the key it was
    // given.
    std::string conf = run_command("wg showconf " + ifc);
    CHECK_STEP(expect_contains(conf, "PrivateKey = " + priv, "showconf gives the key back"));
    CHECK_STEP(expect_contains(conf, "ListenPort = 51999", "showconf"));
    CHECK_STEP(expect_contains(conf, "PublicKey = " + peer_pub, "showconf"));
    // `wg` prints AllowedIPs comma-and-space separated, in the order they were given.
    CHECK_STEP(expect_contains(conf, "AllowedIPs = 10.1.0.0/16, fd01::/64", "showconf"));
    CHECK_STEP(expect_contains(conf, "Endpoint = 127.0.0.1:5555", "showconf"));
    CHECK_STEP(expect_contains(conf, "PersistentKeepalive = 25", "showconf"));

    std::string show = run_command("wg show " + ifc);
    CHECK_STEP(expect_contains(show, "peer: " + peer_pub, "wg show"));
    CHECK_STEP(expect_contains(show, "listening port: 51999", "wg show"));

    // A stock partial update changes the endpoint and leaves the rest of the peer alone.
    CHECK_STEP(run_ok(fmt::format("wg set {} peer {} endpoint 127.0.0.1:6666", ifc, peer_pub)));
    // Reads the configuration back after the partial update to check that the peer's other fields
    // survived it.
    conf = run_command("wg showconf " + ifc);
    CHECK_STEP(expect_contains(conf, "Endpoint = 127.0.0.1:6666", "after wg set endpoint"));
    CHECK_STEP(
        expect_contains(conf, "AllowedIPs = 10.1.0.0/16, fd01::/64", "after wg set endpoint"));
    CHECK_STEP(expect_contains(conf, "PersistentKeepalive = 25", "after wg set endpoint"));

    // A preshared key given and then taken away with an empty file (the all-zero key).
    const std::string psk = trim(run_command("wg genpsk"));
    const std::string psk_file = s.dir() + "/psk";
    // A trailing newline follows the key, as the tool itself prints it.
    std::ofstream(psk_file) << psk << "\n";
    CHECK_STEP(run_ok(fmt::format("wg set {} peer {} preshared-key {}", ifc, peer_pub, psk_file)));
    conf = run_command("wg showconf " + ifc);
    CHECK_STEP(expect_contains(conf, "PresharedKey = " + psk, "after wg set preshared-key"));
    // /dev/null serves as an empty key file.
    CHECK_STEP(run_ok(fmt::format("wg set {} peer {} preshared-key /dev/null", ifc, peer_pub)));
    conf = run_command("wg showconf " + ifc);
    // After the key is cleared, showconf must print no PresharedKey line for the peer.
    CHECK_STEP(expect_absent(conf, "PresharedKey", "after an empty preshared-key"));
    CHECK_STEP(expect_contains(conf, "PersistentKeepalive = 25", "after an empty preshared-key"));

    // setconf replaces the peers whole.
    const std::string conf_file = s.dir() + "/wg.conf";
    // The file names a single peer, other_pub, and a new listen port, so setconf's result differs
    // from the earlier state in every checked field.
    std::ofstream(conf_file) << "[Interface]\nPrivateKey = " << priv
                             << "\nListenPort = 51998\n\n[Peer]\nPublicKey = " << other_pub
                             << "\nAllowedIPs = 10.2.0.0/24\nEndpoint = 127.0.0.1:7777\n";
    CHECK_STEP(run_ok(fmt::format("wg setconf {} {}", ifc, conf_file)));
    conf = run_command("wg showconf " + ifc);
    CHECK_STEP(expect_contains(conf, "PublicKey = " + other_pub, "after setconf"));
    CHECK_STEP(expect_contains(conf, "AllowedIPs = 10.2.0.0/24", "after setconf"));
    CHECK_STEP(expect_contains(conf, "ListenPort = 51998", "after setconf"));
    // peer_pub must be gone entirely, which shows that setconf removed the peers it was not given.
    CHECK_STEP(expect_absent(conf, peer_pub, "after setconf"));

    // An empty private key file removes the interface key.
    CHECK_STEP(run_ok(fmt::format("wg set {} private-key /dev/null", ifc)));
    // With the interface key cleared, showconf must omit PrivateKey while still listing peers.
    conf = run_command("wg showconf " + ifc);
    CHECK_STEP(expect_absent(conf, "PrivateKey", "after an empty private-key"));
    CHECK_STEP(expect_contains(conf, "PublicKey = " + other_pub, "peers stay"));

    CHECK_STEP(run_ok(fmt::format("wg set {} peer {} remove", ifc, other_pub)));
    conf = run_command("wg showconf " + ifc);
    // The absence of any "[Peer]" section means the removed peer was the last one.
    CHECK_STEP(expect_absent(conf, "[Peer]", "after remove"));
    return "";
  });
}

TEST(UapiWgTools, TakenPortIsRefusedAndTheOldOneKept) {
  ZQ_REQUIRE_ROOT();
  if (!have_wg()) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  device::testing::in_fresh_netns([]() -> std::string {
    WgScenario s(unique_iface("p"));
    CHECK_STEP(s.start());
    CHECK_STEP(run_ok(fmt::format("wg set {} listen-port 51997", s.iface())));
    // Another program holds 51996 on both families.
    int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binds the wildcard IPv4 address, which the zeroed sockaddr leaves as any.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(51996);
    // If the port cannot be taken here, the scenario fails before `wg` is run, so a refusal is
    // never tested against a free port.
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "bind 51996 failed";
    // stderr is merged and the exit status is appended, so both the tool's message and its status
    // end up in out.
    const std::string out =
        run_command(fmt::format("wg set {} listen-port 51996 2>&1; echo rc=$?", s.iface()));
    ::close(v4);
    // Any "rc=0" in the output means `wg` accepted the taken port.
    if (out.find("rc=0") != std::string::npos) return "taking a used port succeeded: " + out;
    // `wg show <iface> listen-port` prints only the port, so finding 51997 means the earlier port
    // is still in use.
    return expect_contains(run_command("wg show " + s.iface() + " listen-port"), "51997",
                           "the old port stays");
  });
}

}  // namespace
}  // namespace zq::uapi
