#include "agent/portal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/catalog.h"
#include "agent/portal_page.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/socket_address.h"
#include "base/text.h"

namespace zq::agent {
namespace {

constexpr const char* kLogTarget = "zq::portal";
constexpr size_t kConnStack = 2 * 1024 * 1024;
constexpr const char* kPinnedText =
    R"({"error":"the exit is pinned by --location on the container's cmd"})";

using Clock = std::chrono::steady_clock;

// Why a request could not be read.
enum class ReadFail : uint8_t { Io, TooLong, Deadline };
struct ReadError {
  ReadFail kind;
  std::string text;
};

// Buffered reads of one request with the per-read wait and the whole request's deadline.
class RequestReader {
 public:
  RequestReader(int fd, std::chrono::milliseconds wait, Clock::time_point deadline)
      : fd_(fd), wait_(wait), deadline_(deadline) {}

  // One line up to "\n" (or the end of the stream) without "\n" and a trailing "\r". The empty
  // text at the end of the stream.
  tl::expected<std::string, ReadError> line() {
    std::string out;
    for (;;) {
      if (pos_ == len_) {
        auto got = fill();
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) break;
      }
      const char* begin = buf_ + pos_;
      const void* nl = std::memchr(begin, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : len_ - pos_;
      out.append(begin, take);
      pos_ += take;
      if (out.size() > kMaxLine + 1) return tl::unexpected(ReadError{ReadFail::TooLong, ""});
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (out.size() > kMaxLine) return tl::unexpected(ReadError{ReadFail::TooLong, ""});
    return out;
  }

  // Exactly n bytes; a short stream is an error.
  tl::expected<std::string, ReadError> exact(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ == len_) {
        auto got = fill();
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) return tl::unexpected(ReadError{ReadFail::Io, "unexpected end of stream"});
      }
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  tl::expected<size_t, ReadError> fill() {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return tl::unexpected(ReadError{ReadFail::Deadline, "deadline"});
      auto wait = std::min(left, wait_);
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(wait.count()) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return tl::unexpected(ReadError{ReadFail::Io, os_error_text(errno)});
      if (r == 0) {
        if (Clock::now() >= deadline_)
          return tl::unexpected(ReadError{ReadFail::Deadline, "deadline"});
        return tl::unexpected(ReadError{ReadFail::Io, "timed out"});
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(ReadError{ReadFail::Io, os_error_text(errno)});
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return len_;
    }
  }

  int fd_;
  std::chrono::milliseconds wait_;
  Clock::time_point deadline_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct Request {
  std::string method;
  std::string target;
  uint64_t content_length = 0;
  std::optional<std::string> host;
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::string body;
};

// The first two words of a line split at ASCII white space.
std::pair<std::string, std::string> two_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return {words.size() > 0 ? std::string(words[0]) : "",
          words.size() > 1 ? std::string(words[1]) : "/"};
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

uint64_t read_length(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

void take_header(Request& r, const std::string& raw) {
  std::string line = ascii_lower(trim(raw));
  std::string_view l = line;
  auto rest = [&](std::string_view prefix) { return std::string(trim(l.substr(prefix.size()))); };
  if (starts_with(l, "content-length:"))
    r.content_length = read_length(rest("content-length:"));
  else if (starts_with(l, "host:"))
    r.host = rest("host:");
  else if (starts_with(l, "content-type:"))
    r.content_type = rest("content-type:");
  else if (starts_with(l, "origin:"))
    r.origin = rest("origin:");
}

// Invalid UTF-8 replaced by U+FFFD, so that the JSON reader sees text.
std::string as_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (ok && n > 1) {
      uint32_t cp = c & (0xff >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3f);
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

bool same_origin(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view after = origin.substr(sep + 3);
  after = after.substr(0, after.find('/'));
  return host_without_port(after) == host_without_port(host);
}

bool is_json_type(std::string_view type) {
  return trim(type.substr(0, type.find(';'))) == "application/json";
}

std::string settings_document(const SettingsView& view) {
  json::Json doc = settings_view_json(view);
  doc.erase("dns");
  doc["ok"] = true;
  return json::dump_sorted_line(doc);
}

int settings_error_status(SettingsError e) {
  switch (e) {
    case SettingsError::NotAvailable:
      return 409;
    case SettingsError::Io:
      return 500;
    case SettingsError::BadRequest:
      break;
  }
  return 400;
}

std::string_view location_check_sentence(LocationCheck c) {
  switch (c) {
    case LocationCheck::UnknownLocation:
      return "unknown location";
    case LocationCheck::NotLive:
      return "that location is not live";
    case LocationCheck::NeedsHigherPlan:
      return "that location needs a higher plan";
    case LocationCheck::Ok:
      break;
  }
  return "";
}

using Served = tl::expected<void, std::string>;

Served post_settings(int fd, const PortalContext& ctx, std::string_view body) {
  auto patch = read_settings_patch(body);
  if (!patch || patch->dns) return write_error_json(fd, 400, "bad_request");
  auto view = apply_settings(ctx.state_dir, ctx.flags, *patch);
  if (!view)
    return write_error_json(fd, settings_error_status(view.error()),
                            settings_error_word(view.error()));
  return write_http_response(fd, 200, "application/json", settings_document(*view));
}

Served post_exit(int fd, const PortalContext& ctx, std::string_view body) {
  {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    if (ctx.status->facts.pinned)
      return write_http_response(fd, 409, "application/json", kPinnedText);
  }
  std::string location = read_exit_location(body);
  LocationCheck check;
  {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    check = catalog_has_location(ctx.status->facts.rows, ctx.status->facts.tier, location);
  }
  if (check != LocationCheck::Ok) {
    json::Json err = {{"error", std::string(location_check_sentence(check))}};
    return write_http_response(fd, 400, "application/json", json::dump_line(err));
  }
  {
    // The control socket and the main loop write this file too: one writer at a time, each
    // replacing it whole, so nobody reads a torn id.
    StateFilesLock held;
    auto wrote = write_file_atomic(ctx.state_dir + "/" + kDesiredLocationFile, location);
    if (!wrote) return tl::unexpected("writing desired-location: " + wrote.error());
  }
  ZQ_LOG(Info, kLogTarget, "exit changed from the status page", {"location", location});
  return write_http_response(fd, 200, "application/json", R"({"ok":true})");
}

Served route(int fd, PortalContext& ctx, const Request& r) {
  std::string_view target = r.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (r.method == "GET") {
    if (path == "/")
      return write_http_response(fd, 200, "text/html; charset=utf-8", status_page_html());
    if (path == "/status") {
      std::string doc;
      {
        std::lock_guard<std::mutex> lock(ctx.status->mu);
        doc = status_document(ctx.status->facts);
      }
      return write_http_response(fd, 200, "application/json", doc);
    }
    if (path == "/settings")
      return write_http_response(fd, 200, "application/json",
                                 settings_document(settings_view(ctx.state_dir, ctx.flags)));
    if (path == "/script") {
      std::string page_url;
      {
        std::lock_guard<std::mutex> lock(ctx.status->mu);
        page_url = ctx.status->facts.page_url;
      }
      return write_http_response(fd, 200, "text/plain; charset=utf-8",
                                 routing_script(script_mode(query), page_url));
    }
  } else if (r.method == "POST") {
    if (path == "/settings") return post_settings(fd, ctx, r.body);
    if (path == "/exit") return post_exit(fd, ctx, r.body);
  }
  return write_http_response(fd, 404, "text/plain", "not found\n");
}

std::string read_error_text(const char* what, const ReadError& e) {
  return fmt::format("{}: {}", what, e.text);
}

bool send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct ConnStart {
  UniqueFd fd;
  IpAddress peer;
  std::shared_ptr<PortalContext> context;
};

void* conn_thread(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  pthread_setname_np(pthread_self(), "zq-portal-conn");
  auto context = start->context;
  portal_handle_connection(std::move(start->fd), start->peer, context);
  context->connections.fetch_sub(1);
  return nullptr;
}

bool spawn_connection(std::unique_ptr<ConnStart>& start) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int r = pthread_create(&t, &attr, conn_thread, start.get());
  pthread_attr_destroy(&attr);
  if (r != 0) return false;
  start.release();
  return true;
}

IpAddress peer_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return IpAddress::v4_from_bytes(reinterpret_cast<const uint8_t*>(&in.sin_addr));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    return IpAddress::v6_from_bytes(in6.sin6_addr.s6_addr);
  }
  return IpAddress::v6_from_bytes(std::array<uint8_t, 16>{}.data());  // never admitted
}

}  // namespace

bool portal_peer_admitted(const IpAddress& peer) {
  IpAddress a = peer;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.v6) {
    if (!std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin())) return false;
    a = IpAddress::v4_from_bytes(a.bytes.data() + 12);
  }
  const uint8_t* b = a.bytes.data();
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

std::string_view host_without_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(0, close + 1);
  }
  return text.substr(0, text.find(':'));
}

bool valid_host_header(std::string_view host) {
  std::string_view addr;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto ip = IpAddress::parse(host.substr(1, close - 1));
    if (!ip || !ip->v6) return false;
    rest = host.substr(close + 1);
  } else {
    size_t colon = host.find(':');
    addr = host.substr(0, colon);
    auto ip = IpAddress::parse(addr);
    if (!ip || ip->v6) return false;
    rest = colon == std::string_view::npos ? "" : host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  std::string_view port = rest.substr(1);
  if (port.empty()) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

std::string status_document(const StatusFacts& f) {
  auto opt = [](const std::optional<std::string>& s) -> json::Json {
    return s ? json::Json(*s) : json::Json(nullptr);
  };
  auto opt_u8 = [](const std::optional<uint8_t>& v) -> json::Json {
    return v ? json::Json(*v) : json::Json(nullptr);
  };
  json::Json locations = json::Json::array();
  for (const CatalogRow& row : f.rows)
    locations.push_back({{"id", row.id},
                         {"city", row.city},
                         {"country", row.country},
                         {"min_tier", row.min_tier},
                         {"live", row.live}});
  json::Json doc = json::Json::object();
  doc["linked"] = f.linked;
  doc["account_last4"] = opt(f.account_last4);
  doc["tier"] = f.tier;
  doc["blocked"] = opt(f.blocked);
  doc["location"] = opt(f.location);
  doc["pinned"] = f.pinned.has_value();
  doc["session_expires"] = f.session_expires;
  doc["pair_code"] = opt(f.pair_code);
  doc["pair_text"] = opt(f.pair_text);
  doc["error"] = opt(f.last_error);
  doc["blocked_reason"] = opt(f.blocked_reason);
  doc["retry_at"] = f.retry_at;
  doc["show"] = f.show;
  doc["locations"] = std::move(locations);
  doc["smart"] = f.smart;
  doc["offer_switch"] = f.offer_switch;
  doc["report_code"] = opt(f.report_code);
  doc["stall"] = opt(f.stall);
  doc["allowance"] = opt(f.allowance);
  doc["allowance_pct"] = opt_u8(f.allowance_pct);
  doc["road"] = opt(f.road);
  doc["servers"] = opt_u8(f.servers);
  doc["remote_location"] = f.remote_location;
  doc["version"] = std::string(kStatusVersion);
  return json::dump_line(doc);
}

std::optional<Patch> read_settings_patch(std::string_view body) {
  auto doc = json::parse(body, {.refuse_duplicates = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  Patch p;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const json::Json& value = it.value();
    auto text = [&](std::optional<std::string>& out) {
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      out = value.get<std::string>();
      return true;
    };
    auto flag = [&](std::optional<bool>& out) {
      if (value.is_null()) return true;
      if (!value.is_boolean()) return false;
      out = value.get<bool>();
      return true;
    };
    bool ok = key == "hops"              ? text(p.hops)
              : key == "rotation"        ? text(p.rotation)
              : key == "dns"             ? text(p.dns)
              : key == "network_aware"   ? flag(p.network_aware)
              : key == "auto_switch"     ? flag(p.auto_switch)
              : key == "remote_location" ? flag(p.remote_location)
                                         : false;
    if (!ok) return std::nullopt;
  }
  return p;
}

std::string read_exit_location(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return "";
  return json::get_string(*doc, "location").value_or("");
}

tl::expected<void, std::string> write_http_response(int fd, int code, std::string_view content_type,
                                                    std::string_view body) {
  std::string head = fmt::format(
      "HTTP/1.1 {} \r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      code, content_type, body.size());
  // The head is held back until the body joins it: sent alone, it would leave the body waiting
  // on the client's delayed acknowledgement.
  if (!send_all(fd, head, body.empty() ? 0 : MSG_MORE) || !send_all(fd, body))
    return tl::unexpected("writing the answer: " + os_error_text(errno));
  return {};
}

tl::expected<void, std::string> write_error_json(int fd, int code, std::string_view word) {
  json::Json doc = {{"ok", false}, {"error", std::string(word)}};
  return write_http_response(fd, code, "application/json", json::dump_line(doc));
}

tl::expected<void, std::string> serve_status_page(int fd, const IpAddress& peer,
                                                  PortalContext& ctx) {
  // A client that stops reading must not hold its thread either.
  timeval send_wait{static_cast<time_t>(ctx.read_wait.count() / 1000),
                    static_cast<suseconds_t>(ctx.read_wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  RequestReader in(fd, ctx.read_wait, Clock::now() + ctx.request_deadline);
  auto refused = [&](const ReadError& e, const char* what) -> Served {
    if (e.kind == ReadFail::TooLong) return write_error_json(fd, 400, "bad_request");
    return tl::unexpected(read_error_text(what, e));
  };
  auto first = in.line();
  if (!first) return refused(first.error(), "reading the request line");
  Request r;
  std::tie(r.method, r.target) = two_words(*first);
  for (size_t n = 0;; ++n) {
    auto line = in.line();
    if (!line) return refused(line.error(), "reading the headers");
    if (trim(*line).empty()) break;
    if (n == kMaxHeaderLines) return write_error_json(fd, 400, "bad_request");
    take_header(r, *line);
  }
  if (!portal_peer_admitted(peer)) {
    ZQ_LOG(Debug, kLogTarget, "status page: peer refused", {"peer", peer.to_string()});
    return write_error_json(fd, 403, "bad_peer");
  }
  if (r.content_length <= kMaxBody) {
    auto body = in.exact(r.content_length);
    if (!body) return tl::unexpected(read_error_text("reading the body", body.error()));
    r.body = as_text(*body);
  }
  if (!r.host || !valid_host_header(*r.host)) return write_error_json(fd, 421, "bad_host");
  if (r.method == "POST") {
    if (r.origin && !same_origin(*r.origin, *r.host))
      return write_error_json(fd, 403, "bad_origin");
    if (!r.content_type || !is_json_type(*r.content_type))
      return write_error_json(fd, 415, "bad_content_type");
    if (r.content_length > kMaxBody) return write_error_json(fd, 413, "too_large");
  }
  return route(fd, ctx, r);
}

void portal_handle_connection(UniqueFd connection, const IpAddress& peer,
                              const std::shared_ptr<PortalContext>& context) {
  auto served = serve_status_page(connection.get(), peer, *context);
  if (!served) ZQ_LOG(Debug, kLogTarget, fmt::format("status page: {}", served.error()));
}

void portal_accept_loop(int listener, std::shared_ptr<PortalContext> context) {
  pthread_setname_np(pthread_self(), "zq-portal");
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
      // Out of descriptors or memory: give the running connections a moment to finish.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    UniqueFd conn(fd);
    if (context->connections.fetch_add(1) >= kMaxConnections) {
      context->connections.fetch_sub(1);
      continue;
    }
    auto start = std::make_unique<ConnStart>(ConnStart{std::move(conn), peer_of(ss), context});
    if (!spawn_connection(start)) context->connections.fetch_sub(1);
  }
}

}  // namespace zq::agent
