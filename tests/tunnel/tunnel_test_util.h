// Helpers shared by the tunnel tests: deterministic random sources, key pairs, tunnel pairs and
// small IP packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/secret.h"
#include "base/xorshift.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"

namespace zq::tunnel::testing {

// A reproducible stream of bytes (the high byte of each xorshift step), so a run replays exactly.
inline RandomFill seeded_random(uint64_t seed) {
  auto state = std::make_shared<uint64_t>(seed ? seed : 1);
  return [state](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>(xorshift_next(*state) >> 56);
  };
}

// Hands out queued byte strings in order (each request takes bytes from the front), then zeros.
struct ScriptedRandom {
  std::shared_ptr<std::deque<uint8_t>> bytes = std::make_shared<std::deque<uint8_t>>();
  void push(std::span<const uint8_t> b) { bytes->insert(bytes->end(), b.begin(), b.end()); }
  RandomFill fill() const {
    auto q = bytes;
    return [q](std::span<uint8_t> out) {
      for (auto& b : out) {
        if (q->empty()) {
          b = 0;
        } else {
          b = q->front();
          q->pop_front();
        }
      }
    };
  }
};

struct KeyPair {
  Secret<32> priv;
  Key pub{};
};

inline KeyPair key_pair(uint8_t seed) {
  KeyPair k;
  for (size_t i = 0; i < 32; ++i) k.priv.data()[i] = static_cast<uint8_t>(seed * 31 + i * 3 + 1);
  noise::clamp_private(k.priv);
  k.pub = noise::public_key_of(k.priv);
  return k;
}

struct Options {
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  PqMode pq = PqMode::Off;
  bool header_mask = false;
  bool trailer_v2 = false;
  PaddingRange padding;
  std::optional<Secret<32>> psk;
};

inline TunnelConfig make_config(const KeyPair& own, const Key& peer, uint32_t peer_index,
                                const Options& o, BootTime now) {
  TunnelConfig c;
  c.static_private = own.priv;
  c.peer_public = peer;
  c.preshared_key = o.psk;
  c.local_index = peer_index << 8;
  c.padding = o.padding;
  c.obfuscation = o.obfuscation;
  c.header_mask = o.header_mask;
  c.trailer_v2 = o.trailer_v2;
  c.now = now;
  c.wall_now = WallTime{1'765'000'000, 500};
  return c;
}

// Two tunnels for one key pair, A (index 1) and B (index 2).
struct TunnelPair {
  KeyPair ka = key_pair(1);
  KeyPair kb = key_pair(2);
  BootTime now = BootTime::from_s(1000);
  std::unique_ptr<Tunnel> a;
  std::unique_ptr<Tunnel> b;
  std::vector<uint8_t> buf_a = std::vector<uint8_t>(2048);
  std::vector<uint8_t> buf_b = std::vector<uint8_t>(2048);

  explicit TunnelPair(const Options& oa = {}, const Options& ob = {}) {
    a = std::make_unique<Tunnel>(make_config(ka, kb.pub, 1, oa, now), seeded_random(11));
    b = std::make_unique<Tunnel>(make_config(kb, ka.pub, 2, ob, now), seeded_random(22));
    a->set_pq_mode(oa.pq);
    b->set_pq_mode(ob.pq);
  }

  void advance_ms(int64_t ms) { now = now + std::chrono::milliseconds(ms); }

  // Copies of messages so that tests can replay and tamper with them.
  std::vector<uint8_t> initiation(Tunnel& t, bool force = true, bool kick = false) {
    std::vector<uint8_t> out(2048);
    auto r = t.send_handshake_initiation(out, now, {.force = force, .kick = kick});
    if (!r.is_send()) return {};
    return {r.data.begin(), r.data.end()};
  }
  TunnelResult deliver(Tunnel& t, std::vector<uint8_t> msg, std::vector<uint8_t>& out) {
    return t.receive(msg, out, false, now);
  }
  // A full handshake started by `init`; returns false when any step did not answer as usual.
  bool handshake(Tunnel& init, Tunnel& resp) {
    auto i = initiation(init);
    if (i.empty()) return false;
    std::vector<uint8_t> out(2048);
    auto r = resp.receive(i, out, false, now);
    if (!r.is_send()) return false;
    std::vector<uint8_t> response(r.data.begin(), r.data.end());
    std::vector<uint8_t> out2(2048);
    auto k = init.receive(response, out2, false, now);
    if (!k.is_send()) return false;
    std::vector<uint8_t> keepalive(k.data.begin(), k.data.end());
    std::vector<uint8_t> out3(2048);
    auto d = resp.receive(keepalive, out3, false, now);
    return d.is_done() || d.is_send();
  }
};

// Options for a pair whose tunnels announce inner frames (ledgers travel as inner frames).
inline Options framed() {
  Options o;
  o.obfuscation = ObfuscationMode::Auto;
  return o;
}

// The bytes of a result, kept past the next call that reuses its buffer.
inline std::vector<uint8_t> result_bytes(const TunnelResult& r) {
  return {r.data.begin(), r.data.end()};
}

// A minimal IPv4 packet: header with total length, protocol UDP, source 10.0.0.<src>.
inline std::vector<uint8_t> ipv4_packet(size_t total, uint8_t src = 1, uint8_t fill = 0x5A) {
  std::vector<uint8_t> p(total, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[9] = 17;
  p[12] = 10;
  p[13] = 0;
  p[14] = 0;
  p[15] = src;
  p[16] = 10;
  p[17] = 0;
  p[18] = 0;
  p[19] = 99;
  return p;
}

inline std::vector<uint8_t> ipv6_packet(size_t payload) {
  std::vector<uint8_t> p(40 + payload, 0x33);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  for (int i = 8; i < 24; ++i) p[i] = static_cast<uint8_t>(0xF0 + (i & 7));
  return p;
}

}  // namespace zq::tunnel::testing
