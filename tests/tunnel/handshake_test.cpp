// Known-answer test of the handshake and the first data messages against vectors written by an
// independent script (scripts/fixtures/handshake_vectors.py), plus the primitives it rests on.
#include "tunnel/handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::result_bytes;
using Kind = TunnelResult::Kind;

// Loads vectors.json from the fixtures directory before each test. An ASSERT in SetUp stops that
// test when the file is missing or does not parse, so the helpers below always read a parsed
// object.
class HandshakeVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(ZQ_FIXTURES) + "/handshake/vectors.json");
    ASSERT_TRUE(in) << "missing fixture";
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse(ss.str());
    ASSERT_TRUE(parsed) << parsed.error();
    v_ = *parsed;
  }
  // A missing or non-hex field records a failure and yields an empty vector, so the test goes on
  // and fails at its comparisons instead of crashing.
  std::vector<uint8_t> bytes(const char* name) {
    auto s = json::get_string(v_, name);
    EXPECT_TRUE(s) << name;
    auto d = hex_decode(s.value_or(""));
    EXPECT_TRUE(d) << name;
    return d.value_or(std::vector<uint8_t>{});
  }
  // The bytes are copied only when the field holds exactly 32 bytes; otherwise the secret keeps
  // its default contents, and an earlier EXPECT has already flagged the field.
  Secret<32> secret(const char* name) {
    auto b = bytes(name);
    Secret<32> s;
    if (b.size() == 32) std::memcpy(s.data(), b.data(), 32);
    return s;
  }
  // -1 marks a missing integer field.
  int64_t num(const char* name) { return json::get_int(v_, name).value_or(-1); }
  json::Json v_;
};

TEST_F(HandshakeVectors, InitialValuesMatch) {
  auto ck = bytes("initial_chain_key");
  auto h = bytes("initial_hash");
  EXPECT_EQ(std::vector<uint8_t>(noise::kInitialChainKey.begin(), noise::kInitialChainKey.end()),
            ck);
  EXPECT_EQ(std::vector<uint8_t>(noise::kInitialHash.begin(), noise::kInitialHash.end()), h);
}

TEST_F(HandshakeVectors, InitiationResponseKeepaliveAndDataMatchByteForByte) {
  // Both tunnels are created at boot_ns, and every message is produced at a time elapsed_ns later,
  // so the timing state matches the script's.
  const BootTime created{num("boot_ns")};
  const BootTime at = created + Nanos(num("elapsed_ns"));
  Secret<32> a_priv = secret("initiator_static_private");
  Secret<32> b_priv = secret("responder_static_private");
  Key a_pub = noise::public_key_of(a_priv);
  Key b_pub = noise::public_key_of(b_priv);

  auto config = [&](const Secret<32>& own, const Key& peer, int64_t index) {
    TunnelConfig c;
    c.static_private = own;
    c.peer_public = peer;
    c.preshared_key = secret("preshared_key");
    // The fixture index is moved above the low eight bits, so each tunnel's local index has a zero
    // low byte.
    c.local_index = static_cast<uint32_t>(index) << 8;
    c.now = created;
    c.wall_now = WallTime{num("wall_sec"), static_cast<uint32_t>(num("wall_nsec"))};
    return c;
  };
  testing::ScriptedRandom ra, rb;
  Tunnel a(config(a_priv, b_pub, num("initiator_peer_index")), ra.fill());
  Tunnel b(config(b_priv, a_pub, num("responder_peer_index")), rb.fill());
  // The ephemeral private keys are queued after construction and before the first handshake step,
  // so the initiation and the response draw exactly the script's keys.
  ra.push(bytes("initiator_ephemeral_private"));
  rb.push(bytes("responder_ephemeral_private"));

  std::vector<uint8_t> out_a(512), out_b(512);
  auto init = a.send_handshake_initiation(out_a, at, {});
  ASSERT_EQ(init.kind, Kind::SendToNetwork);
  EXPECT_EQ(hex_encode(init.data), hex_encode(bytes("initiation")));

  auto init_msg = result_bytes(init);
  auto resp = b.receive(init_msg, out_b, false, at);
  ASSERT_EQ(resp.kind, Kind::SendToNetwork);
  EXPECT_EQ(hex_encode(resp.data), hex_encode(bytes("response")));

  auto resp_msg = result_bytes(resp);
  auto ka = a.receive(resp_msg, out_a, false, at);
  ASSERT_EQ(ka.kind, Kind::SendToNetwork);
  EXPECT_EQ(hex_encode(ka.data), hex_encode(bytes("keepalive")));

  auto ka_msg = result_bytes(ka);
  // The responder takes the keepalive without sending anything back, which completes its side
  // before either side sends data.
  ASSERT_EQ(b.receive(ka_msg, out_b, false, at).kind, Kind::Done);

  auto packet = bytes("packet");
  auto da = a.encapsulate(packet, out_a, at);
  ASSERT_EQ(da.kind, Kind::SendToNetwork);
  EXPECT_EQ(hex_encode(da.data), hex_encode(bytes("data_from_initiator")));
  // Each side's first data message is checked, so both the sending keys and their counters must
  // match the script.
  auto db = b.encapsulate(packet, out_b, at);
  ASSERT_EQ(db.kind, Kind::SendToNetwork);
  EXPECT_EQ(hex_encode(db.data), hex_encode(bytes("data_from_responder")));
}

TEST_F(HandshakeVectors, HmacAndKeyedMacs) {
  auto key = bytes("hmac_key");
  auto data = bytes("hmac_data");
  // HMAC built on BLAKE2s is compared with the RFC 2104 construction from the script; keyed_mac is
  // then checked at 16-byte and 32-byte output sizes.
  auto h = noise::hmac_blake2s(key, data);
  EXPECT_EQ(hex_encode(h.array()), hex_encode(bytes("hmac_rfc2104")));
  EXPECT_EQ(hex_encode(noise::keyed_mac(bytes("mac16_key"), bytes("mac16_data"))),
            hex_encode(bytes("mac16")));
  EXPECT_EQ(hex_encode(noise::keyed_mac(bytes("mac32_key"), data)), hex_encode(bytes("mac32")));
  // The pair form equals the form over the concatenation, wherever the split falls.
  for (size_t split : {size_t{0}, size_t{5}, data.size()}) {
    auto a = std::span<const uint8_t>(data).first(split);
    auto b = std::span<const uint8_t>(data).subspan(split);
    EXPECT_EQ(noise::keyed_mac_pair(key, a, b), noise::keyed_mac(key, data)) << split;
  }
}

TEST(Noise, Tai64nLayout) {
  auto ts = noise::tai64n(WallTime{1, 2});
  // 2^62 + 37 + 1 seconds, big-endian; then 2 nanoseconds.
  const std::array<uint8_t, 12> want = {0x40, 0, 0, 0, 0, 0, 0, 0x26, 0, 0, 0, 2};
  EXPECT_EQ(ts, want);
  // A timestamp is newer when either the seconds or, with equal seconds, the nanoseconds are
  // larger. An equal timestamp is not newer, so a replayed initiation with the same time is
  // refused.
  EXPECT_TRUE(noise::timestamp_newer(noise::tai64n(WallTime{1, 3}), ts));
  EXPECT_TRUE(noise::timestamp_newer(noise::tai64n(WallTime{2, 0}), ts));
  EXPECT_FALSE(noise::timestamp_newer(ts, ts));
}

TEST(Noise, HandshakeAeadRefusesShortAndForged) {
  noise::SecretKey k;
  k.data()[0] = 1;
  noise::Hash h{};
  std::array<uint8_t, 12> pt{1, 2, 3};
  // 12 plaintext bytes seal to 28 bytes: the plaintext plus a 16-byte tag.
  std::array<uint8_t, 28> ct{};
  noise::aead_seal_handshake(k, pt, h, ct);
  std::array<uint8_t, 12> back{};
  ASSERT_TRUE(noise::aead_open_handshake(k, ct, h, back));
  EXPECT_EQ(back, pt);
  ct[3] ^= 1;
  auto bad = noise::aead_open_handshake(k, ct, h, back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TunnelError::InvalidAeadTag);
  std::array<uint8_t, 10> shorter{};
  // Input shorter than a tag is refused with the same InvalidAeadTag error as a forged tag, not
  // with a length error.
  auto too_short = noise::aead_open_handshake(k, shorter, h, {});
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), TunnelError::InvalidAeadTag);
}

TEST(Noise, LowOrderEphemeralIsRefused) {
  // An initiation whose ephemeral key is a point of small order opens to nothing.
  auto b = testing::key_pair(2);
  std::vector<uint8_t> msg(kInitiationLen, 0);
  msg[0] = 1;  // ephemeral key of all zeros: a low-order point
  // The refusal is reported as InvalidAeadTag, so a caller cannot tell it apart from a failed
  // decryption.
  auto r = open_initiation_static(b.priv, b.pub, msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TunnelError::InvalidAeadTag);
}

}  // namespace
}  // namespace zq::tunnel
