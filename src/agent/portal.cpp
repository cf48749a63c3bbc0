/*
 * Serves the LAN status page as one service of the local server: portal_admit judges the peer at
 * accept, a PageRequest assembles one request from the connection's bytes, and answer_page turns
 * it into a whole HTTP response. checked_route enforces the Host, Origin, content-type and size
 * rules before route dispatches GET /, /status, /settings, /script and POST /settings, /exit.
 * Handlers read the shared status record only under its mutex and write desired-location under the
 * state-files lock. A request that is broken, timed out or fails in a handler gets an empty answer
 * and a debug log, not an error response.
 */
#include "agent/portal.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <tuple>
#include <vector>

#include "agent/catalog.h"
#include "agent/log_targets.h"
#include "agent/portal_page.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "base/log.h"
#include "base/socket_address.h"
#include "base/text.h"

namespace zq::agent {
namespace {

// Body of the 409 answer to POST /exit while the status facts carry a pinned location.
constexpr const char* kPinnedText =
    R"({"error":"the exit is pinned by --location on the container's cmd"})";

// Only the parts the routes use: content_length stays 0 when the header is absent or unreadable,
// and a repeated header replaces the earlier one because take_header simply overwrites.
struct HttpHead {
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
  // A missing method becomes empty text and a missing target "/", so "GET" alone gives {"GET",
  // "/"}; words past the second are ignored, so "GET /x HTTP/1.1" drops the version.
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

// Anything that is not wholly a decimal number, such as a sign, inner space or a value past
// 2^64-1, reads as 0, the same as no body.
uint64_t read_length(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// The whole trimmed line is lower-cased, so header names match in any case and the stored Host,
// Content-Type and Origin values are lower-case too; headers other than these four are dropped.
void take_header(HttpHead& r, const std::string& raw) {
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
    // The lead byte gives the sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // stray continuation byte or 0xf8..0xff gives 0 and is replaced.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (ok && n > 1) {
      // Keeps the lead byte's payload bits: the mask is 0x1f for two bytes, 0x0f for three and
      // 0x07 for four.
      uint32_t cp = c & (0xff >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3f);
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, values past U+10FFFF and surrogates; C0 80 decodes to 0, under the
      // two-byte minimum 0x80, so it is replaced.
      ok = cp >= kMin[n] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is consumed per bad sequence, so each byte of a broken sequence gets its own
      // U+FFFD and a valid character right after it is kept.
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

// Parameters after ";" are ignored, so "application/json; charset=utf-8" qualifies.
bool is_json_type(std::string_view type) {
  return trim(type.substr(0, type.find(';'))) == "application/json";
}

// The dns member is removed and ok:true added; post_settings likewise refuses a patch that sets
// dns, so the page neither shows nor changes it.
std::string settings_document(const SettingsView& view) {
  json::Json doc = settings_view_json(view);
  doc.erase("dns");
  doc["ok"] = true;
  return json::dump_sorted_line(doc);
}

// Any value outside the two listed cases, BadRequest included, falls through to 400.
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

// Ok has no sentence; post_exit calls this only for a failed check.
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

// An answer to write, or why the connection gets none.
using Served = tl::expected<std::string, std::string>;

// A body that is not a valid patch, or that gives dns a non-null value, is a 400 before anything
// is applied; a failed apply answers with its error's status and word.
Served post_settings(const PortalContext& ctx, std::string_view body) {
  auto patch = read_settings_patch(body);
  if (!patch || patch->dns) return error_json_response(400, "bad_request");
  auto view = apply_settings(ctx.state_dir, ctx.flags, *patch);
  if (!view)
    return error_json_response(settings_error_status(view.error()),
                               settings_error_word(view.error()));
  return http_response(200, "application/json", settings_document(*view));
}

// The pin is checked before the body is read, so a pinned exit is refused whatever was sent; a
// body without a text location reads as "" and is judged by the catalog check like any other id.
Served post_exit(const PortalContext& ctx, std::string_view body) {
  {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    if (ctx.status->facts.pinned) return http_response(409, "application/json", kPinnedText);
  }
  std::string location = read_exit_location(body);
  LocationCheck check;
  {
    std::lock_guard<std::mutex> lock(ctx.status->mu);
    check = catalog_has_location(ctx.status->facts.rows, ctx.status->facts.tier, location);
  }
  if (check != LocationCheck::Ok) {
    json::Json err = {{"error", std::string(location_check_sentence(check))}};
    return http_response(400, "application/json", json::dump_line(err));
  }
  {
    // The control socket and the main loop write this file too: one writer at a time, each
    // replacing it whole, so nobody reads a torn id.
    StateFilesLock held;
    auto wrote = write_file_atomic(ctx.state_dir + "/" + kDesiredLocationFile, location);
    // A failed write yields no HTTP answer at all: answer_page logs the error and the connection
    // gets the empty answer.
    if (!wrote) return tl::unexpected("writing desired-location: " + wrote.error());
  }
  ZQ_LOG(Info, kPortalTarget, "exit changed from the status page", {"location", location});
  return http_response(200, "application/json", R"({"ok":true})");
}

// The query string is cut off before matching, and only /script reads it. A known path with the
// other method, such as GET /exit, falls through to 404, as do methods other than GET and POST.
Served route(const PortalContext& ctx, const HttpHead& r) {
  std::string_view target = r.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (r.method == "GET") {
    if (path == "/") return http_response(200, "text/html; charset=utf-8", status_page_html());
    if (path == "/status") {
      std::string doc;
      {
        // The document is built while the lock is held, so it reflects one snapshot of the facts;
        // the response text is made after release.
        std::lock_guard<std::mutex> lock(ctx.status->mu);
        doc = status_document(ctx.status->facts);
      }
      return http_response(200, "application/json", doc);
    }
    if (path == "/settings")
      return http_response(200, "application/json",
                           settings_document(settings_view(ctx.state_dir, ctx.flags)));
    if (path == "/script") {
      std::string page_url;
      {
        std::lock_guard<std::mutex> lock(ctx.status->mu);
        page_url = ctx.status->facts.page_url;
      }
      return http_response(200, "text/plain; charset=utf-8",
                           routing_script(script_mode(query), page_url));
    }
  } else if (r.method == "POST") {
    if (path == "/settings") return post_settings(ctx, r.body);
    if (path == "/exit") return post_exit(ctx, r.body);
  }
  return http_response(404, "text/plain", "not found\n");
}

// One request as the connection's bytes arrive: the request line and the headers, each line
// bounded, then a body of at most kMaxBody bytes when the head declares one. Nothing is
// answered before the whole head (and body) is here.
class PageRequest final : public LocalRequest {
 public:
  // Reading until the head and any body are complete; TooLong for an oversize line or too many
  // header lines; Broken for a timeout or a stream that ends early.
  enum class Outcome : uint8_t { Reading, Whole, TooLong, Broken };

  // Returns true once the request is decided either way; bytes that arrive after Whole are
  // ignored.
  bool feed(std::string_view bytes) override {
    while (!bytes.empty() && outcome_ == Outcome::Reading) {
      if (in_body_) {
        // end_of_head set in_body_ only for a length of at most kMaxBody, so take never passes the
        // declared body: a 10-byte body fed as 4 then 8 bytes takes 4, then 6, and the last 2 are
        // dropped.
        const size_t take = std::min(bytes.size(), head_.content_length - raw_body_.size());
        raw_body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (raw_body_.size() == head_.content_length) whole();
        continue;
      }
      const size_t nl = bytes.find('\n');
      line_.append(bytes.substr(0, nl));
      // The limit leaves room for the '\r' that take_line strips, and it is checked before the
      // newline arrives, so an endless line is refused once it passes kMaxLine + 1 bytes.
      if (line_.size() > kMaxLine + 1) {
        outcome_ = Outcome::TooLong;
        break;
      }
      // No newline yet: the partial line waits in line_ for the next feed.
      if (nl == std::string_view::npos) break;
      bytes.remove_prefix(nl + 1);
      take_line();
    }
    return outcome_ != Outcome::Reading;
  }

  // at_end is true when the stream ended and false for a timeout; a request already decided is
  // left as it is.
  void end(bool at_end) override {
    if (outcome_ != Outcome::Reading) return;
    if (!at_end) {
      outcome_ = Outcome::Broken;
      why_ = lines_ == 0 ? "reading the request line: timed out" : "reading the request: timed out";
      return;
    }
    // The end of the stream ends the line being read, and then the head.
    if (!in_body_ && !line_.empty()) take_line();
    if (outcome_ == Outcome::Reading && !in_body_) end_of_head();
    if (outcome_ == Outcome::Reading) {
      outcome_ = Outcome::Broken;
      why_ = "reading the body: unexpected end of stream";
    }
  }

  Outcome outcome() const { return outcome_; }
  const HttpHead& head() const { return head_; }
  const std::string& why() const { return why_; }

 private:
  void take_line() {
    std::string line = std::move(line_);
    line_.clear();
    // Only one trailing '\r' is removed, so both "\r\n" and bare "\n" endings work.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) {
      outcome_ = Outcome::TooLong;
      return;
    }
    // The first line, even an empty one, is taken as the request line.
    if (lines_++ == 0) {
      std::tie(head_.method, head_.target) = two_words(line);
      return;
    }
    if (trim(line).empty()) return end_of_head();
    // lines_ already counts this line, so lines_ - 1 is its header number and the 65th header line
    // makes the request TooLong.
    if (lines_ - 1 > kMaxHeaderLines) {
      outcome_ = Outcome::TooLong;
      return;
    }
    take_header(head_, line);
  }

  void end_of_head() {
    // Reached with no lines only when end() closes an empty stream: method empty, target "/".
    if (lines_ == 0) std::tie(head_.method, head_.target) = two_words("");
    // A declared body over kMaxBody is not read: the request counts as whole with an empty body,
    // so checked_route can answer a POST with 413, while a GET with such a length is routed
    // normally.
    if (head_.content_length == 0 || head_.content_length > kMaxBody) return whole();
    in_body_ = true;
  }

  void whole() {
    // The body is converted once here, so every route sees valid UTF-8.
    head_.body = as_text(raw_body_);
    outcome_ = Outcome::Whole;
  }

  HttpHead head_;
  std::string line_;
  std::string raw_body_;
  // Lines taken so far, the request line included.
  size_t lines_ = 0;
  bool in_body_ = false;
  Outcome outcome_ = Outcome::Reading;
  std::string why_;
};

// Host is required on every request and must be an IP literal, so a name pointed at the router
// through DNS rebinding gets 421. A POST also needs a matching Origin when one is sent, a JSON
// content type and a length within kMaxBody; a POST without any Origin passes that check.
Served checked_route(const PortalContext& ctx, const HttpHead& r) {
  if (!r.host || !valid_host_header(*r.host)) return error_json_response(421, "bad_host");
  if (r.method == "POST") {
    if (r.origin && !same_origin(*r.origin, *r.host)) return error_json_response(403, "bad_origin");
    if (!r.content_type || !is_json_type(*r.content_type))
      return error_json_response(415, "bad_content_type");
    if (r.content_length > kMaxBody) return error_json_response(413, "too_large");
  }
  return route(ctx, r);
}

std::string answer_page(const PortalContext& ctx, const PageRequest& request) {
  switch (request.outcome()) {
    // Oversize lines and too many headers get a 400; timeouts and truncated streams are only
    // logged and get the empty answer.
    case PageRequest::Outcome::TooLong:
      return error_json_response(400, "bad_request");
    case PageRequest::Outcome::Reading:
    case PageRequest::Outcome::Broken:
      ZQ_LOG(Debug, kPortalTarget, fmt::format("status page: {}", request.why()));
      return "";
    case PageRequest::Outcome::Whole:
      break;
  }
  auto served = checked_route(ctx, request.head());
  // Only post_exit's failed write reaches here; it is logged and the connection gets the empty
  // answer.
  if (!served) {
    ZQ_LOG(Debug, kPortalTarget, fmt::format("status page: {}", served.error()));
    return "";
  }
  return std::move(*served);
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

// A v6 peer counts only as an IPv4-mapped address (::ffff:a.b.c.d), judged by its last four bytes;
// every other v6 address, ::1 and fe80:: included, is refused.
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
    // Without brackets only IPv4 passes, so a host name, or a bare IPv6 literal whose text before
    // its first ":" does not parse, fails here.
    if (!ip || ip->v6) return false;
    rest = colon == std::string_view::npos ? "" : host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  std::string_view port = rest.substr(1);
  if (port.empty()) return false;
  // The port is built digit by digit so nothing overflows: "99999" fails at its fifth digit, while
  // leading zeros such as ":080" pass.
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// Optional facts become JSON null instead of being left out, so the page always finds every
// member; pinned shows only whether a pin exists, not its value.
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

// Duplicate keys make the parse fail. Each key must be one of the six names: hops, rotation and
// dns take a string, the rest a boolean. A null leaves that member unset like an absent key, and
// an unknown key or a wrong type, such as {"hops":1}, refuses the whole body.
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

// The status line carries only the code and a space, no reason phrase; Content-Length counts the
// body's bytes.
std::string http_response(int code, std::string_view content_type, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} \r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      code, content_type, body.size());
  out.append(body);
  return out;
}

std::string error_json_response(int code, std::string_view word) {
  json::Json doc = {{"ok", false}, {"error", std::string(word)}};
  return http_response(code, "application/json", json::dump_line(doc));
}

LocalAdmission portal_admit(const sockaddr_storage& peer) {
  // Non-IP families, such as a Unix socket, are closed without a log line; refused IP peers are
  // logged at debug.
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return LocalAdmission::close();
  const IpAddress address = peer_of(peer);
  if (!portal_peer_admitted(address)) {
    ZQ_LOG(Debug, kPortalTarget, "status page: peer refused", {"peer", address.to_string()});
    return LocalAdmission::close();
  }
  return LocalAdmission::serve(address.to_string());
}

// answer receives the object that begin made for the same connection, which is what makes the
// downcast hold; each answer is produced at once, never deferred.
LocalService portal_service(std::shared_ptr<PortalContext> context) {
  LocalService s;
  s.admit = [](int, const sockaddr_storage& peer) { return portal_admit(peer); };
  s.begin = [] { return std::make_unique<PageRequest>(); };
  s.answer = [context](LocalRequest& request) {
    return LocalAnswer::now(answer_page(*context, static_cast<PageRequest&>(request)));
  };
  // read_wait bounds a single read and total_time the whole request.
  s.limits.read_wait = context->read_wait;
  s.limits.total_time = context->request_deadline;
  // The reply is written within the same bounds; a client that does not read is left.
  s.max_clients = kMaxConnections;
  s.max_per_peer = kMaxPerPeer;
  return s;
}

}  // namespace zq::agent
