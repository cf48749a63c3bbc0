/*
 * Runs one engine connection over a wire session. ws_connect turns a connect plan (direct, front,
 * relay or edge) into a dial. Once the wire is ready, start sends an HTTP/1.1 request, or a
 * WebSocket upgrade for the socket routes. conn_feed and conn_take_output both end in ws_pump,
 * which drains wire events and hands received bytes to the http_parser answer reader or to the
 * tunnel's frame parser. Results queue as EngineConnEvent values in c.events and are read with
 * conn_next_event; fail and tunnel_fail queue a Failed event only while the connection is not yet
 * closed.
 */
#include "engine_host/engine_conn.h"

#include <http_parser.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/encoding.h"
#include "base/ip_address.h"
#include "crypto/ech_config.h"
#include "service/api_route.h"

namespace zq::engine_host {
namespace {

using wire::WsCode;
namespace opcode = wire::ws_opcode;

// ASCII-only case-insensitive compare; the four-iterator std::equal returns false when the lengths
// differ.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Only A to Z are lowered; every other byte, non-ASCII included, is kept as it is.
std::string lower_header(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around a header name and value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Request targets and authorities go into the request line verbatim: nothing that could end
// or split it.
bool uri_part(std::string_view s) {
  // Empty text is refused too; bytes from 0x80 up pass.
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7F;
  });
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  // A view over the string's own storage, valid only while that string lives.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The service host of a CONNECT target: the text before its first ":".
std::string service_host(std::string_view connect_target) {
  // Without a ":" find returns npos and the whole target is kept.
  return std::string(connect_target.substr(0, connect_target.find(':')));
}

// Every CRLF-terminated line after the first is split at its first colon, with a trimmed, lowered
// name and a trimmed value. Lines without a colon, the final blank line among them, are skipped.
std::vector<std::pair<std::string, std::string>> head_headers(std::span<const uint8_t> head) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = utf8_lossy(head);
  size_t at = text.find("\r\n");  // the status line is skipped
  while (at != std::string::npos) {
    const size_t start = at + 2;
    const size_t end = text.find("\r\n", start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos)
      out.emplace_back(lower_header(trim(line.substr(0, colon))),
                       std::string(trim(line.substr(colon + 1))));
    at = end;
  }
  return out;
}

void push(EngineConn& c, EngineConnEvent::Response r) {
  // Does not touch c.closed; each caller that ends the exchange sets it itself.
  c.events.push_back(EngineConnEvent{std::move(r)});
}

void fail(EngineConn& c, FailureCode code) {
  // Only the first failure of a connection is queued; closed is set so that later ones are
  // dropped.
  if (c.closed) return;
  c.closed = true;
  c.events.push_back(EngineConnEvent{EngineConnEvent::Failed{code}});
}

bool write_wire(EngineConn& c, std::span<const uint8_t> bytes) {
  // Writes in kHttpPiece slices and stops at the first slice the wire refuses, leaving the rest
  // unsent; conn_send_message turns false into Closed.
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kHttpPiece);
    if (!wire::wire_send(c.wire, bytes.first(n))) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

// A refused Encrypted Client Hello shows on the first session; its retry configurations are
// kept only when they form a list we could use on the next attempt.
void note_ech_rejection(EngineConn& c) {
  // Only the outer TLS session reports an ECH outcome; without it nothing is recorded.
  if (!c.wire.outer) return;
  switch (c.wire.outer->ech_outcome()) {
    case wire::EchOutcome::RejectedWithRetry: {
      const auto& retry = c.wire.outer->ech_retry_configs();
      // A retry list that usable_ech_configs rejects is booked as a refusal without retry.
      if (crypto::usable_ech_configs(retry)) {
        c.ech_outcome = {EchOutcomeKind::RejectedWithRetry, retry};
      } else {
        c.ech_outcome = {EchOutcomeKind::RejectedWithoutRetry, {}};
      }
      break;
    }
    case wire::EchOutcome::RejectedWithoutRetry:
      c.ech_outcome = {EchOutcomeKind::RejectedWithoutRetry, {}};
      break;
    default:
      break;
  }
}

bool tunnel_header_ok(const std::pair<std::string, std::string>& h) {
  // Upgrade headers go into the handshake as they are, so names must be tokens and values free of
  // control bytes.
  return http_token(h.first) && http_field_value(h.second);
}

void start(EngineConn& c) {
  // Consumes the NotStarted phase. request_handed is set before any check, but conn_take_output
  // reports RequestWritten only while the connection is open.
  auto ns = std::move(std::get<EngineConn::NotStarted>(c.phase));
  c.request_handed = true;
  if (ns.route == service::route::kSessionSocket || ns.route == service::route::kSyncSocket) {
    if (!std::all_of(ns.request.headers.begin(), ns.request.headers.end(), tunnel_header_ok))
      return fail(c, FailureCode::LocalSetup);
    EngineConn::Tunnel t;
    // A missing random source, or one that cannot fill the handshake key, fails as LocalSetup.
    if (!c.random || !c.random(t.key)) return fail(c, FailureCode::LocalSetup);
    auto request = wire::ws_handshake_request(
        wire::WsUpgrade{ns.request.path, c.authority, std::move(ns.request.headers)}, t.key);
    if (!request) return fail(c, FailureCode::LocalSetup);
    // The session socket carries binary messages and the sync socket text ones; conn_send_message
    // frames every later message with this opcode.
    t.message_opcode = ns.route == service::route::kSessionSocket ? opcode::kBinary : opcode::kText;
    t.frames.max_message = c.body_cap;
    c.phase = std::move(t);
    write_wire(c, as_bytes(*request));
    return;
  }
  auto bytes = http_request_bytes(ns.request, c.authority);
  if (!bytes) return fail(c, bytes.error());
  // The reader is in place before the request is written, so answer bytes taken on the next pump
  // already have a parser.
  c.phase = EngineConn::HttpExchange{http_answer_reader(c.body_cap)};
  write_wire(c, as_bytes(*bytes));
}

void feed_http(EngineConn& c, EngineConn::HttpExchange& h, std::span<const uint8_t> in) {
  // Three outcomes: an error fails the connection, an empty optional waits for more bytes, and a
  // full answer becomes one Response.
  auto got = http_answer_feed(*h.reader, in);
  if (!got) return fail(c, got.error());
  if (!*got) return;
  HttpAnswer& a = **got;
  push(c, {a.status, std::move(a.headers), std::move(a.body)});
  // Closed marks the exchange as finished. conn_reusable can still hand the connection a new
  // request when the answer allowed keep-alive.
  c.closed = true;
}

// The body length a refusal's head announces, if it has a Content-Length that reads.
std::optional<size_t> refusal_length(std::span<const uint8_t> head) {
  // The first content-length header decides. Text that from_chars cannot read to its very end,
  // such as "12a" or "+12", yields none, so the body length counts as unknown.
  for (const auto& [name, value] : head_headers(head)) {
    if (name != "content-length") continue;
    size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The refusal as one Response, with the body that came, up to the length announced (or up to the
// message limit without one); the tunnel ends there.
void refusal_answer(EngineConn::Tunnel& t, TunnelOutput& o) {
  const auto bytes = std::span<const uint8_t>(t.unread);
  const auto after = bytes.subspan(t.refusal_head);
  // Example: 150 bytes unread with a 100-byte head and 30 announced gives a 30-byte body. With no
  // length and max_message 64, it gives all 50 bytes that came.
  const size_t keep = t.refusal_body.value_or(t.frames.max_message);
  const auto body = after.first(std::min(after.size(), keep));
  o.events.push_back(EngineConnEvent{EngineConnEvent::Response{
      t.refusal_status, head_headers(bytes.first(t.refusal_head)), {body.begin(), body.end()}}});
  t.state = EngineConn::Tunnel::State::Ended;
  o.closed = true;
}

void tunnel_fail(TunnelOutput& o, FailureCode code) {
  if (o.closed) return;
  o.closed = true;
  o.events.push_back(EngineConnEvent{EngineConnEvent::Failed{code}});
}

void tunnel_frames(EngineConn::Tunnel& t, TunnelOutput& o) {
  // Parses frames from `used` on until more bytes are needed, the output closes or the tunnel
  // leaves Open. The consumed prefix is erased once at the end.
  size_t used = 0;
  while (!o.closed && t.state == EngineConn::Tunnel::State::Open) {
    const auto rest = std::span<const uint8_t>(t.unread).subspan(used);
    const wire::WsParse p = wire::parse_ws_frame_header(t.frames, rest);
    if (p.kind == wire::WsParse::Kind::NeedMore) break;
    if (p.kind == wire::WsParse::Kind::ProtocolError) return tunnel_fail(o, FailureCode::Protocol);
    if (p.kind == wire::WsParse::Kind::TooLargeError) return tunnel_fail(o, FailureCode::TooLarge);
    const wire::WsFrame& f = p.frame;
    used += f.consumed;
    std::optional<std::vector<uint8_t>> complete;
    uint8_t complete_opcode = 0;
    switch (f.opcode) {
      case opcode::kText:
      case opcode::kBinary:
        // A new data frame while a fragmented message is still open breaks framing, and so does a
        // continuation with nothing open.
        if (t.partial_opcode) return tunnel_fail(o, FailureCode::Protocol);
        if (f.fin) {
          complete.emplace(f.payload.begin(), f.payload.end());
          complete_opcode = f.opcode;
        } else {
          t.partial_opcode = f.opcode;
          t.partial.assign(f.payload.begin(), f.payload.end());
        }
        break;
      case opcode::kContinuation:
        if (!t.partial_opcode) return tunnel_fail(o, FailureCode::Protocol);
        t.partial.insert(t.partial.end(), f.payload.begin(), f.payload.end());
        if (f.fin) {
          complete.emplace(std::move(t.partial));
          complete_opcode = *t.partial_opcode;
          t.partial.clear();
          t.partial_opcode.reset();
        }
        break;
      case opcode::kClose:
        // A one-byte close payload cannot hold a two-byte status code. Any other close is echoed
        // with the same payload, and the tunnel ends with a Closed failure.
        if (f.payload.size() == 1) return tunnel_fail(o, FailureCode::Protocol);
        if (!send_frame(o.replies, o.mask_pool, o.random, opcode::kClose, f.payload))
          return tunnel_fail(o, FailureCode::LocalSetup);
        t.state = EngineConn::Tunnel::State::Ended;
        return tunnel_fail(o, FailureCode::Closed);
      case opcode::kPing:
        // The pong carries the ping's payload. It goes into o.replies, which feed_tunnel writes
        // after parsing.
        if (!send_frame(o.replies, o.mask_pool, o.random, opcode::kPong, f.payload))
          return tunnel_fail(o, FailureCode::LocalSetup);
        break;
      case opcode::kPong:
        break;
      default:
        return tunnel_fail(o, FailureCode::Protocol);
    }
    if (complete) {
      // UTF-8 is checked on the whole reassembled text message, since a fragment boundary may
      // split a character.
      if (complete_opcode == opcode::kText &&
          !is_valid_utf8({reinterpret_cast<const char*>(complete->data()), complete->size()}))
        return tunnel_fail(o, FailureCode::Protocol);
      o.events.push_back(EngineConnEvent{EngineConnEvent::Message{std::move(*complete)}});
    }
  }
  t.unread.erase(t.unread.begin(), t.unread.begin() + static_cast<ptrdiff_t>(used));
}

void feed_tunnel(EngineConn& c, EngineConn::Tunnel& t, std::span<const uint8_t> in) {
  // Replies (pongs, the close echo) are collected during parsing and written in one go afterwards.
  std::vector<uint8_t> replies;
  tunnel_read(t, in, TunnelOutput{c.events, c.closed, replies, c.mask_pool, c.random});
  write_wire(c, replies);
}

// Every failure of a wire reaches us as one Failed event.
bool wire_events(EngineConn& c) {
  // Drains every pending wire event and returns whether any came, so ws_pump runs another round.
  // It stops at the first Failed event.
  bool any = false;
  while (auto e = wire::wire_next_event(c.wire)) {
    any = true;
    if (e->tag != wire::ConnEvent::Tag::Failed) continue;
    // On a TLS failure after offering ECH, a refusal noted by the server turns the failure into
    // TlsFailed whatever the wire code was.
    if (e->error.code == WsCode::Tls && c.ech_offered) note_ech_rejection(c);
    const bool ech_refused = c.ech_outcome.kind != EchOutcomeKind::None;
    fail(c, ech_refused ? FailureCode::TlsFailed : failure_from_wire(e->error.code));
    return true;
  }
  return any;
}

}  // namespace

void tunnel_read(EngineConn::Tunnel& t, std::span<const uint8_t> in, TunnelOutput out) {
  // Bytes accumulate in unread until the handshake answer, a refusal body or whole frames can be
  // read from them.
  t.unread.insert(t.unread.end(), in.begin(), in.end());
  if (t.state == EngineConn::Tunnel::State::AwaitingAnswer) {
    const wire::WsAccept a = wire::check_ws_accept(t.unread, t.key);
    switch (a.kind) {
      case wire::WsAccept::Kind::NeedMore:
        return;
      case wire::WsAccept::Kind::Accepted: {
        // Only the head is consumed; any frame bytes that came with it are parsed below in this
        // same call, now that the state is Open.
        const auto head = std::span<const uint8_t>(t.unread).first(a.head_length);
        out.events.push_back(
            EngineConnEvent{EngineConnEvent::Response{101, head_headers(head), {}}});
        t.unread.erase(t.unread.begin(), t.unread.begin() + static_cast<ptrdiff_t>(a.head_length));
        t.state = EngineConn::Tunnel::State::Open;
        break;
      }
      case wire::WsAccept::Kind::Rejected: {
        const std::string_view all(reinterpret_cast<const char*>(t.unread.data()), t.unread.size());
        const size_t blank = all.find("\r\n\r\n");
        t.state = EngineConn::Tunnel::State::Refused;
        t.refusal_status = a.status;
        // Without a blank line the whole buffer counts as the head.
        t.refusal_head = blank == std::string_view::npos ? all.size() : blank + 4;
        // The tunnel's message limit is the route's body cap.
        t.refusal_body = refusal_length(std::span<const uint8_t>(t.unread).first(t.refusal_head));
        // The announced body is capped at the message limit, so a large Content-Length cannot hold
        // the tunnel waiting for more bytes than it keeps.
        if (t.refusal_body) t.refusal_body = std::min(*t.refusal_body, t.frames.max_message);
        break;
      }
      case wire::WsAccept::Kind::TooLarge:
        return tunnel_fail(out, FailureCode::TooLarge);
      case wire::WsAccept::Kind::Protocol:
        return tunnel_fail(out, FailureCode::Protocol);
    }
  }
  if (t.state == EngineConn::Tunnel::State::Refused) {
    // With a known length it waits: head 100 and length 30 wait at 120 bytes unread and answer at
    // 130. Without a length, the refusal is answered at once with whatever has arrived.
    if (t.refusal_body && t.unread.size() - t.refusal_head < *t.refusal_body) return;
    return refusal_answer(t, out);
  }
  tunnel_frames(t, out);
}

bool tunnel_eof(EngineConn::Tunnel& t, TunnelOutput out) {
  // Only a refusal still waiting for its body is answered at end of stream. Any other case returns
  // false, and conn_on_eof reports Closed.
  if (out.closed || t.state != EngineConn::Tunnel::State::Refused) return false;
  refusal_answer(t, out);
  return true;
}

// ---- HTTP/1.1 answers over the system's codec ----

struct HttpAnswerReader {
  // The codec's C callbacks reach this object through parser.data, which http_answer_reader points
  // here.
  http_parser parser{};
  http_parser_settings settings{};
  uint32_t body_cap = 0;
  HttpAnswer current;
  // The codec may split a name or value over several callbacks, so pieces are appended here until
  // the pair is flushed.
  std::string field;
  std::string value;
  // Set once a value has started; the next field callback then flushes the finished pair.
  bool in_value = false;
  // Stays set after the first final answer; run_parser ignores all later input.
  bool complete = false;
  bool keep_alive = false;
  std::optional<FailureCode> error;
  // A finished answer held only until run_parser hands it out.
  std::optional<HttpAnswer> done;

  void flush_header() {
    // Nothing to flush when neither a name nor a value has been collected.
    if (!in_value && field.empty()) return;
    current.headers.emplace_back(lower_header(utf8_lossy(as_bytes(field))),
                                 utf8_lossy(as_bytes(value)));
    field.clear();
    value.clear();
    in_value = false;
  }
};

// An out-of-line deleter, so HttpAnswerPtr can own a type the header only declares.
void HttpAnswerReaderFree::operator()(HttpAnswerReader* r) const { delete r; }

namespace {

HttpAnswerReader& reader_of(http_parser* p) { return *static_cast<HttpAnswerReader*>(p->data); }

// 101 is excluded because it is the answer to an upgrade, not a preliminary one.
bool interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

int on_message_begin(http_parser* p) {
  HttpAnswerReader& r = reader_of(p);
  // Each message, an interim one included, starts from an empty answer, so interim headers never
  // reach the final one.
  r.current = {};
  r.field.clear();
  r.value.clear();
  r.in_value = false;
  return 0;
}

int on_header_field(http_parser* p, const char* at, size_t n) {
  HttpAnswerReader& r = reader_of(p);
  if (r.in_value) r.flush_header();
  r.field.append(at, n);
  return 0;
}

int on_header_value(http_parser* p, const char* at, size_t n) {
  HttpAnswerReader& r = reader_of(p);
  r.in_value = true;
  r.value.append(at, n);
  return 0;
}

int on_headers_complete(http_parser* p) {
  HttpAnswerReader& r = reader_of(p);
  r.flush_header();
  r.current.status = static_cast<uint16_t>(p->status_code);
  return 0;
}

int on_body(http_parser* p, const char* at, size_t n) {
  HttpAnswerReader& r = reader_of(p);
  // Example: with a cap of 1000, 900 bytes held and a 200-byte chunk, the body fails as TooLarge.
  // The non-zero return stops the codec, and run_parser reports the error first.
  if (r.current.body.size() + n > r.body_cap) {
    r.error = FailureCode::TooLarge;
    return 1;
  }
  r.current.body.insert(r.current.body.end(), at, at + n);
  return 0;
}

int on_message_complete(http_parser* p) {
  HttpAnswerReader& r = reader_of(p);
  if (interim(p->status_code)) return 0;  // 100 Continue and the like: the answer follows
  r.keep_alive = r.current.keep_alive = http_should_keep_alive(p) != 0;
  r.done = std::move(r.current);
  r.complete = true;
  // Pausing leaves the codec in HPE_PAUSED. run_parser looks at `done` before the errno, so the
  // pause is never read as an error.
  http_parser_pause(p, 1);  // bytes past the answer are not ours to read
  return 0;
}

tl::expected<std::optional<HttpAnswer>, FailureCode> run_parser(HttpAnswerReader& r,
                                                                const char* data, size_t n,
                                                                FailureCode codec_error) {
  // Once an answer is complete, later bytes are neither parsed nor reported.
  if (r.complete) return std::optional<HttpAnswer>{};
  http_parser_execute(&r.parser, &r.settings, data, n);
  if (r.error) return tl::unexpected(*r.error);
  if (r.done) {
    std::optional<HttpAnswer> out = std::move(r.done);
    r.done.reset();
    return out;
  }
  // The caller picks the error code for a codec error: Protocol for fed bytes, Closed at end of
  // stream.
  if (HTTP_PARSER_ERRNO(&r.parser) != HPE_OK) return tl::unexpected(codec_error);
  return std::optional<HttpAnswer>{};
}

}  // namespace

HttpAnswerPtr http_answer_reader(uint32_t body_cap) {
  // The codec's head limit is process-wide; this is its only user.
  static const bool limited = [] {
    http_parser_set_max_header_size(kHttpMaxHead);
    return true;
  }();
  (void)limited;
  HttpAnswerPtr r(new HttpAnswerReader);
  http_parser_init(&r->parser, HTTP_RESPONSE);
  r->parser.data = r.get();
  r->settings.on_message_begin = on_message_begin;
  r->settings.on_header_field = on_header_field;
  r->settings.on_header_value = on_header_value;
  r->settings.on_headers_complete = on_headers_complete;
  r->settings.on_body = on_body;
  r->settings.on_message_complete = on_message_complete;
  r->body_cap = body_cap;
  return r;
}

tl::expected<std::optional<HttpAnswer>, FailureCode> http_answer_feed(HttpAnswerReader& r,
                                                                      std::span<const uint8_t> in) {
  // Empty input returns early because a zero-length call would tell the codec the stream has
  // ended.
  if (in.empty()) return std::optional<HttpAnswer>{};
  return run_parser(r, reinterpret_cast<const char*>(in.data()), in.size(), FailureCode::Protocol);
}

tl::expected<std::optional<HttpAnswer>, FailureCode> http_answer_eof(HttpAnswerReader& r) {
  if (r.complete) return std::optional<HttpAnswer>{};
  // The zero-length call signals end of stream, which completes an answer whose body runs to the
  // close. If there is still no answer, the result is Closed.
  auto got = run_parser(r, nullptr, 0, FailureCode::Closed);
  if (got && !*got) return tl::unexpected(FailureCode::Closed);
  return got;
}

bool http_answer_complete(const HttpAnswerReader& r) { return r.complete; }

// ---- HTTP/1.1 requests ----

bool http_token(std::string_view s) {
  // Letters, digits and these symbols are the characters allowed in a method or header name.
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           kSymbols.find(ch) != std::string_view::npos;
  });
}

bool http_field_value(std::string_view s) {
  // Tab is the only control byte allowed, and DEL is refused; an empty value passes.
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

tl::expected<std::string, FailureCode> http_request_bytes(const service::ApiRequest& request,
                                                          std::string_view authority) {
  const auto bad = tl::unexpected(FailureCode::LocalSetup);
  // uri_part guarantees a non-empty path before front() is read; the path must also start with
  // "/".
  if (!http_token(request.method) || !uri_part(authority) || !uri_part(request.path) ||
      request.path.front() != '/')
    return bad;
  std::string out;
  out.reserve(128 + request.body.size());
  out.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  out.append("host: ").append(authority).append("\r\n");
  for (const auto& [name, value] : request.headers) {
    // The caller's host and content-length headers are dropped; this function writes both from the
    // authority and the real body size.
    if (iequals(name, "host") || iequals(name, "content-length")) continue;
    if (!http_token(name) || !http_field_value(value)) return bad;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // POST and PUT always carry a length, so an empty body sends content-length 0.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
    out.append("content-length: ").append(std::to_string(request.body.size())).append("\r\n");
  out.append("\r\n").append(request.body);
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  // Valid input is copied whole. Otherwise each sequence is checked by its lead byte, and any
  // invalid or cut-off one becomes U+FFFD before moving on one byte: 0x41 0xFF 0x42 gives "A",
  // U+FFFD, "B".
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (is_valid_utf8(all)) return std::string(all);
  std::string out;
  size_t i = 0;
  while (i < all.size()) {
    const auto b = static_cast<unsigned char>(all[i]);
    // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four. Continuation bytes and 11111xxx get 0 and are replaced.
    const size_t len = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    if (len != 0 && i + len <= all.size() && is_valid_utf8(all.substr(i, len))) {
      out.append(all.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// ---- the connection ----

FailureCode failure_from_wire(WsCode code) {
  switch (code) {
    case WsCode::Tls:
      return FailureCode::TlsFailed;
    case WsCode::Proxy:
    case WsCode::Rejected:
      return FailureCode::ProxyRefused;
    case WsCode::Protocol:
      return FailureCode::Protocol;
    case WsCode::TooLarge:
      return FailureCode::TooLarge;
    case WsCode::Closed:
      return FailureCode::Closed;
    case WsCode::Setup:
      return FailureCode::LocalSetup;
  }
  // Reached only for a value outside the enumerators listed.
  return FailureCode::Protocol;
}

FailureCode failure_from_socket_error(std::error_code error) {
  // Only a refused connection counts as Reset; every other socket error, from any category,
  // becomes Closed.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    if (error.value() == ECONNREFUSED) return FailureCode::Reset;
  }
  return FailureCode::Closed;
}

tl::expected<EngineConn, FailureCode> ws_connect(const engine::ConnectPlan& plan, uint8_t route,
                                                 const std::optional<std::string>& ech_text,
                                                 const wire::SharedTlsConfig& shared,
                                                 service::ApiRequest request, int64_t now,
                                                 wire::WsRandom random) {
  // A route without a row has no body cap to read with, so the dial is not attempted.
  const auto row = service::api_route(route);
  if (!row) return tl::unexpected(FailureCode::LocalSetup);
  wire::WireDial dial;
  // All three TLS configs start as the shared client config; the plan below replaces the first or
  // the relay_inner one.
  wire::WireConfigs configs{shared.client, shared.client, shared.client};
  std::string connect_host;
  uint16_t connect_port = 443;
  std::string authority;
  int64_t limit = kConnInactivityMs;
  bool ech_offered = false;

  const auto pinned =
      [](const std::optional<std::string>& pin,
         const std::string& name) -> tl::expected<wire::SharedTlsClientConfig, FailureCode> {
    // A pin that does not decode fails as TlsFailed before any dial.
    auto decoded = wire::decode_pin32(pin.value_or(""));
    if (!decoded) return tl::unexpected(FailureCode::TlsFailed);
    return wire::client_tls_config(wire::TlsOptions{wire::PinChoice{*decoded, name}, std::nullopt},
                                   true);
  };

  if (const auto* d = std::get_if<engine::PlanDirect>(&plan)) {
    // ECH is offered only when the text decodes from base64 and forms a config list. Otherwise the
    // stream goes plain and ech_offered stays false.
    if (ech_text) {
      const auto list = base64_decode(*ech_text);
      std::optional<wire::EchMode> mode;
      if (list) mode = wire::EchMode::from_config_list(*list);
      if (mode) {
        configs.first =
            wire::build_client_tls_config(wire::tls_trust_verifier(shared.trust), true, mode);
        ech_offered = true;
      }
    }
    dial.first_name = d->host;
    dial.dial_address = d->host;
    connect_host = d->host;
    const auto ip = IpAddress::parse(d->host);
    // An IPv6 literal is bracketed in the authority, since the request's host header needs that
    // form.
    authority = ip && ip->v6 ? "[" + d->host + "]" : d->host;
  } else if (const auto* f = std::get_if<engine::PlanFront>(&plan)) {
    dial.first_name = f->front_host;
    dial.dial_address = f->front_host;
    connect_host = f->front_host;
    authority = f->front_host;
  } else if (const auto* r = std::get_if<engine::PlanRelay>(&plan)) {
    // A relay's optional pin replaces the first config. The dial reaches the relay's address and
    // port under tls_name, then sends CONNECT to connect_target, and the request is addressed to
    // that target's host.
    if (r->pin) {
      auto cfg = pinned(r->pin, r->tls_name);
      if (!cfg) return tl::unexpected(cfg.error());
      configs.first = *cfg;
    }
    dial.dial_address = r->address;
    dial.first_name = r->tls_name;
    dial.connect_target = r->connect_target;
    dial.target_name = service_host(r->connect_target);
    connect_host = r->address;
    connect_port = r->port;
    authority = dial.target_name;
  } else {
    const auto& e = std::get<engine::PlanEdge>(plan);
    // An edge plan must carry a pin, which sets the inner relay session's config. The outer dial
    // upgrades to e.path on e.host and uses the longer edge inactivity limit.
    if (!e.pin) return tl::unexpected(FailureCode::LocalSetup);
    auto cfg = pinned(e.pin, e.relay_host);
    if (!cfg) return tl::unexpected(cfg.error());
    dial.first_name = e.host;
    dial.dial_address = e.host;
    dial.upgrade = wire::WsUpgrade{e.path, e.host, {}};
    dial.flags = wire::WireDial::kRelayAllowed;
    dial.relay_inner_name = e.relay_host;
    configs.relay_inner = *cfg;
    dial.connect_target = e.connect_target;
    dial.target_name = service_host(e.connect_target);
    connect_host = e.host;
    authority = dial.target_name;
    limit = kEdgeInactivityMs;
  }

  auto w = wire::wire_dial(dial, configs, row->body_cap, random);
  // Dial errors come back through the same mapping as later wire failures.
  if (!w) return tl::unexpected(failure_from_wire(w.error().code));
  EngineConn c{.wire = std::move(*w),
               .connect_host = std::move(connect_host),
               .connect_port = connect_port,
               .authority = std::move(authority),
               .events = {},
               .phase = EngineConn::NotStarted{std::move(request), route},
               .ech_outcome = {},
               .last_activity = now,
               .inactivity_limit = limit,
               .body_cap = row->body_cap,
               .request_handed = false,
               .written_reported = false,
               .closed = false,
               .ech_offered = ech_offered,
               .mask_pool = {},
               .random = std::move(random)};
  // A wire that is ready at once gets its request started before ws_connect returns.
  ws_pump(c);
  return c;
}

void ws_pump(EngineConn& c) {
  // Each round drains wire events, starts the request once the wire is ready, then feeds received
  // bytes to the current phase. It repeats until a round changes nothing or the connection closes.
  bool changed = true;
  while (changed && !c.closed) {
    changed = wire_events(c);
    if (c.closed) return;
    if (std::holds_alternative<EngineConn::NotStarted>(c.phase) && wire::wire_ready(c.wire)) {
      start(c);
      changed = true;
      continue;
    }
    const auto got = wire::wire_take_received(c.wire);
    if (got.empty()) continue;
    changed = true;
    if (std::holds_alternative<EngineConn::NotStarted>(c.phase))
      return fail(c, FailureCode::Protocol);
    if (auto* h = std::get_if<EngineConn::HttpExchange>(&c.phase)) {
      feed_http(c, *h, got);
    } else {
      feed_tunnel(c, std::get<EngineConn::Tunnel>(c.phase), got);
    }
  }
}

void conn_feed(EngineConn& c, std::span<const uint8_t> bytes, int64_t now) {
  if (c.closed || bytes.empty()) return;
  c.last_activity = now;
  // A relayed wire takes incoming bytes through pump_ws_frames; a direct one takes them through
  // wire_feed.
  if (c.wire.relay) {
    wire::pump_ws_frames(c.wire, bytes);
  } else {
    wire::wire_feed(c.wire, bytes);
  }
  ws_pump(c);
}

void conn_on_eof(EngineConn& c) {
  if (c.closed) return;
  if (auto* h = std::get_if<EngineConn::HttpExchange>(&c.phase)) {
    // An answer already complete makes end of stream harmless, and nothing is queued.
    if (http_answer_complete(*h->reader)) return;
    auto got = http_answer_eof(*h->reader);
    if (!got) return fail(c, got.error());
    HttpAnswer& a = **got;
    push(c, {a.status, std::move(a.headers), std::move(a.body)});
    c.closed = true;
    return;
  }
  if (auto* t = std::get_if<EngineConn::Tunnel>(&c.phase)) {
    std::vector<uint8_t> replies;
    // A tunnel's end of stream answers only a refusal still waiting for its body; replies are
    // unused because nothing is sent after end of stream.
    if (tunnel_eof(*t, TunnelOutput{c.events, c.closed, replies, c.mask_pool, c.random})) return;
  }
  fail(c, FailureCode::Closed);
}

void conn_on_io_error(EngineConn& c, bool is_reset) {
  fail(c, is_reset ? FailureCode::Reset : FailureCode::Closed);
}

void conn_fail(EngineConn& c, FailureCode code) { fail(c, code); }

void conn_timers(EngineConn& c, int64_t now) {
  // An open tunnel and a finished HTTP answer never time out here. Otherwise, with last_activity
  // 1000, a limit of 30000 and now 31000, the connection fails as Inactive.
  if (c.closed || tunnel_open(c)) return;
  if (const auto* h = std::get_if<EngineConn::HttpExchange>(&c.phase);
      h != nullptr && http_answer_complete(*h->reader))
    return;
  if (now - c.last_activity >= c.inactivity_limit) fail(c, FailureCode::Inactive);
}

void conn_take_output(EngineConn& c, std::vector<uint8_t>& buffer) {
  auto out = wire::wire_take_output(c.wire);
  if (!out.empty()) {
    buffer.insert(buffer.end(), out.begin(), out.end());
    // RequestWritten is reported once per request, the first time output is taken after the
    // request was handed; conn_reuse resets the flag.
    if (c.request_handed && !c.written_reported && !c.closed) {
      c.written_reported = true;
      c.events.push_back(EngineConnEvent{EngineConnEvent::RequestWritten{}});
    }
  }
  ws_pump(c);
}

// g++ 12 misreads the move of a variant holding vectors as a read of uninitialized members.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<EngineConnEvent> conn_next_event(EngineConn& c) {
  if (c.events.empty()) return std::nullopt;
  // Moves the front event out; the caller owns it from here.
  std::optional<EngineConnEvent> out(std::in_place, std::move(c.events.front()));
  c.events.pop_front();
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<FailureCode> conn_first_failure(const EngineConn& c) {
  // Looks through the pending events without taking any.
  for (const auto& e : c.events)
    if (const auto* f = std::get_if<EngineConnEvent::Failed>(&e.body)) return f->code;
  return std::nullopt;
}

// True only while the connection is still open and the wire reports ready.
bool conn_handshake_done(const EngineConn& c) { return !c.closed && wire::wire_ready(c.wire); }

bool tunnel_open(const EngineConn& c) {
  const auto* t = std::get_if<EngineConn::Tunnel>(&c.phase);
  return !c.closed && t != nullptr && t->state == EngineConn::Tunnel::State::Open;
}

bool conn_reusable(const EngineConn& c) {
  const auto* h = std::get_if<EngineConn::HttpExchange>(&c.phase);
  // Only a finished HTTP answer whose codec allowed keep-alive qualifies; tunnels never do.
  return h != nullptr && http_answer_complete(*h->reader) && h->reader->keep_alive;
}

bool conn_reuse(EngineConn& c, service::ApiRequest request, uint8_t route, int64_t now) {
  const auto row = service::api_route(route);
  // Refused while events are still pending, so the previous answer is read before the connection
  // is handed on.
  if (!row || !conn_reusable(c) || !c.events.empty()) return false;
  // The NotStarted phase makes the next pump start the request on the ready wire and build a fresh
  // reader with the new route's body cap.
  c.phase = EngineConn::NotStarted{std::move(request), route};
  c.body_cap = row->body_cap;
  c.closed = false;
  c.request_handed = false;
  c.written_reported = false;
  c.last_activity = now;
  ws_pump(c);
  return true;
}

tl::expected<void, FailureCode> conn_send_message(EngineConn& c, std::span<const uint8_t> payload) {
  auto* t = std::get_if<EngineConn::Tunnel>(&c.phase);
  // Checks run in this order: no open tunnel gives Closed, invalid text gives Protocol, a pending
  // handshake gives Protocol, and a refused or ended tunnel gives Closed.
  if (t == nullptr || c.closed) return tl::unexpected(FailureCode::Closed);
  if (t->message_opcode == opcode::kText &&
      !is_valid_utf8({reinterpret_cast<const char*>(payload.data()), payload.size()}))
    return tl::unexpected(FailureCode::Protocol);
  if (t->state == EngineConn::Tunnel::State::AwaitingAnswer)
    return tl::unexpected(FailureCode::Protocol);
  if (t->state != EngineConn::Tunnel::State::Open) return tl::unexpected(FailureCode::Closed);
  std::vector<uint8_t> frame;
  if (auto sent = send_frame(frame, c.mask_pool, c.random, t->message_opcode, payload); !sent)
    return sent;
  if (!write_wire(c, frame)) return tl::unexpected(FailureCode::Closed);
  return {};
}

tl::expected<void, FailureCode> send_frame(std::vector<uint8_t>& output, wire::WsMaskPool& pool,
                                           const wire::WsRandom& random, uint8_t op,
                                           std::span<const uint8_t> payload) {
  // Appends one encoded frame to output using the mask pool and random source; an encoding failure
  // is reported as LocalSetup.
  if (!wire::ws_encode_frame(output, pool, random, op, payload))
    return tl::unexpected(FailureCode::LocalSetup);
  return {};
}

}  // namespace zq::engine_host
