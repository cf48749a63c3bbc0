// A two-namespace lab for tests that run whole `zq run` processes, and readers of a running
// tunnel's UAPI dump. Every namespace, link and file a lab makes carries the test's tag and the
// process id and is removed when the lab goes, also when an assertion fails half-way.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_helpers.h"

namespace zq::test_support {

// A test that runs `zq run` in namespaces: skipped without root or a TUN device.
class NetnsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
    if (!exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  }
};

// The configuration file of one side with one peer: `extra` lines go into [Interface]; without
// an `endpoint` the peer has none.
inline std::string peer_config(const KeyPair& self, const std::string& peer_pub,
                               const std::string& address, const std::string& endpoint,
                               const std::string& allowed, const std::string& extra) {
  std::ostringstream c;
  c << "[Interface]\nPrivateKey = " << self.priv << "\nListenPort = 51820\nAddress = " << address
    << "\n"
    << extra << "\n[Peer]\nPublicKey = " << peer_pub << "\n";
  if (!endpoint.empty()) c << "Endpoint = " << endpoint << "\n";
  c << "AllowedIPs = " << allowed << "\n";
  return c.str();
}

// Two namespaces "<tag>a<pid>" and "<tag>b<pid>" joined by veth 192.168.<net>.1 and .2 (both
// ends of MTU `veth_mtu` when given); a temp directory for configs and logs. Everything goes in the
// destructor (processes first: their Child values are declared after the lab, so they are reaped
// before it is torn down).
class Lab {
 public:
  explicit Lab(const std::string& tag, int veth_mtu = 0) {
    const auto pid = static_cast<unsigned>(::getpid());
    suffix_ = std::to_string(pid);
    net_ = 20 + static_cast<int>(pid % 200);
    ns_a_ = "zq" + tag + "a" + suffix_;
    ns_b_ = "zq" + tag + "b" + suffix_;
    char tmpl[] = "/tmp/zq-run-netns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    va_ = "zq" + tag + "va" + suffix_.substr(0, 7);
    vb_ = "zq" + tag + "vb" + suffix_.substr(0, 7);
    const std::string& va = va_;
    const std::string& vb = vb_;
    const std::string mtu = veth_mtu > 0 ? " mtu " + std::to_string(veth_mtu) : "";
    ok_ = sh("ip netns add " + ns_a_).status == 0 && sh("ip netns add " + ns_b_).status == 0 &&
          sh("ip link add " + va + mtu + " netns " + ns_a_ + " type veth peer name " + vb + mtu +
             " netns " + ns_b_)
                  .status == 0 &&
          in_a("ip addr add " + under(1) + "/24 dev " + va).status == 0 &&
          in_b("ip addr add " + under(2) + "/24 dev " + vb).status == 0 &&
          in_a("ip link set " + va + " up").status == 0 &&
          in_b("ip link set " + vb + " up").status == 0 && in_a("ip link set lo up").status == 0 &&
          in_b("ip link set lo up").status == 0;
  }
  ~Lab() {
    for (const auto& s : sockets_) ::unlink(s.c_str());
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  std::string ns_a() const { return ns_a_; }
  std::string ns_b() const { return ns_b_; }
  std::string iface(const std::string& side) const { return "zq" + side + suffix_; }
  // The veth ends in namespaces a and b.
  std::string veth_a() const { return va_; }
  std::string veth_b() const { return vb_; }
  // Underlay and tunnel addresses of side 1 (a) and 2 (b).
  std::string under(int host) const { return fmt("192.168.", net_, ".", host); }
  std::string inner(int host) const { return fmt("10.", net_, ".0.", host); }
  std::string under_net() const { return fmt("192.168.", net_, ".0/24"); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  ShResult in_a(const std::string& c) const { return sh("ip netns exec " + ns_a_ + " " + c); }
  ShResult in_b(const std::string& c) const { return sh("ip netns exec " + ns_b_ + " " + c); }

  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
    return file(name);
  }

  // A socket file another process makes, removed at the end whatever happens.
  void remove_at_end(const std::string& path) { sockets_.push_back(path); }

  // `zq run` in a namespace; the socket it makes is removed at the end whatever happens.
  std::unique_ptr<Child> run_zq(const std::string& ns, const std::string& iface,
                                const std::string& config,
                                const std::vector<std::string>& extra = {}) {
    sockets_.push_back(socket_path(iface));
    std::vector<std::string> argv = {"ip",  "netns",   "exec", ns,         ZQ_BINARY,
                                     "run", "--iface", iface,  "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, file(iface + ".log"));
  }

  // wireguard-go as side b's stock peer on `iface`: keyed with `b_private` (base64), knowing
  // `a_public` at side a's underlay port 51820 with inner(1)/32, addressed inner(2)/24 and up
  // (at `mtu` when given). The child comes back even when a step failed, so that it is reaped;
  // `error` then says which step.
  std::unique_ptr<Child> run_wireguard_go(const std::string& iface, const std::string& b_private,
                                          const std::string& a_public, std::string& error,
                                          std::optional<int> mtu = std::nullopt) {
    const std::string socket = "/var/run/wireguard/" + iface + ".sock";
    remove_at_end(socket);
    auto wg =
        std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", ns_b_,
                                                         "/usr/bin/wireguard-go", "-f", iface},
                                file("wireguard-go.log"));
    if (!eventually([&] { return std::filesystem::exists(socket); })) {
      error = "wireguard-go made no UAPI socket: " + wg->log();
      return wg;
    }
    const std::string key_file = write("b.key", b_private + "\n");
    const ShResult set =
        in_b("wg set " + iface + " private-key " + key_file + " listen-port 51820 peer " +
             a_public + " endpoint " + under(1) + ":51820 allowed-ips " + inner(1) + "/32");
    if (set.status != 0) {
      error = "wg set failed: " + set.out;
      return wg;
    }
    const std::string up = mtu ? "ip link set " + iface + " mtu " + std::to_string(*mtu) + " up"
                               : "ip link set " + iface + " up";
    if (in_b("ip addr add " + inner(2) + "/24 dev " + iface).status != 0 || in_b(up).status != 0)
      error = "addressing wireguard-go's interface failed";
    return wg;
  }

 private:
  template <typename... T>
  static std::string fmt(const T&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
  }

  std::string suffix_;
  int net_ = 0;
  std::string ns_a_, ns_b_, dir_, va_, vb_;
  std::vector<std::string> sockets_;
  bool ok_ = false;
};

// The whole "get" dump of a running tunnel.
inline std::string uapi_dump(const std::string& iface) {
  return sh("/usr/bin/python3 -c \"import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
            "s.connect(sys.argv[1])\ns.sendall(b'get=1\\n\\n')\nd=b''\n"
            "while not d.endswith(b'\\n\\n'):\n  c=s.recv(65536)\n  if not c: break\n  d+=c\n"
            "print(d.decode())\" " +
            socket_path(iface))
      .out;
}

// One "set" request (lines without the leading "set=1" and the blank end); the reply.
inline std::string uapi_set(const std::string& iface, const std::string& lines) {
  return sh("/usr/bin/python3 -c \"import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
            "s.connect(sys.argv[1])\ns.sendall(b'set=1\\n'+sys.argv[2].encode()+b'\\n')\n"
            "print(s.recv(100).decode())\" " +
            socket_path(iface) + " '" + lines + "'")
      .out;
}

// The text of `key` in the block of the peer whose public key (hex) is `peer_hex`; an empty
// `peer_hex` reads the interface lines.
inline std::optional<std::string> dump_text(const std::string& iface, const std::string& peer_hex,
                                            const std::string& key) {
  std::istringstream lines(uapi_dump(iface));
  std::string line;
  bool in_block = peer_hex.empty();
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") in_block = (v == peer_hex);
    if (in_block && k == key) return v;
  }
  return std::nullopt;
}

// One number from the dump, as dump_text finds it.
inline std::optional<uint64_t> dump_value(const std::string& iface, const std::string& peer_hex,
                                          const std::string& key) {
  const auto t = dump_text(iface, peer_hex, key);
  if (!t || t->empty()) return std::nullopt;
  return std::stoull(*t);
}

inline std::string key_hex(const std::string& base64_key) {
  const ShResult r = sh("echo " + base64_key + " | base64 -d | od -An -tx1 | tr -d ' \\n'");
  return r.out;
}

}  // namespace zq::test_support
