/*
 * Drives one client connection as a stack of sans-I/O layers. Received ciphertext enters the outer
 * TLS session, whose plaintext goes to the CONNECT answer reader, an inner TLS session to the
 * proxied target, or the WebSocket client (or a raw buffer). Outgoing data takes the reverse path:
 * wire_write fills the innermost session and wire_flush wraps inner records in the outer session,
 * gathering ciphertext in `outgoing`. In relay mode a further TLS session carries that ciphertext
 * as WebSocket binary messages, unwrapped again by pump_ws_frames. wire_step repeats these moves
 * until nothing changes. A failure is recorded once, and later calls return early.
 */
#include "wire/wire_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/ip_address.h"

namespace zq::wire {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool is_ip_literal(std::string_view s) { return IpAddress::parse(s).has_value(); }

// A DNS name as a TLS server name: labels of 1..63 letters, digits, hyphens and underscores,
// not starting or ending with a hyphen, at most 253 characters with an optional final dot,
// and a last label that is not all digits (that would be an address).
bool is_dns_name(std::string_view s) {
  // A single final dot is allowed; "example.com." is checked as "example.com".
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  bool last_all_digits = false;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    const std::string_view label = s.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_all_digits = true;
    for (char ch : label) {
      const bool digit = ch >= '0' && ch <= '9';
      const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (!digit && !alpha && ch != '-' && ch != '_') return false;
      if (!digit) last_all_digits = false;
    }
    start = dot + 1;
  }
  return !last_all_digits;
}

// Text that would split the CONNECT request.
bool breaks_request(std::string_view s) {
  // Space, CR, LF and NUL are the characters checked; the explicit length 4 keeps the NUL in the
  // set.
  return s.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos;
}

// Session setup failures are copied into `*err`, the connection's tls_error, and reported as a Tls
// error. A missing configuration is a Setup error.
tl::expected<std::unique_ptr<TlsSession>, WsError> start_session(
    const SharedTlsClientConfig& config, const ServerName& name, std::optional<TlsFailure>* err) {
  if (!config) return tl::unexpected(WsError{WsCode::Setup, 0});
  auto s = TlsSession::create(config, name.text);
  if (!s) {
    if (err) *err = s.error();
    return tl::unexpected(WsError{WsCode::Tls, 0});
  }
  return std::move(*s);
}

// Keeps only the first TLS failure: once the connection has failed, later errors are ignored.
void store_and_fail(WireConn& c, const TlsFailure& e) {
  if (c.failed) return;
  c.tls_error = e;
  wire_fail(c, WsCode::Tls);
}

// Answers whether a proxy answer completed; the bytes after its head go to the inner session.
void take_proxy_answer(WireConn& c, std::span<const uint8_t> plaintext) {
  // The answer accumulates in p.answer across calls until read_proxy_answer decides, so a head
  // split over several records still parses.
  auto& p = *c.proxy;
  const ProxyAnswerStep step = read_proxy_answer(p.answer, plaintext);
  if (step.kind == ProxyAnswerStep::Kind::More) return;
  if (step.kind == ProxyAnswerStep::Kind::Refused) {
    wire_fail(c, WsCode::Proxy);
    return;
  }
  // The bytes after the head are copied out before c.proxy is reset, because `p` refers to the
  // state that reset destroys.
  std::vector<uint8_t> rest(p.answer.begin() + static_cast<ptrdiff_t>(step.rest_at),
                            p.answer.end());
  // The inner session starts only now, after the proxy agreed; any bytes that followed the answer
  // head are its first ciphertext.
  c.proxy.reset();
  auto pending = std::move(*c.pending_inner);
  c.pending_inner.reset();
  auto session = start_session(pending.config, pending.name, &c.tls_error);
  if (!session) {
    wire_fail(c, WsCode::Tls);
    return;
  }
  c.inner = std::move(*session);
  if (!rest.empty()) feed_inner_tls(c, rest);
}

// Reads all plaintext the outer session has and routes it; true when any arrived.
bool drain_outer(WireConn& c) {
  bool any = false;
  while (!c.failed) {
    auto r = c.outer->read(c.scratch);
    if (!r) {
      c.tls_error = r.error();
      // A read failure keeps its TLS error but fails the connection with the Protocol code.
      wire_fail(c, WsCode::Protocol);
      break;
    }
    if (r->kind != TlsRead::Kind::Data || r->size == 0) break;
    any = true;
    const std::span<const uint8_t> piece(c.scratch.data(), r->size);
    if (c.proxy) {
      take_proxy_answer(c, piece);
    } else if (c.inner) {
      feed_inner_tls(c, piece);
    } else {
      deliver_to_ws(c, piece);
    }
  }
  return any;
}

// Reads all plaintext the inner session has into the WebSocket phase.
bool drain_inner(WireConn& c) {
  bool any = false;
  while (!c.failed && c.inner) {
    auto r = c.inner->read(c.scratch);
    if (!r) {
      store_and_fail(c, r.error());
      break;
    }
    if (r->kind != TlsRead::Kind::Data || r->size == 0) break;
    any = true;
    deliver_to_ws(c, std::span<const uint8_t>(c.scratch.data(), r->size));
  }
  return any;
}

// Sends the outgoing records through the relay's WebSocket as binary messages.
void relay_pump(WireConn& c) {
  // Nothing is sent until the relay's WebSocket reports Opened. Until then outgoing records wait
  // in c.outgoing.
  if (c.failed || !c.relay || !c.relay->open || c.outgoing.empty()) return;
  std::vector<uint8_t> out;
  out.swap(c.outgoing);
  std::vector<uint8_t> frames;
  // Outgoing bytes go as binary messages of at most kRelaySendChunk bytes each. Each message's
  // frames are then written into the relay's TLS session, which holds them until wire_take_output.
  for (size_t at = 0; at < out.size() && !c.failed; at += kRelaySendChunk) {
    const size_t n = std::min(kRelaySendChunk, out.size() - at);
    auto sent = c.relay->ws.send_binary(std::span<const uint8_t>(out).subspan(at, n));
    if (!sent) {
      wire_fail(c, sent.error().code, sent.error().detail);
      return;
    }
    frames = c.relay->ws.take_output();
    if (!c.relay->tls->write(frames)) {
      wire_fail(c, WsCode::Protocol);
      return;
    }
  }
}

}  // namespace

tl::expected<ServerName, WsError> server_name_for(std::string_view name,
                                                  std::string_view dial_address) {
  if (!name.empty()) {
    if (is_ip_literal(name)) return ServerName{std::string(name), true};
    if (!is_dns_name(name)) return tl::unexpected(WsError{WsCode::Protocol, 0});
    return ServerName{std::string(name), false};
  }
  if (is_ip_literal(dial_address)) return ServerName{std::string(dial_address), true};
  return tl::unexpected(WsError{WsCode::Setup, 0});
}

// Builds the layers the dial asks for and runs wire_step once, so the first handshake messages are
// already waiting in the connection's output. Any setup failure returns an error, with a TLS setup
// failure kept in c.tls_error.
tl::expected<WireConn, WsError> wire_dial(const WireDial& d, const WireConfigs& cfg,
                                          size_t max_message, WsRandom random) {
  const auto fail = [](WsError e) { return tl::unexpected(e); };
  const WsError setup{WsCode::Setup, 0};
  WireConn c;
  c.max_message = max_message;
  c.random = random;
  // The target is written verbatim into the CONNECT request.
  if (d.connect_target && (d.connect_target->empty() || breaks_request(*d.connect_target))) {
    return fail(setup);
  }
  // Relay mode needs both a CONNECT target and an upgrade, and the dial's kRelayAllowed flag. The
  // upgrade then opens the relay's WebSocket, not one to the target.
  const bool relay_mode = d.connect_target && d.upgrade;
  if (relay_mode) {
    if ((d.flags & WireDial::kRelayAllowed) == 0) return fail(setup);
    auto ws = WsClient::create(*d.upgrade, kRelayMaxMessage, random);
    if (!ws) return fail(ws.error());
    auto first = server_name_for(d.first_name, d.dial_address);
    if (!first) return fail(first.error());
    auto relay_tls = start_session(cfg.first, *first, &c.tls_error);
    if (!relay_tls) return fail(relay_tls.error());
    // The upgrade request is written before the relay handshake, so the relay session holds it
    // until its handshake completes.
    if (!(*relay_tls)->write(as_bytes(ws->request))) return fail({WsCode::Protocol, 0});
    if (!cfg.relay_inner) return fail(setup);
    auto inner_name = server_name_for(d.relay_inner_name, d.dial_address);
    if (!inner_name) return fail(inner_name.error());
    auto outer = start_session(cfg.relay_inner, *inner_name, &c.tls_error);
    if (!outer) return fail(outer.error());
    c.relay.emplace(WireConn::RelayLayer{std::move(*relay_tls), std::move(ws->client), false});
    c.outer = std::move(*outer);
  } else {
    // Outside relay mode, a WebSocket upgrade is kept only when there is no CONNECT target.
    if (d.upgrade && !d.connect_target) c.ws = *d.upgrade;
    auto first = server_name_for(d.first_name, d.dial_address);
    if (!first) return fail(first.error());
    auto outer = start_session(cfg.first, *first, &c.tls_error);
    if (!outer) return fail(outer.error());
    c.outer = std::move(*outer);
  }
  // With a target, the CONNECT exchange is set up now, but the target's TLS session waits in
  // pending_inner until the proxy agrees.
  if (d.connect_target) {
    if (!cfg.target) return fail(setup);
    auto target_name = server_name_for(d.target_name, d.dial_address);
    if (!target_name) return fail(target_name.error());
    c.proxy.emplace(WireConn::ProxyState{*d.connect_target, false, {}});
    c.pending_inner.emplace(WireConn::PendingInner{cfg.target, *target_name});
  }
  wire_step(c);
  return c;
}

// Only the first failure is queued as an event; every later one is ignored.
void wire_fail(WireConn& c, WsCode code, uint16_t detail) {
  if (c.failed) return;
  c.failed = true;
  c.events.push_back(ConnEvent::failed({code, detail}));
}

std::optional<ConnEvent> wire_next_event(WireConn& c) {
  if (c.events.empty()) return std::nullopt;
  ConnEvent e = std::move(c.events.front());
  c.events.pop_front();
  return e;
}

// Ready means the innermost session has finished its handshake: none while a CONNECT is pending,
// the inner session once started, else the outer session with no inner one still waiting.
bool wire_ready(const WireConn& c) {
  if (c.failed || c.proxy) return false;
  if (c.inner) return c.inner->handshake_done();
  return !c.pending_inner && c.outer->handshake_done();
}

void wire_feed(WireConn& c, std::span<const uint8_t> bytes) {
  if (c.failed || bytes.empty()) return;
  if (auto fed = c.outer->feed(bytes); !fed) {
    store_and_fail(c, fed.error());
    return;
  }
  wire_step(c);
}

// Repeats the passes until one moves nothing. Each pass sends the CONNECT request once the outer
// session may carry data, drains both sessions, starts the WebSocket upgrade once ready, and
// flushes. Returns whether anything moved at all.
bool wire_step(WireConn& c) {
  bool anything = false;
  while (!c.failed) {
    bool progress = false;
    if (c.proxy && !c.proxy->request_sent && c.outer->may_carry_application_data()) {
      c.proxy->request_sent = true;
      const std::string req =
          "CONNECT " + c.proxy->target + " HTTP/1.1\r\nHost: " + c.proxy->target + "\r\n\r\n";
      if (!c.outer->write(as_bytes(req))) {
        wire_fail(c, WsCode::Proxy);
        break;
      }
      progress = true;
    }
    progress |= drain_outer(c);
    progress |= drain_inner(c);
    if (!c.failed && wire_ready(c) && std::holds_alternative<WsUpgrade>(c.ws)) {
      const WsUpgrade up = std::get<WsUpgrade>(c.ws);
      auto start = WsClient::create(up, c.max_message, c.random);
      if (!start) {
        wire_fail(c, WsCode::Setup);
        break;
      }
      c.ws = std::move(start->client);
      wire_write(c, as_bytes(start->request));
      progress = true;
    }
    const bool moved = wire_flush(c);
    anything |= progress || moved;
    if (!progress && !moved) break;
  }
  return anything;
}

// Plaintext always enters the innermost existing session: inner if present, else outer.
bool wire_write(WireConn& c, std::span<const uint8_t> bytes) {
  if (c.failed) return false;
  if (bytes.empty()) return true;
  // Until the proxy agrees, the innermost session would be the proxy's: bytes meant for the
  // target must not reach it.
  if (c.pending_inner) {
    wire_fail(c, WsCode::Protocol);
    return false;
  }
  TlsSession& s = c.inner ? *c.inner : *c.outer;
  if (!s.write(bytes)) {
    wire_fail(c, WsCode::Protocol);
    return false;
  }
  return true;
}

// Inner records are taken first and written into the outer session, so this same flush also
// collects their encrypted form from the outer session.
bool wire_flush(WireConn& c) {
  if (c.failed) return false;
  bool moved = false;
  if (c.inner) {
    const std::vector<uint8_t> records = c.inner->take_output();
    if (!records.empty()) {
      moved = true;
      if (!c.outer->write(records)) {
        wire_fail(c, WsCode::Protocol);
        return moved;
      }
    }
  }
  const std::vector<uint8_t> records = c.outer->take_output();
  if (!records.empty()) {
    c.outgoing.insert(c.outgoing.end(), records.begin(), records.end());
    moved = true;
  }
  return moved;
}

bool wire_send(WireConn& c, std::span<const uint8_t> bytes) {
  // The bytes are flushed even when the write fails, so records already queued still reach
  // outgoing.
  const bool written = wire_write(c, bytes);
  wire_flush(c);
  return written;
}

std::vector<uint8_t> wire_take_output(WireConn& c) {
  std::vector<uint8_t> out;
  // Without a relay, outgoing is the wire output itself. With a relay, it is first wrapped into
  // WebSocket messages and the relay session's ciphertext is returned. Nothing is handed out after
  // a failure.
  if (!c.relay) {
    if (!c.failed) out.swap(c.outgoing);
    return out;
  }
  relay_pump(c);
  if (!c.failed) out = c.relay->tls->take_output();
  return out;
}

std::vector<uint8_t> wire_take_received(WireConn& c) {
  std::vector<uint8_t> out;
  out.swap(c.received);
  return out;
}

bool wire_send_message(WireConn& c, std::span<const uint8_t> payload) {
  if (c.failed) return false;
  auto* client = std::get_if<WsClient>(&c.ws);
  // Messages need an open WebSocket client; sending in raw mode or before the upgrade starts fails
  // the connection.
  if (client == nullptr) {
    wire_fail(c, WsCode::Protocol);
    return false;
  }
  if (auto sent = client->send_binary(payload); !sent) {
    wire_fail(c, sent.error().code, sent.error().detail);
    return false;
  }
  return wire_send(c, client->take_output());
}

// ---- the receive path ----

void pump_ws_frames(WireConn& c, std::span<const uint8_t> bytes) {
  // c.scratch must hold at least kPiece bytes, since each relay read takes its first 8192 bytes.
  if (bytes.empty() || c.failed || !c.relay) return;
  c.active = true;
  auto& relay = *c.relay;
  bool relay_closed = false;
  std::vector<uint8_t> inner_bytes;
  // A feed failure marks the connection failed, so the read loop below does not run.
  if (auto fed = relay.tls->feed(bytes); !fed) {
    store_and_fail(c, fed.error());
  }
  std::vector<WsEvent> events;
  constexpr size_t kPiece = 8192;
  while (!c.failed) {
    auto r = relay.tls->read(std::span<uint8_t>(c.scratch).first(kPiece));
    if (!r) {
      wire_fail(c, WsCode::Protocol);
      break;
    }
    if (r->kind != TlsRead::Kind::Data || r->size == 0) break;
    events.clear();
    auto fed = relay.ws.feed(std::span<const uint8_t>(c.scratch.data(), r->size), events);
    // Binary payloads from every read are gathered and handed to the outer session in one
    // wire_feed after the loop. Text and heartbeat messages are dropped.
    for (auto& e : events) {
      switch (e.tag) {
        case WsEvent::Tag::Opened:
          relay.open = true;
          break;
        case WsEvent::Tag::Binary:
          inner_bytes.insert(inner_bytes.end(), e.data.begin(), e.data.end());
          break;
        case WsEvent::Tag::CloseReceived:
          relay_closed = true;
          break;
        case WsEvent::Tag::Text:
        case WsEvent::Tag::Heartbeat:
          break;
      }
    }
    if (!fed) {
      const WsError e = fed.error();
      // The relay refusing the upgrade is reported as a proxy failure.
      if (e.code == WsCode::Rejected) {
        wire_fail(c, WsCode::Proxy, e.detail);
      } else {
        wire_fail(c, e.code, e.detail);
      }
      break;
    }
    const auto replies = relay.ws.take_output();
    if (!replies.empty() && !relay.tls->write(replies)) wire_fail(c, WsCode::Protocol);
  }
  if (!c.failed && !inner_bytes.empty()) wire_feed(c, inner_bytes);
  // With nothing for the outer session, the connection is still stepped, so output that the relay
  // opening unblocked can move.
  if (!c.failed && inner_bytes.empty()) wire_step(c);
  if (relay_closed && !c.failed) c.events.push_back(ConnEvent{ConnEvent::Tag::RelayClosed, {}, {}});
  // Runs last so records produced above go out through the relay now that it may be open.
  relay_pump(c);
}

bool feed_inner_tls(WireConn& c, std::span<const uint8_t> bytes) {
  // Without an inner session there is nothing to feed; the result only tells whether the
  // connection is still alive.
  if (c.failed || !c.inner) return !c.failed;
  if (auto fed = c.inner->feed(bytes); !fed) {
    store_and_fail(c, fed.error());
    return false;
  }
  drain_inner(c);
  return !c.failed;
}

void deliver_to_ws(WireConn& c, std::span<const uint8_t> bytes) {
  if (c.failed) return;
  // In raw mode, plaintext is simply kept for wire_take_received.
  if (std::holds_alternative<WireConn::Raw>(c.ws)) {
    c.received.insert(c.received.end(), bytes.begin(), bytes.end());
    return;
  }
  auto* client = std::get_if<WsClient>(&c.ws);
  if (client == nullptr) {  // plaintext before the upgrade request went out
    wire_fail(c, WsCode::Protocol);
    return;
  }
  std::vector<WsEvent> events;
  auto fed = client->feed(bytes, events);
  if (!fed) {
    // Output the client queued before its feed failed is discarded and not sent.
    client->take_output();
    wire_fail(c, fed.error().code, fed.error().detail);
    return;
  }
  for (auto& e : events) c.events.push_back(ConnEvent::from(std::move(e)));
  const auto replies = client->take_output();
  // Frames the client queued in answer to what it received are sent back through the innermost
  // session.
  if (!replies.empty()) wire_write(c, replies);
}

tl::expected<size_t, std::error_code> recv_wire_conn(WireConn& c, int fd) {
  ssize_t n;
  do {
    // Interrupted receives are retried; any other error is returned to the caller.
    n = ::recv(fd, c.scratch.data(), c.scratch.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  const size_t got = static_cast<size_t>(n);
  // A zero-byte receive and input after a failure are only reported as a count, not fed to any
  // session.
  if (got == 0 || c.failed) return got;
  // Each session copies what it is fed before the scratch buffer is read into again.
  const std::span<const uint8_t> bytes(c.scratch.data(), got);
  if (c.relay) {
    pump_ws_frames(c, bytes);
  } else {
    c.active = true;
    wire_feed(c, bytes);
  }
  return got;
}

}  // namespace zq::wire
