// zq-fuzz: device
// Every datagram from the network passes the receive checks before any peer sees it. The input
// is two control bytes (listener kind, obfuscation mode, a GRO segment size) and the datagram.
// The checks must never touch bytes outside the datagram, must leave a refused segment as it
// was, and may only ever rewrite the 16 header bytes of one they take.
#include "device/datapath/rx_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::device;
  if (size < 3 || size > 70'000) return 0;
  const bool mesh = data[0] & 1;
  const auto mode = static_cast<zq::tunnel::ObfuscationMode>((data[0] >> 1) % 3);
  const uint16_t gro = static_cast<uint16_t>(data[1] * 64 + (data[0] >> 3));
  std::vector<uint8_t> datagram(data + 2, data + size);

  zq::crypto::Key recv{};
  for (size_t i = 0; i < recv.size(); ++i) recv[i] = static_cast<uint8_t>(i);
  const zq::tunnel::RecentMaskKey recent[] = {{zq::crypto::Key{7}, 0x010203}};

  const std::optional<uint16_t> gro_size = gro == 0 ? std::nullopt : std::optional<uint16_t>(gro);
  if (datagram_oversized(datagram.size(), gro_size, false)) return 0;
  const size_t n = gro_segment_count(datagram.size(), gro_size);
  size_t covered = 0;
  for (size_t k = 0; k < n; ++k) {
    auto seg = gro_segment(datagram, gro_size, k);
    if (seg.data() != datagram.data() + covered) std::abort();
    covered += seg.size();
    std::vector<uint8_t> copy(seg.begin(), seg.end());  // exact size for the sanitizers
    const std::vector<uint8_t> before = copy;
    auto check = check_and_unmask(copy, mesh, recv, recent);
    if (!check.accepted) {
      if (copy != before) std::abort();
      continue;
    }
    if (copy.size() > 16 &&
        std::memcmp(copy.data() + 16, before.data() + 16, copy.size() - 16) != 0)
      std::abort();
    if (auto kind = classify_message(copy, mode)) {
      (void)message_receiver_index(*kind, copy);
    }
    (void)pinned_counted_as(copy);
  }
  if (covered != datagram.size()) std::abort();
  return 0;
}
