// Reading a service's ECHConfigList (outside input) down to the configurations this client can
// use: version 0xfe0d, KEM DHKEM(X25519, HKDF-SHA256), and at least one cipher suite of the HPKE
// sender's table. Kept configurations are copied byte for byte (their bytes enter the HPKE info),
// in the list's order; the others are dropped whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zq::crypto {

constexpr uint16_t kEchConfigVersion = 0xfe0d;

struct EchConfigSummary {
  uint8_t config_id = 0;
  std::string public_name;
  // The suite of the HPKE table this configuration is matched with (the first table entry it
  // offers, in table order): its AEAD id.
  uint16_t aead = 0;
};

struct UsableEchConfigs {
  std::vector<uint8_t> list;  // an ECHConfigList (two-byte length, then the kept configurations)
  std::vector<EchConfigSummary> configs;
};

// Nothing when the list's framing is broken (a length that runs past its end, trailing bytes) or
// when no configuration is usable. A configuration that does not parse inside sound framing is
// dropped like one of another KEM.
std::optional<UsableEchConfigs> usable_ech_configs(std::span<const uint8_t> config_list);

}  // namespace zq::crypto
