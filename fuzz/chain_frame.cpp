// zq-fuzz: device
// Forwarding-frame bodies as a neighbour sends them: the ingress checks in every role (entry,
// relay, exit; from the client, the previous and the next hop), the exit's source read and the
// entry's reply routing and chain ledger parse. Nothing may read past the frame; a chain ledger
// that parses writes a frame that parses back to the same ledger.
#include "device/datapath/chain_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "device/datapath/chain_forwarding.h"
#include "device/device_handle.h"
#include "device/net/ip_packet.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/loopback.h"

namespace {

using namespace zq;
using namespace zq::device;

struct Fixture {
  std::shared_ptr<Device> dev = std::make_shared<Device>("zqfzchain", DeviceConfig{});
  std::vector<std::shared_ptr<Peer>> senders;  // client, hop 2, hop 3
  uint32_t ids[3] = {};
  std::vector<uint8_t> chain_buffer = std::vector<uint8_t>(9281);
  std::vector<uint8_t> seal_buffer = std::vector<uint8_t>(9281);

  Fixture() {
    log::init(stderr, false, *log::Filter::parse("off"));
    (void)set_identity_key(*dev, Identity::Session, testing::private_key(1), BootTime::now());
    const struct {
      uint8_t seed;
      const char* allowed;
    } peers[] = {{9, "10.77.0.1/32"}, {2, "10.88.0.0/16"}, {3, "10.99.0.0/16"}};
    for (const auto& p : peers) {
      PeerSection s;
      s.public_key = testing::public_key(p.seed);
      s.allowed_ips.push_back(*IpPrefix::parse(p.allowed));
      (void)update_peer(*dev, s, BootTime::now(), WallTime::now());
      senders.push_back(find_peer(*dev, Identity::Session, s.public_key));
    }
    // This node as entry, relay and exit of three chains over the same keys.
    const uint8_t orders[3][3] = {{1, 2, 3}, {2, 1, 3}, {3, 2, 1}};
    ChainTable table;
    for (int c = 0; c < 3; ++c) {
      std::vector<ChainHop> hops(3);
      Chain chain;
      for (int i = 0; i < 3; ++i) {
        hops[static_cast<size_t>(i)].public_key = testing::public_key(orders[c][i]);
        chain.hops.push_back(Chain::Hop{hops[static_cast<size_t>(i)].public_key, 1});
      }
      chain.id = ids[c] = chain_id(hops);
      table.emplace(chain.id, chain);
    }
    dev->chains.table.publish(std::move(table));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 2) return 0;
  const size_t who = data[0] % 3;
  const uint8_t which = data[1];
  data += 2;
  size -= 2;
  // Chains 0..2 get a well-formed header; anything else takes the input as the whole frame.
  const size_t header = which < 3 ? 8 : 0;
  std::vector<uint8_t> frame(header + size);
  if (which < 3) {
    const uint32_t id = fx.ids[which];
    const uint8_t h[8] = {0x7F,
                          0x01,
                          0x00,
                          0x00,
                          static_cast<uint8_t>(id >> 24),
                          static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 8),
                          static_cast<uint8_t>(id)};
    std::memcpy(frame.data(), h, 8);
  }
  if (size > 0) std::memcpy(frame.data() + header, data, size);

  ChainWorkspace ws;
  ws.device = fx.dev.get();
  ws.chain_buffer = fx.chain_buffer;
  ws.seal_buffer = fx.seal_buffer;
  ws.io = &kernel_io();
  Peer& sender = *fx.senders[who];
  const auto id = forwarding_chain_id(frame);
  if (id) {
    std::lock_guard g(sender.lock);
    chain_ingress(ws, sender, *id, frame, zq::BootTime::now());
  }

  std::vector<uint8_t> payload(data, data + size);
  chain_reverse_at_entry(ws, sender, fx.ids[0], payload, zq::BootTime::now());
  if (payload.size() >= 4) {
    auto ledger = parse_chain_ledger_body(std::span<const uint8_t>(payload).subspan(4));
    if (ledger) {
      const auto bytes = encode_chain_ledger(*ledger);
      auto back = parse_chain_ledger_body(std::span<const uint8_t>(bytes).subspan(4));
      if (!back || back->ledger != ledger->ledger || back->client.v6 != ledger->client.v6)
        std::abort();
    }
  }
  (void)ip_source(payload);
  return 0;
}
