/*
 * Unit tests of the WebSocket client pieces, run without a network: the accept digest, frame
 * encoding and header parsing against known values, the text of the upgrade request, the limits of
 * the answer checker, and a WsClient fed chunks through the run helper. Every client is built with
 * a counting random source, so keys, masks and output repeat exactly, and output is unmasked with
 * take_client_frame before payloads are compared. The split test feeds one recorded stream cut in
 * every two-piece way and in random chunkings, and requires the same events and output each time.
 */
#include "wire/ws_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "base/encoding.h"
#include "wire/ws_test_util.h"

namespace zq::wire {
namespace {

using namespace zq::wire::test;
using K = WsAccept::Kind;
using Tag = WsEvent::Tag;

// Lowercases byte by byte. The unsigned char cast keeps bytes above 0x7f from reaching
// std::tolower as negative values, which is undefined behaviour.
std::string lower_copy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Aborts on input that is not valid base64 of exactly 16 bytes, so a mistyped literal stops the
// run instead of producing a half-filled key.
WsKey key_from_b64(std::string_view b64) {
  const auto raw = base64_decode(b64);
  WsKey k{};
  if (!raw || raw->size() != 16) std::abort();
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// ---- RFC 6455 known answers ----

TEST(WsKnownAnswer, AcceptOfTheSampleNonce) {
  EXPECT_EQ(ws_expected_accept(key_from_b64("dGhlIHNhbXBsZSBub25jZQ==")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsKnownAnswer, UnmaskedHelloIsRead) {
  WsClient c = open_client(1024);
  std::vector<WsEvent> ev;
  // A single unmasked final text frame. 0x81 is FIN plus the text opcode, 0x05 is the payload
  // length with the mask bit clear, and the five payload bytes follow.
  const std::vector<uint8_t> hello{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f};
  ASSERT_TRUE(c.feed(hello, ev));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tag, Tag::Text);
  EXPECT_EQ(text(ev[0].data), "Hello");
}

TEST(WsKnownAnswer, MaskedHelloIsWrittenWithThePoolsMask) {
  std::vector<uint8_t> out;
  WsMaskPool pool;
  pool.bytes.fill(0);
  pool.bytes[0] = 0x37, pool.bytes[1] = 0xfa, pool.bytes[2] = 0x21, pool.bytes[3] = 0x3d;
  pool.position = 0;
  // The pool is filled and its position set to 0, so the next mask key is its first four bytes. A
  // source that always fails then shows that encoding does not refill a pool that still has bytes
  // left.
  const WsRandom never = [](std::span<uint8_t>) { return false; };
  ASSERT_TRUE(ws_encode_frame(out, pool, never, ws_opcode::kText, bytes("Hello")));
  // The expected frame is 0x81, then 0x85 (mask bit plus length 5), then the four key bytes, then
  // each payload byte XORed with key byte i mod 4.
  EXPECT_EQ(hex_encode(out), "818537fa213d7f9f4d5158");
}

TEST(WsKnownAnswer, MaskedHelloFromASeededSource) {
  // The pool is drawn whole from the source, so a source that starts with the mask gives it.
  const WsRandom seeded = [](std::span<uint8_t> out) {
    const uint8_t m[4] = {0x37, 0xfa, 0x21, 0x3d};
    // Because of i & 3, the four mask bytes repeat over the whole request, so the pool's first key
    // is that mask whatever length the pool asks for.
    for (size_t i = 0; i < out.size(); ++i) out[i] = m[i & 3];
    return true;
  };
  std::vector<uint8_t> out;
  WsMaskPool pool;
  ASSERT_TRUE(ws_encode_frame(out, pool, seeded, ws_opcode::kText, bytes("Hello")));
  EXPECT_EQ(hex_encode(out), "818537fa213d7f9f4d5158");
}

TEST(WsKnownAnswer, FragmentedHelloIsOneText) {
  WsClient c = open_client(1024);
  std::vector<WsEvent> ev;
  // Opcode 1 without FIN starts a text message. Nothing is reported until the continuation with
  // FIN (0x80) completes it.
  ASSERT_TRUE(c.feed(std::vector<uint8_t>{0x01, 0x03, 0x48, 0x65, 0x6c}, ev));
  EXPECT_TRUE(ev.empty());
  ASSERT_TRUE(c.feed(std::vector<uint8_t>{0x80, 0x02, 0x6c, 0x6f}, ev));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].tag, Tag::Text);
  EXPECT_EQ(text(ev[0].data), "Hello");
}

TEST(WsKnownAnswer, LengthFormsBothWays) {
  struct Row {
    size_t length;
    std::string header_hex;  // unmasked server header of a final binary frame
  };
  // The rows sit on each boundary between length forms. 125 fits the 7-bit field, 126 through
  // 65535 use marker 0x7e plus two bytes, and 65536 needs marker 0x7f plus eight bytes.
  const Row rows[] = {
      {125, "827d"},
      {126, "827e007e"},
      {256, "827e0100"},
      {65535, "827effff"},
      {65536, "827f0000000000010000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    const std::string payload(r.length, 'z');
    const auto server = server_frame(ws_opcode::kBinary, payload);
    EXPECT_EQ(hex_encode(std::span(server).first(r.header_hex.size() / 2)), r.header_hex);

    // A budget of 1 << 20 is larger than every row, so only the length form is under test. The
    // consumed count must equal the whole frame.
    WsFrameState st{false, 0, 1 << 20};
    const WsParse p = parse_ws_frame_header(st, server);
    ASSERT_EQ(p.kind, WsParse::Kind::Frame);
    EXPECT_EQ(p.frame.payload.size(), r.length);
    EXPECT_EQ(p.frame.consumed, server.size());

    // Our own frames carry the MASK bit and a 4-byte key after the same length form.
    std::vector<uint8_t> out;
    WsMaskPool pool;
    CountingRandom rnd;
    ASSERT_TRUE(ws_encode_frame(out, pool, rnd.source(), ws_opcode::kBinary, bytes(payload)));
    std::string want = r.header_hex;
    // Setting the mask bit turns the second byte's high hex digit from 7 to f. For example, 827d
    // becomes 82fd and 827e007e becomes 82fe007e; the key bytes come after the compared prefix.
    want[2] = static_cast<char>(want[2] == '7' ? 'f' : want[2]);  // 0x7? -> 0xf?
    EXPECT_EQ(hex_encode(std::span(out).first(want.size() / 2)), want);
    auto wire = out;
    // Unmasking must consume exactly one frame, leaving wire empty.
    const ClientFrame f = take_client_frame(wire);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.payload, payload);
    EXPECT_TRUE(wire.empty());
  }
}

// ---- the request ----

TEST(WsHandshakeRequest, ExactLinesAndCallerHeaders) {
  // The caller headers mix three kinds. Names the client writes itself (Host, the key, Connection,
  // Upgrade, the version) are dropped, as the expected text shows. Names or values carrying CR, LF
  // or NUL are dropped too. Ordinary headers pass in their order, with lowercased names, except
  // Origin and Sec-WebSocket-Protocol, which keep their usual spelling.
  WsUpgrade up{"/carrier?x=1",
               "edge.example:443",
               {{"Host", "evil"},
                {"sec-websocket-KEY", "evil"},
                {"CONNECTION", "close"},
                {"Upgrade", "h2c"},
                {"Sec-WebSocket-Version", "8"},
                {"X-Foo", "Bar Baz"},
                {"ORIGIN", "https://o.example"},
                {"sec-websocket-protocol", "quor"},
                {"Authorization", "Bearer a\r\nX-Injected: 1"},
                {"X-Split\nName", "v"},
                {"X-Nul", std::string("a\0b", 3)},
                {"Authorization", "Bearer t"}}};
  // counting_key gives a fixed key, so the Sec-WebSocket-Key line can be compared as literal text.
  const auto req = ws_handshake_request(up, counting_key());
  ASSERT_TRUE(req);
  EXPECT_EQ(*req,
            "GET /carrier?x=1 HTTP/1.1\r\n"
            "Host: edge.example:443\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "x-foo: Bar Baz\r\n"
            "Origin: https://o.example\r\n"
            "Sec-WebSocket-Protocol: quor\r\n"
            "authorization: Bearer t\r\n"
            "\r\n");
}

TEST(WsHandshakeRequest, PathOrHostThatWouldSplitTheRequestIsRefused) {
  // A space, CR, LF or NUL in the path or the host would break the request line or start a new
  // header. Each is refused with Protocol in either position.
  const std::string bad[] = {"/a b", "/a\rb", "/a\nb", std::string("/a\0b", 4)};
  for (const auto& b : bad) {
    SCOPED_TRACE(hex_encode(bytes(b)));
    EXPECT_EQ(ws_handshake_request({b, "h", {}}, counting_key()).error().code, WsCode::Protocol);
    EXPECT_EQ(ws_handshake_request({"/", b, {}}, counting_key()).error().code, WsCode::Protocol);
  }
  CountingRandom rnd;
  // create must refuse the same path before producing a client, with detail 0.
  auto start = WsClient::create({"/a b", "h", {}}, 2048, rnd.source());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), (WsError{WsCode::Protocol, 0}));
}

TEST(WsHandshakeRequest, RandomSourceFailureIsSetup) {
  CountingRandom rnd;
  *rnd.refuse = true;
  auto start = WsClient::create(simple_upgrade(), 2048, rnd.source());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().code, WsCode::Setup);
}

// ---- the answer ----

TEST(WsCheckAccept, Table) {
  const WsKey key = counting_key();
  const std::string good = answer_101(key);
  const std::string accept = ws_expected_accept(key);
  // A head of exactly 8,192 bytes with its blank line: pad one header to fit.
  std::string exact = good.substr(0, good.size() - 2) + "X-Pad: ";
  // Worked size: the padding is kWsMaxHead minus exact's length minus 4, so exact plus padding
  // plus the four closing bytes totals kWsMaxHead. The over variant inserts one more byte before
  // the blank line.
  exact += std::string(kWsMaxHead - exact.size() - 4, 'p') + "\r\n\r\n";
  std::string over = exact;
  over.insert(over.size() - 4, "p");
  struct Row {
    std::string name;
    std::string answer;
    WsAccept want;
  };
  // The limit counts the head including its blank line. 8,191 bytes with no terminator still
  // waits, while 8,192 without one can never fit and is TooLarge. Rejected carries the status.
  // Protocol covers a malformed status line, a missing or later-overridden header, an accept
  // differing even in case, a line without a colon, and bytes that are not UTF-8. Header names and
  // the Upgrade value match without case, and surrounding spaces are trimmed.
  const Row rows[] = {
      {"plain 101", good, {K::Accepted, good.size(), 0}},
      {"no blank line yet", good.substr(0, good.size() - 1), {K::NeedMore, 0, 0}},
      {"8,191 without blank line", std::string(8191, 'a'), {K::NeedMore, 0, 0}},
      {"8,192 without blank line", std::string(8192, 'a'), {K::TooLarge, 0, 0}},
      {"head of exactly 8,192", exact, {K::Accepted, kWsMaxHead, 0}},
      {"head of 8,193", over, {K::TooLarge, 0, 0}},
      {"HTTP/1.0 101", "HTTP/1.0" + good.substr(8), {K::Protocol, 0, 0}},
      {"200 is rejected", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n", {K::Rejected, 0, 200}},
      {"403 without reason", "HTTP/1.1 403\r\n\r\n", {K::Rejected, 0, 403}},
      {"status not a number", "HTTP/1.1 1x1 X\r\n\r\n", {K::Protocol, 0, 0}},
      {"status past 65535", "HTTP/1.1 65536 X\r\n\r\n", {K::Protocol, 0, 0}},
      {"double space", "HTTP/1.1  101 X\r\n\r\n", {K::Protocol, 0, 0}},
      {"no connection header",
       "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       {K::Protocol, 0, 0}},
      {"no upgrade header",
       "HTTP/1.1 101 S\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       {K::Protocol, 0, 0}},
      {"wrong accept", answer_101(key_from_b64("dGhlIHNhbXBsZSBub25jZQ==")), {K::Protocol, 0, 0}},
      {"accept in other case",
       "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           lower_copy(accept) + "\r\n\r\n",
       {K::Protocol, 0, 0}},
      {"keep-alive, Upgrade and WEBSOCKET",
       "HTTP/1.1 101 S\r\nUPGRADE:  WEBSOCKET \r\nconnection: keep-alive, Upgrade\r\n"
       "sec-websocket-accept:" +
           accept + "\r\n\r\n",
       {K::Accepted, 0, 0}},
      {"a later line overrides",
       "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\nUpgrade: h2c\r\n\r\n",
       {K::Protocol, 0, 0}},
      {"line without colon", good.substr(0, good.size() - 2) + "junk\r\n\r\n", {K::Protocol, 0, 0}},
      {"head not UTF-8", good.substr(0, good.size() - 2) + "X: \xff\r\n\r\n", {K::Protocol, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WsAccept got = check_ws_accept(bytes(r.answer), key);
    WsAccept want = r.want;
    // Accepted rows written with head length 0 mean the whole answer is the head, so the real size
    // is filled in here.
    if (want.kind == K::Accepted && want.head_length == 0) want.head_length = r.answer.size();
    EXPECT_EQ(got, want);
  }
}

// ---- the client over a stream ----

struct Outcome {
  std::vector<WsEvent> events;
  std::optional<WsError> error;
  // Collects everything the client queued after each feed, including the feed that failed.
  std::vector<uint8_t> output;
  bool open = false;
  bool closed = false;
};

// Feeds `chunks` to a fresh client with the counting source; stops at the first error.
Outcome run(const std::vector<std::vector<uint8_t>>& chunks, size_t max_message = 2048) {
  CountingRandom rnd;
  auto start = WsClient::create(simple_upgrade(), max_message, rnd.source());
  // A setup failure would leave nothing to test, so the helper aborts.
  if (!start) std::abort();
  Outcome o;
  for (const auto& c : chunks) {
    auto fed = start->client.feed(c, o.events);
    // Output is taken before the error check, so frames queued by the failing feed are still
    // compared.
    auto out = start->client.take_output();
    o.output.insert(o.output.end(), out.begin(), out.end());
    if (!fed) {
      o.error = fed.error();
      break;
    }
  }
  // The open and closed flags are read after the last feed, even when it stopped at an error.
  o.open = start->client.is_open();
  o.closed = start->client.is_closed();
  return o;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) append(all, p);
  return all;
}

// One chunk per byte, so the reader must wait correctly at every boundary.
std::vector<std::vector<uint8_t>> bytewise(const std::vector<uint8_t>& all) {
  std::vector<std::vector<uint8_t>> out;
  for (uint8_t b : all) out.push_back({b});
  return out;
}

std::vector<Tag> tags(const std::vector<WsEvent>& ev) {
  std::vector<Tag> t;
  for (const auto& e : ev) t.push_back(e.tag);
  return t;
}

std::vector<uint8_t> raw(std::initializer_list<uint8_t> b) { return b; }

TEST(WsClientFeed, EdgeCases) {
  const auto open = bytes(answer_101(counting_key()));
  const std::string p125(125, 'p');
  const std::string f1500(1500, 'a');
  struct Row {
    std::string name;
    std::vector<std::vector<uint8_t>> chunks;
    size_t max_message;
    std::vector<Tag> tags;
    std::optional<WsError> error;
    std::vector<std::pair<uint8_t, std::string>> sent;  // frames in the output, unmasked
    bool open_after;
  };
  // Both errors carry detail 0; only a rejection carries a status in its detail.
  const WsError protocol{WsCode::Protocol, 0}, too_large{WsCode::TooLarge, 0};
  // In rows that fail after the 101, open_after stays true: a frame error leaves is_open set, and
  // only a received close clears it. Other rows need a worked reading. 0x7E 0x08 0x01 is the
  // 16-bit form of 2049, one past the limit. The second 1,500 header brings the message to 3,000,
  // which is refused before its payload. Control frames must use the 7-bit length and FIN. A close
  // payload of a single byte is invalid.
  const std::vector<Row> rows = {
      {"answer one byte at a time", bytewise(open), 2048, {Tag::Opened}, {}, {}, true},
      {"frames in the 101 packet",
       {cat({open, server_frame(2, "one"), server_frame(1, "two")})},
       2048,
       {Tag::Opened, Tag::Binary, Tag::Text},
       {},
       {},
       true},
      {"200 rejected",
       {bytes("HTTP/1.1 200 OK\r\nX: y\r\n\r\n")},
       2048,
       {},
       WsError{WsCode::Rejected, 200},
       {},
       false},
      {"oversized answer", {std::vector<uint8_t>(9000, 'a')}, 2048, {}, too_large, {}, false},
      {"masked frame",
       {open, raw({0x82, 0x81, 1, 2, 3, 4, 5})},
       2048,
       {Tag::Opened},
       protocol,
       {},
       true},
      {"RSV1", {open, raw({0xC2, 0x00})}, 2048, {Tag::Opened}, protocol, {}, true},
      {"opcode 3", {open, raw({0x83, 0x00})}, 2048, {Tag::Opened}, protocol, {}, true},
      {"ping without FIN", {open, raw({0x09, 0x00})}, 2048, {Tag::Opened}, protocol, {}, true},
      {"125-byte ping echoed",
       {open, server_frame(9, p125)},
       2048,
       {Tag::Opened, Tag::Heartbeat},
       {},
       {{10, p125}},
       true},
      {"ping with length field 126",
       {open, raw({0x89, 0x7E, 0x00, 0x7E})},
       2048,
       {Tag::Opened},
       protocol,
       {},
       true},
      {"pong is a heartbeat",
       {open, server_frame(10, "x")},
       2048,
       {Tag::Opened, Tag::Heartbeat},
       {},
       {},
       true},
      {"2,048 bytes whole under a 2,048 limit",
       {open, server_frame(2, std::string(2048, 'b'))},
       2048,
       {Tag::Opened, Tag::Binary},
       {},
       {},
       true},
      {"2,049 bytes refused from the header",
       {open, raw({0x82, 0x7E, 0x08, 0x01})},
       2048,
       {Tag::Opened},
       too_large,
       {},
       true},
      {"1,500 + 1,500 refused at the second header",
       {open, server_frame(2, f1500, false), raw({0x80, 0x7E, 0x05, 0xDC})},
       2048,
       {Tag::Opened},
       too_large,
       {},
       true},
      {"ping between fragments",
       {cat({open, server_frame(1, "Hel", false), server_frame(9, "hb"), server_frame(0, "lo")})},
       2048,
       {Tag::Opened, Tag::Heartbeat, Tag::Text},
       {},
       {{10, "hb"}},
       true},
      {"invalid UTF-8 text",
       {open, server_frame(1, "a\xc3\x28")},
       2048,
       {Tag::Opened},
       protocol,
       {},
       true},
      {"invalid UTF-8 across fragments is judged whole",
       {open, server_frame(1, "\xe2\x82", false), server_frame(0, "\xac")},
       2048,
       {Tag::Opened, Tag::Text},
       {},
       {},
       true},
      {"continuation without a message",
       {open, server_frame(0, "x")},
       2048,
       {Tag::Opened},
       protocol,
       {},
       true},
      {"text inside a message",
       {open, server_frame(2, "x", false), server_frame(1, "y")},
       2048,
       {Tag::Opened},
       protocol,
       {},
       true},
      {"1-byte close", {open, server_frame(8, "x")}, 2048, {Tag::Opened}, protocol, {}, true},
      {"empty close echoed, bytes after it ignored",
       {cat({open, server_frame(8, ""), server_frame(2, "late")}), server_frame(2, "later")},
       2048,
       {Tag::Opened, Tag::CloseReceived},
       {},
       {{8, ""}},
       false},
      {"close payload echoed unchanged",
       {open, server_frame(8, "\x03\xe8 bye")},
       2048,
       {Tag::Opened, Tag::CloseReceived},
       {},
       {{8, "\x03\xe8 bye"}},
       false},
  };
  // The expected sent frames are unmasked in order from the captured output. Anything left
  // afterward counts as unexpected, so an echoed pong or close must be the only output.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = run(r.chunks, r.max_message);
    EXPECT_EQ(tags(o.events), r.tags);
    EXPECT_EQ(o.error, r.error);
    auto wire = o.output;
    for (const auto& [op, payload] : r.sent) {
      const ClientFrame f = take_client_frame(wire);
      EXPECT_TRUE(f.ok);
      EXPECT_EQ(f.opcode, op);
      EXPECT_EQ(f.payload, payload);
    }
    EXPECT_TRUE(wire.empty()) << "unexpected output of " << wire.size() << " bytes";
    EXPECT_EQ(o.open, r.open_after);
  }
}

TEST(WsClientFeed, MessagesCarryTheirBytes) {
  const auto open = bytes(answer_101(counting_key()));
  // Binary fragments ab, cd and e join into one message, and the final text frame holds multibyte
  // UTF-8. Event 0 is Opened.
  const Outcome o = run({cat({open, server_frame(2, "ab", false), server_frame(0, "cd", false),
                              server_frame(0, "e"), server_frame(1, "\xc3\xa9t\xc3\xa9")})});
  ASSERT_EQ(o.events.size(), 3u);
  EXPECT_EQ(text(o.events[1].data), "abcde");
  EXPECT_EQ(o.events[1].tag, Tag::Binary);
  EXPECT_EQ(text(o.events[2].data), "\xc3\xa9t\xc3\xa9");
}

TEST(WsClientFeed, RejectedAnswerKeepsItsHeaders) {
  CountingRandom rnd;
  auto start = WsClient::create(simple_upgrade(), 2048, rnd.source());
  ASSERT_TRUE(start);
  std::vector<WsEvent> ev;
  // The head has a padded Server value, a line with no colon, and bytes after the blank line. The
  // expected list shows names lowercased, values trimmed, the colonless line skipped, and the body
  // not read as headers.
  auto fed = start->client.feed(
      bytes("HTTP/1.1 403 Forbidden\r\nServer:  edge \r\nno colon here\r\nX-Reason:denied\r\n\r\n"
            "body: not a header"),
      ev);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), (WsError{WsCode::Rejected, 403}));
  EXPECT_EQ(start->client.rejected_headers(),
            (HeaderList{{"server", "edge"}, {"x-reason", "denied"}}));
  EXPECT_TRUE(start->client.is_closed());
  // A closed client takes nothing more and sends nothing.
  EXPECT_TRUE(start->client.feed(server_frame(2, "x"), ev));
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(start->client.send_binary(bytes("x")).error().code, WsCode::Closed);
}

TEST(WsClientSend, StateDecidesWhetherASendIsAllowed) {
  CountingRandom rnd;
  auto start = WsClient::create(simple_upgrade(), 2048, rnd.source());
  ASSERT_TRUE(start);
  // Before the 101 arrives, sends are refused with Protocol rather than queued.
  EXPECT_EQ(start->client.send_binary(bytes("early")).error().code, WsCode::Protocol);
  EXPECT_EQ(start->client.send_ping().error().code, WsCode::Protocol);

  WsClient c = open_client(2048);
  ASSERT_TRUE(c.send_binary(bytes("data")));
  ASSERT_TRUE(c.send_ping());
  // Both frames come out of one take_output in send order, and a second take finds the queue
  // empty. A ping sent without an argument has an empty payload.
  auto wire = c.take_output();
  EXPECT_TRUE(c.take_output().empty());
  const ClientFrame a = take_client_frame(wire), b = take_client_frame(wire);
  EXPECT_EQ(a.opcode, 2);
  EXPECT_EQ(a.payload, "data");
  EXPECT_EQ(b.opcode, 9);
  EXPECT_EQ(b.payload, "");
}

TEST(WsClientSend, PoolIsRefilledEvery64Frames) {
  CountingRandom rnd;
  // The counting source yields a running byte count across draws, so every key and mask can be
  // predicted. The first draw is the 16-byte handshake key, which uses bytes 0 through 15.
  WsClient c = open_client(2048, rnd);
  EXPECT_EQ(*rnd.draws, 1);  // the key
  std::vector<std::array<uint8_t, 4>> masks;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(c.send_binary(bytes("m")));
    auto out = c.take_output();
    // A one-byte payload needs only the 2-byte header, so bytes 2 to 5 are the mask key.
    masks.push_back({out[2], out[3], out[4], out[5]});
    // The first send draws the pool. Sixty-four frames of four key bytes use it up, so the 65th
    // send draws again.
    EXPECT_EQ(*rnd.draws, i < 64 ? 2 : 3) << "frame " << i + 1;
  }
  // Each key is the next four bytes of the pool: 16..19 for the first frame after the key.
  EXPECT_EQ(masks[0], (std::array<uint8_t, 4>{16, 17, 18, 19}));
  // Frame 64 takes pool offset 252, so its key starts at 16 + 252, each byte taken mod 256.
  EXPECT_EQ(masks[63], (std::array<uint8_t, 4>{(16 + 252) & 0xFF, (17 + 252) & 0xFF,
                                               (18 + 252) & 0xFF, (19 + 252) & 0xFF}));
  EXPECT_EQ(masks[64], (std::array<uint8_t, 4>{16, 17, 18, 19}));  // 16 + 256 wraps

  // A refusal at refill time queues nothing.
  CountingRandom failing;
  WsClient e = open_client(2048, failing);
  *failing.refuse = true;
  // The first send of a fresh client must draw the pool. A refusing source fails it with Setup,
  // and nothing is queued.
  EXPECT_EQ(e.send_binary(bytes("x")).error().code, WsCode::Setup);
  EXPECT_TRUE(e.take_output().empty());
}

// ---- one recorded stream, split anywhere ----

std::vector<uint8_t> recorded_stream() {
  // After the 101, the frames put pings inside a fragmented text, add a 300-byte binary and an
  // empty pong, then a close, then a frame after the close that must be ignored.
  return cat({bytes(answer_101(counting_key())), server_frame(2, std::string(300, 'B')),
              server_frame(9, "hb1"), server_frame(1, "frag-", false), server_frame(9, "hb2"),
              server_frame(0, std::string(700 - 5, 'T')), server_frame(10, ""),
              server_frame(2, "tail"), server_frame(8, "\x03\xe8"), server_frame(2, "ignored")});
}

TEST(WsClientFeed, AnySplitGivesTheSameEventsAndOutput) {
  const auto stream = recorded_stream();
  // Feeding the stream whole gives the reference outcome, and 1 << 20 keeps every message under
  // the limit.
  const Outcome whole = run({stream}, 1 << 20);
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(tags(whole.events),
            (std::vector<Tag>{Tag::Opened, Tag::Binary, Tag::Heartbeat, Tag::Heartbeat, Tag::Text,
                              Tag::Heartbeat, Tag::Binary, Tag::CloseReceived}));
  EXPECT_TRUE(whole.closed);

  const auto same = [&](const Outcome& o) {
    return o.events == whole.events && o.output == whole.output && !o.error && o.closed;
  };
  // The cut runs from 0 to the full size, so both an empty first chunk and an empty last chunk get
  // fed.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::vector<uint8_t> a(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    const std::vector<uint8_t> b(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end());
    ASSERT_TRUE(same(run({a, b}, 1 << 20))) << "split at " << cut;
  }
  // A fixed seed makes the random chunkings repeat from run to run. Chunks are 1 to 200 bytes, and
  // the last one is trimmed to what remains.
  std::mt19937 gen(0x5eed);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<uint8_t>> chunks;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + gen() % 200);
      chunks.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                          stream.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    }
    ASSERT_TRUE(same(run(chunks, 1 << 20))) << "round " << round;
  }
}

// ---- frame reader alone ----

TEST(WsFrameReader, SizesAreJudgedFromTheHeaderAlone) {
  // A budget of 2048 with in_message false, so no message is in progress.
  WsFrameState st{false, 0, 2048};
  // Only the 10-byte header of a 2^40-byte frame: refused without waiting for its payload.
  const auto head = raw({0x82, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  // The 64-bit length form gives 2^40, far past 2048, so the header alone is enough to refuse.
  EXPECT_EQ(parse_ws_frame_header(st, head).kind, WsParse::Kind::TooLargeError);
  // With nine of its ten header bytes, the length is not yet complete, so the reader waits instead
  // of judging the size.
  EXPECT_EQ(parse_ws_frame_header(st, std::span(head).first(9)).kind, WsParse::Kind::NeedMore);
  // Within budget, a header without its payload waits and leaves the state alone.
  const auto first = raw({0x02, 0x7E, 0x05, 0xDC});
  EXPECT_EQ(parse_ws_frame_header(st, first).kind, WsParse::Kind::NeedMore);
  // Waiting does not start a message, so the same header can be parsed again once its payload
  // arrives.
  EXPECT_FALSE(st.in_message);
}

// DialTargetHost can hold an owned string, a string_view or a function that produces the name.
// target_host_str returns the text for each form, calling the function in the third case.
TEST(WsTargetHost, EveryFormGivesItsText) {
  const std::string owned = "a.example";
  EXPECT_EQ(target_host_str(DialTargetHost{owned}), "a.example");
  EXPECT_EQ(target_host_str(DialTargetHost{std::string_view("b.example")}), "b.example");
  EXPECT_EQ(target_host_str(DialTargetHost{
                std::function<std::string()>([] { return std::string("c.example"); })}),
            "c.example");
}

}  // namespace
}  // namespace zq::wire
