/*
 * Tests create_udp_socket and bind_udp_socket by reading their options and flags back through
 * getsockopt and fcntl, checks that a refused bind reports the system's errno, and exercises
 * SocketAddr parsing, text form and equality. Each socket is bound to a loopback port 0, so the
 * kernel picks a free port and the tests need no fixed port.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device/io/udp_listener.h"
#include "device/runtime/process_counters.h"

namespace zq::device {
namespace {

// Reads an integer socket option; v starts at 0, so an option the call cannot read comes back as
// 0.
int opt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(UdpSocket, ListenerOptions) {
  struct Case {
    const char* local;
    bool reuse_port;
  };
  const Case cases[] = {{"127.0.0.1:0", false}, {"127.0.0.1:0", true}, {"[::1]:0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    process_counters().gso_disabled = true;
    process_counters().batch_send_fallback = true;
    auto fd = create_udp_socket(*SocketAddr::parse(c.local), {.reuse_port = c.reuse_port});
    // A host without an IPv6 loopback refuses the third case with EADDRNOTAVAIL; that case is
    // skipped rather than failed.
    if (!fd && fd.error() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_EQ(opt(fd->get(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(opt(fd->get(), SOL_SOCKET, SO_REUSEPORT), c.reuse_port ? 1 : 0);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_GT(opt(fd->get(), SOL_SOCKET, SO_RCVBUF), 0);
    // IPV6_V6ONLY is checked only when the bound address is IPv6, so the IPv4 cases skip it.
    if (SocketAddr::local_of(fd->get())->is_v6()) {
      EXPECT_EQ(opt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    EXPECT_FALSE(process_counters().gso_disabled.load());
    EXPECT_FALSE(process_counters().batch_send_fallback.load());
  }
}

TEST(UdpSocket, BindFailureIsTheOsError) {
  auto a = create_udp_socket(*SocketAddr::parse("127.0.0.1:0"), {});
  ASSERT_TRUE(a.has_value());
  // Same address without SO_REUSEADDR on the holder: refused.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddr at = *SocketAddr::parse("127.0.0.1:0");
  ASSERT_EQ(::bind(holder, at.raw(), at.length()), 0);
  // The holder's port is asked for again; the new socket sets SO_REUSEADDR, but the holder does
  // not, so the kernel refuses with EADDRINUSE, and the error must be that errno unchanged.
  auto taken = create_udp_socket(*SocketAddr::local_of(holder), {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EADDRINUSE);
  ::close(holder);
}

TEST(UdpSocket, PeerSocketIsConnected) {
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddr at = *SocketAddr::parse("127.0.0.1:0");
  ASSERT_EQ(::bind(server, at.raw(), at.length()), 0);
  SocketAddr peer = *SocketAddr::local_of(server);
  auto fd = bind_udp_socket(peer, 0, {.reuse_address = true});
  ASSERT_TRUE(fd.has_value()) << fd.error();
  // A send with no destination succeeds only on a connected socket, and the recv on the server
  // proves the two bytes went to the peer address.
  ASSERT_EQ(::send(fd->get(), "hi", 2, 0), 2);
  char buf[4];
  EXPECT_EQ(::recv(server, buf, sizeof buf, 0), 2);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(opt(fd->get(), SOL_SOCKET, SO_REUSEADDR), 1);
  ::close(server);
}

TEST(UdpSocket, AddressText) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::]:0", "[::]:0"},
  };
  for (auto [in, out] : cases) {
    auto a = SocketAddr::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->to_string(), out);
  }
  // These are rejected in turn: no port, a port above 65535, IPv6 without brackets, IPv4 in
  // brackets, and an empty host.
  for (const char* bad :
       {"192.0.2.1", "192.0.2.1:65536", "2001:db8::1:80", "[192.0.2.1]:80", ":80"})
    EXPECT_FALSE(SocketAddr::parse(bad).has_value()) << bad;
  EXPECT_FALSE(*SocketAddr::parse("[::1]:80") == *SocketAddr::parse("127.0.0.1:80"));
  EXPECT_EQ(*SocketAddr::parse("[::1]:80"), SocketAddr::v6(*IpAddress::parse("::1"), 80));
  // Built with the same address and port but further non-default arguments, the v6 value must
  // differ from the parsed one, so equality covers more than address and port.
  EXPECT_FALSE(SocketAddr::v6(*IpAddress::parse("::1"), 80, 0, 2) ==
               *SocketAddr::parse("[::1]:80"));
}

}  // namespace
}  // namespace zq::device
