// zq-fuzz: device
// Frames read from a TUN queue with the virtio-net header come from the host's stack, and the
// packets the receive path writes back come out of the tunnel: both are split, checked and
// coalesced here. The input is one frame (header and packet); the same bytes are then read as
// a run of packets, each a 2-byte big-endian length and the packet, written through a
// coalescing slot into a sink that keeps nothing.
#include "device/io/tun_offload.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

ssize_t discard(int, const struct iovec* iov, int n) {
  ssize_t total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<ssize_t>(iov[i].iov_len);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::device;
  using zq::fold_sum;
  using zq::ones_complement_sum;
  if (size > 70'000) return 0;
  std::vector<uint8_t> frame(data, data + size);
  std::vector<uint8_t> segments(80 * 1024);
  auto slices = unpack_vnet_frame(frame.data(), frame.size(), segments);
  for (const auto& s : slices) {
    const uint8_t* base = s.in_segments ? segments.data() : frame.data();
    const size_t limit = s.in_segments ? segments.size() : frame.size();
    if (s.offset + s.length > limit) __builtin_trap();
    // Every IPv4 segment that came out of a split carries a correct header checksum.
    if (s.in_segments && s.length >= 20 && base[s.offset] == 0x45 &&
        fold_sum(ones_complement_sum(base + s.offset, 20, 0)) != 0xFFFF)
      __builtin_trap();
  }

  GroSlot slot;
  TunSink sink{-1, true, &discard};
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> pkt(data + pos, data + pos + len);
    tun_write_packet(slot, sink, pkt.data(), pkt.size());
    if (slot.count > 64 || slot.length > 65'535) __builtin_trap();
    pos += len;
  }
  gro_flush(slot, sink);
  return 0;
}
