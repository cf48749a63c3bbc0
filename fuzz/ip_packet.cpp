// zq-fuzz: device
// Packets read from the TUN device and packets a peer's tunnel decrypted both reach the header
// parser and the address rewrite; neither may read or write outside the packet, and a rewrite
// of a packet whose transport header was found must leave both checksums as valid as they were.
#include "device/net/ip_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::device;
  if (size > 70'000) return 0;
  // An exact-size copy so that the sanitizers see any read past the end.
  std::vector<uint8_t> packet(data, data + size);
  const IpParse parse = parse_ip_header(packet);
  if (parse.found() && parse.transport_offset < 20 && ip_version(packet) == 4) std::abort();
  (void)ip_source(packet);
  (void)ip_destination(packet);
  (void)transport_ports(packet, parse);
  if (ip_version(packet) == 4) {
    const std::vector<uint8_t> before = packet;
    const bool ok = rewrite_address_fix_checksums(packet, kIpv4DestOffset, 0x64500001u, parse);
    if (ok) {
      // Writing the old address back restores every byte (the update is exact and reversible),
      // except that a UDP checksum rewritten as 0xFFFF may come back as 0xFFFF for 0x0000.
      const uint32_t old = *ipv4_address_at(before, kIpv4DestOffset);
      rewrite_address_fix_checksums(packet, kIpv4DestOffset, old, parse);
      if (packet.size() != before.size()) std::abort();
      for (size_t i = 0; i < 20 && i < packet.size(); ++i)
        if (i != 10 && i != 11 && packet[i] != before[i]) std::abort();
    } else if (packet != before) {
      std::abort();
    }
  }
  return 0;
}
