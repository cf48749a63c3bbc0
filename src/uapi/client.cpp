/*
 * Client side of the device's control socket. Each call joins the socket directory and interface
 * name into "<dir>/<iface>.sock", connects a Unix stream socket, writes the whole request,
 * half-closes and reads until the device closes. uapi_transact moves the bytes; uapi_get and
 * uapi_set frame their requests on it and pass the reply to parse_uapi_state or parse_errno. Reply
 * buffers are wiped because a "get" reply holds the private key in hex. The directory listing
 * feeds interfaces_to_read, which chooses the interfaces to query.
 */
#include "uapi/client.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/encoding.h"
#include "base/os_error.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace zq::uapi {

namespace {

// Wraps a system errno value as an Io error that carries the system's text for it.
UapiError io_error(int err) { return UapiError::io(os_error_text(err)); }

// A separator is added only when dir lacks a trailing one: "/run/x" and "/run/x/" both give
// "/run/x/wg0.sock", and an empty dir gives the bare name.
std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::string uapi_socket_dir() { return "/var/run/quorvelle"; }

tl::expected<std::vector<std::string>, std::string> list_interfaces(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return tl::make_unexpected(os_error_text(errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno first is the only way to
  // tell the two apart after the loop.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const size_t dot = name.rfind('.');
    // No extension: no dot at all, or the only dot leads the name.
    if (dot == std::string_view::npos || dot == 0) continue;
    // Examples: "wg0.sock" gives "wg0" and "a.b.sock" gives "a.b", while ".sock" (the dot leads)
    // and "wg0.sock.old" (extension "old") are skipped.
    if (name.substr(dot + 1) != "sock") continue;
    names.emplace_back(name.substr(0, dot));
  }
  // Saved before closedir, which may set errno itself.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return tl::make_unexpected(os_error_text(err));
  std::sort(names.begin(), names.end());
  return names;
}

tl::expected<std::vector<std::string>, std::string> interfaces_to_read(
    const std::optional<std::string>& iface, const std::string& dir) {
  if (iface) return std::vector<std::string>{*iface};
  auto listed = list_interfaces(dir);
  if (!listed) return tl::make_unexpected("listing interfaces: " + listed.error());
  return listed;
}

tl::expected<std::string, UapiError> uapi_transact(const std::string& dir, std::string_view iface,
                                                   std::string_view request) {
  // Refusing "/" keeps the name inside dir, so "../x" cannot reach another directory; a NUL would
  // cut the C path short.
  if (iface.empty() || iface.find('/') != std::string_view::npos ||
      iface.find('\0') != std::string_view::npos)
    return tl::make_unexpected(UapiError::message("invalid interface name"));
  const std::string path = join_path(dir, std::string(iface) + ".sock");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, which the zeroed addr supplies, so the path must
  // be strictly shorter than the array; a NUL inside dir would also truncate it.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return tl::make_unexpected(io_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::make_unexpected(io_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return tl::make_unexpected(io_error(errno));

  // A device that refuses a request answers and closes without reading the rest; the write then
  // fails with EPIPE, but its answer is waiting to be read, and that answer is what matters.
  bool peer_closed = false;
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into EPIPE instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) {
        peer_closed = true;
        break;
      }
      return tl::make_unexpected(io_error(errno));
    }
    if (n == 0) return tl::make_unexpected(UapiError::io("failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  // Closing the sending side is how the device learns the request is complete. When the peer has
  // already closed, or the socket is no longer connected, the failure is ignored and the reply is
  // still read.
  if (::shutdown(fd.get(), SHUT_WR) != 0 && !(peer_closed || errno == ENOTCONN))
    return tl::make_unexpected(io_error(errno));

  // A "get" reply carries the private key: buffers outgrown while reading are wiped, not just
  // freed, and so is the reply of a failed read.
  std::string reply;
  // The read size starts at 32 bytes and follows twice the reply size, capped at 64 KiB: after a
  // full 32-byte read the next read asks for 64, and after 96 bytes it asks for 192.
  size_t want = 32;
  auto fail_wiped = [&reply](UapiError e) {
    secure_wipe(reply.data(), reply.size());
    return tl::make_unexpected(std::move(e));
  };
  for (;;) {
    const size_t old = reply.size();
    // The buffer is grown by hand so the old one can be wiped before release; letting resize
    // reallocate would free a copy of the key without wiping it.
    if (old + want > reply.capacity()) {
      std::string bigger;
      bigger.reserve(old + want);
      bigger.assign(reply);
      secure_wipe(reply.data(), reply.size());
      reply.swap(bigger);
    }
    // The read goes straight into the enlarged string; on failure the string is shrunk back to the
    // bytes already held.
    reply.resize(old + want);
    const ssize_t n = ::read(fd.get(), reply.data() + old, want);
    if (n < 0) {
      const int err = errno;
      reply.resize(old);
      if (err == EINTR) continue;
      // The device closed with our request partly unread: the reset arrives after its answer,
      // so it marks the end of that answer.
      if (err == ECONNRESET && !reply.empty()) break;
      return fail_wiped(io_error(err));
    }
    reply.resize(old + static_cast<size_t>(n));
    // A zero-byte read is the device closing, so the reply is complete.
    if (n == 0) break;
    want = std::min<size_t>(reply.size() * 2, 64 * 1024);
  }
  // The reply must be text; a reply that fails the check is wiped too.
  if (!is_valid_utf8(reply)) return fail_wiped(UapiError::io("stream did not contain valid UTF-8"));
  return reply;
}

tl::expected<UapiDevice, UapiError> uapi_get(const std::string& dir, std::string_view iface) {
  auto reply = uapi_transact(dir, iface, "get=1\n\n");
  if (!reply) return tl::make_unexpected(reply.error());
  auto device = parse_uapi_state(*reply);
  // parse_uapi_state keeps the private key in its own Secret, so the raw text can be wiped
  // whatever the parse gave.
  secure_wipe(reply->data(), reply->size());  // the text holds the private key in hex
  return device;
}

tl::expected<void, UapiError> uapi_set(const std::string& dir, std::string_view iface,
                                       const std::vector<std::string>& lines) {
  // For lines {"listen_port=51820"} the request is "set=1\nlisten_port=51820\n\n"; the empty line
  // ends it.
  std::string request = "set=1\n";
  for (const auto& l : lines) {
    request += l;
    request += '\n';
  }
  request += '\n';
  auto reply = uapi_transact(dir, iface, request);
  if (!reply) return tl::make_unexpected(reply.error());
  return parse_errno(*reply);
}

tl::expected<void, UapiError> parse_errno(std::string_view reply) {
  size_t start = 0;
  while (start < reply.size()) {
    size_t nl = reply.find('\n', start);
    if (nl == std::string_view::npos) nl = reply.size();
    std::string_view line = reply.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "errno=0" gives success and "errno=-22" gives Errno(-22); "errno=" and "errno=1x" give
    // "invalid errno value"; shorter lines and other keys are skipped.
    if (line.size() <= 5 || !line.starts_with("errno=")) continue;
    std::string_view v = line.substr(6);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    // At most ten digits keeps the sum inside int64 while it is built, so the range check below
    // sees the true number: "9999999999" is 9,999,999,999 and is refused.
    if (v.empty() || v.size() > 10 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return tl::make_unexpected(UapiError::message("invalid errno value"));
    int64_t n = 0;
    for (char c : v) n = n * 10 + (c - '0');
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX)
      return tl::make_unexpected(UapiError::message("invalid errno value"));
    if (n == 0) return {};
    return tl::make_unexpected(UapiError::from_errno(static_cast<int32_t>(n)));
  }
  return tl::make_unexpected(UapiError::message("missing errno in uapi response"));
}

}  // namespace zq::uapi
