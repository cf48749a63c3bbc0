/*
 * Drives pairs of tunnels built by the test helpers end to end: key derivation at creation, the
 * handshake and data path, handshake edge cases, the choice of preshared key under the PQ modes,
 * refusal of malformed datagrams, fault scenarios, session rules, and how decrypted payloads are
 * classified. Most tests take the bytes one side produces from encapsulate, initiation or receive
 * and feed them to the other side's receive. They then check the result kind, the error and the
 * state left behind. The table suites are parameterized gtest fixtures whose case names become
 * test names. Each test builds a fresh TunnelPair and advances its clock explicitly wherever
 * timing matters.
 */
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tunnel/key_text.h"
#include "tunnel/labels.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::ipv4_packet;
using testing::ipv6_packet;
using testing::Options;
using testing::result_bytes;
using testing::TunnelPair;
using Kind = TunnelResult::Kind;

// ---- Creation ----

struct CreationCase {
  // Becomes the suffix of the generated test name through the naming lambda of the instantiation
  // below.
  const char* name;
  std::optional<uint8_t> psk_byte;  // none: no preshared key
  // Copied into the Options of both sides, so the pair masks headers or not together.
  bool header_mask;
};

// Empty fixture; each row of the creation table runs the same body with its own options.
class TunnelCreationTable : public ::testing::TestWithParam<CreationCase> {};

// Two tunnels built for one key pair agree on every derived secret.
TEST_P(TunnelCreationTable, BothSidesDeriveMatchingSecrets) {
  const auto& c = GetParam();
  Options o;
  o.header_mask = c.header_mask;
  // The preshared key is a 32-byte secret that differs from a default one only in its first byte;
  // both sides get the same Options, so they hold the same key.
  if (c.psk_byte) {
    o.psk = Secret<32>();
    o.psk->data()[0] = *c.psk_byte;
  }
  TunnelPair p(o, o);
  // Both tunnels must reach the same static-static result, though each uses its own private key
  // and the other's public key.
  EXPECT_TRUE(static_shared(*p.a) == static_shared(*p.b));
  EXPECT_TRUE(control_key(*p.a) == control_key(*p.b));
  // Without a preshared key the base key is 32 zero bytes; the control key is HMAC-BLAKE2s of
  // the base key over the control-key label.
  Secret<32> base;
  // Builds the expected base key the same way the preshared key was built, so with a key it
  // matches byte for byte.
  if (c.psk_byte) base.data()[0] = *c.psk_byte;
  EXPECT_TRUE(base_key(*p.a) == base);
  EXPECT_TRUE(control_key(*p.a) ==
              noise::hmac_blake2s(base.span(), labels::bytes(labels::kControlKey)));
  // Each side masks with the key derived from the receiver's public key: A's sending key is
  // the key B receives with, and the reverse; the same holds for mac1.
  EXPECT_EQ(sending_mask_key(*p.a), header_mask_key(p.kb.pub));
  // Cross-checks each sender's mask key against the peer's rate limiter, which is what unmasks and
  // checks arriving handshakes.
  EXPECT_EQ(sending_mask_key(*p.a), p.b->rate_limiter()->receiving_mask_key());
  EXPECT_EQ(sending_mask_key(*p.b), p.a->rate_limiter()->receiving_mask_key());
  EXPECT_EQ(sending_mac1_key(*p.a), p.b->rate_limiter()->mac1_key());
  EXPECT_EQ(sending_mac1_key(*p.b), p.a->rate_limiter()->mac1_key());
  // The forced header-mask flag must be reported as given.
  EXPECT_EQ(p.a->header_mask_on(), c.header_mask);
  // The log name is built from the peer's public key, never the tunnel's own key, as "peer(" +
  // key_short + ")".
  EXPECT_EQ(p.a->log_name(), "peer(" + key_short(p.kb.pub) + ")");
}

INSTANTIATE_TEST_SUITE_P(Cases, TunnelCreationTable,
                         ::testing::Values(CreationCase{"no_preshared_key", std::nullopt, false},
                                           CreationCase{"preshared_key", 7, false},
                                           CreationCase{"header_mask_forced", 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks which Options combinations advertise the inner-frame capability in the tunnel's own
// capability bits.
TEST(TunnelCreation, InnerFrameBitFollowsObfuscationAndPq) {
  struct Case {
    ObfuscationMode obf;
    PqMode pq;
    uint32_t bit;
  };
  for (const auto& c :
       {Case{ObfuscationMode::Off, PqMode::Off, 0}, Case{ObfuscationMode::Auto, PqMode::Off, 1},
        Case{ObfuscationMode::Required, PqMode::Respond, 1},
        Case{ObfuscationMode::Off, PqMode::Require, 1},
        Case{ObfuscationMode::Off, PqMode::Respond, 0}}) {
    Options o;
    o.obfuscation = c.obf;
    o.pq = c.pq;
    TunnelPair p(o, o);
    // Only A is inspected; B has identical options.
    EXPECT_EQ(p.a->own_capabilities() & caps::kInnerFrames, c.bit);
  }
}

// ---- A whole exchange ----

TEST(Tunnel, HandshakeKeepaliveAndDataBothWays) {
  TunnelPair p;
  std::vector<uint8_t> out(2048);
  // A has no session: the packet waits and an initiation goes out.
  auto pkt = ipv4_packet(84, 1);
  auto r = p.a->encapsulate(pkt, out, p.now);
  // Without a session the packet itself is not sent: the result carries an initiation of
  // kInitiationLen bytes and the packet sits in the queue.
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  EXPECT_EQ(r.data.size(), kInitiationLen);
  EXPECT_EQ(p.a->queue().size(), 1u);
  auto init = result_bytes(r);

  std::vector<uint8_t> out_b(2048);
  // The false argument leaves the message as it arrived; the masked test below passes true after
  // removing the mask itself.
  auto resp = p.b->receive(init, out_b, false, p.now);
  ASSERT_EQ(resp.kind, Kind::SendToNetwork);
  EXPECT_EQ(resp.data.size(), kResponseLen);
  auto response = result_bytes(resp);

  auto ka = p.a->receive(response, out, false, p.now);
  ASSERT_EQ(ka.kind, Kind::SendToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);  // an empty data message: the keepalive
  auto keepalive = result_bytes(ka);
  // Set on A because A's initiation led to this session; B's test of the same flag is not made
  // here.
  EXPECT_TRUE(p.a->timers().this_side_initiated);

  auto kr = p.b->receive(keepalive, out_b, false, p.now);
  // A keepalive yields Done with nothing to deliver, but it is counted.
  EXPECT_EQ(kr.kind, Kind::Done);
  EXPECT_EQ(p.b->counters().rx_keepalives, 1u);

  // A drains its queue.
  auto q = p.a->send_queued_packet(out, p.now);
  ASSERT_EQ(q.kind, Kind::SendToNetwork);
  EXPECT_EQ(q.data.size(), pkt.size() + 32);
  auto data = result_bytes(q);
  // The queue held one packet, so a second drain finds nothing and returns Done.
  EXPECT_EQ(p.a->send_queued_packet(out, p.now).kind, Kind::Done);

  auto d = p.b->receive(data, out_b, false, p.now);
  ASSERT_EQ(d.kind, Kind::DeliverIpv4);
  EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), pkt);
  // Delivery hands back the exact packet bytes and the source address the helper wrote into it.
  EXPECT_EQ(d.source[3], 1);

  // And back, IPv6 this time.
  auto pkt6 = ipv6_packet(60);
  // The return leg uses B's side of the same session; no new handshake is needed.
  auto back = p.b->encapsulate(pkt6, out_b, p.now);
  ASSERT_EQ(back.kind, Kind::SendToNetwork);
  auto back_msg = result_bytes(back);
  auto d6 = p.a->receive(back_msg, out, false, p.now);
  ASSERT_EQ(d6.kind, Kind::DeliverIpv6);
  EXPECT_EQ(std::vector<uint8_t>(d6.data.begin(), d6.data.end()), pkt6);
  // Checks the first source byte the IPv6 helper puts in.
  EXPECT_EQ(d6.source[0], 0xF0);
  EXPECT_EQ(p.a->counters().rx_payload_bytes, pkt6.size());
  // Both directions enter the size ring: A sent 84 and received 100 payload bytes.
  EXPECT_EQ(p.a->size_ring().count, 2);
  EXPECT_EQ(p.a->size_ring().sizes[0], 84);
  EXPECT_EQ(p.a->size_ring().sizes[1], 100);
}

// The input packet lives at offset 16 inside the same buffer that receives the sealed message, so
// the input and output spans overlap.
TEST(Tunnel, SealsInPlaceWhenThePacketSitsInTheBuffer) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  auto pkt = ipv4_packet(100, 3);
  std::vector<uint8_t> buf(2048);
  std::memcpy(buf.data() + 16, pkt.data(), pkt.size());
  // The 16 bytes before the packet give room for the data header to be written ahead of the
  // payload in place.
  auto r = p.a->encapsulate(std::span<const uint8_t>(buf.data() + 16, pkt.size()), buf, p.now);
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  std::vector<uint8_t> msg = result_bytes(r);
  std::vector<uint8_t> out(2048);
  auto d = p.b->receive(msg, out, false, p.now);
  ASSERT_EQ(d.kind, Kind::DeliverIpv4);
  // A round trip through B shows the overlapping seal did not corrupt the payload.
  EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), pkt);
}

TEST(Tunnel, ObfuscatedPairWithMaskAndPaddingCompletes) {
  Options o;
  o.obfuscation = ObfuscationMode::Required;
  o.header_mask = true;
  o.padding = PaddingRange{true, 10, 10};
  TunnelPair p(o, o);
  auto init = p.initiation(*p.a);
  ASSERT_GT(init.size(), kInitiationLen);
  // The mask key of the initiation is kept for a masked cookie reply.
  auto recent = p.a->recent_mask_keys()->recent(p.now);
  // Exactly one recent key is kept after one initiation; it is A's sending mask key, tagged with
  // A's local index so that a cookie reply for that index can be matched.
  ASSERT_EQ(recent.count, 1u);
  EXPECT_EQ(recent.items[0].key, sending_mask_key(*p.a));
  EXPECT_EQ(recent.items[0].sender_index, p.a->local_index());
  // The receive path unmasks before handing the message over.
  mask_header(p.b->rate_limiter()->receiving_mask_key(), init);
  std::vector<uint8_t> out(2048);
  auto resp = p.b->receive(init, out, true, p.now);
  ASSERT_EQ(resp.kind, Kind::SendToNetwork);
  auto response = result_bytes(resp);
  // The response carries a trailer too, so it is longer than kResponseLen.
  EXPECT_GT(response.size(), kResponseLen);
  mask_header(p.a->rate_limiter()->receiving_mask_key(), response);
  std::vector<uint8_t> out_a(2048);
  auto ka = p.a->receive(response, out_a, true, p.now);
  ASSERT_EQ(ka.kind, Kind::SendToNetwork);
  // Framed keepalive with padding (10, 10): 4 + 10 bytes of plaintext, 46 on the wire.
  EXPECT_EQ(ka.data.size(), 46u);
  // A learns from the response trailer that B speaks inner frames, which is why its keepalive is
  // framed and padded.
  EXPECT_EQ(p.a->peer_capabilities() & caps::kInnerFrames, caps::kInnerFrames);
  auto keepalive = result_bytes(ka);
  mask_header(p.b->rate_limiter()->receiving_mask_key(), keepalive);
  EXPECT_EQ(p.b->receive(keepalive, out, true, p.now).kind, Kind::Done);

  auto pkt = ipv4_packet(60);
  auto s = p.a->encapsulate(pkt, out_a, p.now);
  ASSERT_EQ(s.kind, Kind::SendToNetwork);
  // 60 + 4-byte frame header + 32 bytes of data overhead = 96, so this packet got no padding
  // bytes, unlike the keepalive.
  EXPECT_EQ(s.data.size(), pkt.size() + 36);
  auto msg = result_bytes(s);
  mask_header(p.b->rate_limiter()->receiving_mask_key(), msg);
  auto d = p.b->receive(msg, out, true, p.now);
  ASSERT_EQ(d.kind, Kind::DeliverIpv4);
  EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), pkt);
}

// ---- Handshake edge cases, one table ----

struct HandshakeCase {
  // Also the generated test name.
  const char* name;
  // Options for side A; the pair is built from these and b before run is called.
  Options a;
  Options b;
  // Runs the scenario; returns an empty string on success, else what went wrong.
  std::function<std::string(TunnelPair&)> run;
};

// Returns "" when the kind matches; otherwise a message with the kind as an integer and, for
// errors, its reason word.
std::string expect_kind(const TunnelResult& r, Kind k, const char* what) {
  if (r.kind == k) return "";
  return std::string(what) + ": kind " + std::to_string(static_cast<int>(r.kind)) +
         (r.is_error() ? std::string(" ") + std::string(reason_word(r.error)) : "");
}

// Requires both an error result and that exact error; a success or a different error produces a
// message naming what was wanted and what came back.
std::string expect_error(const TunnelResult& r, TunnelError e, const char* what) {
  if (r.is_error() && r.error == e) return "";
  return std::string(what) + ": wanted " + std::string(reason_word(e)) + ", got kind " +
         std::to_string(static_cast<int>(r.kind)) +
         (r.is_error() ? std::string(" ") + std::string(reason_word(r.error)) : "");
}

Options with_obf(ObfuscationMode m) {
  Options o;
  o.obfuscation = m;
  return o;
}
Options with_pq(PqMode m, ObfuscationMode obf = ObfuscationMode::Off) {
  Options o;
  o.pq = m;
  o.obfuscation = obf;
  return o;
}

class HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

// A non-empty string from run fails the test and shows which step went wrong.
TEST_P(HandshakeTable, Scenario) {
  const auto& c = GetParam();
  TunnelPair p(c.a, c.b);
  EXPECT_EQ(c.run(p), "");
}

// Each row builds its own pair from its two Options, then runs a lambda that returns at the first
// failed step.
const HandshakeCase kHandshakeCases[] = {
    {"verbatim_replay_is_refused_later_timestamp_answered",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       if (auto e = expect_kind(p.deliver(*p.b, init, out), Kind::SendToNetwork, "first");
           !e.empty())
         return e;
       // The byte-identical initiation is refused for its timestamp, which is no newer than the
       // one B has already accepted.
       if (auto e = expect_error(p.deliver(*p.b, init, out), TunnelError::WrongTai64nTimestamp,
                                 "replay");
           !e.empty())
         return e;
       // One millisecond later A's new initiation carries a newer timestamp, and B answers it.
       p.advance_ms(1);
       auto later = p.initiation(*p.a);
       return expect_kind(p.deliver(*p.b, later, out), Kind::SendToNetwork, "later");
     }},
    {"response_to_previous_initiation_completes_newer_stays",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto first = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto r = p.deliver(*p.b, first, out);
       if (r.kind != Kind::SendToNetwork) return "no response";
       auto response = result_bytes(r);
       p.advance_ms(10);
       auto second = p.initiation(*p.a);  // forced: the first moves to the previous slot
       // The sender index is read as a little-endian 32-bit value at offset 4 of the initiation.
       uint32_t second_index = read_u32le(second.data() + 4);
       // The response to the first initiation still completes, because that initiation moved to
       // the previous slot rather than being dropped.
       if (auto e = expect_kind(p.deliver(*p.a, response, out), Kind::SendToNetwork, "complete");
           !e.empty())
         return e;
       // Completing the older handshake must not disturb the newer one: the current state is still
       // InitiationSent for the second index.
       auto* cur = std::get_if<InitiationSent>(&p.a->handshake_state());
       if (!cur || cur->sender_index != second_index) return "newer initiation not in flight";
       if (!p.a->current_session()) return "no session";
       return "";
     }},
    {"bad_tag_on_response_keeps_initiation_in_flight",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto r = p.deliver(*p.b, init, out);
       auto response = result_bytes(r);
       auto forged = response;
       // Flipping one bit at offset 50 of the response must fail the AEAD check.
       forged[50] ^= 1;
       if (auto e =
               expect_error(p.deliver(*p.a, forged, out), TunnelError::InvalidAeadTag, "forged");
           !e.empty())
         return e;
       if (p.a->current_session()) return "session from a forged response";
       // A failed response leaves A waiting for the same initiation, which the genuine response
       // then completes.
       if (!std::holds_alternative<InitiationSent>(p.a->handshake_state())) return "state changed";
       return expect_kind(p.deliver(*p.a, response, out), Kind::SendToNetwork, "genuine");
     }},
    {"bad_tag_on_initiation_changes_nothing",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       auto forged = init;
       // Changing the ciphertext makes the initiation fail authentication before any state is
       // touched.
       forged[100] ^= 1;  // inside the encrypted timestamp
       std::vector<uint8_t> out(2048);
       if (auto e =
               expect_error(p.deliver(*p.b, forged, out), TunnelError::InvalidAeadTag, "forged");
           !e.empty())
         return e;
       // No handshake state, arrival time or arrival count may change; otherwise a forged packet
       // could suppress or delay real initiations.
       if (!std::holds_alternative<std::monostate>(p.b->handshake_state())) return "state moved";
       if (p.b->last_initiation_received()) return "arrival time recorded";
       if (p.b->counters().initiations_received != 0) return "arrival counted";
       // The genuine initiation is answered afterwards, so the forged one left no replay record
       // behind.
       return expect_kind(p.deliver(*p.b, init, out), Kind::SendToNetwork, "genuine");
     }},
    {"initiation_from_another_key_is_wrong_key",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       // A third key pair builds a tunnel aimed at B; B is configured for A's key, so the
       // stranger's initiation fails as WrongKey.
       auto stranger = testing::key_pair(9);
       Tunnel t(testing::make_config(stranger, p.kb.pub, 5, {}, p.now), testing::seeded_random(5));
       auto init = p.initiation(t);
       std::vector<uint8_t> out(2048);
       return expect_error(p.deliver(*p.b, init, out), TunnelError::WrongKey, "stranger");
     }},
    {"response_without_initiation_is_unexpected",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto response = result_bytes(p.deliver(*p.b, init, out));
       // The first delivery completes the handshake and clears the in-flight initiation.
       if (p.deliver(*p.a, response, out).kind != Kind::SendToNetwork) return "first completion";
       // Without an initiation in flight the same response has nothing to match and is refused as
       // UnexpectedPacket.
       return expect_error(p.deliver(*p.a, response, out), TunnelError::UnexpectedPacket, "again");
     }},
    {"short_buffer_for_initiation",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       // 147 bytes is one short of the 148-byte initiation that the malformed table treats as full
       // length.
       std::vector<uint8_t> out(147);
       // force makes the tunnel try to send even though nothing else asks for a handshake.
       auto r = p.a->send_handshake_initiation(out, p.now, {.force = true});
       if (auto e = expect_error(r, TunnelError::DestinationBufferTooSmall, "147"); !e.empty())
         return e;
       if (!std::holds_alternative<std::monostate>(p.a->handshake_state())) return "state moved";
       // The tunnel's starting local index, 1 << 8, must not be used up by the failed attempt.
       if (p.a->local_index() != (1u << 8)) return "index consumed";
       return "";
     }},
    {"short_buffer_for_response_consumes_nothing",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       // 91 bytes is one short of the 92-byte response.
       std::vector<uint8_t> small(91);
       if (auto e = expect_error(p.b->receive(init, small, false, p.now),
                                 TunnelError::DestinationBufferTooSmall, "91");
           !e.empty())
         return e;
       std::vector<uint8_t> out(2048);
       // The same initiation is answered on retry; had the failed try recorded its timestamp, the
       // replay rule shown in the first row would refuse it.
       return expect_kind(p.deliver(*p.b, init, out), Kind::SendToNetwork, "retry");
     }},
    {"short_buffer_for_keepalive",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto response = result_bytes(p.deliver(*p.b, init, out));
       // 20 bytes is below the 32-byte keepalive the completion must write.
       std::vector<uint8_t> small(20);
       if (auto e = expect_error(p.a->receive(response, small, false, p.now),
                                 TunnelError::DestinationBufferTooSmall, "20");
           !e.empty())
         return e;
       // The retry with a large enough buffer still completes, so the short one left the
       // initiation in flight.
       return expect_kind(p.deliver(*p.a, response, out), Kind::SendToNetwork, "retry");
     }},
    {"required_refuses_bare_initiation", with_obf(ObfuscationMode::Off),
     with_obf(ObfuscationMode::Required),
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       // An Off side must send exactly kInitiationLen bytes, with no trailer.
       if (init.size() != kInitiationLen) return "A did not send a bare initiation";
       std::vector<uint8_t> out(2048);
       // A Required responder refuses a trailer-less initiation as InvalidPacket.
       return expect_error(p.deliver(*p.b, init, out), TunnelError::InvalidPacket, "bare");
     }},
    {"off_refuses_trailer_initiation", with_obf(ObfuscationMode::Required),
     with_obf(ObfuscationMode::Off),
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       // A Required initiator adds the trailer; the Off responder refuses it as InvalidPacket.
       if (init.size() != kInitiationLen + kTrailerSize) return "A did not send 172 bytes";
       std::vector<uint8_t> out(2048);
       return expect_error(p.deliver(*p.b, init, out), TunnelError::InvalidPacket, "trailer");
     }},
    {"auto_retries_alternate_and_kick_keeps_trailer",
     with_obf(ObfuscationMode::Auto),
     {},
     [](TunnelPair& p) -> std::string {
       std::string sizes;
       // Per the failure texts, the second argument marks a retry and the third a kick.
       auto first = p.initiation(*p.a, false, false);
       auto retry1 = p.initiation(*p.a, true, false);
       auto retry2 = p.initiation(*p.a, true, false);
       auto kick1 = p.initiation(*p.a, true, true);
       auto kick2 = p.initiation(*p.a, true, true);
       auto with = [](const std::vector<uint8_t>& m) { return m.size() > kInitiationLen; };
       // In Auto, the first attempt and every kick carry a trailer, while successive retries
       // alternate between trailer and bare.
       if (!with(first)) return "first without trailer";
       if (with(retry1)) return "retry after trailer kept it";
       if (!with(retry2)) return "retry after bare did not alternate";
       if (!with(kick1) || !with(kick2)) return "kick without trailer";
       return "";
     }},
    {"auto_learns_plain_peer",
     with_obf(ObfuscationMode::Auto),
     {},
     [](TunnelPair& p) -> std::string {
       // B is off: it refuses A's trailer initiation and answers the bare retry.
       auto first = p.initiation(*p.a, false, false);
       std::vector<uint8_t> out(2048);
       // An Off responder refuses the trailer initiation.
       if (p.deliver(*p.b, first, out).kind != Kind::Error) return "B took a trailer";
       auto retry = p.initiation(*p.a, true, false);
       auto r = p.deliver(*p.b, retry, out);
       if (r.kind != Kind::SendToNetwork) return "B did not answer the bare retry";
       auto response = result_bytes(r);
       if (p.deliver(*p.a, response, out).kind != Kind::SendToNetwork) return "no completion";
       // After a completed bare handshake, Auto on A records that the peer uses no trailers.
       if (p.a->peer_trailers() != PeerTrailers::NotUsed) return "A did not learn";
       return "";
     }},
    {"respond_answers_plain_peer_with_base_key",
     {},
     with_pq(PqMode::Respond),
     [](TunnelPair& p) -> std::string {
       if (!p.handshake(*p.a, *p.b)) return "handshake failed";
       auto s = p.b->current_session();
       // Per the failure texts, marker 0 is the base key, 1 the control key and 2 the next key.
       if (!s || s->pq_marker() != 0) return "not the base key";
       // A plain initiator must also end up with the base-key session, so both sides agree on
       // marker 0.
       if (!p.a->current_session() || p.a->current_session()->pq_marker() != 0)
         return "initiator marker";
       return "";
     }},
    {"require_initiator_refuses_base_answer", with_pq(PqMode::Require),
     with_obf(ObfuscationMode::Auto),
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto r = p.deliver(*p.b, init, out);
       if (r.kind != Kind::SendToNetwork) return "B did not answer";
       // B's sender index sits at offset 4 of its response and finds the session B made.
       auto s = p.b->session_for_index(read_u32le(r.data.data() + 4));
       if (!s || s->pq_marker() != 0) return "B did not use the base key";
       auto response = result_bytes(r);
       // B answered with the base key, which a Require initiator refuses as PqUnsupported.
       if (auto e = expect_error(p.deliver(*p.a, response, out), TunnelError::PqUnsupported, "a");
           !e.empty())
         return e;
       // The refusal leaves A without a session and ends its PQ exchange.
       if (p.a->current_session()) return "session kept";
       if (p.a->pq().state() != PqExchange::State::Ended) return "exchange not ended";
       return "";
     }},
    {"require_responder_answers_quick_reinit_with_control_key", with_pq(PqMode::Require),
     with_pq(PqMode::Require),
     [](TunnelPair& p) -> std::string {
       // Both sides hold the same next key, so the first handshake uses it (marker 2).
       Secret<32> next;
       next.data()[5] = 0x42;
       p.a->pq().set_next_key(next);
       p.b->pq().set_next_key(next);
       auto first = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto r1 = p.deliver(*p.b, first, out);
       if (r1.kind != Kind::SendToNetwork) return "first not answered";
       auto s1 = p.b->session_for_index(read_u32le(r1.data.data() + 4));
       if (!s1 || s1->pq_marker() != 2) return "first not with the next key";
       auto response = result_bytes(r1);
       if (p.deliver(*p.a, response, out).kind != Kind::SendToNetwork) return "A did not complete";
       if (!p.a->current_session() || p.a->current_session()->pq_marker() != 2) return "A marker";
       // 14 s later is inside B's 15 s answer record, so a fresh initiation from A reads as a
       // reinit.
       p.advance_ms(14'000);
       auto second = p.initiation(*p.a);
       auto r2 = p.deliver(*p.b, second, out);
       if (r2.kind != Kind::SendToNetwork) return "second not answered";
       auto s = p.b->session_for_index(read_u32le(r2.data.data() + 4));
       // B falls back to the control key and records pq_peer_reinit as the last reason.
       if (!s || s->pq_marker() != 1) return "second not with the control key";
       if (p.b->pq().last_reason() != "pq_peer_reinit") return "no reinit failure";
       return "";
     }},
    {"second_unopenable_response_with_next_key_offered_is_a_mismatch", with_pq(PqMode::Require),
     with_pq(PqMode::Require),
     [](TunnelPair& p) -> std::string {
       // Each side holds a different next key, so neither can open what the other seals with it.
       Secret<32> mine, theirs;
       mine.data()[0] = 1;
       theirs.data()[0] = 2;
       p.a->pq().set_next_key(mine);
       p.b->pq().set_next_key(theirs);
       std::vector<uint8_t> out(2048);
       for (int round = 0; round < 2; ++round) {
         // Each round moves past B's 15 s record so that B answers with its own next key rather
         // than the control key.
         p.advance_ms(16'000);  // past B's 15 s record: B answers with its own next key
         auto init = p.initiation(*p.a);
         auto r = p.deliver(*p.b, init, out);
         if (r.kind != Kind::SendToNetwork) return "B did not answer";
         auto response = result_bytes(r);
         if (auto e = expect_error(p.deliver(*p.a, response, out), TunnelError::InvalidAeadTag,
                                   "response");
             !e.empty())
           return e;
         // The first unopenable response is not yet counted as a failure; only the second leads to
         // pq_mismatch.
         if (round == 0 && p.a->pq().failures() != 0) return "first failure counted as mismatch";
       }
       if (p.a->pq().last_reason() != "pq_mismatch") return "no mismatch";
       // After a mismatch A drops its next key.
       if (p.a->pq().next_key()) return "next key kept";
       return "";
     }},
    {"control_answer_does_not_replace_a_next_key_session", with_pq(PqMode::Require),
     with_pq(PqMode::Require),
     [](TunnelPair& p) -> std::string {
       Secret<32> next;
       next.data()[1] = 0x17;
       p.a->pq().set_next_key(next);
       p.b->pq().set_next_key(next);
       // The first handshake completes at A; its keepalive is lost, so B has not yet heard A
       // on the next-key session and keeps its 15 s answer record.
       auto first = p.initiation(*p.a);
       std::vector<uint8_t> out(2048);
       auto first_response = result_bytes(p.deliver(*p.b, first, out));
       if (p.deliver(*p.a, first_response, out).kind != Kind::SendToNetwork) return "first";
       // Records the index of the next-key session so it can be checked after the second exchange.
       const uint32_t strong = p.a->current_index();
       if (p.a->current_session()->pq_marker() != 2) return "first not with the next key";
       // 2 s is inside B's 15 s window, so B answers the new initiation with the control key.
       p.advance_ms(2000);  // inside B's 15 s window: B answers with the control key
       auto init = p.initiation(*p.a);
       auto response = result_bytes(p.deliver(*p.b, init, out));
       if (response.empty()) return "B did not answer";
       // A completes nothing from the control answer (Done, no keepalive), keeps the stronger
       // session and records pq_lost.
       if (auto e = expect_kind(p.deliver(*p.a, response, out), Kind::Done, "control answer");
           !e.empty())
         return e;
       if (p.a->current_index() != strong) return "the next-key session was replaced";
       if (p.a->pq().last_reason() != "pq_lost") return "no pq_lost failure";
       return "";
     }},
    {"require_pair_uses_control_key_without_next_key", with_pq(PqMode::Require),
     with_pq(PqMode::Require),
     [](TunnelPair& p) -> std::string {
       if (!p.handshake(*p.a, *p.b)) return "handshake failed";
       // With no next key on either side, a Require pair settles on the control key, marker 1.
       if (!p.a->current_session() || p.a->current_session()->pq_marker() != 1) return "A marker";
       auto s = p.b->current_session();
       if (!s || s->pq_marker() != 1) return "B marker";
       // A session made with the control key carries no data.
       std::vector<uint8_t> out(2048);
       auto pkt = ipv4_packet(40);
       // Data on a control-key session is held, so encapsulate returns Done instead of a message.
       if (p.a->encapsulate(pkt, out, p.now).kind != Kind::Done) return "data not held";
       return "";
     }},
    {"cookie_reply_sets_cookie_and_mac2",
     {},
     {},
     [](TunnelPair& p) -> std::string {
       auto init = p.initiation(*p.a);
       // B's limiter under load answers with a cookie reply.
       RateLimiter limiter(p.kb.pub, 0, p.now, testing::seeded_random(3));
       auto src = SourceAddress::v4({192, 0, 2, 1}, 51820);
       std::vector<uint8_t> out(2048);
       // The limiter writes its reply into out; reply_length gives how many bytes of it are the
       // cookie reply.
       auto v = rate_limiter_verify(limiter, &src, init, out, false, p.now);
       if (v.kind != RateVerdict::Kind::Reply) return "no cookie reply";
       std::vector<uint8_t> reply(out.begin(), out.begin() + v.reply_length);
       auto forged = reply;
       // Flipping a bit at offset 4 changes the receiver index, so A refuses the reply as
       // WrongIndex and stores no cookie.
       forged[4] ^= 1;
       if (auto e = expect_error(p.deliver(*p.a, forged, out), TunnelError::WrongIndex, "index");
           !e.empty())
         return e;
       if (p.a->cookies().cookie()) return "cookie from a wrong index";
       if (auto e = expect_kind(p.deliver(*p.a, reply, out), Kind::Done, "reply"); !e.empty())
         return e;
       if (!p.a->cookies().cookie()) return "cookie not stored";
       // A's next initiation carries a mac2 built from the stored cookie, which the same limiter
       // then accepts.
       auto again = p.initiation(*p.a);
       auto v2 = rate_limiter_verify(limiter, &src, again, out, false, p.now);
       if (v2.kind != RateVerdict::Kind::Accept) return "mac2 not accepted";
       return "";
     }},
};

// Runs every row of kHandshakeCases, named by its name field.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeTable, ::testing::ValuesIn(kHandshakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Which preshared key answers an initiation ----

struct KeyChoiceCase {
  const char* name;
  PqMode a_mode;
  // When set, A holds the same next key as B would.
  bool a_next;  // the initiator holds the shared next key
  PqMode b_mode;
  bool b_next;   // the responder holds it
  // Expected on both B's answering session and A's completed session.
  uint8_t kind;  // marker of the session both sides make
};

class KeyChoiceTable : public ::testing::TestWithParam<KeyChoiceCase> {};

// Checks the marker B picks when answering and that A accepts that same marker.
TEST_P(KeyChoiceTable, ResponderChoiceAndInitiatorAgree) {
  const auto& c = GetParam();
  // Auto obfuscation lets both sides read each other's trailers whatever the modes.
  TunnelPair p(with_pq(c.a_mode, ObfuscationMode::Auto), with_pq(c.b_mode, ObfuscationMode::Auto));
  // One next key shared by whichever sides are flagged to hold it.
  Secret<32> next;
  next.data()[9] = 0x99;
  if (c.a_next) p.a->pq().set_next_key(next);
  if (c.b_next) p.b->pq().set_next_key(next);
  auto init = p.initiation(*p.a);
  std::vector<uint8_t> out(2048);
  auto r = p.deliver(*p.b, init, out);
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  // B's sender index at offset 4 of its response locates the session B made for this initiation.
  auto b_session = p.b->session_for_index(read_u32le(r.data.data() + 4));
  ASSERT_TRUE(b_session);
  EXPECT_EQ(b_session->pq_marker(), c.kind);
  auto response = result_bytes(r);
  // A completing the handshake shows it accepted B's choice; a refusal would fail here before the
  // marker check.
  ASSERT_EQ(p.deliver(*p.a, response, out).kind, Kind::SendToNetwork);
  ASSERT_TRUE(p.a->current_session());
  EXPECT_EQ(p.a->current_session()->pq_marker(), c.kind);
}

// Marker 2 appears only when both sides hold the next key and PQ is requested; Require without a
// shared next key gives 1; plain or Off peers give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyChoiceTable,
    ::testing::Values(
        KeyChoiceCase{"respond_plain_peer", PqMode::Off, false, PqMode::Respond, false, 0},
        KeyChoiceCase{"respond_plain_peer_next_held", PqMode::Off, false, PqMode::Respond, true, 0},
        KeyChoiceCase{"respond_offer_without_next", PqMode::Require, false, PqMode::Respond, false,
                      1},
        KeyChoiceCase{"respond_offer_peer_lacks_next", PqMode::Require, false, PqMode::Respond,
                      true, 1},
        KeyChoiceCase{"respond_offer_both_hold_next", PqMode::Require, true, PqMode::Respond, true,
                      2},
        KeyChoiceCase{"respond_initiator_also_respond", PqMode::Respond, false, PqMode::Respond,
                      false, 0},
        KeyChoiceCase{"off_responder_uses_base_key", PqMode::Respond, true, PqMode::Off, true, 0},
        KeyChoiceCase{"require_responder_without_next", PqMode::Respond, false, PqMode::Require,
                      false, 1},
        KeyChoiceCase{"require_responder_with_next", PqMode::Require, true, PqMode::Require, true,
                      2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Malformed datagrams ----

struct MalformedCase {
  const char* name;
  // Received by A as is; A has an initiation in flight when it arrives.
  std::vector<uint8_t> message;
  TunnelError error;
};

class MalformedTable : public ::testing::TestWithParam<MalformedCase> {};

// Every row must fail with its error and leave A's in-flight initiation and lack of session
// untouched.
TEST_P(MalformedTable, RefusedWithoutStateChange) {
  const auto& c = GetParam();
  TunnelPair p;
  auto init = p.initiation(*p.a);  // an initiation in flight, which must stay
  std::vector<uint8_t> msg = c.message;
  std::vector<uint8_t> out(2048);
  // Delivered directly to A with false, so no unmasking is involved.
  auto r = p.a->receive(msg, out, false, p.now);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, c.error);
  EXPECT_TRUE(std::holds_alternative<InitiationSent>(p.a->handshake_state()));
  EXPECT_FALSE(p.a->current_session());
}

// Builds a zero-filled message of len bytes with the type byte first.
std::vector<uint8_t> typed(uint8_t type, size_t len) {
  std::vector<uint8_t> m(len, 0);
  // Guards the zero-length case so that no byte is written.
  if (!m.empty()) m[0] = type;
  return m;
}

// Each short_* row is one byte under the length its full-size row uses: 148, 92, 64 and 32; the
// full-size zero rows get past the length check and fail later.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTable,
    ::testing::Values(
        MalformedCase{"empty", {}, TunnelError::WrongPacketType},
        MalformedCase{"unknown_type", typed(9, 148), TunnelError::WrongPacketType},
        MalformedCase{"reserved_bytes_set", {1, 0, 1, 0}, TunnelError::WrongPacketType},
        MalformedCase{"short_initiation", typed(1, 147), TunnelError::IncorrectPacketLength},
        MalformedCase{"short_response", typed(2, 91), TunnelError::IncorrectPacketLength},
        MalformedCase{"short_cookie_reply", typed(3, 63), TunnelError::IncorrectPacketLength},
        MalformedCase{"short_data", typed(4, 31), TunnelError::IncorrectPacketLength},
        MalformedCase{"response_for_nothing", typed(2, 92), TunnelError::UnexpectedPacket},
        MalformedCase{"cookie_reply_for_other_index", typed(3, 64), TunnelError::WrongIndex},
        MalformedCase{"zero_initiation", typed(1, 148), TunnelError::InvalidAeadTag},
        MalformedCase{"data_without_session", typed(4, 32), TunnelError::NoCurrentSession}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Faults the tunnel must not have ----

TEST(TunnelFaults, ForgedDataDoesNotConsumeACounter) {
  // Default pair with one completed handshake, so B has a session to check counters against.
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(2048);
  auto pkt = ipv4_packet(50);
  auto msg = result_bytes(p.a->encapsulate(pkt, out, p.now));
  auto forged = msg;
  // Flipping the top bit at offset 30, inside the sealed part, breaks the AEAD tag.
  forged[30] ^= 0x80;
  std::vector<uint8_t> out_b(2048);
  auto f = p.b->receive(forged, out_b, false, p.now);
  ASSERT_TRUE(f.is_error());
  EXPECT_EQ(f.error, TunnelError::InvalidAeadTag);
  // The genuine message with the same counter still arrives.
  EXPECT_EQ(p.b->receive(msg, out_b, false, p.now).kind, Kind::DeliverIpv4);
  // A second copy of the accepted message is a duplicate counter, and only that one copy is
  // counted.
  auto dup = p.b->receive(msg, out_b, false, p.now);
  ASSERT_TRUE(dup.is_error());
  EXPECT_EQ(dup.error, TunnelError::DuplicateCounter);
  EXPECT_EQ(p.b->counters().replay_duplicate_counter, 1u);
}

TEST(TunnelFaults, ForgedTrailerOnUnauthenticatedInitiationChangesNothing) {
  Options o = with_obf(ObfuscationMode::Auto);
  TunnelPair p(o, o);
  // A advertises a port range, which travels in the initiation trailer.
  p.a->set_advertised_ports(*PortSet::parse("40000-40010"));
  auto init = p.initiation(*p.a, true, true);
  ASSERT_GT(init.size(), kInitiationLen);
  auto forged = init;
  // Flipping a bit in the encrypted static key stops B authenticating the initiation, so nothing
  // in its trailer may be applied.
  forged[60] ^= 1;  // the encrypted static key
  std::vector<uint8_t> out(2048);
  auto r = p.deliver(*p.b, forged, out);
  ASSERT_TRUE(r.is_error());
  // No capabilities, ports or arrival count may come from an unauthenticated message.
  EXPECT_EQ(p.b->peer_capabilities(), 0u);
  EXPECT_FALSE(p.b->peer_ports().has_value());
  EXPECT_EQ(p.b->counters().initiations_received, 0u);
  // The genuine one sets them.
  ASSERT_EQ(p.deliver(*p.b, init, out).kind, Kind::SendToNetwork);
  EXPECT_NE(p.b->peer_capabilities(), 0u);
  ASSERT_TRUE(p.b->peer_ports().has_value());
  // The genuine initiation carries the ports through unchanged, as the same text range.
  EXPECT_EQ(p.b->peer_ports()->to_string(), "40000-40010");
  EXPECT_EQ(p.b->counters().initiations_received, 1u);
}

TEST(TunnelFaults, ForgedResponseLeavesPeerCapabilitiesAlone) {
  Options o = with_obf(ObfuscationMode::Required);
  TunnelPair p(o, o);
  // B's advertised port travels in its response trailer.
  p.b->set_advertised_ports(*PortSet::parse("51000"));
  auto init = p.initiation(*p.a);
  std::vector<uint8_t> out(2048);
  auto response = result_bytes(p.deliver(*p.b, init, out));
  ASSERT_GT(response.size(), kResponseLen);
  auto forged = response;
  // With this byte flipped, no candidate key opens the response, so A must not take B's trailer.
  forged[50] ^= 1;  // the empty AEAD: no candidate opens
  ASSERT_TRUE(p.deliver(*p.a, forged, out).is_error());
  EXPECT_EQ(p.a->peer_capabilities(), 0u);
  EXPECT_FALSE(p.a->peer_ports().has_value());
  // The genuine response afterwards sets both the capabilities and the ports.
  ASSERT_EQ(p.deliver(*p.a, response, out).kind, Kind::SendToNetwork);
  EXPECT_EQ(p.a->peer_capabilities() & caps::kInnerFrames, caps::kInnerFrames);
  ASSERT_TRUE(p.a->peer_ports().has_value());
  EXPECT_EQ(p.a->peer_ports()->to_string(), "51000");
}

TEST(TunnelFaults, ReplayedInitiationDoesNotCountAsArrival) {
  TunnelPair p;
  auto init = p.initiation(*p.a);
  std::vector<uint8_t> out(2048);
  ASSERT_EQ(p.deliver(*p.b, init, out).kind, Kind::SendToNetwork);
  // Keeps the first arrival time so the later replay can be compared with it.
  auto first_time = p.b->last_initiation_received();
  p.advance_ms(3000);
  // 3 s later the same initiation is refused; its arrival time and count must stay as the first
  // delivery left them.
  ASSERT_TRUE(p.deliver(*p.b, init, out).is_error());
  EXPECT_EQ(p.b->last_initiation_received(), first_time);
  EXPECT_EQ(p.b->counters().initiations_received, 1u);
}

TEST(TunnelFaults, RespondModeDoesNotHoldSessionsItInitiated) {
  // A in "respond" initiates to a stock peer, which sends nothing until it has data: A's data
  // must go out at once, not wait for a message from the peer.
  TunnelPair p(with_pq(PqMode::Respond), {});
  // A uses PQ Respond, B the defaults; A's handshake completes with B as responder.
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(2048);
  auto pkt = ipv4_packet(64);
  // A initiated this session, so its data goes out at once rather than waiting in the queue.
  auto r = p.a->encapsulate(pkt, out, p.now);
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  auto msg = result_bytes(r);
  std::vector<uint8_t> out_b(2048);
  EXPECT_EQ(p.b->receive(msg, out_b, false, p.now).kind, Kind::DeliverIpv4);
}

TEST(TunnelSessions, RespondModeHoldsDataOnAnsweredSessionUntilPeerSpeaks) {
  Options o = with_pq(PqMode::Respond);
  TunnelPair p(o, o);
  // Here B answers A's initiation, so B's session is one it answered, not one it initiated.
  auto init = p.initiation(*p.a);
  std::vector<uint8_t> out(2048);
  auto r = p.deliver(*p.b, init, out);
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  const uint32_t b_index = read_u32le(r.data.data() + 4);
  auto response = result_bytes(r);
  std::vector<uint8_t> out_a(2048);
  // A's keepalive is kept back from B until later, so B has not yet heard A on the new session.
  auto keepalive = result_bytes(p.a->receive(response, out_a, false, p.now));
  // Makes the answered session current on B directly.
  p.b->set_current_session(b_index);
  auto pkt = ipv4_packet(64);
  // Data waits; keepalives pass.
  EXPECT_EQ(p.b->encapsulate(pkt, out, p.now).kind, Kind::Done);
  EXPECT_EQ(p.b->queue().size(), 1u);
  // An empty payload, a keepalive, is sealed and sent even while data is held.
  EXPECT_EQ(p.b->encapsulate({}, out, p.now).kind, Kind::SendToNetwork);
  // The peer's keepalive releases the queued packet.
  auto released = p.b->receive(keepalive, out, false, p.now);
  // The result of receiving the keepalive is the released data message, not Done.
  ASSERT_EQ(released.kind, Kind::SendToNetwork);
  EXPECT_EQ(p.b->queue().size(), 0u);
  auto data = result_bytes(released);
  EXPECT_EQ(p.a->receive(data, out_a, false, p.now).kind, Kind::DeliverIpv4);
}

TEST(TunnelFaults, QueuedPacketKeepsItsPlaceWithoutSession) {
  TunnelPair p;
  std::vector<uint8_t> out(2048);
  auto first = ipv4_packet(30, 1);
  auto second = ipv4_packet(30, 2);
  // The first packet starts the handshake and is queued; the second joins the queue behind it.
  ASSERT_EQ(p.a->encapsulate(first, out, p.now).kind, Kind::SendToNetwork);  // initiation
  ASSERT_EQ(p.a->encapsulate(second, out, p.now).kind, Kind::Done);          // in flight
  // Draining without a session sends nothing but keeps the order.
  p.a->send_queued_packet(out, p.now);
  // B initiates to A here, so A's session is one it answered, yet A sends on it without waiting.
  ASSERT_TRUE(p.handshake(*p.b, *p.a));
  auto r1 = p.a->send_queued_packet(out, p.now);
  ASSERT_EQ(r1.kind, Kind::SendToNetwork);
  auto m1 = result_bytes(r1);
  std::vector<uint8_t> out_b(2048);
  // B's session is the one from its own initiation; A answered, so A sends on it.
  auto d1 = p.b->receive(m1, out_b, false, p.now);
  ASSERT_EQ(d1.kind, Kind::DeliverIpv4);
  // The packets arrive in their original order, told apart by the source byte the helper wrote.
  EXPECT_EQ(d1.source[3], 1);
  auto m2 = result_bytes(p.a->send_queued_packet(out, p.now));
  auto d2 = p.b->receive(m2, out_b, false, p.now);
  ASSERT_EQ(d2.kind, Kind::DeliverIpv4);
  EXPECT_EQ(d2.source[3], 2);
}

TEST(TunnelFaults, NewStaticKeyDropsHandshakesAndSessions) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  p.advance_ms(100);
  // A second initiation is in flight, with B's answer in hand, when the key changes.
  auto init = p.initiation(*p.a);
  std::vector<uint8_t> out(2048);
  auto response = result_bytes(p.deliver(*p.b, init, out));
  ASSERT_EQ(response.size(), kResponseLen);
  auto fresh = testing::key_pair(7);
  // Replacing the static key clears the session and both handshake slots.
  p.a->set_static_key(fresh.priv, fresh.pub, nullptr);
  EXPECT_FALSE(p.a->current_session());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.a->handshake_state()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.a->previous_handshake_state()));
  // The response to the dropped initiation has nothing left to match.
  auto r = p.deliver(*p.a, response, out);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, TunnelError::UnexpectedPacket);
  EXPECT_EQ(p.a->own_public(), fresh.pub);
  // The tunnel's own limiter now checks mac1 for the new key.
  EXPECT_EQ(p.a->rate_limiter()->mac1_key(), mac1_key(fresh.pub));
}

TEST(TunnelFaultsDeathTest, MismatchedStaticKeyShowsOnlyPublicKeys) {
  TunnelPair p;
  auto fresh = testing::key_pair(7);
  auto other = testing::key_pair(8);
  const std::string priv_text = key_to_base64(fresh.priv.array());
  // A public key that does not match the private key aborts; the message names the given and
  // derived public keys.
  EXPECT_DEATH(p.a->set_static_key(fresh.priv, other.pub, nullptr),
               ::testing::HasSubstr("given " + key_to_base64(other.pub) + ", derived " +
                                    key_to_base64(fresh.pub)));
  // The same abort must never print the private key in base64.
  EXPECT_DEATH(p.a->set_static_key(fresh.priv, other.pub, nullptr),
               ::testing::Not(::testing::HasSubstr(priv_text)));
}

// ---- Sessions ----

TEST(TunnelSessions, CounterCeilingQueuesAndStartsAHandshake) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  // A ceiling of 3 leaves room for counters 0, 1 and 2 only.
  p.a->set_message_ceiling(3);
  p.advance_ms(5);
  std::vector<uint8_t> out(2048);
  auto pkt = ipv4_packet(40);
  // The handshake's keepalive took counter 0; two more packets reach the ceiling.
  EXPECT_EQ(p.a->encapsulate(pkt, out, p.now).kind, Kind::SendToNetwork);
  EXPECT_EQ(p.a->encapsulate(pkt, out, p.now).kind, Kind::SendToNetwork);
  // At the ceiling the tunnel sends a fresh initiation instead of sealing again, and the packet
  // waits.
  auto r = p.a->encapsulate(pkt, out, p.now);
  ASSERT_EQ(r.kind, Kind::SendToNetwork);
  EXPECT_EQ(r.data[0], kInitiationType) << "the exhausted session must not seal again";
  EXPECT_EQ(p.a->queue().size(), 1u);
  // A new session takes the waiting packet.
  std::vector<uint8_t> init(r.data.begin(), r.data.end());
  std::vector<uint8_t> out_b(2048);
  auto resp = result_bytes(p.b->receive(init, out_b, false, p.now));
  ASSERT_EQ(p.a->receive(resp, out, false, p.now).kind, Kind::SendToNetwork);
  // Restores the normal ceiling so the new session can seal the waiting packet.
  p.a->set_message_ceiling(Tunnel::kMessageCeiling);
  auto q = p.a->send_queued_packet(out, p.now);
  ASSERT_EQ(q.kind, Kind::SendToNetwork);
  EXPECT_EQ(q.data[0], kDataMessageType);
}

TEST(TunnelErrors, ReasonWordIsTheSnakeCaseName) {
  // Covers every error value from 0 through PqUnsupported.
  for (int i = 0; i <= static_cast<int>(TunnelError::PqUnsupported); ++i) {
    auto e = static_cast<TunnelError>(i);
    std::string snake;
    // Each capital starts a new word joined by '_', while digits and lowercase letters pass
    // through: WrongTai64nTimestamp becomes wrong_tai64n_timestamp.
    for (char ch : debug_name(e)) {
      if (ch >= 'A' && ch <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(ch - 'A' + 'a');
      } else {
        snake += ch;
      }
    }
    // "Tai64n" reads as one word.
    EXPECT_EQ(reason_word(e), snake) << debug_name(e);
  }
}

TEST(TunnelSessions, NoSessionForIndexIsNotCountedAsDecryptFailure) {
  TunnelPair p;
  std::vector<uint8_t> msg(48, 0);
  // A 48-byte data message with receiver index 5, which A has never issued.
  msg[0] = 4;
  msg[4] = 0x05;
  std::vector<uint8_t> out(2048);
  auto r = p.a->receive(msg, out, false, p.now);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, TunnelError::NoCurrentSession);
  // Missing sessions are counted apart from failed decryption.
  EXPECT_EQ(p.a->counters().replay_invalid_counter, 0u);
}

TEST(TunnelSessions, WrongIndexInOccupiedSlot) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(2048);
  auto msg = result_bytes(p.a->encapsulate(ipv4_packet(40), out, p.now));
  // Same slot (low 3 bits), other index.
  msg[5] ^= 0x01;
  std::vector<uint8_t> out_b(2048);
  auto r = p.b->receive(msg, out_b, false, p.now);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, TunnelError::WrongIndex);
}

TEST(TunnelSessions, ShortOutputBufferForData) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  auto pkt = ipv4_packet(100);
  // 100 bytes of payload plus 32 bytes of overhead needs 132; 131 fails and leaves the session
  // usable.
  std::vector<uint8_t> out(131);
  auto r = p.a->encapsulate(pkt, out, p.now);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error, TunnelError::DestinationBufferTooSmall);
  std::vector<uint8_t> exact(132);
  EXPECT_EQ(p.a->encapsulate(pkt, exact, p.now).kind, Kind::SendToNetwork);
}

TEST(TunnelSessions, NewerSessionBecomesCurrentOnFirstData) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  // B's current index from the first handshake.
  const uint32_t first = p.b->current_index();
  p.advance_ms(1000);
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  // After the second handshake B already has a different current index.
  EXPECT_NE(p.b->current_index(), first);
  std::vector<uint8_t> out(2048);
  auto msg = result_bytes(p.a->encapsulate(ipv4_packet(40), out, p.now));
  // A's next data message is addressed to B's current index.
  EXPECT_EQ(read_u32le(msg.data() + 4), p.b->current_index());
}

struct PayloadCase {
  const char* name;
  std::vector<uint8_t> payload;
  Kind kind;
  TunnelError error;
};

class TunnelPayloadTable : public ::testing::TestWithParam<PayloadCase> {};

// What an authenticated payload turns into on a session without inner frames.
TEST_P(TunnelPayloadTable, Classifies) {
  const auto& c = GetParam();
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  // Seal the raw payload with A's live session key, bypassing the tunnel's packet checks.
  auto s = p.a->current_session();
  std::vector<uint8_t> out(2048);
  // Prepares the payload with no padding source and a seeded random, writing into out.
  auto prepared = s->prepare(c.payload, out, nullptr, testing::seeded_random(1));
  ASSERT_TRUE(prepared);
  // Seals with A's sending key; len is the full message length written into out.
  size_t len = Session::seal(*prepared, *sending_key(*s), out);
  std::vector<uint8_t> msg(out.begin(), out.begin() + len);
  std::vector<uint8_t> out_b(2048);
  auto r = p.b->receive(msg, out_b, false, p.now);
  EXPECT_EQ(r.kind, c.kind);
  // Only error rows carry an error to compare with.
  if (c.kind == Kind::Error) {
    EXPECT_EQ(r.error, c.error);
  }
}

std::vector<uint8_t> chain_frame() {
  // A chain frame ChainForward accepts; the bad-version row differs in its second byte and is
  // refused.
  std::vector<uint8_t> f = {0x7F, 0x01, 0, 0, 0, 0, 0x01, 0x02, 9, 9};
  return f;
}
std::vector<uint8_t> truncated_v4() {
  auto p = ipv4_packet(40);
  // Byte 3 is the low byte of the IPv4 total-length field, so the header claims 60 bytes while
  // only 40 follow.
  p[3] = 60;  // claims 60 bytes
  return p;
}
std::vector<uint8_t> padded_v4() {
  auto p = ipv4_packet(40);
  // Adds 16 zero bytes after the 40-byte packet; the row expects these to be dropped and the
  // packet delivered.
  p.resize(56, 0);  // fill after the packet is cut off
  return p;
}

// Keepalives, well-formed IPv4 and IPv6, chain frames and framed payloads pass; truncated, too
// short, bad-version and bad-length inputs are refused as InvalidPacket.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelPayloadTable,
    ::testing::Values(
        PayloadCase{"keepalive", {}, Kind::Done, {}},
        PayloadCase{"ipv4", ipv4_packet(28), Kind::DeliverIpv4, {}},
        PayloadCase{"ipv4_with_fill", padded_v4(), Kind::DeliverIpv4, {}},
        PayloadCase{"ipv4_truncated", truncated_v4(), Kind::Error, TunnelError::InvalidPacket},
        PayloadCase{"ipv6", ipv6_packet(8), Kind::DeliverIpv6, {}},
        PayloadCase{"too_short", {0x45, 0, 0}, Kind::Error, TunnelError::InvalidPacket},
        PayloadCase{"chain_frame", chain_frame(), Kind::ChainForward, {}},
        PayloadCase{"chain_bad_version",
                    {0x7F, 0x02, 0, 0, 0, 0, 0, 1},
                    Kind::Error,
                    TunnelError::InvalidPacket},
        PayloadCase{"unknown_version", std::vector<uint8_t>(40, 0x20), Kind::Error,
                    TunnelError::InvalidPacket},
        // A plaintext starting with 0x01 is read as an inner frame on any session.
        PayloadCase{"framed_packet", {0x01, 0x01, 0x00, 0x00}, Kind::Done, {}},
        PayloadCase{"framed_bad_length",
                    {0x01, 0x01, 0x00, 0x09, 1},
                    Kind::Error,
                    TunnelError::InvalidPacket},
        PayloadCase{"framed_unknown_kind", {0x01, 0x09, 0x00, 0x00}, Kind::Done, {}},
        PayloadCase{"framed_short_challenge",
                    {0x01, 0x05, 0x00, 0x02, 1, 2},
                    Kind::Error,
                    TunnelError::InvalidPacket}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::tunnel
