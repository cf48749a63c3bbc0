#include "wire/ech_config.h"

#include "base/byte_io.h"
#include "crypto/hpke.h"

namespace zq::wire {

namespace {

// Parses the contents of one version-0xfe0d ECHConfig. Returns false when it does not parse;
// `usable` tells whether it matches the HPKE table.
bool read_config(std::span<const uint8_t> contents, EchConfigSummary& out, bool& usable) {
  ByteReader r(contents);
  uint8_t config_id = 0, max_name_len = 0;
  uint16_t kem = 0;
  std::span<const uint8_t> public_key, suites, public_name, extensions;
  if (!r.u8(config_id) || !r.u16(kem) || !r.vec16(public_key) || !r.vec16(suites) ||
      !r.u8(max_name_len) || !r.vec8(public_name) || !r.vec16(extensions) || !r.done()) {
    return false;
  }
  if (public_key.empty() || suites.empty() || suites.size() % 4 != 0 || public_name.empty()) {
    return false;
  }
  out.config_id = config_id;
  out.public_name.assign(public_name.begin(), public_name.end());
  usable = false;
  if (kem != crypto::kHpkeKemX25519 || public_key.size() != 32) return true;
  for (const crypto::RingHpke* suite : crypto::RingHpke::suites()) {
    ByteReader s(suites);
    while (!s.empty()) {
      uint16_t kdf = 0, aead = 0;
      s.u16(kdf);
      s.u16(aead);
      if (kdf == suite->suite().kdf && aead == suite->suite().aead) {
        out.aead = aead;
        usable = true;
        return true;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<UsableEchConfigs> usable_ech_configs(std::span<const uint8_t> config_list) {
  ByteReader outer(config_list);
  std::span<const uint8_t> body;
  if (!outer.vec16(body) || !outer.done()) return std::nullopt;
  ByteReader r(body);
  ByteWriter kept;
  UsableEchConfigs result;
  while (!r.empty()) {
    const size_t start = r.position();
    uint16_t version = 0;
    std::span<const uint8_t> contents;
    if (!r.u16(version) || !r.vec16(contents)) return std::nullopt;
    if (version != kEchConfigVersion) continue;  // a version we do not speak
    EchConfigSummary summary;
    bool usable = false;
    // A configuration that does not parse is dropped like one we cannot use: the framing around
    // it held, so the others are still sound.
    if (!read_config(contents, summary, usable) || !usable) continue;
    kept.bytes(body.subspan(start, r.position() - start));
    result.configs.push_back(std::move(summary));
  }
  if (result.configs.empty()) return std::nullopt;
  ByteWriter list;
  if (!list.vec16(kept.data())) return std::nullopt;
  result.list = list.take();
  return result;
}

}  // namespace zq::wire
