/*
 * Resolves a host name for marked traffic without the system resolver. resolve_udp_policy first
 * looks the host up in the hosts file. It then reads the name servers from resolv.conf and, server
 * by server, runs an A and an AAAA udp_exchange side by side, merging what both give. Each
 * exchange opens its own marked, connected UDP socket with a fresh random ID and hands the reply
 * to parse_udp_reply. Small text helpers split the files into lines and blank-separated fields.
 */
#include "engine_host/dns_udp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/named_thread.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "engine_host/dns_message.h"

namespace zq::engine_host {

namespace {

// Folds ASCII case only; it compares the names of a hosts-file line with the asked host.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Fields split at blanks.
std::vector<std::string_view> fields(std::string_view line) {
  // Spaces, tabs and carriage returns all separate fields, so CRLF files split like LF files. Runs
  // of blanks produce no empty fields.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // Calls f once per line without its newline. A last line without a newline is passed too, and a
  // trailing newline adds no extra empty line.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads the whole file in 4 KiB chunks and retries a read that a signal interrupted. A failed open
// or read becomes an IoError that names the path.
tl::expected<std::string, IoError> read_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(IoError::from_errno(errno, path));
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(IoError::from_errno(errno, path));
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<IpAddress> hosts_file_addresses(std::string_view text, std::string_view host) {
  std::vector<IpAddress> out;
  for_each_line(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    const auto f = fields(line);
    if (f.size() < 2) return;
    const auto address = IpAddress::parse(f[0]);
    if (!address) return;
    // The fields after the address are names. One match adds the address once, even if the host
    // appears twice on the same line.
    for (size_t i = 1; i < f.size(); ++i) {
      if (equal_ignoring_case(f[i], host)) {
        out.push_back(*address);
        return;
      }
    }
  });
  return out;
}

std::vector<IpAddress> resolv_conf_nameservers(std::string_view text) {
  std::vector<IpAddress> out;
  for_each_line(text, [&](std::string_view line) {
    constexpr std::string_view kWord = "nameserver";
    if (line.substr(0, kWord.size()) != kWord) return;
    if (const auto a = IpAddress::parse(trim(line.substr(kWord.size())))) out.push_back(*a);
  });
  return out;
}

tl::expected<std::vector<IpAddress>, IoError> udp_exchange(uint32_t mark, const IpAddress& server,
                                                           std::string_view name, uint16_t type,
                                                           const UdpResolverConfig& config) {
  // The socket family follows the server's address.
  UniqueFd fd(::socket(server.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(IoError::from_errno(errno, "socket"));
  if (mark != 0) {
    const int value = static_cast<int>(mark);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &value, sizeof value) != 0)
      return tl::unexpected(IoError::from_errno(errno, "SO_MARK"));
  }
  // A random 16-bit ID, for example bytes 0x12 0x34 giving 0x1234, lets parse_udp_reply reject a
  // reply meant for another query.
  std::array<uint8_t, 2> id_bytes;
  fill_random(id_bytes);
  const uint16_t id = static_cast<uint16_t>((id_bytes[0] << 8) | id_bytes[1]);
  auto query = udp_query(id, name, type);
  if (!query) return tl::unexpected(query.error());
  // For example, 3000 ms gives 3 s and 0 µs, and 2500 ms gives 2 s and 500000 µs. The same limit
  // bounds both the send and the receive.
  const timeval tv{config.timeout_ms / 1000, (config.timeout_ms % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const SocketAddr to(server, config.server_port);
  // A connected datagram socket receives only from the server's address and port, so recv sees no
  // other sender.
  if (::connect(fd.get(), to.raw(), to.length()) != 0)
    return tl::unexpected(IoError::from_errno(errno));
  if (::send(fd.get(), query->data(), query->size(), MSG_NOSIGNAL) < 0)
    return tl::unexpected(IoError::from_errno(errno));
  // A larger datagram is cut to 512 bytes by recv; fields that lie past the cut then fail as
  // truncated in parsing.
  std::array<uint8_t, kDnsUdpReplyBytes> reply;
  ssize_t n;
  do {
    n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A receive time-out shows up here as an errno error.
  if (n < 0) return tl::unexpected(IoError::from_errno(errno));
  return parse_udp_reply(id, name, type,
                         std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)));
}

tl::expected<std::vector<SocketAddr>, IoError> resolve_udp_policy(uint32_t mark,
                                                                  std::string_view host,
                                                                  uint16_t port,
                                                                  const UdpResolverConfig& config) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto to_sockets = [port](const std::vector<IpAddress>& list) {
    std::vector<SocketAddr> out;
    for (const IpAddress& a : list) out.emplace_back(a, port);
    return out;
  };
  // A missing or unreadable hosts file is not an error; only a match ends the lookup early.
  if (const auto hosts = read_text(config.hosts)) {
    if (auto found = hosts_file_addresses(*hosts, host); !found.empty()) return to_sockets(found);
  }
  // Unlike the hosts file, an unreadable resolv.conf fails the whole lookup.
  const auto conf = read_text(config.resolv_conf);
  if (!conf) return tl::unexpected(conf.error());
  const auto servers = resolv_conf_nameservers(*conf);
  if (servers.empty())
    return tl::unexpected(IoError{IoErrorKind::NotFound, "no nameserver configured"});

  using Answer = tl::expected<std::vector<IpAddress>, IoError>;
  std::optional<IoError> last;
  const std::string name(host);
  // Servers are tried in file order. A server whose two exchanges give no address is passed over
  // for the next one, and the latest exchange error is kept for the final result.
  for (const IpAddress& server : servers) {
    // Both exchanges share their answers through this block; the workers are waited for, so it
    // outlives them.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    std::array<Slot, 2> slots;
    const std::array<uint16_t, 2> types{kDnsTypeA, kDnsTypeAaaa};
    for (size_t i = 0; i < 2; ++i) {
      auto job = [&, i] {
        Answer a = udp_exchange(mark, server, name, types[i], config);
        std::lock_guard lock(slots[i].mu);
        slots[i].answer = std::move(a);
        slots[i].cv.notify_all();
      };
      // When no thread can be started, the job runs on this thread, so the two queries then run
      // one after the other.
      if (!spawn_named_thread("dns thread", 0, job)) job();
    }
    std::vector<IpAddress> found;
    // The A slot is waited for first, then AAAA, and their addresses are merged in that order. An
    // error in either slot updates `last`, even when the other slot gave addresses.
    for (Slot& s : slots) {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.answer.has_value(); });
      if (*s.answer) {
        found.insert(found.end(), (*s.answer)->begin(), (*s.answer)->end());
      } else {
        last = s.answer->error();
      }
    }
    // Addresses from A alone or AAAA alone are enough to stop. Two empty successful answers move
    // on to the next server.
    if (!found.empty()) return to_sockets(found);
  }
  // When no exchange failed, for example when every server answered without an address, the result
  // is NotFound.
  if (last) return tl::unexpected(*last);
  return tl::unexpected(IoError{IoErrorKind::NotFound, "no address"});
}

}  // namespace zq::engine_host
