// Counters and switches shared by every device of the process: u64 atomics, never reset, read
// by the stats line of `zq run --stats` in its "counters" object.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zq::device {

using Bucket5 = std::array<std::atomic<uint64_t>, 5>;

struct ProcessCounters {
  std::atomic<uint64_t> peer_src_spoofed{0};
  std::atomic<uint64_t> unparseable_inner_source{0};
  Bucket5 tx_batch_buckets{};
  Bucket5 rx_batch_buckets{};
  Bucket5 rx_gso_buckets{};  // coalesced TUN writes of 1, 2-3, 4-7, 8-15, 16+ packets
  std::atomic<uint64_t> rx_gso_unsplittable{0};
  std::atomic<uint64_t> rx_gro_slots{0};
  std::atomic<uint64_t> rx_gro_segments{0};
  std::atomic<uint64_t> oversized_datagram{0};
  std::atomic<uint64_t> oversized_tun_frame{0};
  std::atomic<uint64_t> tx_send_dropped{0};
  std::atomic<uint64_t> tx_gso_fallback{0};
  std::atomic<uint64_t> tx_gso_disabled{0};
  std::atomic<uint64_t> batch_io_disabled{0};
  std::atomic<uint64_t> rx_gro_unavailable{0};
  std::atomic<uint64_t> tun_write_failed{0};

  // Send-path switches that a freshly created socket clears again.
  std::atomic<bool> batch_send_fallback{false};
  std::atomic<bool> gso_disabled{false};
};

ProcessCounters& process_counters();

// Bucket of a count: 1, 2-3, 4-7, 8-15, 16 and more (floor(log2(count)), at most 4).
inline unsigned bucket_of(uint64_t count) {
  unsigned b = 0;
  while (count > 1 && b < 4) {
    count >>= 1;
    ++b;
  }
  return b;
}

}  // namespace zq::device
