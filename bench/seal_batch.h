// Sealing jobs for the crypto benchmarks: messages of 1,420 bytes, each in a 2,048-byte place
// as the TUN read path lays them out, counters 0, 1, 2, ... under one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/runtime/crypto_pool.h"
#include "tunnel/session.h"

namespace zq::bench {

inline constexpr size_t kSealPacket = 1420;
inline constexpr size_t kSealPlace = 2048;

inline void fill_seal_batch(device::JobBatch& b, size_t messages,
                            const std::shared_ptr<tunnel::KeyState>& key) {
  b.data.assign(messages * kSealPlace, 0x5a);
  for (size_t m = 0; m < messages; ++m) {
    device::CryptoJob j;
    j.kind = device::CryptoJobKind::Seal;
    j.offset = static_cast<uint32_t>(m * kSealPlace);
    j.seal.message.counter = m;
    j.seal.message.plaintext_len = kSealPacket;
    j.seal.key = key.get();
    j.key = b.key_index(*key);
    b.jobs.push_back(j);
  }
}

}  // namespace zq::bench
