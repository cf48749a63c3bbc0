// zq-fuzz: wire
// A service's ECHConfigList through the reader: whatever it keeps is a well-formed list of whole
// configurations copied from the input, every one usable, and reading the result again keeps
// all of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/ech_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto r = zq::crypto::usable_ech_configs(in);
  if (!r) return 0;
  if (r->configs.empty() || r->list.size() < 2 || r->list.size() > in.size()) std::abort();
  if (size_t(r->list[0] << 8 | r->list[1]) != r->list.size() - 2) std::abort();
  for (const auto& c : r->configs) {
    if (c.aead != 0x0001 && c.aead != 0x0003) std::abort();
  }
  const auto again = zq::crypto::usable_ech_configs(r->list);
  if (!again || again->list != r->list || again->configs.size() != r->configs.size()) {
    std::abort();
  }
  return 0;
}
