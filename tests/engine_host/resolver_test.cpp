// The system lane and the own UDP resolver against a real dnsmasq on loopback, the hosts and
// resolv.conf readers, and the TCP socket opener.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "engine_host/dns_message.h"
#include "engine_host/dns_servers.h"
#include "engine_host/dns_udp.h"
#include "engine_host/process_counts.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"

namespace zq::engine_host {
namespace {

using testing::count_tasks;

// Each text must parse as an address, since the parse result is dereferenced unchecked; the order
// is kept because the readers' results are compared as ordered vectors.
std::vector<IpAddress> ip_list(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(*IpAddress::parse(t));
  return out;
}

// Expected results of a resolve: one SocketAddr per text, all on the same port, in the given
// order.
std::vector<SocketAddr> sockets(std::initializer_list<const char*> texts, uint16_t port) {
  std::vector<SocketAddr> out;
  for (const char* t : texts) out.emplace_back(*IpAddress::parse(t), port);
  return out;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
// port is only known to be free at that moment; nothing reserves it once the socket is gone.
uint16_t free_udp_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

using testing::Dnsmasq;
using TempDir = testing::ScratchDir;

// `command -v` exits 0 only when the shell finds dnsmasq on PATH; tests that need real servers
// skip otherwise.
bool have_dnsmasq() { return std::system("command -v dnsmasq >/dev/null 2>&1") == 0; }

// The expectations pin down the reader's rules: text after "#" is dropped, names match whole and
// case-insensitively ("svc.testing" does not match), a line whose first field is not an address is
// skipped, CRLF endings and a last line without a newline still count, and results come in file
// order.
TEST(HostsFile, LinesAndCase) {
  const std::string text =
      "127.0.0.1 localhost\n"
      "# 10.0.0.9 svc.test\n"
      "10.0.0.1\tSVC.Test alias # trailing comment svc.test\n"
      "not-an-address svc.test\n"
      "2001:db8::1 other svc.test\r\n"
      "10.0.0.2 svc.testing\n"
      "10.0.0.3 #svc.test\n"
      "10.0.0.4 svc.test";
  EXPECT_EQ(hosts_file_addresses(text, "svc.test"),
            ip_list({"10.0.0.1", "2001:db8::1", "10.0.0.4"}));
  // An alias after the first name matches too, again regardless of case.
  EXPECT_EQ(hosts_file_addresses(text, "ALIAS"), ip_list({"10.0.0.1"}));
  EXPECT_TRUE(hosts_file_addresses(text, "nothing").empty());
}

// Only lines that begin with "nameserver" at column zero count; surrounding spaces on the address
// are allowed, an unparsable address is dropped, and a bare "nameserver" yields nothing.
TEST(ResolvConf, NameserverLines) {
  const std::string text =
      "search lan\n"
      "nameserver 192.0.2.53\n"
      "nameserver   2001:db8::53  \n"
      "nameserver not-an-address\n"
      "# nameserver 192.0.2.99\n"
      " nameserver 192.0.2.98\n"
      "nameserver 192.0.2.54";
  EXPECT_EQ(resolv_conf_nameservers(text), ip_list({"192.0.2.53", "2001:db8::53", "192.0.2.54"}));
  EXPECT_TRUE(resolv_conf_nameservers("options ndots:1\nnameserver\n").empty());
}

TEST(UdpResolver, HostsFileComesFirstAndMissingServersAreNamed) {
  TempDir dir;
  UdpResolverConfig c;
  c.hosts = dir.write("hosts", "192.0.2.7 Up.Case.Test\nbogus up.case.test\n");
  c.resolv_conf = dir.write("resolv.conf", "search lan\nnameserver nowhere\n");
  // The hosts file answers even though the query has a trailing dot and different case, and the
  // "bogus" line is ignored; resolv.conf is not needed for this name.
  EXPECT_EQ(resolve_udp_policy(7, "up.case.test.", 443, c), sockets({"192.0.2.7"}, 443));
  // This name is not in the hosts file, and "nowhere" is not an address, so no usable server
  // remains and the error kind is NotFound.
  const auto none = resolve_udp_policy(7, "other.test", 443, c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no nameserver configured");
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);
  c.resolv_conf = dir.path + "/missing";
  EXPECT_EQ(resolve_udp_policy(7, "other.test", 443, c).error().kind, IoErrorKind::NotFound);
  // The config copy has a usable nameserver, so the refusal of "a..b" comes from the empty label,
  // not from a lack of servers; only this call sees the r2 file.
  const auto bad = resolve_udp_policy(0, "a..b", 443, [&] {
    UdpResolverConfig k = c;
    k.resolv_conf = dir.write("r2", "nameserver 127.0.0.1\n");
    return k;
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid dns label");
}

TEST(UdpResolver, AsksEachServerForBothFamilies) {
  if (!have_dnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  // Two servers on one port of two loopback addresses: the first answers NXDOMAIN for the name.
  const uint16_t port = free_udp_port();
  Dnsmasq nx("127.0.0.2", port, {"--address=/svc.example.test/"});
  Dnsmasq good("127.0.0.3", port,
               {"--host-record=svc.example.test,198.18.7.1,2001:db8:7::1",
                "--host-record=v4only.example.test,198.18.7.2"});
  ASSERT_TRUE(nx.ready("svc.example.test"));
  ASSERT_TRUE(good.ready("v4only.example.test"));
  UdpResolverConfig n;
  n.server_port = port;
  // Asked directly, the NXDOMAIN server yields success with an empty list, so NXDOMAIN is not an
  // error at the exchange level.
  const auto nxdomain =
      udp_exchange(0, *IpAddress::parse("127.0.0.2"), "svc.example.test", kDnsTypeA, n);
  ASSERT_TRUE(nxdomain) << nxdomain.error().message;
  EXPECT_TRUE(nxdomain->empty());

  TempDir dir;
  UdpResolverConfig c;
  c.hosts = dir.write("hosts", "");
  c.server_port = port;
  c.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
  // The empty answer from the first server does not end the lookup; the second server's A result
  // comes before its AAAA result, and the port is attached to each.
  EXPECT_EQ(resolve_udp_policy(0, "SVC.example.test", 80, c),
            sockets({"198.18.7.1", "2001:db8:7::1"}, 80));
  // A name with no AAAA record gives just its A address; the empty AAAA answer is not an error.
  EXPECT_EQ(resolve_udp_policy(0, "v4only.example.test", 80, c), sockets({"198.18.7.2"}, 80));
  // When every server and family comes back empty, the result is the "no address" error.
  const auto missing = resolve_udp_policy(0, "missing.example.test", 80, c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no address");
}

TEST(SystemLane, LiteralsAtOnceAndTimeOuts) {
  // Address literals are returned without any lookup, so even a zero time-out succeeds.
  EXPECT_EQ(resolve_system_timeout("192.0.2.1", 443, 0), sockets({"192.0.2.1"}, 443));
  EXPECT_EQ(resolve_with_timeout(9, "2001:db8::1", 80, 0), sockets({"2001:db8::1"}, 80));
  EXPECT_EQ(
      resolve_system_timeout("localhost", 80, 5000).value_or(std::vector<SocketAddr>{}).empty(),
      false);

  // A server that never answers: the caller gets "resolve timed out" after its own time-out,
  // while the lookup goes on by itself.
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  TempDir dir;
  UdpResolverConfig c;
  c.hosts = dir.write("hosts", "");
  c.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  c.server_port = ntohs(sa.sin_port);
  c.timeout_ms = 300;
  // The caller's 20 ms limit runs out long before the exchange's own 300 ms time-out against the
  // socket that never reads.
  const auto r = resolve_with_timeout(5, "quiet.example.test", 443, 20, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "resolve timed out");
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
}

TEST(SystemLane, TimedOutLookupsEndOnceTheServerAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket mark needs root";
  UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  TempDir dir;
  UdpResolverConfig c;
  c.hosts = dir.write("hosts", "");
  c.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  c.server_port = ntohs(sa.sin_port);
  c.timeout_ms = 20'000;  // the exchanges wait for the server, not for their own time-out

  // The baseline may already include threads left by earlier tests, which is why only relative
  // counts are checked.
  const int before = count_tasks();
  for (int i = 0; i < 100; ++i) {
    const auto r = resolve_with_timeout(5, "late.example.test", 443, 1, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "resolve timed out");
  }
  // GE rather than EQ: other threads of the process may start meanwhile.
  EXPECT_GE(count_tasks(), before + 100);  // each lookup's thread is still waiting

  // The server comes back: it answers every query waiting for it with NXDOMAIN.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // A 50 ms receive time-out makes recvfrom return regularly, so the loop rechecks the thread
  // count and the deadline even when no query arrives.
  timeval tv{0, 50'000};
  ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The task list can miss a thread while others exit: it must read as before three times running.
  for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < deadline;) {
    // The count is taken before each receive; any reading above the baseline resets the run of
    // quiet readings.
    quiet = count_tasks() <= before ? quiet + 1 : 0;
    std::array<uint8_t, 512> q;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n =
        ::recvfrom(server.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Fewer than 12 bytes, the DNS header size, cannot be answered; this also covers n == -1 from
    // a receive that timed out.
    if (n < 12) continue;
    // The reply is the query itself with only the flag bits changed, so its ID and question still
    // match what the waiting exchange sent.
    q[2] |= 0x80;              // QR
    q[3] = (q[3] & 0xf0) | 3;  // NXDOMAIN
    ::sendto(server.get(), q.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             flen);
  }
  // At most as many as before: lookups an earlier test left behind may have ended meanwhile.
  EXPECT_LE(count_tasks(), before);
}

TEST(TcpSocket, ConnectsRefusesAndMarks) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const SocketAddr to(*IpAddress::parse("127.0.0.1"), ntohs(sa.sin_port));

  // Setting SO_MARK needs CAP_NET_ADMIN, so without root the mark is 0 and is not checked.
  const bool root = ::geteuid() == 0;
  auto fd = open_tcp_socket(root ? 0x5a : 0, to, 1000);
  ASSERT_TRUE(fd) << fd.error().to_string();
  int value = 0;
  socklen_t vlen = sizeof value;
  ::getsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &value, &vlen);
  EXPECT_EQ(value, 1);
  if (root) {
    ::getsockopt(fd->get(), SOL_SOCKET, SO_MARK, &value, &vlen);
    EXPECT_EQ(value, 0x5a);
  }
  // The opener must set close-on-exec itself; FD_CLOEXEC is read back to prove it.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  // Once the listener is closed, a connect to its port gets a reset, which must map to
  // ConnectionRefused.
  listener.reset();
  const auto refused = open_tcp_socket(0, to, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
}

}  // namespace
}  // namespace zq::engine_host
