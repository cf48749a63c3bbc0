// zq-fuzz: tunnel
// Any datagram handed to a tunnel: handshake messages of every type and length through the
// trailer gate and the handshake, and data messages on an established session.
//
// Input: one flag byte, then the message.
//   bits 0-1 obfuscation (off, auto, required), bits 2-3 post-quantum mode (off, respond,
//   require), bit 4 the receiving tunnel has an initiation in flight, bit 5 a session exists,
//   bit 6 a short output buffer; bit 7: the rest is key text for the two key parsers instead
//   (configuration files, the command line and the UAPI socket feed them outside input).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"
#include "tunnel/key_text.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_test_util.h"

using namespace zq;
using namespace zq::tunnel;

namespace {

RandomFill seeded(uint64_t seed) { return tunnel::testing::seeded_random(seed); }
Secret<32> fixed_key(uint8_t seed) { return tunnel::testing::key_pair(seed).priv; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zq::log::init(stderr, false, *zq::log::Filter::parse("error"));
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  if (flags & 0x80) {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto a = parse_key(text);
    auto b = parse_uapi_key(text);
    // Whatever parses must write back to a form that parses to the same key.
    if (a && parse_key(key_to_base64(*a)) != a) __builtin_trap();
    if (b && parse_uapi_key(key_to_hex(*b)) != b) __builtin_trap();
    return 0;
  }
  static const Secret<32> ka = fixed_key(1), kb = fixed_key(2);
  static const Key pa = noise::public_key_of(ka), pb = noise::public_key_of(kb);
  const BootTime now = BootTime::from_s(1000);

  auto make = [&](const Secret<32>& own, const Key& peer, uint32_t index, uint64_t seed) {
    TunnelConfig c;
    c.static_private = own;
    c.peer_public = peer;
    c.local_index = index << 8;
    c.obfuscation = static_cast<ObfuscationMode>(std::min<uint8_t>(flags & 3, 2));
    c.now = now;
    c.wall_now = WallTime{1'765'000'000, 0};
    auto t = std::make_unique<Tunnel>(c, seeded(seed));
    t->set_pq_mode(static_cast<PqMode>(std::min<uint8_t>((flags >> 2) & 3, 2)));
    return t;
  };
  auto a = make(ka, pb, 1, 7);
  auto b = make(kb, pa, 2, 9);
  std::vector<uint8_t> out(2048), scratch(2048);

  if (flags & 0x20) {
    // A real handshake so that data messages meet a session.
    auto i = a->send_handshake_initiation(scratch, now, {.force = true});
    if (i.is_send()) {
      std::vector<uint8_t> m(i.data.begin(), i.data.end());
      auto r = b->receive(m, out, false, now);
      if (r.is_send()) {
        std::vector<uint8_t> resp(r.data.begin(), r.data.end());
        auto k = a->receive(resp, scratch, false, now);
        if (k.is_send()) {
          std::vector<uint8_t> ka_msg(k.data.begin(), k.data.end());
          b->receive(ka_msg, out, false, now);
        }
      }
    }
  }
  if (flags & 0x10) b->send_handshake_initiation(scratch, now, {.force = true});

  std::vector<uint8_t> msg(data + 1, data + size);
  const size_t out_len = (flags & 0x40) ? 40 : out.size();
  b->receive(msg, std::span(out.data(), out_len), false, now);
  std::vector<uint8_t> again(data + 1, data + size);
  b->receive(again, std::span(out.data(), out_len), true, now + std::chrono::seconds(1));
  b->send_queued_packet(out, now);
  return 0;
}
