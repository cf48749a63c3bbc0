/*
 * Checks the inner frame format carried inside decrypted data messages. A frame is a 4-byte
 * header: marker 0x01, a kind byte and a big-endian 16-bit body length, followed by the body and
 * optional fill. classify_plaintext maps a plaintext to a tag, kind and body span, with minimum
 * body lengths for some kinds. It treats a leading 0x01 as a frame even on sessions without inner
 * frames. The writer side checks header limits, the 8-byte path body, and the 40-byte big-endian
 * ledger encoding.
 */
#include "tunnel/inner_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/ledger.h"

namespace zq::tunnel {
namespace {

struct ParseCase {
  const char* name;
  std::vector<uint8_t> plaintext;
  bool inner_frames;
  bool ok;
  InnerTag tag;
  uint8_t kind;
  size_t body_offset, body_len;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Classify) {
  const auto& c = GetParam();
  // On failure the only error is InvalidPacket, and the position fields are not checked.
  auto f = classify_plaintext(c.plaintext, c.inner_frames);
  ASSERT_EQ(f.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(f.error(), TunnelError::InvalidPacket);
    return;
  }
  EXPECT_EQ(f->tag, c.tag);
  EXPECT_EQ(f->kind, c.kind);
  EXPECT_EQ(f->body_offset, c.body_offset);
  EXPECT_EQ(f->body_len, c.body_len);
}

std::vector<uint8_t> with_fill(std::vector<uint8_t> v, size_t n) {
  v.insert(v.end(), n, 0xAA);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"unframed_empty_is_keepalive", {}, false, true, InnerTag::Keepalive, 0, 0, 0},
        ParseCase{"unframed_packet", {0x45, 0, 0, 20}, false, true, InnerTag::Packet, 0, 0, 4},
        ParseCase{
            "unframed_0x01_is_a_frame", {0x01, 0x03, 0, 0}, false, true, InnerTag::Ledger, 3, 4, 0},
        ParseCase{"framed_empty", {}, true, false, {}, 0, 0, 0},
        ParseCase{"wrong_marker", {0x02, 0x01, 0, 0}, true, false, {}, 0, 0, 0},
        ParseCase{"short_header", {0x01, 0x01, 0}, true, false, {}, 0, 0, 0},
        ParseCase{"body_past_end", {0x01, 0x01, 0, 2, 9}, true, false, {}, 0, 0, 0},
        ParseCase{"packet_with_fill", with_fill({0x01, 0x01, 0, 2, 9, 9}, 5), true, true,
                  InnerTag::Packet, 1, 4, 2},
        ParseCase{"keepalive_fill_only", with_fill({0x01, 0x02, 0, 0}, 9), true, true,
                  InnerTag::Keepalive, 2, 4, 0},
        ParseCase{
            "keepalive_with_body", {0x01, 0x02, 0, 1, 7}, true, true, InnerTag::Unknown, 2, 4, 1},
        ParseCase{"chain_ledger", {0x01, 0x04, 0, 0}, true, true, InnerTag::ChainLedger, 4, 4, 0},
        ParseCase{"challenge_8", with_fill({0x01, 0x05, 0, 8}, 8), true, true, InnerTag::Challenge,
                  5, 4, 8},
        ParseCase{"challenge_7", with_fill({0x01, 0x05, 0, 7}, 8), true, false, {}, 0, 0, 0},
        ParseCase{"answer_7", with_fill({0x01, 0x06, 0, 7}, 8), true, false, {}, 0, 0, 0},
        ParseCase{"pq_12", with_fill({0x01, 0x07, 0, 12}, 12), true, true, InnerTag::PqFrame, 7, 4,
                  12},
        ParseCase{"pq_11", with_fill({0x01, 0x07, 0, 11}, 12), true, false, {}, 0, 0, 0},
        ParseCase{
            "unknown_kind_kept", {0x01, 0xC8, 0, 0}, true, true, InnerTag::Unknown, 0xC8, 4, 0},
        ParseCase{"kind_zero_unknown", {0x01, 0x00, 0, 0}, true, true, InnerTag::Unknown, 0, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InnerFrameWriter, HeaderAndLimits) {
  std::vector<uint8_t> out(8);
  // The call returns the 4 header bytes written and also checks that the 4-byte payload fits, so 5
  // no longer fits in 8 bytes.
  ASSERT_EQ(write_inner_header(out, 3, 4).value(), 4u);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(write_inner_header(out, 3, 5).error(), InnerFrameError::DestinationBufferTooSmall);
  std::vector<uint8_t> big(70000);
  // 65536 does not fit the 16-bit length field, so it is refused even though the buffer is large
  // enough.
  EXPECT_EQ(write_inner_header(big, 1, 65536).error(), InnerFrameError::PayloadTooLarge);
  EXPECT_EQ(debug_name(InnerFrameError::PayloadTooLarge), "PayloadTooLarge");
}

TEST(InnerFrameWriter, PathBodyIsBigEndianWithZeroTail) {
  std::vector<uint8_t> b(8, 0xFF);
  // Writes the token big-endian at bytes 0 to 3 and the flags at byte 4, and zeroes bytes 5 to 7
  // over the 0xFF fill.
  write_path_body(b, PathBody{0x01020304, 0x81});
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4, 0x81, 0, 0, 0}));
  auto p = parse_path_body(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->token, 0x01020304u);
  EXPECT_EQ(p->flags, 0x81);
  // Parsing needs all 8 bytes; 7 are refused.
  EXPECT_FALSE(parse_path_body(std::span<const uint8_t>(b).first(7)));
}

TEST(LedgerCodec, FieldsAtTheirOffsets) {
  Ledger l;
  l.packets_sent_to_us = 0x0102030405060708;
  l.bytes_sent_to_us = 0x1112131415161718;
  l.packets_received_from_us = 0x2122232425262728;
  l.bytes_received_from_us = 0x3132333435363738;
  l.handshake_inits_received = 0x41424344;
  l.source_port_as_seen = 0x5152;
  l.reserved = 0x60;
  l.flags = 0x05;  // egress ok, role 2: an exit ledger
  // Four 64-bit counters go at offsets 0, 8, 16 and 24 and the 32-bit count at 32, all big-endian.
  // The port goes at 36, reserved at 38 and flags at 39, for 40 bytes in all.
  const auto b = encode_ledger(l);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[15], 0x18);
  EXPECT_EQ(b[16], 0x21);
  EXPECT_EQ(b[31], 0x38);
  EXPECT_EQ(b[32], 0x41);
  EXPECT_EQ(b[36], 0x51);
  EXPECT_EQ(b[37], 0x52);
  EXPECT_EQ(b[38], 0x60);
  EXPECT_EQ(b[39], 0x05);
  std::vector<uint8_t> longer(b.begin(), b.end());
  longer.push_back(0x99);  // bytes past 40 are ignored
  auto back = parse_ledger_body(longer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_TRUE(back->is_exit());
  EXPECT_TRUE(back->egress_ok());
  // 39 bytes are refused, so a parse never reads past a short body.
  EXPECT_FALSE(parse_ledger_body(std::span<const uint8_t>(b).first(39)));
}

}  // namespace
}  // namespace zq::tunnel
