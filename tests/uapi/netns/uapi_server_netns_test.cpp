// The interface keys that change the device's sockets, served by a running device over its UAPI
// socket, each scenario in a forked child inside a fresh network namespace (its ports and links
// vanish with it).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device_handle.h"
#include "device/netns/netns_util.h"
#include "device/record/device.h"
#include "support/uapi_device.h"
#include "uapi/client.h"
#include "uapi/uapi_server.h"

namespace zq::uapi {
namespace {

namespace fs = std::filesystem;

class Scenario {
 public:
  // Stores the name before starting so later request and iface_value calls address this
  // interface's socket. A non-empty return is an error, which CHECK_STEP turns into the case's
  // failure.
  std::string start(const std::string& iface) {
    iface_ = iface;
    return lab_.start("zq-uapi-srv", iface);
  }
  // The whole reply to one request.
  std::string request(const std::string& text) {
    // An empty result becomes a marker string, so a broken connection shows up as a readable
    // mismatch in expect_eq rather than a dereference of an empty value.
    auto r = uapi_transact(lab_.socket_dir(), iface_, text);
    return r ? *r : "<transport failure>";
  }
  // The value of the first interface line `key`, or "<none>".
  std::string iface_value(const std::string& key) {
    // Each lookup sends a fresh full get, so the value always reflects the device's state after
    // the last set.
    const std::string reply = request("get=1\n\n");
    // Putting "\n" before both the key and the reply means only whole line starts match, the first
    // line included. For example, key "listen_port" does not match inside
    // "mesh_listen_port=51860".
    const std::string head = "\n" + key + "=";
    size_t at = ("\n" + reply).find(head);
    if (at == std::string::npos) return "<none>";
    // The -1 undoes the "\n" added in front of reply. Example: reply "listen_port=51820\n..."
    // gives head "\nlisten_port=" (13 chars) found at 0, so start = 12, the index of '5' in reply.
    size_t start = at + head.size() - 1;
    // If the value is on the last line with no newline, find returns npos and substr takes the
    // rest of the reply.
    return reply.substr(start, reply.find('\n', start) - start);
  }
  // Gives direct access to the running device's sockets; callers reading them take its lock first,
  // as the fwmark case does.
  device::Device& device() { return lab_.device(); }

 private:
  testing::UapiDevice lab_;
  std::string iface_;
};

// Holds a UDP port on both families, as another program would.
struct PortHolder {
  // -1 marks a family whose bind failed. The holder then simply leaves that family free, and the
  // destructor skips it.
  int v4 = -1;
  int v6 = -1;
  // Both sockets bind the wildcard address, because the zeroed sockaddr leaves the address as any.
  // Bind failures are silent, so a case relying on a held port only sees it through the device's
  // refusal.
  explicit PortHolder(uint16_t port) {
    v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(v4);
      v4 = -1;
    }
    v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(port);
    if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(v6);
      v6 = -1;
    }
  }
  ~PortHolder() {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
};

// Returns "" on a match and a message otherwise; every step in this file follows this convention
// of an empty string meaning pass.
std::string expect_eq(const std::string& got, const std::string& want, const std::string& what) {
  if (got == want) return "";
  return fmt::format("{}: got \"{}\", want \"{}\"", what, got, want);
}

// Returns the first non-empty step result from the enclosing lambda, so later steps are skipped.
// The do/while(0) wrapper makes the macro a single statement.
#define CHECK_STEP(expr)                          \
  do {                                            \
    std::string step_error_ = (expr);             \
    if (!step_error_.empty()) return step_error_; \
  } while (0)

TEST(UapiServerNetns, SocketKeys) {
  ZQ_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::function<std::string(Scenario&)> run;
  };
  // Each case gets a new Scenario in its own namespace, so ports bound or held in one case cannot
  // affect the next.
  const std::vector<Case> cases = {
      {"listen_port rebinds",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51820\n\n"), "errno=0\n\n", "set"));
         return expect_eq(s.iface_value("listen_port"), "51820", "listen_port");
       }},
      {"a taken listen_port answers 98 and keeps the old port",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51820\n\n"), "errno=0\n\n", "set"));
         // held stays alive until the lambda returns, so 51821 remains taken during every later
         // check in this case.
         PortHolder held(51821);
         // fwmark follows the taken port in the same request. The check below shows the server
         // stops at the refused line and does not apply the lines after it.
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51821\nfwmark=9\n\n"), "errno=98\n\n",
                              "taken port"));
         CHECK_STEP(expect_eq(s.iface_value("fwmark"), "<none>", "line after the refusal"));
         return expect_eq(s.iface_value("listen_port"), "51820", "old port kept");
       }},
      {"ports binds the set and is shown",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51830\nports=51830, 51840-51841\n\n"),
                              "errno=0\n\n", "set"));
         CHECK_STEP(expect_eq(s.iface_value("ports"), "51830, 51840-51841", "ports"));
         return expect_eq(s.iface_value("listen_port"), "51830", "listen_port");
       }},
      {"a ports value that cannot be bound stays stored and answers 98",
       [](Scenario& s) {
         // Holding only 51851 makes one port of the 51850-51851 range unbindable.
         PortHolder held(51851);
         CHECK_STEP(expect_eq(s.request("set=1\nports=51850-51851\n\n"), "errno=98\n\n", "set"));
         return expect_eq(s.iface_value("ports"), "51850-51851", "stored ports");
       }},
      {"fwmark marks the listeners",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nfwmark=4660\n\n"), "errno=0\n\n", "set"));
         CHECK_STEP(expect_eq(s.iface_value("fwmark"), "4660", "fwmark"));
         uint32_t mark = 0;
         socklen_t len = sizeof mark;
         {
           // Under the read side: the device may rebind its listeners on its own meanwhile.
           device::ReadSide r(s.device().lock);
           // Reads the mark back from the kernel on the IPv4 listener, rather than trusting the
           // device's own dump.
           if (::getsockopt(s.device().udp.listener_v4.get(), SOL_SOCKET, SO_MARK, &mark, &len) !=
               0)
             return std::string("getsockopt(SO_MARK) failed");
         }
         return expect_eq(std::to_string(mark), "4660", "SO_MARK on the IPv4 listener");
       }},
      {"mesh_listen_port opens the mesh pair and 0 closes it",
       [](Scenario& s) {
         CHECK_STEP(
             expect_eq(s.request("set=1\nmesh_listen_port=51860\n\n"), "errno=0\n\n", "open"));
         CHECK_STEP(expect_eq(s.iface_value("mesh_listen_port"), "51860", "mesh port"));
         CHECK_STEP(expect_eq(s.request("set=1\nmesh_listen_port=0\n\n"), "errno=0\n\n", "close"));
         return expect_eq(s.iface_value("mesh_listen_port"), "<none>", "mesh port closed");
       }},
      {"a taken mesh_listen_port answers 98",
       [](Scenario& s) {
         PortHolder held(51870);
         return expect_eq(s.request("set=1\nmesh_listen_port=51870\n\n"), "errno=98\n\n",
                          "taken mesh port");
       }},
      {"roam without an interface rebinds",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51880\n\n"), "errno=0\n\n", "set"));
         CHECK_STEP(expect_eq(s.request("set=1\nroam=\n\n"), "errno=0\n\n", "roam"));
         return expect_eq(s.iface_value("listen_port"), "51880", "port kept across roam");
       }},
      {"a connection closed without data leaves the device as it was",
       [](Scenario& s) {
         CHECK_STEP(expect_eq(s.request("set=1\nlisten_port=51890\n\n"), "errno=0\n\n", "set"));
         const std::string before = s.request("get=1\n\n");
         // Opens a connection that sends nothing; its reply is ignored, and only the unchanged
         // dump afterwards matters.
         s.request("");
         return expect_eq(s.request("get=1\n\n"), before, "dump after an empty connection");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a distinct short name: pid 123456 with n = 2 becomes "zqs3456x2". Taking the
    // pid modulo 10000 keeps the name within the kernel's interface name length.
    const std::string iface = fmt::format("zqs{}x{}", ::getpid() % 10000, n++);
    // The lambda returns "" on success or the first failing step's text.
    device::testing::in_fresh_netns([&]() -> std::string {
      Scenario s;
      CHECK_STEP(s.start(iface));
      return c.run(s);
    });
  }
}

}  // namespace
}  // namespace zq::uapi
