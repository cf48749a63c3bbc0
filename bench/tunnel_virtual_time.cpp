// zq-bench: tunnel
// Simulated time: two tunnels exchange traffic over a link with a 20 ms one-way delay (one data
// packet each way per simulated second, so sessions rekey, keepalives run and idle stretches
// pass), and the figure is the simulated seconds carried per wall second ("sim_s" as a rate).
// The baseline steps both tunnels' timers every 250 ms as a device does; the other run steps a
// tunnel only on the first 250 ms tick at or after its next deadline.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "base/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_test_util.h"

using namespace zq;
using namespace zq::tunnel;

namespace {

constexpr Nanos kTick = std::chrono::milliseconds(250);
constexpr Nanos kDelay = std::chrono::milliseconds(20);
constexpr Nanos kSendEvery = std::chrono::seconds(1);

struct Arrival {
  BootTime at;
  int to;
  std::vector<uint8_t> bytes;
  bool operator>(const Arrival& o) const { return at > o.at; }
};

class Link {
 public:
  Link() {
    const auto ka = tunnel::testing::key_pair(1), kb = tunnel::testing::key_pair(2);
    TunnelConfig ca = tunnel::testing::make_config(ka, kb.pub, 1, {}, start_);
    TunnelConfig cb = tunnel::testing::make_config(kb, ka.pub, 2, {}, start_);
    ca.log = cb.log = nullptr;
    t_[0] = std::make_unique<Tunnel>(ca, tunnel::testing::seeded_random(11));
    t_[1] = std::make_unique<Tunnel>(cb, tunnel::testing::seeded_random(22));
  }

  // Runs `seconds` of simulated time; returns the number of timer steps taken.
  uint64_t run(int64_t seconds, bool jump) {
    const BootTime end = start_ + std::chrono::seconds(seconds);
    BootTime tick = start_;
    BootTime next_send = start_;
    uint64_t steps = 0;
    while (tick <= end) {
      // Everything due before this tick: arrivals and the scripted sends, in time order.
      for (;;) {
        const bool arrival = !wire_.empty() && wire_.top().at < tick;
        if (!arrival && next_send >= tick) break;
        if (arrival && (next_send >= tick || wire_.top().at <= next_send)) {
          Arrival a = wire_.top();
          wire_.pop();
          deliver(a);
        } else {
          now_ = next_send;
          seal(0);
          seal(1);
          next_send = next_send + kSendEvery;
        }
      }
      now_ = tick;
      for (int side = 0; side < 2; ++side) {
        if (jump) {
          const auto d = t_[side]->next_deadline(now_);
          if (!d || *d > now_) continue;
        }
        ++steps;
        auto r = t_[side]->update_timers(buf_, now_);
        if (r.is_send()) put(side, r.data);
      }
      // The next tick worth taking: every tick, or the first at or after a deadline, an
      // arrival or a send.
      BootTime next = tick + kTick;
      if (jump) {
        std::optional<BootTime> want = next_send;
        if (!wire_.empty()) want = std::min(*want, wire_.top().at);
        for (int side = 0; side < 2; ++side)
          if (auto d = t_[side]->next_deadline(now_); d) want = std::min(*want, *d);
        if (*want > next) next = tick + kTick * ((*want - tick + kTick - Nanos(1)) / kTick);
      }
      tick = next;
    }
    return steps;
  }

 private:
  void put(int from, std::span<const uint8_t> bytes) {
    wire_.push({now_ + kDelay, 1 - from, {bytes.begin(), bytes.end()}});
  }
  void seal(int side) {
    auto r = t_[side]->encapsulate(packet_, buf_, now_);
    if (r.is_send()) put(side, r.data);
  }
  void deliver(Arrival& a) {
    now_ = a.at;
    auto r = t_[a.to]->receive(a.bytes, buf_, false, now_);
    if (r.is_send()) put(a.to, r.data);
    for (;;) {
      auto q = t_[a.to]->send_queued_packet(buf_, now_);
      if (!q.is_send()) break;
      put(a.to, q.data);
    }
  }

  const BootTime start_ = BootTime::from_s(1000);
  BootTime now_ = start_;
  std::unique_ptr<Tunnel> t_[2];
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> wire_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(2048);
  std::vector<uint8_t> packet_ = tunnel::testing::ipv4_packet(100);
};

void run_simulation(benchmark::State& state, bool jump) {
  const int64_t seconds = state.range(0);
  uint64_t steps = 0;
  for (auto _ : state) {
    Link link;
    steps = link.run(seconds, jump);
  }
  state.counters["sim_s"] =
      benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["timer_steps"] = static_cast<double>(steps);
}

void BM_EveryTick(benchmark::State& state) { run_simulation(state, false); }
void BM_AtDeadlines(benchmark::State& state) { run_simulation(state, true); }

}  // namespace

BENCHMARK(BM_EveryTick)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtDeadlines)->Arg(600)->Unit(benchmark::kMillisecond);
