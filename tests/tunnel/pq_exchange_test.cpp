// The post-quantum exchange between two in-process tunnels over a simulated link, and the
// responder's and initiator's answers to crafted frames.
#include "tunnel/pq_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "tunnel/pq_frame.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::ipv4_packet;
using testing::Options;
using testing::TunnelPair;

std::vector<uint8_t> decode_hex(const std::string& s) {
  auto v = hex_decode(s);
  if (!v) throw std::runtime_error("bad hex in a post-quantum fixture");
  return *v;
}

const json::Json& read_fixture(const std::string& rel) {
  static std::map<std::string, json::Json> docs;
  auto it = docs.find(rel);
  if (it != docs.end()) return it->second;
  std::ifstream f(std::string(ZQ_FIXTURES) + "/" + rel);
  std::stringstream ss;
  ss << f.rdbuf();
  auto parsed = json::parse(ss.str());
  if (!parsed) throw std::runtime_error(rel + ": " + parsed.error());
  return docs.emplace(rel, *parsed).first->second;
}

// A post-quantum frame as the receiving tunnel saw it after opening the message in place.
struct SeenFrame {
  bool from_a = false;
  PqHeader header;
  size_t fragment_len = 0;
  size_t message_len = 0;
};

// Two tunnels joined by a lossless link in simulated time.
struct Link {
  TunnelPair p;
  std::deque<std::vector<uint8_t>> to_a, to_b;
  std::vector<SeenFrame> frames;
  size_t delivered_at_a = 0, delivered_at_b = 0;
  uint64_t wire_bytes = 0;
  std::vector<TunnelError> errors_at_a, errors_at_b;
  // Lets a test change or drop (by emptying) a message before it arrives.
  std::function<void(std::vector<uint8_t>&, bool to_b)> tamper;

  Link(const Options& oa, const Options& ob) : p(oa, ob) {}

  void push(bool from_a, const TunnelResult& r) {
    if (!r.is_send()) return;
    wire_bytes += r.data.size();
    (from_a ? to_b : to_a).emplace_back(r.data.begin(), r.data.end());
  }

  void drain(Tunnel& t, bool is_a) {
    std::vector<uint8_t> out(4096);
    for (int i = 0; i < 300; ++i) {
      auto r = t.send_queued_packet(out, p.now);
      if (!r.is_send()) break;
      push(is_a, r);
    }
  }

  void deliver(std::vector<uint8_t> msg, bool to_b_side) {
    if (tamper) tamper(msg, to_b_side);
    if (msg.empty()) return;
    Tunnel& t = to_b_side ? *p.b : *p.a;
    std::vector<uint8_t> out(4096);
    auto r = t.receive(msg, out, false, p.now);
    if (!r.is_error() && msg[0] == 4 && msg.size() >= 48 && msg[16] == 0x01 && msg[17] == 0x07) {
      SeenFrame f;
      f.from_a = to_b_side;  // what reaches B came from A
      f.header = *parse_pq_header(std::span<const uint8_t>(msg).subspan(20));
      f.fragment_len = (size_t{msg[18]} << 8 | msg[19]) - kPqHeaderSize;
      f.message_len = msg.size();
      frames.push_back(f);
    }
    if (r.is_error()) (to_b_side ? errors_at_b : errors_at_a).push_back(r.error);
    if (r.kind == TunnelResult::Kind::DeliverIpv4) ++(to_b_side ? delivered_at_b : delivered_at_a);
    push(!to_b_side, r);
    // As the device does: the queue drains after a message that was taken, not after a refusal.
    if (!r.is_error()) drain(t, !to_b_side);
  }

  // Every message takes 1 ms on the link.
  void pump() {
    for (int i = 0; i < 1000 && (!to_a.empty() || !to_b.empty()); ++i) {
      p.advance_ms(1);
      if (!to_b.empty()) {
        auto m = std::move(to_b.front());
        to_b.pop_front();
        deliver(std::move(m), true);
      }
      if (!to_a.empty()) {
        auto m = std::move(to_a.front());
        to_a.pop_front();
        deliver(std::move(m), false);
      }
    }
  }

  void tick() {
    std::vector<uint8_t> out(4096);
    push(true, p.a->update_timers(out, p.now));
    push(false, p.b->update_timers(out, p.now));
    pump();
  }

  void send_data(bool from_a) {
    Tunnel& t = from_a ? *p.a : *p.b;
    std::vector<uint8_t> out(4096);
    push(from_a, t.encapsulate(ipv4_packet(100, from_a ? 1 : 2), out, p.now));
    pump();
  }

  // Runs the link for `ms` in 250 ms steps.
  void run_ms(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 250) {
      p.advance_ms(250);
      tick();
    }
  }

  std::vector<SeenFrame> frames_of(bool from_a, uint8_t kind) const {
    std::vector<SeenFrame> out;
    for (const auto& f : frames)
      if (f.from_a == from_a && f.header.kind == kind) out.push_back(f);
    return out;
  }
};

Options require_side() {
  Options o;
  o.pq = PqMode::Require;
  return o;
}
Options respond_side() {
  Options o;
  o.pq = PqMode::Respond;
  o.obfuscation = ObfuscationMode::Auto;
  return o;
}

TEST(PqExchange, NextKeyMatchesIndependentFixture) {
  const auto& doc = read_fixture("pq/next_key.json");
  for (const auto& c : doc["cases"]) {
    const std::string name = c["name"].get<std::string>();
    Secret<32> shared;
    auto s = decode_hex(c["shared"].get<std::string>());
    std::copy(s.begin(), s.end(), shared.data());
    Secret<32> base;
    auto b = decode_hex(c["base_key"].get<std::string>());
    std::copy(b.begin(), b.end(), base.data());
    auto ek = decode_hex(c["ek"].get<std::string>());
    auto ct = decode_hex(c["ct"].get<std::string>());
    auto ip = decode_hex(c["initiator_public"].get<std::string>());
    auto rp = decode_hex(c["responder_public"].get<std::string>());
    const auto ek_hash = crypto::blake2s_256({ek});
    const auto ct_hash = crypto::blake2s_256({ct});
    auto key = derive_next_key(shared, c["exchange_id"].get<uint32_t>(), ek_hash, ct_hash,
                               std::span<const uint8_t, 32>(ip.data(), 32),
                               std::span<const uint8_t, 32>(rp.data(), 32), base);
    EXPECT_EQ(hex_encode(key.span()), c["next_key"].get<std::string>()) << name;
  }
}

TEST(PqExchange, RequireAndRespondAgreeRedoTheHandshakeAndCarryData) {
  struct Row {
    size_t frame_limit;
    std::vector<size_t> fragments;
  };
  const Row rows[] = {
      {1284, {1024, 544}},
      {800, {784, 784}},
      {600, {584, 584, 400}},
      {408, {392, 392, 392, 392}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frame_limit);
    Link link(require_side(), respond_side());
    link.p.a->pq().set_frame_limit(row.frame_limit);
    link.p.b->pq().set_frame_limit(row.frame_limit);
    link.send_data(true);  // queued; the handshake and the exchange start
    link.run_ms(3000);
    EXPECT_EQ(link.p.b->counters().rx_data_on_control, 0u);

    // The key went as the fragments the frame limit allows, and the answer the same way.
    for (uint8_t kind : {kPqKey, kPqAnswer}) {
      auto seen = link.frames_of(kind == kPqKey, kind);
      ASSERT_EQ(seen.size(), row.fragments.size()) << int(kind);
      size_t offset = 0;
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].fragment_len, row.fragments[i]);
        EXPECT_EQ(seen[i].header.index, i);
        EXPECT_EQ(seen[i].header.count, row.fragments.size());
        EXPECT_EQ(seen[i].header.offset, offset);
        EXPECT_EQ(seen[i].header.total, 1568);
        EXPECT_EQ(seen[i].message_len, row.fragments[i] + 48);
        offset += row.fragments[i];
      }
    }
    EXPECT_EQ(link.p.a->pq().state(), PqExchange::State::On);
    ASSERT_TRUE(link.p.a->pq().next_key());
    ASSERT_TRUE(link.p.b->pq().next_key());
    EXPECT_TRUE(*link.p.a->pq().next_key() == *link.p.b->pq().next_key());
    ASSERT_TRUE(link.p.a->current_session());
    ASSERT_TRUE(link.p.b->current_session());
    EXPECT_EQ(link.p.a->current_session()->pq_marker(), 2);
    EXPECT_EQ(link.p.b->current_session()->pq_marker(), 2);
    EXPECT_EQ(link.p.a->pq().allowance()->exchanges(), 1u);
    EXPECT_EQ(link.p.b->pq().allowance()->exchanges(), 1u);

    // The packet queued before the exchange went out on the upgraded session, and data flows
    // both ways.
    EXPECT_EQ(link.delivered_at_b, 1u);
    link.send_data(true);
    link.send_data(false);
    EXPECT_EQ(link.delivered_at_b, 2u);
    EXPECT_EQ(link.delivered_at_a, 1u);
    EXPECT_TRUE(link.errors_at_a.empty());
    EXPECT_TRUE(link.errors_at_b.empty()) << reason_word(link.errors_at_b.front());
  }
}

// A "require" tunnel facing a peer that cannot finish the exchange never carries data, and its
// state says why.
TEST(PqExchange, RequireNeverCarriesDataWithoutTheExchange) {
  struct Row {
    std::string name;
    Options peer;
    PqExchange::State state;
    std::string reason;
  };
  Options plain;  // no post-quantum extension, but it takes handshakes with a trailer
  plain.obfuscation = ObfuscationMode::Auto;
  Options bare;  // no extension and no trailers: it never answers at all
  Options peer_require = require_side();
  const std::vector<Row> rows = {
      {"peer without the extension", plain, PqExchange::State::Ended, "pq_base_answer"},
      {"peer that refuses trailers", bare, PqExchange::State::Exchanging, ""},
      {"peer that also requires", peer_require, PqExchange::State::BackingOff, "pq_budget"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Link link(require_side(), r.peer);
    for (int i = 0; i < 6; ++i) {
      link.send_data(true);
      link.send_data(false);
      link.run_ms(10000);
    }
    EXPECT_EQ(link.delivered_at_b, 0u);
    EXPECT_EQ(link.delivered_at_a, 0u);
    const auto st = link.p.a->pq().stats(link.p.now);
    if (r.state == PqExchange::State::BackingOff) {
      // The budget fails every attempt; four in a row back off (the sample may fall after a
      // backoff has run out).
      EXPECT_GE(st.failures, 4u);
      EXPECT_GE(st.backoffs, 1u);
    } else {
      EXPECT_EQ(st.state, r.state);
    }
    EXPECT_EQ(st.last_reason, r.reason);
    EXPECT_FALSE(st.next_key_held);
    if (r.state == PqExchange::State::Ended) {
      // No session this side initiated survived; what the peer's own initiations made is a
      // control-key session that carries no data.
      for (uint32_t i = 0; i < 8; ++i) {
        auto s = link.p.a->session_for_index(i);
        if (s) {
          EXPECT_EQ(s->pq_marker(), 1) << i;
        }
      }
      EXPECT_GE(st.base_answers, 1u);
    }
  }
}

// ---- Crafted frames against a responder ----

// A "require" A and a "respond" B with one control-key session; the test writes A's frames.
struct Crafted {
  Link link{require_side(), respond_side()};
  uint32_t a_index = 0;  // A's local index of the control session: B's receiver index

  explicit Crafted(int handshakes = 1) {
    for (int i = 0; i < handshakes; ++i) {
      if (!link.p.handshake(*link.p.a, *link.p.b)) throw std::runtime_error("handshake failed");
    }
    a_index = link.p.a->current_index();
  }

  // A frame sealed on A's control session, as A would send it; the reply B writes, opened by
  // A in place (its header and length), or nothing.
  struct Reply {
    bool sent = false;
    PqHeader header;
    size_t message_len = 0;
  };
  Reply send(const PqHeader& h, std::span<const uint8_t> fragment, size_t padded = 0) {
    std::array<uint8_t, kPqHeaderSize> header{};
    write_pq_header(h, header);
    std::vector<uint8_t> out(4096);
    auto len = link.p.a->send_pq_frame(a_index, header, fragment, padded, out, link.p.now);
    if (!len) throw std::runtime_error("could not seal the frame");
    out.resize(*len);
    std::vector<uint8_t> reply(4096);
    auto r = link.p.b->receive(out, reply, false, link.p.now);
    Reply got;
    if (!r.is_send()) return got;
    std::vector<uint8_t> msg(r.data.begin(), r.data.end());
    got.sent = true;
    got.message_len = msg.size();
    std::vector<uint8_t> scratch(4096);
    auto opened = link.p.a->receive(msg, scratch, false, link.p.now);
    if (opened.is_error() || msg[17] != 0x07) return got;
    got.header = *parse_pq_header(std::span<const uint8_t>(msg).subspan(20));
    return got;
  }

  // A whole key in fragments of 1024 + 544; the reply to the last fragment.
  Reply send_key(std::span<const uint8_t> ek, uint32_t id, uint8_t version = 1) {
    Reply last;
    for (uint8_t i = 0; i < 2; ++i) {
      PqHeader h;
      h.kind = kPqKey;
      h.version = version;
      h.index = i;
      h.count = 2;
      h.exchange_id = id;
      h.total = 1568;
      h.offset = static_cast<uint16_t>(i * 1024);
      const size_t len = i == 0 ? 1024 : 544;
      last = send(h, ek.subspan(i * 1024, len));
    }
    return last;
  }
};

std::vector<uint8_t> kat_ek(size_t i) {
  const auto& doc = read_fixture("mlkem/mlkem1024_kat.json");
  return decode_hex(doc["cases"][i]["ek"].get<std::string>());
}

TEST(PqExchange, ResponderDerivesTheFixtureKeyFromAKnownKey) {
  const auto& c = read_fixture("pq/next_key.json")["cases"][0];
  Crafted x;
  // A responder whose random source can be switched to the fixture's encapsulation message.
  auto source = std::make_shared<RandomFill>(testing::seeded_random(99));
  TunnelConfig cfg =
      testing::make_config(x.link.p.kb, x.link.p.ka.pub, 2, respond_side(), x.link.p.now);
  x.link.p.b = std::make_unique<Tunnel>(cfg, [source](std::span<uint8_t> out) { (*source)(out); });
  x.link.p.b->set_pq_mode(PqMode::Respond);
  x.link.p.advance_ms(10);
  ASSERT_TRUE(x.link.p.handshake(*x.link.p.a, *x.link.p.b));
  x.a_index = x.link.p.a->current_index();
  testing::ScriptedRandom scripted;
  scripted.push(decode_hex(c["m"].get<std::string>()));
  *source = scripted.fill();
  auto reply = x.send_key(decode_hex(c["ek"].get<std::string>()), c["exchange_id"].get<uint32_t>());
  ASSERT_TRUE(reply.sent);
  EXPECT_EQ(reply.header.kind, kPqAnswer);
  ASSERT_TRUE(x.link.p.b->pq().next_key());
  EXPECT_EQ(hex_encode(x.link.p.b->pq().next_key()->span()), c["next_key"].get<std::string>());
}

TEST(PqExchange, ResponderRefusals) {
  const auto ek0 = kat_ek(0);
  const auto ek1 = kat_ek(1);
  struct Row {
    std::string name;
    int handshakes;
    // Run before the key under test; returns false if the set-up went wrong.
    std::function<bool(Crafted&)> before;
    std::function<Crafted::Reply(Crafted&)> key;
    uint8_t reason;  // 0: an answer is expected
  };
  const std::vector<Row> rows = {
      {"unsupported version", 1, nullptr, [&](Crafted& x) { return x.send_key(ek0, 5, 2); },
       kPqUnsupportedVersion},
      {"same id, other key bytes, same session", 1,
       [&](Crafted& x) { return x.send_key(ek0, 5).header.kind == kPqAnswer; },
       [&](Crafted& x) { return x.send_key(ek1, 5); }, kPqMismatch},
      {"new id on a session that has an answer", 1,
       [&](Crafted& x) { return x.send_key(ek0, 5).header.kind == kPqAnswer; },
       [&](Crafted& x) { return x.send_key(ek1, 6); }, kPqMismatch},
      {"second key inside 5 s on a newer session", 1,
       [&](Crafted& x) {
         if (x.send_key(ek0, 5).header.kind != kPqAnswer) return false;
         x.link.p.advance_ms(4999);
         if (!x.link.p.handshake(*x.link.p.a, *x.link.p.b)) return false;
         x.a_index = x.link.p.a->current_index();
         return true;
       },
       [&](Crafted& x) { return x.send_key(ek1, 6); }, kPqBusy},
      {"second key after 5 s on a newer session", 1,
       [&](Crafted& x) {
         if (x.send_key(ek0, 5).header.kind != kPqAnswer) return false;
         x.link.p.advance_ms(5000);
         if (!x.link.p.handshake(*x.link.p.a, *x.link.p.b)) return false;
         x.a_index = x.link.p.a->current_index();
         return true;
       },
       [&](Crafted& x) { return x.send_key(ek1, 6); }, 0},
      {"device allowance spent", 1,
       [&](Crafted& x) {
         auto shared = std::make_shared<PqAllowance>();
         while (shared->try_take(x.link.p.now)) {
         }
         x.link.p.b->pq().set_allowance(shared);
         return true;
       },
       [&](Crafted& x) { return x.send_key(ek0, 5); }, kPqBusy},
      {"repeated key is answered from the stored answer", 1,
       [&](Crafted& x) { return x.send_key(ek0, 5).header.kind == kPqAnswer; },
       [&](Crafted& x) { return x.send_key(ek0, 5); }, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Crafted x(r.handshakes);
    if (r.before) {
      ASSERT_TRUE(r.before(x));
    }
    const uint64_t exchanges = x.link.p.b->pq().allowance()->exchanges();
    const uint64_t refusals = x.link.p.b->pq().allowance()->refusals();
    auto reply = r.key(x);
    ASSERT_TRUE(reply.sent);
    if (r.reason == 0) {
      EXPECT_EQ(reply.header.kind, kPqAnswer);
      EXPECT_EQ(reply.header.index, 0);
      EXPECT_EQ(reply.header.count, 2);
      continue;
    }
    EXPECT_EQ(reply.header.kind, kPqRefusal);
    EXPECT_EQ(reply.header.reason, r.reason);
    EXPECT_EQ(reply.header.count, 1);
    EXPECT_EQ(reply.header.total, 0);
    // As large as the received fragment allowed: 544 + 48 bytes came in.
    EXPECT_EQ(reply.message_len, 592u);
    EXPECT_EQ(x.link.p.b->pq().allowance()->exchanges(), exchanges) << "encapsulated anyway";
    EXPECT_GT(x.link.p.b->pq().allowance()->refusals(), refusals);
  }
}

TEST(PqExchange, RepeatedKeyIsAnsweredWithoutANewEncapsulation) {
  const auto ek = kat_ek(2);
  Crafted x;
  ASSERT_EQ(x.send_key(ek, 9).header.kind, kPqAnswer);
  const Secret<32> first = *x.link.p.b->pq().next_key();
  x.link.p.advance_ms(100);
  ASSERT_EQ(x.send_key(ek, 9).header.kind, kPqAnswer);
  EXPECT_EQ(x.link.p.b->pq().allowance()->exchanges(), 1u);
  EXPECT_TRUE(*x.link.p.b->pq().next_key() == first);
}

// Malformed keys: no answer, no next key, no session, no crash.
TEST(PqExchange, BadKeysAreDroppedWithoutAnswerOrKey) {
  const auto& doc = read_fixture("mlkem/mlkem1024_kat.json");
  const auto invalid = decode_hex(doc["invalid_ek"][0]["ek"].get<std::string>());
  const auto good = kat_ek(0);
  struct Frag {
    uint8_t index, count;
    uint16_t offset, total;
    size_t from, len;  // bytes of the key
  };
  struct Row {
    std::string name;
    std::vector<uint8_t> key;
    std::vector<Frag> frags;
  };
  const std::vector<Row> rows = {
      {"invalid encapsulation key",
       invalid,
       {{0, 2, 0, 1568, 0, 1024}, {1, 2, 1024, 1568, 1024, 544}}},
      {"truncated last fragment", good, {{0, 2, 0, 1568, 0, 1024}, {1, 2, 1024, 1568, 1024, 543}}},
      {"wrong total length", good, {{0, 2, 0, 1567, 0, 1024}, {1, 2, 1024, 1567, 1024, 543}}},
      {"offset past the key", good, {{0, 2, 0, 1568, 0, 1024}, {1, 2, 1025, 1568, 1024, 544}}},
      {"count 5", good, {{0, 5, 0, 1568, 0, 1024}, {1, 5, 1024, 1568, 1024, 544}}},
      {"overlapping fragments", good, {{0, 2, 0, 1568, 0, 1024}, {1, 2, 1000, 1568, 1000, 568}}},
      {"one fragment short of the count",
       good,
       {{0, 3, 0, 1568, 0, 1024}, {1, 3, 1024, 1568, 1024, 544}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Crafted x;
    int sessions_before = 0;
    for (uint32_t i = 0; i < 8; ++i) sessions_before += x.link.p.b->session_for_index(i) ? 1 : 0;
    for (const auto& f : r.frags) {
      PqHeader h;
      h.kind = kPqKey;
      h.index = f.index;
      h.count = f.count;
      h.exchange_id = 3;
      h.total = f.total;
      h.offset = f.offset;
      auto reply = x.send(h, std::span<const uint8_t>(r.key).subspan(f.from, f.len));
      EXPECT_FALSE(reply.sent);
    }
    EXPECT_FALSE(x.link.p.b->pq().next_key());
    EXPECT_EQ(x.link.p.b->pq().allowance()->exchanges(), 0u);
    int sessions_after = 0;
    for (uint32_t i = 0; i < 8; ++i) sessions_after += x.link.p.b->session_for_index(i) ? 1 : 0;
    EXPECT_EQ(sessions_after, sessions_before);
  }
}

TEST(PqExchange, TamperedFrameOnTheWireIsRefusedByTheSession) {
  Link link(require_side(), respond_side());
  // Flip one byte in the first post-quantum-sized message toward B (the first key fragment).
  bool flipped = false;
  link.tamper = [&](std::vector<uint8_t>& m, bool to_b) {
    if (to_b && !flipped && m.size() == 1072) {
      m[600] ^= 0x40;
      flipped = true;
    }
  };
  link.send_data(true);
  link.run_ms(500);
  ASSERT_TRUE(flipped);
  ASSERT_FALSE(link.errors_at_b.empty());
  EXPECT_EQ(link.errors_at_b.front(), TunnelError::InvalidAeadTag);
  EXPECT_FALSE(link.p.b->pq().next_key());
  // The initiator's retry sends the key again and the exchange completes.
  link.run_ms(3000);
  EXPECT_EQ(link.p.a->pq().state(), PqExchange::State::On);
  EXPECT_EQ(link.delivered_at_b, 1u);
}

// ---- Initiator timing ----

TEST(PqExchange, BusyRefusalResendsTheKeyTwoSecondsLater) {
  Link link(require_side(), respond_side());
  // B's allowance is spent until 2 s from now (a reading from then on: earlier ones add no
  // credit), so its first answer is a busy refusal.
  auto spent = std::make_shared<PqAllowance>();
  while (spent->try_take(link.p.now + std::chrono::seconds(2))) {
  }
  link.p.b->pq().set_allowance(spent);
  link.send_data(true);
  const size_t keys_before = link.frames_of(true, kPqKey).size();
  ASSERT_EQ(link.frames_of(false, kPqRefusal).size(), 1u);
  ASSERT_EQ(link.frames_of(false, kPqRefusal)[0].header.reason, kPqBusy);
  // Nothing more before 2 s; the key again at 2 s (credit has come back by then).
  link.run_ms(1750);
  EXPECT_EQ(link.frames_of(true, kPqKey).size(), keys_before);
  link.run_ms(500);
  EXPECT_GT(link.frames_of(true, kPqKey).size(), keys_before);
  link.run_ms(2000);
  EXPECT_EQ(link.p.a->pq().state(), PqExchange::State::On);
}

// Failures, the 10 s budget and the backoff windows, on a lone "require" tunnel.
TEST(PqExchange, FailuresBudgetAndBackoffWindows) {
  struct Row {
    uint64_t seed;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  for (uint64_t seed : {1ull, 2ull, 3ull, 77ull, 1234ull}) {
    SCOPED_TRACE(seed);
    testing::KeyPair ka = testing::key_pair(1), kb = testing::key_pair(2);
    BootTime now = BootTime::from_s(50);
    Tunnel t(testing::make_config(ka, kb.pub, 1, require_side(), now),
             testing::seeded_random(seed));
    t.set_pq_mode(PqMode::Require);
    std::vector<uint8_t> out(4096);
    // Expected backoff windows, in ms, for the 1st to 4th backoff.
    const std::pair<int64_t, int64_t> windows[] = {
        {30000, 37500}, {60000, 75000}, {120000, 150000}, {120000, 150000}};
    for (const auto& w : windows) {
      // Three failures reset the exchange; the budget makes the fourth.
      t.pq().fail(now, "pq_lost", false);
      EXPECT_EQ(t.pq().state(), PqExchange::State::Exchanging);
      EXPECT_EQ(t.pq().consecutive_failures(), 1u);
      t.pq().fail(now, "pq_lost", false);
      t.pq().fail(now, "pq_lost", false);
      EXPECT_EQ(t.pq().state(), PqExchange::State::Exchanging);
      (void)t.pq_tick(out, now + milliseconds(9999));
      EXPECT_EQ(t.pq().state(), PqExchange::State::Exchanging) << "budget ran out early";
      now = now + seconds(10);
      (void)t.pq_tick(out, now);
      ASSERT_EQ(t.pq().state(), PqExchange::State::BackingOff);
      EXPECT_EQ(t.pq().last_reason(), "pq_budget");
      const int64_t ms = t.pq().backoff().count() / 1'000'000;
      EXPECT_GE(ms, w.first);
      EXPECT_LE(ms, w.second);
      // Failures while backing off count nothing.
      t.pq().fail(now, "pq_lost", false);
      EXPECT_EQ(t.pq().consecutive_failures(), 4u);
      (void)t.pq_tick(out, now + t.pq().backoff() - milliseconds(1));
      EXPECT_EQ(t.pq().state(), PqExchange::State::BackingOff);
      now = now + t.pq().backoff();
      (void)t.pq_tick(out, now);
      EXPECT_EQ(t.pq().state(), PqExchange::State::Exchanging);
      EXPECT_EQ(t.pq().consecutive_failures(), 0u);
    }
    EXPECT_EQ(t.pq().backoffs(), 4u);
  }
}

TEST(PqExchange, EndStaysUntilALaterFailure) {
  testing::KeyPair ka = testing::key_pair(1), kb = testing::key_pair(2);
  BootTime now = BootTime::from_s(50);
  Tunnel t(testing::make_config(ka, kb.pub, 1, require_side(), now), testing::seeded_random(5));
  t.set_pq_mode(PqMode::Require);
  std::vector<uint8_t> out(4096);
  t.pq().end("pq_refused_suite");
  EXPECT_EQ(t.pq().state(), PqExchange::State::Ended);
  EXPECT_TRUE(t.pq_tick(out, now + std::chrono::seconds(100)).is_done());
  EXPECT_EQ(t.pq().state(), PqExchange::State::Ended);
  t.pq().fail(now, "pq_lost", false);
  EXPECT_EQ(t.pq().state(), PqExchange::State::Exchanging);
}

}  // namespace
}  // namespace zq::tunnel

namespace zq::tunnel {
namespace {

TEST(PqExchange, ResponderFollowsTheNewestSession) {
  const auto ek = kat_ek(3);
  struct Row {
    std::string name;
    bool answer_first;  // the key was answered on the older session before the new handshake
    uint32_t id_on_older;
    bool send_on_newer;
    bool expect_reply;
    uint64_t expect_exchanges;
  };
  const std::vector<Row> rows = {
      {"key on an older session once a newer one carried traffic", false, 4, false, false, 0},
      {"same key and id again on the newer session: the stored answer moves", true, 4, true, true,
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Crafted x;
    const uint32_t older = x.a_index;
    if (r.answer_first) {
      ASSERT_EQ(x.send_key(ek, r.id_on_older).header.kind, kPqAnswer);
    }
    x.link.p.advance_ms(10);
    // A newer control-key session; the keepalive that completes it reaches B.
    ASSERT_TRUE(x.link.p.handshake(*x.link.p.a, *x.link.p.b));
    const uint32_t newer = x.link.p.a->current_index();
    ASSERT_NE(newer, older);
    x.a_index = r.send_on_newer ? newer : older;
    auto reply = x.send_key(ek, r.id_on_older);
    EXPECT_EQ(reply.sent, r.expect_reply);
    if (r.expect_reply) {
      EXPECT_EQ(reply.header.kind, kPqAnswer);
    }
    EXPECT_EQ(x.link.p.b->pq().allowance()->exchanges(), r.expect_exchanges);
  }
}

}  // namespace
}  // namespace zq::tunnel
