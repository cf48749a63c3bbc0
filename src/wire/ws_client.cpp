/*
 * Implements the I/O-free WebSocket client: it builds the upgrade request and judges the answer,
 * parses and encodes frames, and runs the client's state machine. `WsClient::create` draws the key
 * and builds the request. `feed` routes bytes to `feed_handshake` while Handshaking and to
 * `feed_frames` once Open; `feed_handshake` switches to Open and passes on any bytes left after
 * the head. `feed_frames` first completes a frame carried over in the partial buffer, then parses
 * whole frames in place. `handle_frame` turns each frame into events and queues pongs and close
 * echoes through `ws_encode_frame`, which shares the mask pool and output buffer with `send`.
 */
#include "wire/ws_client.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace zq::wire {

namespace {

// The fixed GUID that `ws_expected_accept` appends to the base64 key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool holds_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The explicit length keeps the trailing NUL in the view; a plain literal would end at it, leaving
// only CR and LF.
constexpr std::string_view kLineBreakers{"\r\n\0", 3};
// The same set plus space, for text that lands on the request line or in the Host value.
constexpr std::string_view kTargetBreakers{" \r\n\0", 4};

// A view over the bytes without copying, valid only while the span's storage lives.
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Splits at "\r\n"; the last piece is whatever follows the last break.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find("\r\n", start);
    // No break left, so the rest is the last piece: "a\r\nb" gives {"a","b"}, and an input ending
    // in "\r\n" gives a final empty piece.
    if (at == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

std::optional<uint16_t> parse_status(std::string_view s) {
  // At most five digits keeps `v` below 100000, so it cannot overflow; "101" gives 101, while
  // "70000", "" and "1x" give nothing.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool lists_upgrade(std::string_view value) {
  // The Connection value is a comma list, so "keep-alive, Upgrade" also counts; items are compared
  // ignoring ASCII case.
  for (const std::string_view item : split_list(value))
    if (ascii_iequals(item, "upgrade")) return true;
  return false;
}

// Called with the 2- or 8-byte extended length field after the first two header bytes.
uint64_t read_be(std::span<const uint8_t> b) { return ByteReader(b).uint_be(b.size()); }

// The header length a frame needs once its second byte is known.
size_t header_length(uint8_t second) {
  const uint8_t code = second & 0x7F;
  // A 7-bit code below 126 is the length itself; 126 adds a 16-bit length (4 bytes in all) and 127
  // a 64-bit one (10). No mask key is counted, because masked server frames are refused.
  return code < 126 ? 2 : (code == 126 ? 4 : 10);
}

// How many more bytes the frame that starts `buf` needs to be whole (at least 1 while it is not).
size_t frame_need(std::span<const uint8_t> buf) {
  // Example: two bytes 0x82 0x7E give hlen 4, so 2 more are needed; once the header says 300, the
  // total is 304.
  if (buf.size() < 2) return 2 - buf.size();
  const size_t hlen = header_length(buf[1]);
  if (buf.size() < hlen) return hlen - buf.size();
  const uint8_t code = buf[1] & 0x7F;
  const uint64_t plen = code < 126 ? code : read_be(buf.subspan(2, hlen - 2));
  // A 64-bit length too big for size_t asks for everything, so the header parse can then refuse it
  // as too large.
  if (plen > SIZE_MAX - hlen) return SIZE_MAX;
  const size_t total = hlen + static_cast<size_t>(plen);
  // Answers 1 rather than 0 when the frame is already whole, so the result is never 0.
  return total > buf.size() ? total - buf.size() : 1;
}

// XORs 8 bytes at a time with the mask repeated twice, using memcpy so no alignment is needed.
// Word starts are multiples of 8, so the phase stays equal to i & 3 in the byte loop; with n = 11,
// bytes 8 to 10 use mask[0], mask[1] and mask[2].
void xor_mask(uint8_t* out, const uint8_t* in, size_t n, const uint8_t mask[4]) {
  uint64_t m8;
  uint8_t m[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&m8, m, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= m8;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ mask[i & 3];
}

}  // namespace

std::string_view ws_code_name(WsCode code) {
  switch (code) {
    case WsCode::Tls:
      return "Tls";
    case WsCode::Proxy:
      return "Proxy";
    case WsCode::Rejected:
      return "Rejected";
    case WsCode::Protocol:
      return "Protocol";
    case WsCode::TooLarge:
      return "TooLarge";
    case WsCode::Closed:
      return "Closed";
    case WsCode::Setup:
      return "Setup";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

WsRandom system_ws_random() {
  // This source answers true after every fill, so a Setup failure from the random source can only
  // come from a caller-supplied one.
  return [](std::span<uint8_t> out) {
    fill_random(out);
    return true;
  };
}

ConnEvent ConnEvent::from(WsEvent&& e) {
  // Converts the tag by its numeric value, which relies on ConnEvent's first five tags sharing
  // WsEvent's values (0 to 4); the error stays default.
  return ConnEvent{static_cast<Tag>(static_cast<uint8_t>(e.tag)), std::move(e.data), {}};
}

// ---- the upgrade ----

tl::expected<std::string, WsError> ws_handshake_request(const WsUpgrade& up, const WsKey& key) {
  // Path and host are placed on the request line and in the Host header, where a space or line
  // break would split them.
  if (holds_any(up.path, kTargetBreakers) || holds_any(up.host, kTargetBreakers)) {
    return tl::unexpected(WsError{WsCode::Protocol, 0});
  }
  std::string req;
  req.reserve(160 + up.path.size() + up.host.size());
  req += "GET ";
  req += up.path;
  req += " HTTP/1.1\r\nHost: ";
  req += up.host;
  req += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  req += "Sec-WebSocket-Key: ";
  req += base64_encode(key);
  req += "\r\n";
  // Headers with these names are skipped, so the fixed handshake headers can be neither duplicated
  // nor overridden; names are matched ignoring ASCII case.
  static constexpr std::string_view kReserved[] = {"host", "connection", "upgrade",
                                                   "sec-websocket-key", "sec-websocket-version"};
  for (const auto& header : up.headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    if (std::any_of(std::begin(kReserved), std::end(kReserved),
                    [&](std::string_view r) { return ascii_iequals(name, r); })) {
      continue;
    }
    // A header with CR, LF or NUL is dropped silently rather than failing, unlike a bad path or
    // host.
    if (holds_any(name, kLineBreakers) || holds_any(value, kLineBreakers)) continue;
    // Origin and Sec-WebSocket-Protocol get their usual casing; every other name is sent
    // lowercased, so "X-Token" becomes "x-token".
    if (ascii_iequals(name, "origin")) {
      req += "Origin";
    } else if (ascii_iequals(name, "sec-websocket-protocol")) {
      req += "Sec-WebSocket-Protocol";
    } else {
      req += ascii_lower(name);
    }
    req += ": ";
    req += value;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

std::string ws_expected_accept(const WsKey& key) {
  // The accept value is base64(SHA-1(base64(key) + GUID)); `check_ws_accept` compares it exactly.
  std::string text = base64_encode(key);
  text += kAcceptGuid;
  const auto digest =
      crypto::sha(crypto::Sha::Sha1, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return base64_encode(digest);
}

WsAccept check_ws_accept(std::span<const uint8_t> answer, const WsKey& key) {
  using K = WsAccept::Kind;
  const std::string_view all = as_text(answer);
  const size_t blank = all.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // With no blank line yet, reaching 8192 buffered bytes is TooLarge; anything shorter waits for
    // more.
    return {answer.size() >= kWsMaxHead ? K::TooLarge : K::NeedMore, 0, 0};
  }
  // The head plus its 4-byte blank line must fit in 8192 bytes: a blank at offset 8188 passes,
  // while 8189 is refused.
  if (blank > kWsMaxHead - 4) return {K::TooLarge, 0, 0};
  const std::string_view head = all.substr(0, blank);
  if (!is_valid_utf8(head)) return {K::Protocol, 0, 0};
  const auto lines = split_lines(head);

  // `split_lines` always returns at least one piece, so `lines[0]` exists.
  const std::string_view status_line = lines[0];
  const size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos || status_line.substr(0, sp1) != "HTTP/1.1") {
    return {K::Protocol, 0, 0};
  }
  const size_t sp2 = status_line.find(' ', sp1 + 1);
  // The status runs to the second space, or to the end when there is no reason phrase: "HTTP/1.1
  // 101 Switching Protocols" gives "101".
  const auto status = parse_status(status_line.substr(
      sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
  if (!status) return {K::Protocol, 0, 0};
  // Any status other than 101 is Rejected, with the status carried as the detail.
  if (*status != 101) return {K::Rejected, 0, *status};

  const std::string expected = ws_expected_accept(key);
  bool upgrade = false, connection = false, accept = false;
  // Every header line needs a colon. A repeated header overwrites the verdict of the earlier one,
  // because each match assigns.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return {K::Protocol, 0, 0};
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (ascii_iequals(name, "upgrade")) {
      upgrade = ascii_iequals(value, "websocket");
    } else if (ascii_iequals(name, "connection")) {
      connection = lists_upgrade(value);
    } else if (ascii_iequals(name, "sec-websocket-accept")) {
      accept = value == expected;
    }
  }
  // The head length includes the blank line, so the caller's remaining bytes start at the first
  // frame.
  if (upgrade && connection && accept) return {K::Accepted, blank + 4, 0};
  return {K::Protocol, 0, 0};
}

// ---- frames ----

WsParse parse_ws_frame_header(WsFrameState& state, std::span<const uint8_t> in) {
  using K = WsParse::Kind;
  if (in.size() < 2) return {K::NeedMore, {}};
  const uint8_t b0 = in[0], b1 = in[1];
  // The reserved bits (0x70) must be zero and the mask bit unset, since server frames are
  // unmasked.
  if ((b1 & 0x80) != 0 || (b0 & 0x70) != 0) return {K::ProtocolError, {}};
  const uint8_t opcode = b0 & 0x0F;
  const bool fin = (b0 & 0x80) != 0;
  switch (opcode) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
      break;
    default:
      return {K::ProtocolError, {}};
  }
  // Control frames must be final; a new data message may not start inside a fragmented one, and a
  // continuation needs one in progress.
  const bool control = opcode >= 8;
  if (control && !fin) return {K::ProtocolError, {}};
  if ((opcode == ws_opcode::kText || opcode == ws_opcode::kBinary) && state.in_message) {
    return {K::ProtocolError, {}};
  }
  if (opcode == ws_opcode::kContinuation && !state.in_message) return {K::ProtocolError, {}};

  const size_t hlen = header_length(b1);
  if (in.size() < hlen) return {K::NeedMore, {}};
  const uint8_t code = b1 & 0x7F;
  const uint64_t plen = code < 126 ? code : read_be(in.subspan(2, hlen - 2));

  if (control) {
    if (plen >= 126) return {K::ProtocolError, {}};
  } else {
    // A first data frame may use all of max_message, and a continuation only what is left. With
    // max 1000 and 700 assembled, a 400-byte continuation is TooLargeError before its payload
    // arrives.
    const size_t budget =
        !state.in_message
            ? state.max_message
            : (state.max_message > state.assembled ? state.max_message - state.assembled : 0);
    if (plen > budget) return {K::TooLargeError, {}};
  }
  // The budget keeps plen within size_t here.
  if (plen > in.size() - hlen) return {K::NeedMore, {}};

  WsFrame f;
  f.payload = in.subspan(hlen, static_cast<size_t>(plen));
  f.fin = fin;
  f.opcode = opcode;
  f.consumed = hlen + static_cast<size_t>(plen);
  // Only data frames touch the state, so a ping between fragments leaves the count alone; a first
  // fragment resets `assembled`, and continuations add to it with saturation.
  if (!control) {
    if (!fin) {
      state.assembled = opcode == ws_opcode::kContinuation
                            ? sat_add(state.assembled, f.payload.size())
                            : f.payload.size();
      state.in_message = true;
    } else {
      state.in_message = false;
    }
  }
  return {K::Frame, f};
}

tl::expected<void, WsError> ws_encode_frame(std::vector<uint8_t>& output, WsMaskPool& pool,
                                            const WsRandom& random, uint8_t opcode,
                                            std::span<const uint8_t> payload) {
  // The pool starts at position 256, so the first frame fills it. Each frame takes 4 bytes, so a
  // refill serves 64 frames. If the source fails, nothing is appended.
  if (pool.position >= pool.bytes.size()) {
    if (!random || !random(pool.bytes)) return tl::unexpected(WsError{WsCode::Setup, 0});
    pool.position = 0;
  }
  const uint8_t* mask = pool.bytes.data() + pool.position;
  pool.position += 4;

  const size_t n = payload.size();
  uint8_t head[14];
  size_t h = 0;
  // The FIN bit is always set, so every frame is final.
  head[h++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    // Each length byte carries the mask bit (0x80). 0xFE means code 126 with a 16-bit length, and
    // 0xFF means 127 with a 64-bit one; binary n = 300 gives 82 FE 01 2C plus 4 mask bytes. The
    // worst case, 2+8+4, sizes `head`.
    head[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n < 65536) {
    head[h++] = 0xFE;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = 0xFF;
    const uint64_t v = n;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::memcpy(head + h, mask, 4);
  h += 4;
  // The output grows once, and the payload is masked straight into it.
  const size_t at = output.size();
  output.resize(at + h + n);
  std::memcpy(output.data() + at, head, h);
  xor_mask(output.data() + at + h, payload.data(), n, mask);
  return {};
}

// ---- the client ----

WsClient::WsClient(WsKey key, size_t max_message, WsRandom random)
    : state_(Handshaking{{}, key}), random_(std::move(random)), max_message_(max_message) {}

tl::expected<WsStart, WsError> WsClient::create(const WsUpgrade& up, size_t max_message,
                                                WsRandom random) {
  WsKey key{};
  // The key is used both in the request and, stored in the client, to check the accept value.
  if (!random || !random(key)) return tl::unexpected(WsError{WsCode::Setup, 0});
  auto request = ws_handshake_request(up, key);
  if (!request) return tl::unexpected(request.error());
  return WsStart{WsClient(key, max_message, std::move(random)), std::move(*request)};
}

tl::expected<void, WsError> WsClient::feed(std::span<const uint8_t> bytes,
                                           std::vector<WsEvent>& events) {
  if (std::holds_alternative<Handshaking>(state_)) return feed_handshake(bytes, events);
  if (std::holds_alternative<Open>(state_)) return feed_frames(bytes, events);
  // Bytes fed after the client closed are ignored without error.
  return {};
}

tl::expected<void, WsError> WsClient::feed_handshake(std::span<const uint8_t> bytes,
                                                     std::vector<WsEvent>& events) {
  auto& hs = std::get<Handshaking>(state_);
  // The head may arrive split, so bytes accumulate and the whole buffer is judged again on each
  // call.
  hs.answer.insert(hs.answer.end(), bytes.begin(), bytes.end());
  const WsAccept verdict = check_ws_accept(hs.answer, hs.key);
  switch (verdict.kind) {
    case WsAccept::Kind::NeedMore:
      return {};
    case WsAccept::Kind::Accepted: {
      // Copied out before the state assignment below destroys `hs.answer`, which `rest` would
      // otherwise be reading.
      std::vector<uint8_t> rest(hs.answer.begin() + static_cast<ptrdiff_t>(verdict.head_length),
                                hs.answer.end());
      state_ = Open{WsFrameState{false, 0, max_message_}, {}};
      // Opened is queued before any events from frames that arrived with the head.
      events.push_back(WsEvent{WsEvent::Tag::Opened, {}});
      if (rest.empty()) return {};
      return feed_frames(rest, events);
    }
    case WsAccept::Kind::Rejected: {
      // Only the head: lines of a body are not the server's headers.
      const std::string_view all = as_text(hs.answer);
      const auto lines = split_lines(all.substr(0, all.find("\r\n\r\n")));
      for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        // Names are stored trimmed and lowercased; lines without a colon are skipped.
        rejected_headers_.emplace_back(ascii_lower(trim(lines[i].substr(0, colon))),
                                       std::string(trim(lines[i].substr(colon + 1))));
      }
      state_ = Closed{};
      return tl::unexpected(WsError{WsCode::Rejected, verdict.status});
    }
    case WsAccept::Kind::TooLarge:
      state_ = Closed{};
      return tl::unexpected(WsError{WsCode::TooLarge, 0});
    case WsAccept::Kind::Protocol:
      break;
  }
  state_ = Closed{};
  return tl::unexpected(WsError{WsCode::Protocol, 0});
}

tl::expected<void, WsError> WsClient::feed_frames(std::span<const uint8_t> in,
                                                  std::vector<WsEvent>& events) {
  // TooLargeError becomes TooLarge; every other parse failure becomes Protocol.
  const auto fail = [](WsParse::Kind k) {
    return tl::unexpected(
        WsError{k == WsParse::Kind::TooLargeError ? WsCode::TooLarge : WsCode::Protocol, 0});
  };
  // A frame begun in an earlier feed: take only what it still needs, so a whole frame that
  // follows is read in place.
  while (!in.empty()) {
    // Looked up on each pass because `handle_frame` may replace `state_` with Closed.
    auto& open = std::get<Open>(state_);
    if (open.partial.empty()) break;
    // Takes only what the frame lacks; with partial 0x82 0x05 (5 payload bytes missing) and 20 new
    // bytes, it takes 5 and parses the other 15 in place below.
    const size_t take = std::min(frame_need(open.partial), in.size());
    open.partial.insert(open.partial.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(take));
    in = in.subspan(take);
    const WsParse p = parse_ws_frame_header(open.frames, open.partial);
    if (p.kind == WsParse::Kind::NeedMore) continue;
    if (p.kind != WsParse::Kind::Frame) return fail(p.kind);
    // The parsed payload points into `open.partial`, so the bytes are moved to `whole` and the
    // span is rebased at offset consumed minus the payload size, which is the header length.
    std::vector<uint8_t> whole = std::move(open.partial);
    open.partial.clear();
    WsFrame f = p.frame;
    f.payload =
        std::span<const uint8_t>(whole).subspan(f.consumed - f.payload.size(), f.payload.size());
    auto handled = handle_frame(f, events);
    if (!handled) return handled;
    if (!is_open()) return {};
  }
  if (!is_open()) return {};
  while (!in.empty()) {
    auto& open = std::get<Open>(state_);
    const WsParse p = parse_ws_frame_header(open.frames, in);
    if (p.kind == WsParse::Kind::NeedMore) {
      // A NeedMore parse leaves the frame state untouched, so storing the fragment and reparsing
      // it later is consistent.
      open.partial.assign(in.begin(), in.end());
      return {};
    }
    if (p.kind != WsParse::Kind::Frame) return fail(p.kind);
    in = in.subspan(p.frame.consumed);
    auto handled = handle_frame(p.frame, events);
    if (!handled) return handled;
    if (!is_open()) return {};  // bytes after a close are dropped
  }
  return {};
}

tl::expected<void, WsError> WsClient::handle_frame(const WsFrame& f, std::vector<WsEvent>& events) {
  const auto protocol = tl::unexpected(WsError{WsCode::Protocol, 0});
  // Text is checked as UTF-8 over the whole reassembled message, not per fragment.
  const auto complete = [&](uint8_t opcode,
                            std::vector<uint8_t>&& bytes) -> tl::expected<void, WsError> {
    if (opcode == ws_opcode::kText) {
      if (!is_valid_utf8(as_text(bytes))) return protocol;
      events.push_back(WsEvent{WsEvent::Tag::Text, std::move(bytes)});
    } else {
      events.push_back(WsEvent{WsEvent::Tag::Binary, std::move(bytes)});
    }
    return {};
  };
  switch (f.opcode) {
    case ws_opcode::kText:
    case ws_opcode::kBinary:
      // Reassembly is tracked here apart from the parse state; a new text or binary frame while
      // one is assembling is Protocol.
      if (assembly_) return protocol;
      if (f.fin) return complete(f.opcode, {f.payload.begin(), f.payload.end()});
      assembly_ = Assembly{f.opcode, {f.payload.begin(), f.payload.end()}};
      return {};
    case ws_opcode::kContinuation: {
      if (!assembly_) return protocol;
      assembly_->bytes.insert(assembly_->bytes.end(), f.payload.begin(), f.payload.end());
      if (!f.fin) return {};
      Assembly done = std::move(*assembly_);
      assembly_.reset();
      return complete(done.opcode, std::move(done.bytes));
    }
    case ws_opcode::kPing:
      events.push_back(WsEvent{WsEvent::Tag::Heartbeat, {}});
      // The pong echoes the ping's payload into the output; a failure to draw mask bytes is
      // returned as Setup.
      return ws_encode_frame(output_, mask_pool_, random_, ws_opcode::kPong, f.payload);
    case ws_opcode::kPong:
      events.push_back(WsEvent{WsEvent::Tag::Heartbeat, {}});
      return {};
    case ws_opcode::kClose: {
      // A 1-byte close payload cannot hold the 2-byte code. Otherwise the payload is echoed
      // unchanged, and the client closes even if the echo fails.
      if (f.payload.size() == 1) return protocol;
      events.push_back(WsEvent{WsEvent::Tag::CloseReceived, {}});
      auto echoed = ws_encode_frame(output_, mask_pool_, random_, ws_opcode::kClose, f.payload);
      state_ = Closed{};
      return echoed;
    }
    default:
      return protocol;
  }
}

tl::expected<void, WsError> WsClient::send(uint8_t opcode, std::span<const uint8_t> payload) {
  // Sending needs an open connection: Protocol during the handshake, Closed after a close.
  if (std::holds_alternative<Handshaking>(state_)) {
    return tl::unexpected(WsError{WsCode::Protocol, 0});
  }
  if (std::holds_alternative<Closed>(state_)) return tl::unexpected(WsError{WsCode::Closed, 0});
  return ws_encode_frame(output_, mask_pool_, random_, opcode, payload);
}

tl::expected<void, WsError> WsClient::send_binary(std::span<const uint8_t> payload) {
  return send(ws_opcode::kBinary, payload);
}

tl::expected<void, WsError> WsClient::send_ping() { return send(ws_opcode::kPing, {}); }

std::vector<uint8_t> WsClient::take_output() {
  std::vector<uint8_t> out;
  // The swap hands over the buffer and leaves `output_` empty.
  out.swap(output_);
  return out;
}

// ---- dial targets ----

std::string target_host_str(const DialTargetHost& host) {
  struct Visit {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const std::function<std::string()>& f) const {
      // A producer function is called on each conversion; an empty one gives an empty string.
      return f ? f() : std::string();
    }
  };
  return std::visit(Visit{}, host);
}

}  // namespace zq::wire
