#include "crypto/ech_config.h"

#include "base/bytes.h"
#include "crypto/hpke.h"

namespace zq::crypto {

namespace {

// A field with a big-endian length prefix of `width` bytes.
std::span<const uint8_t> vec(ByteReader& r, size_t width) {
  return r.bytes(size_t(r.uint_be(width)));
}

// Parses the contents of one version-0xfe0d ECHConfig. Returns false when it does not parse;
// `usable` tells whether it matches the HPKE table.
bool read_config(std::span<const uint8_t> contents, EchConfigSummary& out, bool& usable) {
  ByteReader r(contents);
  const uint8_t config_id = r.u8();
  const uint16_t kem = r.u16be();
  const auto public_key = vec(r, 2);
  const auto suites = vec(r, 2);
  (void)r.u8();  // maximum_name_length
  const auto public_name = vec(r, 1);
  (void)vec(r, 2);  // extensions
  if (!r.ok() || r.remaining() != 0) return false;
  if (public_key.empty() || suites.empty() || suites.size() % 4 != 0 || public_name.empty()) {
    return false;
  }
  out.config_id = config_id;
  out.public_name.assign(public_name.begin(), public_name.end());
  usable = false;
  if (kem != crypto::kHpkeKemX25519 || public_key.size() != 32) return true;
  for (const crypto::RingHpke* suite : crypto::RingHpke::suites()) {
    ByteReader s(suites);
    while (s.remaining() > 0) {
      const uint16_t kdf = s.u16be();
      const uint16_t aead = s.u16be();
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
  const auto body = vec(outer, 2);
  if (!outer.ok() || outer.remaining() != 0) return std::nullopt;
  ByteReader r(body);
  std::vector<uint8_t> kept;
  UsableEchConfigs result;
  while (r.remaining() > 0) {
    const size_t start = r.position();
    const uint16_t version = r.u16be();
    const auto contents = vec(r, 2);
    if (!r.ok()) return std::nullopt;
    if (version != kEchConfigVersion) continue;  // a version we do not speak
    EchConfigSummary summary;
    bool usable = false;
    // A configuration that does not parse is dropped like one we cannot use: the framing around
    // it held, so the others are still sound.
    if (!read_config(contents, summary, usable) || !usable) continue;
    const auto whole = body.subspan(start, r.position() - start);
    kept.insert(kept.end(), whole.begin(), whole.end());
    result.configs.push_back(std::move(summary));
  }
  if (result.configs.empty()) return std::nullopt;
  // The kept configurations are a part of a list whose length fit two bytes, so they fit too.
  result.list = {uint8_t(kept.size() >> 8), uint8_t(kept.size())};
  result.list.insert(result.list.end(), kept.begin(), kept.end());
  return result;
}

}  // namespace zq::crypto
