// Multihop chains inside one process: devices joined by loopback sockets, each datagram handed
// to the receiving device's handler by a small pump, and each device's TUN queue a datagram
// socket pair the test reads. Covers the frame writer, the ingress checks and their drop
// reasons, the exit's source check, ledger table and egress, the entry's handling of replies
// and ledgers, and forwarding in both directions at once on several threads.
#include "device/datapath/chain_forwarding.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "device/datapath/chain_frame.h"
#include "device/datapath/chain_outbox.h"
#include "device/datapath/rx_dispatch.h"
#include "device/device_handle.h"
#include "device/exit_ledger_tick.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "device/runtime/process_counters.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

using zq::testing::LogCapture;
using zq::testing::private_key;
using zq::testing::public_key;
using zq::testing::receive;
using zq::testing::udp_loopback;

constexpr uint32_t kClient = 0x0A4D0001;  // 10.77.0.1, the client's tunnel address
constexpr uint32_t kOther = 0x0A4D0009;   // 10.77.0.9, another client of the entry
constexpr uint32_t kBehind = 0x0A630001;  // 10.99.0.1, behind the exit

std::vector<uint8_t> packet(uint32_t src, uint32_t dst, uint8_t mark, size_t size = 60) {
  return testing::ipv4_udp(src, dst, size, mark);
}

IpAddress v4(uint32_t host) { return IpAddress::v4_from_host(host); }

// One device of the line: its socket, its TUN stand-in and its buffers.
struct Node {
  std::shared_ptr<Device> dev;
  uint8_t seed = 0;
  int sock = -1;
  uint16_t port = 0;
  int tun_in = -1, tun_out = -1;
  std::vector<uint8_t> reply = std::vector<uint8_t>(65610);
  std::vector<uint8_t> chain = std::vector<uint8_t>(65610);
  ChainOutbox outbox;  // the batched receive path's
  SocketAddr addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port); }
  crypto::Key key() const { return public_key(seed); }
  ChainWorkspace ws() {
    ChainWorkspace w;
    w.device = dev.get();
    w.chain_buffer = chain;
    w.seal_buffer = reply;
    w.tun = TunSink{tun_in, false, nullptr, &kernel_io()};
    w.io = &kernel_io();
    return w;
  }
  RxContext rx(std::span<uint8_t> reply_buf, std::span<uint8_t> chain_buf) {
    RxContext c;
    c.device = dev.get();
    c.socket = sock;
    c.reply = reply_buf;
    c.chain_buffer = chain_buf;
    c.tun_sink = TunSink{tun_in, false, nullptr, &kernel_io()};
    c.io = &kernel_io();
    return c;
  }
  std::shared_ptr<Peer> peer(const Node& other) const {
    return find_peer(*dev, Identity::Session, other.key());
  }
};

std::optional<MessageKind> kind_of(const std::vector<uint8_t>& d) {
  if (d.size() < 4) return std::nullopt;
  switch (d[0]) {
    case 1:
      return MessageKind::Initiation;
    case 2:
      return MessageKind::Response;
    case 3:
      return MessageKind::CookieReply;
    case 4:
      return MessageKind::Data;
    default:
      return std::nullopt;
  }
}

class ChainLine : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes)
      for (int fd : {n->tun_in, n->tun_out})
        if (fd >= 0) ::close(fd);
  }

  Node& add(uint8_t seed) {
    auto n = std::make_unique<Node>();
    n->seed = seed;
    n->dev = std::make_shared<Device>("zqch" + std::to_string(seed), DeviceConfig{});
    n->sock = udp_loopback(n->port);
    n->dev->udp.listener_v4 = UniqueFd(n->sock);  // the device closes it
    // Ledgers travel as inner frames, which sessions carry only with obfuscation on.
    n->dev->settings.obfuscation = tunnel::ObfuscationMode::Auto;
    int sp[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp), 0);
    n->tun_in = sp[0];
    n->tun_out = sp[1];
    EXPECT_TRUE(set_identity_key(*n->dev, Identity::Session, private_key(seed), BootTime::now()));
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  // `a` knows `b` at its socket, owning `allowed` (may be empty).
  static void know(Node& a, const Node& b, std::vector<const char*> allowed) {
    PeerSection s;
    s.public_key = b.key();
    s.endpoint = b.addr();
    for (const char* p : allowed) s.allowed_ips.push_back(*IpPrefix::parse(p));
    ASSERT_EQ(update_peer(*a.dev, s, BootTime::now(), WallTime::now()), kPeerOk);
  }

  // Client C (node 0) and the hops in order; every node is given the same hop list. The client
  // routes 10.99.0.0/24 to the entry; the exit's previous node and the entry's client own the
  // client's address; the relays own nothing.
  void line(size_t hops) {
    add(10);
    for (size_t j = 1; j <= hops; ++j) add(static_cast<uint8_t>(10 + j));
    for (size_t j = 0; j + 1 < nodes.size(); ++j) {
      Node& a = *nodes[j];
      Node& b = *nodes[j + 1];
      know(a, b, j == 0 ? std::vector<const char*>{"10.99.0.0/24"} : std::vector<const char*>{});
      const bool owns_client = j == 0 || j + 1 == hops;
      know(b, a,
           owns_client ? std::vector<const char*>{"10.77.0.1/32"} : std::vector<const char*>{});
    }
    for (auto& n : nodes) {
      std::vector<ChainHop> h;
      for (size_t j = 1; j <= hops; ++j) {
        ChainHop hop;
        hop.public_key = nodes[j]->key();
        hop.role = j == hops ? ChainHop::Exit : j == 1 ? ChainHop::Entry : ChainHop::Relay;
        h.push_back(hop);
      }
      replace_shared_config(*n->dev, h);
    }
  }

  const Chain& chain_of(Node& n) {
    auto c = n.dev->chains.local.load();
    EXPECT_TRUE(c->has_value());
    held_ = c;
    return **held_;
  }

  Node* by_port(uint16_t port) {
    for (auto& n : nodes)
      if (n->port == port) return n.get();
    return nullptr;
  }

  // Hands every waiting datagram to its receiver until the line is quiet. Batched, as the
  // receive pipeline does: each run of one sender's datagrams is handled under one hold of its
  // lock, and the chain frames it passes on leave once that lock is let go.
  void pump() {
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (auto& n : nodes) {
        std::vector<std::pair<Node*, std::vector<uint8_t>>> waiting;
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          std::vector<uint8_t> d(65536);
          ssize_t got = ::recvfrom(n->sock, d.data(), d.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fl);
          if (got < 0) break;
          any = true;
          d.resize(static_cast<size_t>(got));
          waiting.emplace_back(by_port(ntohs(from.sin_port)), std::move(d));
        }
        std::shared_ptr<Peer> held;
        auto let_go = [&] {
          if (!held) return;
          held->lock.unlock();
          held.reset();
          n->outbox.send(*n->dev, kernel_io(), BootTime::now());
        };
        for (auto& [sender, d] : waiting) {
          auto kind = kind_of(d);
          if (!sender || !kind) continue;
          auto peer = n->peer(*sender);
          if (!peer) continue;
          RxContext c = n->rx(n->reply, n->chain);
          if (batched) {
            if (peer != held) {
              let_go();
              peer->lock.lock();
              held = peer;
            }
            c.chain_out = &n->outbox;
            handle_received_datagram(c, *peer, sender->addr(), d, *kind, false, BootTime::now());
            continue;
          }
          std::lock_guard g(peer->lock);
          handle_received_datagram(c, *peer, sender->addr(), d, *kind, false, BootTime::now());
        }
        let_go();
      }
      if (!any) return;
    }
  }

  // A forwarding frame of chain `id` around `payload`.
  static std::vector<uint8_t> framed(uint32_t id, const std::vector<uint8_t>& payload) {
    return testing::forwarding_frame(id, payload);
  }

  std::vector<std::vector<uint8_t>> tun_written(Node& n) {
    std::vector<std::vector<uint8_t>> out;
    while (auto p = receive(n.tun_out)) out.push_back(*p);
    return out;
  }

  std::vector<std::unique_ptr<Node>> nodes;
  bool batched = false;  // pump() as the receive pipeline does
  std::shared_ptr<const std::optional<Chain>> held_;
};

// The same line, its datagrams handed over one by one (each chain frame leaving at once) and in
// batches (frames passed on once the sender's lock is let go).
class ChainPump : public ChainLine, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { batched = GetParam(); }
};

// ---- The frame writer ----

TEST(ForwardingFrame, NextHopByPositionAndRefusals) {
  Chain c;
  for (uint8_t s : {1, 2, 3}) c.hops.push_back(Chain::Hop{public_key(s), 1});
  c.id = 0x01020304;
  Chain one;
  one.hops.push_back(Chain::Hop{public_key(1), 3});
  one.id = 7;
  const std::vector<uint8_t> payload = {0x45, 0xAA, 0xBB};
  struct Case {
    const char* name;
    const Chain* chain;
    uint8_t own;
    size_t capacity;
    std::optional<uint8_t> next;  // the next hop's key seed, or an error below
    ChainIngressError error;
  };
  const Chain empty;
  const Case cases[] = {
      {"client sends to the entry", &c, 9, 64, 1, {}},
      {"exit sends back to the hop before it", &c, 3, 64, 2, {}},
      {"entry has no traffic of its own", &c, 1, 64, std::nullopt,
       ChainIngressError::IntermediateLocalTraffic},
      {"relay at position 1 has none either", &c, 2, 64, std::nullopt,
       ChainIngressError::IntermediateLocalTraffic},
      {"the one hop of a one-hop chain", &one, 1, 64, std::nullopt,
       ChainIngressError::IntermediateLocalTraffic},
      {"empty chain", &empty, 9, 64, std::nullopt, ChainIngressError::IntermediateLocalTraffic},
      {"buffer one byte short", &c, 9, 10, std::nullopt, ChainIngressError::ScratchTooSmall},
      {"buffer exactly large enough", &c, 9, 11, 1, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> out(k.capacity, 0xEE);
    auto r = write_forwarding_frame(*k.chain, public_key(k.own), payload, out);
    if (!k.next) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), k.error);
      continue;
    }
    ASSERT_TRUE(r) << debug_name(r.error());
    EXPECT_EQ(r->next_hop, public_key(*k.next));
    EXPECT_EQ(r->chain_id, k.chain->id);
    const std::vector<uint8_t> want = {0x7F, 0x01, 0x00, 0x00, 0x01, 0x02,
                                       0x03, 0x04, 0x45, 0xAA, 0xBB};
    EXPECT_EQ(std::vector<uint8_t>(r->frame.begin(), r->frame.end()), want);
  }
}

TEST(ForwardingFrame, ErrorNamesAndDropReasons) {
  EXPECT_EQ(debug_name(ChainIngressError::IntermediateLocalTraffic), "IntermediateLocalTraffic");
  EXPECT_EQ(debug_name(ChainIngressError::ScratchTooSmall), "ScratchTooSmall");
  EXPECT_EQ(drop_reason(ChainIngressError::OurselvesNotInChain), "self not in chain");
  EXPECT_EQ(drop_reason(ChainIngressError::UnexpectedSender), "unexpected sender");
  EXPECT_EQ(drop_reason(ChainIngressError::TruncatedFrame), "truncated chain frame");
  EXPECT_EQ(drop_reason(ChainIngressError::PeerSrcSpoofed), "peer src spoofed");
  EXPECT_EQ(drop_reason(ChainIngressError::UnparseableInnerSource), "unparseable inner source");
}

// The 61-byte ledger frame, written out by hand: envelope, family, address, the ledger's four
// counters in its own order, initiations, port, reserved, flags.
TEST(ChainLedgerFrame, BytesAsWrittenByHandAndReadBack) {
  ChainLedger l;
  l.client = v4(kClient);
  l.ledger.packets_sent_to_us = 0x0102030405060708;
  l.ledger.bytes_sent_to_us = 2;
  l.ledger.packets_received_from_us = 3;
  l.ledger.bytes_received_from_us = 0xFFFFFFFFFFFFFFFF;
  l.ledger.flags = 5;
  const std::array<uint8_t, 61> want = {
      0x01, 0x04, 0x00, 0x39,                                                  // envelope, body 57
      0x04,                                                                    // IPv4
      10,   77,   0,    1,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // address
      1,    2,    3,    4,    5,    6,    7,    8,     // packets sent to the client
      0,    0,    0,    0,    0,    0,    0,    2,     // bytes sent to the client
      0,    0,    0,    0,    0,    0,    0,    3,     // packets from the client
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bytes from the client
      0,    0,    0,    0,    0,    0,    0,           // u32, u16, reserved
      5};                                              // exit role, egress ok
  EXPECT_EQ(encode_chain_ledger(l), want);
  auto back = parse_chain_ledger_body(std::span<const uint8_t>(want).subspan(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_TRUE(back->ledger.is_exit());

  std::array<uint8_t, 57> body{};
  std::copy(want.begin() + 4, want.end(), body.begin());
  EXPECT_FALSE(parse_chain_ledger_body(std::span<const uint8_t>(body).first(56)));
  body[0] = 5;
  EXPECT_FALSE(parse_chain_ledger_body(body));
  body[0] = 6;
  auto six = parse_chain_ledger_body(body);
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->client.v6);
}

// ---- The exit ledger table ----

TEST(ExitLedgerTable, FullTableEvictsOnlyIdleEntriesAndCountersSaturate) {
  const BootTime t0 = BootTime::from_s(1000);
  ExitLedgerTable table;
  for (uint32_t i = 0; i < ExitLedgerTable::kMaxEntries; ++i)
    ASSERT_TRUE(table.record_from_client({1, v4(0x0A000000 + i)}, 100, t0));
  // All live: a new client is not recorded, a known one still is.
  const BootTime t1 = t0 + std::chrono::seconds(299);
  EXPECT_FALSE(table.record_from_client({1, v4(0x0B000001)}, 100, t1));
  EXPECT_TRUE(table.record_from_client({1, v4(0x0A000005)}, 100, t1));
  EXPECT_EQ(table.size(), ExitLedgerTable::kMaxEntries);
  // At 300 s everyone but the refreshed one is idle and gives way.
  const BootTime t2 = t0 + std::chrono::seconds(300);
  EXPECT_TRUE(table.record_from_client({1, v4(0x0B000001)}, 100, t2));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.find({1, v4(0x0A000005)}));

  ExitLedgerTable sat;
  ASSERT_TRUE(sat.record_from_client({2, v4(kClient)}, UINT64_MAX, t0));
  ASSERT_TRUE(sat.record_from_client({2, v4(kClient)}, 5, t0));
  ASSERT_TRUE(sat.record_to_client({2, v4(kClient)}, UINT64_MAX - 1, t0));
  ASSERT_TRUE(sat.record_to_client({2, v4(kClient)}, 7, t0));
  auto e = sat.find({2, v4(kClient)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->packets_from_client, 2u);
  EXPECT_EQ(e->bytes_from_client, UINT64_MAX);
  EXPECT_EQ(e->bytes_to_client, UINT64_MAX);
  // Only known clients hear of replies; a different chain is a different client.
  EXPECT_FALSE(sat.record_to_client({3, v4(kClient)}, 1, t0));
}

// Reports come every 2.5 to 5 s while the client was seen in the last 30 s, every 55.7 to 60 s
// after that, and an entry unseen for 300 s is gone at the next round.
TEST(ExitLedgerTable, ReportPeriodsWithJitterAndTrimming) {
  SpinLock rl;
  for (uint64_t seed : {1ULL, 0x2545F4914F6CDD1DULL, 0xDEADBEEFULL}) {
    SCOPED_TRACE(seed);
    uint64_t state = seed;
    ExitLedgerTable t;
    const BootTime t0 = BootTime::from_s(5000);
    ASSERT_TRUE(t.record_from_client({1, v4(kClient)}, 1, t0));
    BootTime last = t0;
    ASSERT_EQ(t.tick(t0, state, rl, true).size(), 1u);  // never reported: due at once
    // Active: walk in 100 ms steps while it stays seen recently.
    for (int step = 1; step <= 200; ++step) {
      const BootTime now = t0 + std::chrono::milliseconds(100 * step);
      ASSERT_TRUE(t.record_from_client({1, v4(kClient)}, 1, now));
      if (!t.tick(now, state, rl, true).empty()) {
        const auto gap = now - last;
        EXPECT_GE(gap, std::chrono::milliseconds(2500));
        EXPECT_LE(gap, std::chrono::milliseconds(5000));
        last = now;
      }
    }
    // Quiet since then: reports slow down to about once a minute.
    const BootTime seen = last;
    ASSERT_TRUE(t.record_from_client({1, v4(kClient)}, 1, seen));
    int reports = 0;
    BootTime prev{};
    for (int s = 31; s < 299; ++s) {
      const BootTime now = seen + std::chrono::seconds(s);
      auto r = t.tick(now, state, rl, false);
      if (r.empty()) continue;
      EXPECT_EQ(r[0].flags, 4);
      if (reports++ > 0) {
        EXPECT_GE(now - prev, std::chrono::milliseconds(55700));
        EXPECT_LE(now - prev, std::chrono::seconds(61));
      }
      prev = now;
    }
    EXPECT_GE(reports, 4);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_TRUE(t.tick(seen + std::chrono::seconds(300), state, rl, true).empty());
    EXPECT_EQ(t.size(), 0u);
  }
}

// ---- The chain table ----

TEST(ChainTable, AChainNamingOneKeyTwiceIsNotInstalled) {
  auto d = std::make_shared<Device>("zqchdup", DeviceConfig{});
  LogCapture log;
  std::vector<ChainHop> hops(3);
  hops[0].public_key = public_key(1);
  hops[1].public_key = public_key(2);
  hops[2].public_key = public_key(1);
  replace_shared_config(*d, hops);
  EXPECT_TRUE(d->chains.table.load()->empty());
  EXPECT_FALSE(d->chains.local.load()->has_value());
  EXPECT_NE(log.text().find("chain names one key twice"), std::string::npos);
  EXPECT_NE(log.text().find("chain_id=" + std::to_string(chain_id(hops))), std::string::npos);
  hops[2].public_key = public_key(3);
  replace_shared_config(*d, hops);
  ASSERT_TRUE(d->chains.local.load()->has_value());
  EXPECT_EQ((*d->chains.local.load())->id, chain_id(hops));
  EXPECT_EQ(d->chains.table.load()->count(chain_id(hops)), 1u);
}

// ---- End to end in one process ----

// A three-hop chain: the client's packet leaves the exit unchanged; the exit's reply reaches the
// client; the exit's ledger entry counts both; its report reaches the client as an exit ledger
// with the same counters and flag byte.
TEST_P(ChainPump, ThreeHopsThereAndBackWithTheExitLedger) {
  line(3);
  Node& c = *nodes[0];
  Node& x = *nodes[3];
  const auto out = packet(kClient, kBehind, 0x11, 100);
  {
    ChainWorkspace ws = c.ws();
    chain_outbound(ws, chain_of(c), out, v4(kBehind), BootTime::now());
  }
  pump();
  auto at_exit = tun_written(x);
  ASSERT_EQ(at_exit.size(), 1u);
  EXPECT_EQ(at_exit[0], out);

  const auto back = packet(kBehind, kClient, 0x22, 80);
  {
    ChainWorkspace ws = x.ws();
    chain_outbound(ws, chain_of(x), back, v4(kClient), BootTime::now());
  }
  pump();
  auto at_client = tun_written(c);
  ASSERT_EQ(at_client.size(), 1u);
  EXPECT_EQ(at_client[0], back);
  const uint32_t id = chain_of(x).id;
  auto entry = x.dev->chains.exit_ledgers.find({id, v4(kClient)});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->packets_from_client, 1u);
  EXPECT_EQ(entry->bytes_from_client, 100u);
  EXPECT_EQ(entry->packets_to_client, 1u);
  EXPECT_EQ(entry->bytes_to_client, 80u);

  {
    ChainWorkspace ws = x.ws();
    exit_ledger_round(ws, BootTime::now());
  }
  pump();
  auto to_entry = c.peer(*nodes[1]);
  std::lock_guard g(to_entry->lock);
  auto stats = to_entry->tunnel->tunnel_stats(BootTime::now());
  ASSERT_TRUE(stats.exit_ledger);
  EXPECT_EQ(stats.exit_ledger->packets_received_from_us, 1u);
  EXPECT_EQ(stats.exit_ledger->bytes_received_from_us, 100u);
  EXPECT_EQ(stats.exit_ledger->packets_sent_to_us, 1u);
  EXPECT_EQ(stats.exit_ledger->bytes_sent_to_us, 80u);
  EXPECT_EQ(stats.exit_ledger->flags, 5);  // exit role, egress working
  EXPECT_TRUE(stats.exit_ledger->is_exit());
}

// A one-hop chain: the hop is entry and exit, checks the client's own source, and answers its
// client directly (its own traffic does not go into the chain).
TEST_P(ChainPump, OneHopIsEntryAndExitAndAnswersDirectly) {
  line(1);
  Node& c = *nodes[0];
  Node& e = *nodes[1];
  EXPECT_TRUE(sole_hop_of(chain_of(e), *e.dev));
  EXPECT_FALSE(sole_hop_of(chain_of(c), *c.dev));
  const uint64_t spoofed = process_counters().peer_src_spoofed.load();
  for (uint32_t src : {kClient, kOther}) {
    ChainWorkspace ws = c.ws();
    chain_outbound(ws, chain_of(c), packet(src, kBehind, 0x33), v4(kBehind), BootTime::now());
  }
  pump();
  auto at_exit = tun_written(e);
  ASSERT_EQ(at_exit.size(), 1u);
  EXPECT_EQ(at_exit[0], packet(kClient, kBehind, 0x33));
  EXPECT_EQ(process_counters().peer_src_spoofed.load() - spoofed, 1u);
}

// At the entry of a longer chain a client may only send from its own addresses: another
// client's address is dropped there and counted, so replies can never be steered to it.
TEST_P(ChainPump, EntryDropsAClientSpoofingAnotherClient) {
  line(2);
  Node& c = *nodes[0];
  Node& e = *nodes[1];
  Node& x = *nodes[2];
  PeerSection other;
  other.public_key = public_key(77);
  other.allowed_ips.push_back(*IpPrefix::parse("10.77.0.9/32"));
  ASSERT_EQ(update_peer(*e.dev, other, BootTime::now(), WallTime::now()), kPeerOk);
  LogCapture log;
  const uint64_t spoofed = process_counters().peer_src_spoofed.load();
  {
    ChainWorkspace ws = c.ws();
    chain_outbound(ws, chain_of(c), packet(kOther, kBehind, 0x44), v4(kBehind), BootTime::now());
    chain_outbound(ws, chain_of(c), packet(kClient, kBehind, 0x45), v4(kBehind), BootTime::now());
  }
  pump();
  auto at_exit = tun_written(x);
  ASSERT_EQ(at_exit.size(), 1u);
  EXPECT_EQ(at_exit[0], packet(kClient, kBehind, 0x45));
  EXPECT_EQ(process_counters().peer_src_spoofed.load() - spoofed, 1u);
  EXPECT_NE(log.text().find("chain terminus source rejected"), std::string::npos);
  EXPECT_NE(log.text().find("src=10.77.0.9"), std::string::npos);

  // A stream of them is counted whole but logged once per client and interval, while the
  // client's own packets still pass.
  {
    ChainWorkspace ws = c.ws();
    for (int i = 0; i < 200; ++i)
      chain_outbound(ws, chain_of(c), packet(kOther, kBehind, 0x46), v4(kBehind), BootTime::now());
    chain_outbound(ws, chain_of(c), packet(kClient, kBehind, 0x47), v4(kBehind), BootTime::now());
  }
  pump();
  EXPECT_EQ(process_counters().peer_src_spoofed.load() - spoofed, 201u);
  EXPECT_EQ(tun_written(x).size(), 1u) << "the client's own packet";
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.text().find("chain terminus source rejected", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log.text();
}

// Every refusal of chain_ingress with its reason, on the relay of a three-hop chain (and the
// exit for the empty payload, which is ignored without a word).
TEST_F(ChainLine, IngressDropsWithTheirReasons) {
  line(3);
  Node& e = *nodes[1];
  Node& m = *nodes[2];
  Node& x = *nodes[3];
  const uint32_t id = chain_of(m).id;
  auto frame = [](uint32_t chain, size_t len) {
    std::vector<uint8_t> f(len, 0);
    f[0] = 0x7F;
    f[1] = 0x01;
    for (int i = 0; i < 4 && 4 + i < static_cast<int>(len); ++i)
      f[4 + i] = static_cast<uint8_t>(chain >> (24 - 8 * i));
    return f;
  };
  const auto full = [&](uint32_t chain) {
    auto f = frame(chain, 8);
    auto p = packet(kClient, kBehind, 1);
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  // A peer two positions away from the relay's other side: the client, known to the relay only
  // for this test.
  PeerSection far;
  far.public_key = nodes[0]->key();
  ASSERT_EQ(update_peer(*m.dev, far, BootTime::now(), WallTime::now()), kPeerOk);
  // A chain that does not hold the relay.
  std::vector<ChainHop> foreign(2);
  foreign[0].public_key = public_key(90);
  foreign[1].public_key = public_key(91);
  const uint32_t foreign_id = chain_id(foreign);
  {
    auto table = *m.dev->chains.table.load();
    Chain f;
    f.id = foreign_id;
    for (auto& h : foreign) f.hops.push_back(Chain::Hop{h.public_key, 1});
    table.emplace(foreign_id, f);
    m.dev->chains.table.publish(std::move(table));
  }

  struct Case {
    const char* name;
    Node* at;
    Node* from;
    std::vector<uint8_t> frame;
    std::function<void()> arrange, undo;
    const char* reason;  // nullptr: dropped silently
  };
  std::vector<Case> cases = {
      {"7 bytes", &m, &e, frame(id, 7), {}, {}, "truncated chain frame"},
      {"unknown chain", &m, &e, full(id + 1), {}, {}, "unknown chain"},
      {"self not in chain", &m, &e, full(foreign_id), {}, {}, "self not in chain"},
      {"two positions away", &m, nodes[0].get(), full(id), {}, {}, "unexpected sender"},
      {"mesh default route", &m, &e, full(id), [&] { m.dev->datapath.mesh_default_route = true; },
       [&] { m.dev->datapath.mesh_default_route = false; }, "mesh owns the default route"},
      {"8 bytes at the exit", &x, &m, frame(id, 8), {}, {}, nullptr},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.arrange) k.arrange();
    auto sender = k.at->peer(*k.from);
    ASSERT_TRUE(sender);
    for (bool in_batch : {false, true}) {
      SCOPED_TRACE(in_batch ? "in a batch" : "alone");
      LogCapture log(*log::Filter::parse("trace"));
      {
        ChainWorkspace ws = k.at->ws();
        std::lock_guard g(sender->lock);
        const uint32_t c = forwarding_chain_id(k.frame).value_or(id);
        std::vector<uint8_t> f = k.frame;
        if (in_batch)
          EXPECT_TRUE(
              chain_ingress_batched(ws, *sender, c, f, k.at->outbox, BootTime::now()).empty());
        else
          chain_ingress(ws, *sender, c, f, BootTime::now());
      }
      EXPECT_TRUE(k.at->outbox.empty());
      const std::string text = log.text();
      if (k.reason) {
        EXPECT_NE(text.find("chain ingress drop"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("reason=") + k.reason), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("chain ingress drop"), std::string::npos) << text;
      }
      EXPECT_TRUE(tun_written(*k.at).empty());
      pump();
      EXPECT_TRUE(tun_written(*nodes[0]).empty());
      EXPECT_TRUE(tun_written(x).empty());
    }
    if (k.undo) k.undo();
  }
}

// Refusals that depend on who the sender is or what the device has: a mesh peer, a device
// without its private key.
TEST_F(ChainLine, MeshSenderAndMissingKeyAreRefused) {
  line(2);
  Node& e = *nodes[1];
  const uint32_t id = chain_of(e).id;
  std::vector<uint8_t> f = framed(id, packet(kClient, kBehind, 2));

  ASSERT_TRUE(set_identity_key(*e.dev, Identity::Mesh, private_key(50), BootTime::now()));
  PeerSection ms;
  ms.public_key = public_key(51);
  ms.mesh = true;
  ASSERT_EQ(update_peer(*e.dev, ms, BootTime::now(), WallTime::now()), kPeerOk);
  auto mesh_peer = find_peer(*e.dev, Identity::Mesh, public_key(51));
  ASSERT_TRUE(mesh_peer);
  {
    LogCapture log(*log::Filter::parse("trace"));
    ChainWorkspace ws = e.ws();
    std::lock_guard g(mesh_peer->lock);
    chain_ingress(ws, *mesh_peer, id, f, BootTime::now());
    EXPECT_NE(log.text().find("reason=mesh peer is never a chain hop"), std::string::npos);
  }
  {
    auto client = e.peer(*nodes[0]);
    e.dev->peers.session_keys.private_key.reset();
    LogCapture log(*log::Filter::parse("trace"));
    ChainWorkspace ws = e.ws();
    std::lock_guard g(client->lock);
    chain_ingress(ws, *client, id, f, BootTime::now());
    EXPECT_NE(log.text().find("reason=no local key"), std::string::npos);
  }
}

// The entry's reverse direction: a ledger or reply that would go back to the hop it came from
// is dropped; inner frames other than chain ledgers and payloads without a destination too.
TEST_F(ChainLine, EntryReverseRefusals) {
  line(2);
  Node& e = *nodes[1];
  Node& x = *nodes[2];
  // The exit owns an address at the entry, as a hop might.
  PeerSection s;
  s.public_key = x.key();
  s.endpoint = x.addr();
  s.allowed_ips.push_back(*IpPrefix::parse("10.88.0.0/24"));
  ASSERT_EQ(update_peer(*e.dev, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto sender = e.peer(x);
  const uint32_t id = chain_of(e).id;

  ChainLedger back_to_sender;
  back_to_sender.client = v4(0x0A580005);
  auto ledger_bytes = encode_chain_ledger(back_to_sender);
  std::vector<uint8_t> framed_keepalive = {0x01, 0x02, 0x00, 0x00};
  std::vector<uint8_t> long_frame(62, 0);
  long_frame[0] = 0x01;
  long_frame[1] = 0x04;
  long_frame[3] = 58;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* reason;
  };
  const Case cases[] = {
      {"ledger naming an address of the sender",
       std::vector<uint8_t>(ledger_bytes.begin(), ledger_bytes.end()),
       "exit ledger resolves back to its sender"},
      {"reply to an address of the sender", packet(kBehind, 0x0A580005, 3),
       "source resolves to sender peer"},
      {"reply to nobody", packet(kBehind, 0x0B000001, 3), "no route to source"},
      {"another inner frame", framed_keepalive, "reverse inner frame is not a chain ledger"},
      {"inner frame longer than a ledger", long_frame, "entry inner has no parseable dst"},
      {"empty", {}, "entry inner has no parseable dst"},
      {"neither packet nor frame", std::vector<uint8_t>(30, 0x20),
       "entry inner has no parseable dst"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log(*log::Filter::parse("trace"));
    ChainWorkspace ws = e.ws();
    std::vector<uint8_t> p = k.payload;
    chain_reverse_at_entry(ws, *sender, id, p, BootTime::now());
    EXPECT_NE(log.text().find(std::string("reason=") + k.reason), std::string::npos) << log.text();
    pump();
    EXPECT_TRUE(tun_written(*nodes[0]).empty());
  }
}

// One sender's batch at a relay that sits in two chains: its frames go to two next hops, with
// frames that fail the ingress checks between them. Nothing leaves while the sender's lock is
// held; once it is let go, each next hop gets its own frames in their order, and only the bad
// frames are missing.
TEST_F(ChainLine, RelayBatchForTwoNextHopsDropsOnlyItsBadFrames) {
  line(3);
  Node& e = *nodes[1];
  Node& m = *nodes[2];
  Node& x = *nodes[3];
  Node& y = add(20);
  know(m, y, {});
  know(y, m, {"10.77.0.1/32"});
  // A second chain through the same entry and relay, ending at y.
  std::vector<ChainHop> hops(3);
  hops[0].public_key = e.key();
  hops[1].public_key = m.key();
  hops[2].public_key = y.key();
  const uint32_t id_b = chain_id(hops);
  const uint32_t id_a = chain_of(m).id;
  ASSERT_NE(id_a, id_b);
  ASSERT_NE(id_a + 1, id_b);
  Chain b;
  b.id = id_b;
  for (const auto& h : hops) b.hops.push_back(Chain::Hop{h.public_key, 1});
  for (Node* n : {&m, &y}) {
    ChainTable table = *n->dev->chains.table.load();
    table.emplace(id_b, b);
    n->dev->chains.table.publish(std::move(table));
  }
  auto truncated = framed(id_a, {});
  truncated.pop_back();
  const std::vector<std::vector<uint8_t>> batch = {
      framed(id_a, packet(kClient, kBehind, 1)),
      framed(id_b, packet(kClient, kBehind, 2)),
      framed(id_a + 1, packet(kClient, kBehind, 9)),
      framed(id_b, packet(kClient, kBehind, 3)),
      truncated,
      framed(id_a, packet(kClient, kBehind, 4)),
  };
  auto from_e = m.peer(e);
  {
    LogCapture log(*log::Filter::parse("trace"));
    ChainWorkspace ws = m.ws();
    std::lock_guard g(from_e->lock);
    for (const auto& f : batch) {
      std::vector<uint8_t> copy = f;
      EXPECT_TRUE(chain_ingress_batched(ws, *from_e, forwarding_chain_id(f).value_or(id_a), copy,
                                        m.outbox, BootTime::now())
                      .empty());
    }
    EXPECT_EQ(m.outbox.size(), 4u);
    EXPECT_NE(log.text().find("reason=unknown chain"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("reason=truncated chain frame"), std::string::npos) << log.text();
    // Under the sender's lock nothing is sealed or sent.
    std::array<uint8_t, 1> peek{};
    for (const Node* n : {&x, &y})
      EXPECT_LT(::recv(n->sock, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT), 0);
  }
  m.outbox.send(*m.dev, kernel_io(), BootTime::now());
  EXPECT_TRUE(m.outbox.empty());
  pump();
  using Packets = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(tun_written(x), (Packets{packet(kClient, kBehind, 1), packet(kClient, kBehind, 4)}));
  EXPECT_EQ(tun_written(y), (Packets{packet(kClient, kBehind, 2), packet(kClient, kBehind, 3)}));
}

// The entry checks the client's own source on every frame of a batch: spoofed frames between
// good ones are dropped and counted alone, and the good ones reach the exit in their order.
TEST_F(ChainLine, EntryChecksTheSourceOfEveryFrameOfABatch) {
  line(2);
  batched = true;
  Node& c = *nodes[0];
  Node& x = *nodes[2];
  const uint64_t spoofed = process_counters().peer_src_spoofed.load();
  {
    ChainWorkspace ws = c.ws();
    for (uint8_t i = 0; i < 9; ++i)
      chain_outbound(ws, chain_of(c), packet(i % 3 == 1 ? kOther : kClient, kBehind, i),
                     v4(kBehind), BootTime::now());
  }
  pump();
  std::vector<std::vector<uint8_t>> want;
  for (uint8_t i = 0; i < 9; ++i)
    if (i % 3 != 1) want.push_back(packet(kClient, kBehind, i));
  EXPECT_EQ(tun_written(x), want);
  EXPECT_EQ(process_counters().peer_src_spoofed.load() - spoofed, 3u);
}

// A frame too large for a batch place leaves at once, after the frames the box already holds for
// its hop, so that the hop's frames keep their order.
TEST_F(ChainLine, ALargeFrameLeavesAfterTheBatchBeforeIt) {
  line(3);
  Node& e = *nodes[1];
  Node& m = *nodes[2];
  Node& x = *nodes[3];
  const uint32_t id = chain_of(m).id;
  ASSERT_FALSE(ChainOutbox::batchable(2000 + kForwardingHeaderSize));
  // Sessions along the line first, so that each frame leaves when it is sealed.
  {
    ChainWorkspace ws = nodes[0]->ws();
    chain_outbound(ws, chain_of(*nodes[0]), packet(kClient, kBehind, 0), v4(kBehind),
                   BootTime::now());
  }
  pump();
  ASSERT_EQ(tun_written(x).size(), 1u);
  const std::vector<std::vector<uint8_t>> sent = {
      packet(kClient, kBehind, 1), packet(kClient, kBehind, 2, 2000), packet(kClient, kBehind, 3)};
  auto from_e = m.peer(e);
  {
    ChainWorkspace ws = m.ws();
    std::lock_guard g(from_e->lock);
    for (const auto& p : sent) {
      auto f = framed(id, p);
      (void)chain_ingress_batched(ws, *from_e, id, f, m.outbox, BootTime::now());
    }
    EXPECT_EQ(m.outbox.size(), 1u);
  }
  m.outbox.send(*m.dev, kernel_io(), BootTime::now());
  pump();
  EXPECT_EQ(tun_written(x), sent);
}

// With the exit's ledger table full of live entries, a new client's packet still leaves the
// exit; it is only not counted.
TEST_P(ChainPump, FullLedgerTableStillForwards) {
  line(2);
  Node& x = *nodes[2];
  const uint32_t id = chain_of(x).id;
  const BootTime now = BootTime::now();
  for (uint32_t i = 0; i < ExitLedgerTable::kMaxEntries; ++i)
    ASSERT_TRUE(x.dev->chains.exit_ledgers.record_from_client({id, v4(0x0B000000 + i)}, 1, now));
  {
    ChainWorkspace ws = nodes[0]->ws();
    chain_outbound(ws, chain_of(*nodes[0]), packet(kClient, kBehind, 9), v4(kBehind), now);
  }
  pump();
  EXPECT_EQ(tun_written(x).size(), 1u);
  EXPECT_FALSE(x.dev->chains.exit_ledgers.find({id, v4(kClient)}));
  EXPECT_EQ(x.dev->chains.exit_ledgers.size(), ExitLedgerTable::kMaxEntries);
}

// Several workers forward through one relay in both directions at once, each holding the
// sender's lock as the receive path does: the relay must never hold two peer locks, or two
// workers could each wait for the lock the other holds.
TEST_P(ChainPump, RelayForwardsBothWaysOnManyThreadsWithoutDeadlock) {
  line(3);
  Node& e = *nodes[1];
  Node& m = *nodes[2];
  Node& x = *nodes[3];
  // Sessions first: one frame each way through the line.
  {
    ChainWorkspace ws = nodes[0]->ws();
    chain_outbound(ws, chain_of(*nodes[0]), packet(kClient, kBehind, 1), v4(kBehind),
                   BootTime::now());
  }
  pump();
  {
    ChainWorkspace ws = x.ws();
    chain_outbound(ws, chain_of(x), packet(kBehind, kClient, 1), v4(kClient), BootTime::now());
  }
  pump();
  ASSERT_EQ(tun_written(*nodes[0]).size(), 1u);
  // Frames sealed by the entry (forward) and by the exit (reverse) toward the relay.
  const uint32_t id = chain_of(m).id;
  auto seal = [&](Node& from, uint32_t src, uint32_t dst, int n) {
    std::vector<std::vector<uint8_t>> out;
    auto peer = from.peer(m);
    std::lock_guard g(peer->lock);
    for (int i = 0; i < n; ++i) {
      const std::vector<uint8_t> f = framed(id, packet(src, dst, static_cast<uint8_t>(i)));
      std::vector<uint8_t> d(2048);
      auto r = peer->tunnel->encapsulate(f, d, BootTime::now());
      EXPECT_TRUE(r.is_send());
      d.resize(r.data.size());
      out.push_back(d);
    }
    return out;
  };
  constexpr int kFrames = 400;
  const auto forward = seal(e, kClient, kBehind, kFrames);
  const auto reverse = seal(x, kBehind, kClient, kFrames);
  auto from_e = m.peer(e);
  auto from_x = m.peer(x);
  std::atomic<int> delivered{0};
  // Batched, a worker handles runs of frames under one hold of the sender's lock and sends what
  // they pass on after letting it go, as the receive pipeline does.
  constexpr int kRun = 8;
  auto worker = [&](const std::vector<std::vector<uint8_t>>& frames,
                    const std::shared_ptr<Peer>& sender, const Node& from, int first, int stride) {
    std::vector<uint8_t> reply(65610), chain(65610);
    ChainOutbox outbox;
    for (int i = first; i < kFrames;) {
      {
        std::lock_guard g(sender->lock);
        for (int run = 0; i < kFrames && run < (batched ? kRun : 1); ++run, i += stride) {
          std::vector<uint8_t> d = frames[static_cast<size_t>(i)];
          RxContext c = m.rx(reply, chain);
          if (batched) c.chain_out = &outbox;
          if (handle_received_datagram(c, *sender, from.addr(), d, MessageKind::Data, false,
                                       BootTime::now()) == tunnel::TunnelResult::Kind::ChainForward)
            delivered.fetch_add(1);
        }
      }
      outbox.send(*m.dev, kernel_io(), BootTime::now());
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back(worker, std::cref(forward), from_e, std::cref(e), k, 2);
    threads.emplace_back(worker, std::cref(reverse), from_x, std::cref(x), k, 2);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 2 * kFrames);
  // The relay still carries traffic both ways afterwards.
  for (auto& n : nodes) (void)tun_written(*n);
  pump();
  (void)tun_written(x);
  (void)tun_written(*nodes[0]);
  {
    ChainWorkspace ws = nodes[0]->ws();
    chain_outbound(ws, chain_of(*nodes[0]), packet(kClient, kBehind, 0x77), v4(kBehind),
                   BootTime::now());
  }
  pump();
  auto at_exit = tun_written(x);
  ASSERT_FALSE(at_exit.empty());
  EXPECT_EQ(at_exit.back(), packet(kClient, kBehind, 0x77));
}

INSTANTIATE_TEST_SUITE_P(Receive, ChainPump, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Batched" : "OneByOne");
                         });

}  // namespace
}  // namespace zq::device
