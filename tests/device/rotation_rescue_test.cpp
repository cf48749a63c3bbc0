// Rescues in simulated time against a network that blocks ports: the rotation core's tick step,
// its rescue choice and the dial memory, driven every 250 ms by a small model of the peer (its
// handshake retries every 5 s, a dial's initiation, a response when the port it went to is
// open). A rung 2 that falls back to a blocked home port must not end the peer's reachability.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "device/rotation/dial_ports.h"
#include "device/rotation/rotation_core.h"

namespace zq::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using K = RotationEventKind;

constexpr uint16_t kRescueHomePort = 51820;
constexpr Nanos kTick = milliseconds(250);
constexpr Nanos kRetry = seconds(5);
constexpr Nanos kAnswer = milliseconds(40);  // round trip of an initiation on an open port
const BootTime rescue_t0 = BootTime::from_s(50'000);

// A xorshift source: each run replays exactly.
class Seeded final : public DialRandom {
 public:
  explicit Seeded(uint64_t seed) : s_(seed | 1) {}
  uint32_t next_u32() override {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ >> 16);
  }

 private:
  uint64_t s_;
};

struct Dial {
  Nanos at;
  uint16_t port;
  uint8_t rung;
  bool operator==(const Dial&) const = default;
};

// One peer whose home port is 51820, its dial port set `ports`, both sides ready to rotate and
// T = 120 s; `blocked(port, elapsed)` says which initiations the network drops.
class RescueRun {
 public:
  RescueRun(const char* ports, std::function<bool(uint16_t, Nanos)> blocked, uint64_t seed = 7)
      : ports_(*tunnel::parse_port_set(ports)), blocked_(std::move(blocked)), random_(seed) {
    rec_.home_port = kRescueHomePort;
    rec_.state = SettledPhase{};
  }

  DialMemory memory;

  // Runs until the session is up or `limit` has passed; true when it came up.
  bool run_until_session(Nanos limit) {
    send_initiation(rescue_t0);  // the first packet starts a handshake on the home port
    for (BootTime now = rescue_t0; now - rescue_t0 <= limit; now = now + kTick) {
      if (answer_at_ && now >= *answer_at_) session_up(now);
      if (up_) return true;
      if (now - last_initiation_ >= kRetry) send_initiation(now);
      tick(now);
    }
    return up_;
  }

  const std::vector<Dial>& dials() const { return dials_; }
  const RotationRecord& record() const { return rec_; }
  std::optional<uint16_t> primary() const { return primary_; }
  std::optional<Nanos> up_at() const { return up_at_; }

 private:
  DialContext context(std::optional<uint16_t> in_use) {
    return DialContext{&ports_, &memory, kToday, kRescueHomePort, in_use, std::nullopt};
  }

  RotationObservation observe(BootTime now) const {
    RotationObservation o;
    o.has_endpoint = true;
    o.has_primary = primary_.has_value();
    o.primary_port = primary_.value_or(0);
    o.primary_opened = primary_opened_;
    o.port_in_use = primary_.value_or(kRescueHomePort);
    o.interval = seconds(120);
    if (attempt_start_) o.handshake_attempt_age = now - *attempt_start_;
    o.initiations_since_handshake = initiations_;
    o.session_usable = up_;
    o.own_caps = o.peer_caps = tunnel::caps::kInnerFrames | tunnel::caps::kRotationReady;
    o.home_only = memory_home_only(memory, kToday);
    o.ladder_on = true;
    return o;
  }

  void send_initiation(BootTime now) {
    if (!attempt_start_) attempt_start_ = now;
    ++initiations_;
    last_initiation_ = now;
    // The send path dials a requested rescue before the initiation leaves.
    if (rec_.rescue_requested && !primary_) rescue_dial(now);
    const uint16_t port = primary_.value_or(kRescueHomePort);
    if (!blocked_(port, now - rescue_t0) && !answer_at_) answer_at_ = now + kAnswer;
  }

  void rescue_dial(BootTime now) {
    rec_.rescue_requested = false;
    DialContext ctx = context(kRescueHomePort);
    ctx.avoid = std::exchange(rec_.rescue_avoid, std::nullopt);
    const RescueChoice c = choose_rescue_port(ctx, memory_home_only(memory, kToday), random_);
    rec_.state = DialingPhase{now, c.port, c.rung, c.rung == 1};
    rec_.dial_rung = c.rung;
    open_primary(c.port, now);
    dials_.push_back(Dial{now - rescue_t0, c.port, c.rung});
  }

  void open_primary(uint16_t port, BootTime now) {
    primary_ = port;
    primary_opened_ = now;
    answer_at_.reset();  // an answer to the old port no longer reaches us
  }

  void execute(const RotationEvents& events, BootTime now) {
    for (const RotationEvent& e : events) {
      switch (static_cast<K>(e.kind)) {
        case K::Reset:
          primary_.reset();
          answer_at_.reset();
          break;
        case K::Rung:
          open_primary(e.port, now);
          dials_.push_back(Dial{now - rescue_t0, e.port, 2});
          ++initiations_;
          last_initiation_ = now;
          if (!blocked_(e.port, now - rescue_t0)) answer_at_ = now + kAnswer;
          break;
        case K::BadPort:
          record_bad_port(memory, e.port, kRescueHomePort, kToday);
          break;
        case K::GoodPort:
          record_good_port(memory, e.port, kToday, kToday);
          break;
        default:
          ADD_FAILURE() << "unexpected event " << e.kind;
      }
    }
  }

  void tick(BootTime now) {
    RotationEvents events;
    PortChooser chooser(*this);
    rotation_tick_step(rec_, observe(now), now, MonoTime{now.ns}, random_, chooser, events);
    execute(events, now);
    // The tick dials a rescue it asked for at once, with an initiation of its own.
    if (rec_.rescue_requested && rec_.rescue_marker == now && !primary_) send_initiation(now);
  }

  void session_up(BootTime now) {
    answer_at_.reset();
    up_ = true;
    up_at_ = now - rescue_t0;
    attempt_start_.reset();
    initiations_ = 0;
    RotationEvents events;
    rotation_finish_step(rec_, observe(now), ArrivedOn::Primary, now, random_, events);
    execute(events, now);
  }

  class PortChooser final : public DialChooser {
   public:
    explicit PortChooser(RescueRun& run) : run_(run) {}
    std::optional<uint16_t> choose(DialMode mode, std::optional<uint16_t> in_use) override {
      return choose_dial_port(run_.context(in_use), mode, run_.random_);
    }

   private:
    RescueRun& run_;
  };

  static constexpr uint32_t kToday = 20'000;
  tunnel::PortSet ports_;
  std::function<bool(uint16_t, Nanos)> blocked_;
  Seeded random_;
  RotationRecord rec_;
  std::optional<uint16_t> primary_;
  BootTime primary_opened_ = rescue_t0;
  std::optional<BootTime> attempt_start_;
  uint32_t initiations_ = 0;
  BootTime last_initiation_ = rescue_t0;
  std::optional<BootTime> answer_at_;
  bool up_ = false;
  std::optional<Nanos> up_at_;
  std::vector<Dial> dials_;
};

// The dials of a run in order, printed for a failure.
std::string describe(const std::vector<Dial>& dials) {
  std::string s;
  for (const Dial& d : dials)
    s += std::to_string(std::chrono::duration_cast<milliseconds>(d.at).count()) +
         "ms:" + std::to_string(d.port) + "/r" + std::to_string(d.rung) + " ";
  return s;
}

TEST(RotationRescue, ABlockedFallbackLeadsToASecondRescueOnAnotherFreshPort) {
  // Enough seeds that a draw landing on the failed port again would show.
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    // Home and whichever fresh port the first rescue picks stay blocked.
    std::optional<uint16_t> first_fresh;
    RescueRun run(
        "40000-40009",
        [&](uint16_t port, Nanos) {
          if (port == kRescueHomePort) return true;
          if (!first_fresh) first_fresh = port;
          return port == *first_fresh;
        },
        seed);
    ASSERT_TRUE(run.run_until_session(seconds(90))) << describe(run.dials());
    const auto& dials = run.dials();
    ASSERT_GE(dials.size(), 3u) << describe(dials);
    // The first rescue: rung 1 on a fresh port, 0.7 s later rung 2 back on the blocked home.
    EXPECT_EQ(dials[0].port, *first_fresh);
    EXPECT_EQ(dials[0].rung, 1);
    EXPECT_GE(dials[0].at, seconds(5));
    EXPECT_EQ(dials[1], (Dial{dials[0].at + milliseconds(750), kRescueHomePort, 2}))
        << describe(dials);
    // The second rescue comes 30 s after the first and dials another fresh port, where the
    // session comes up.
    EXPECT_EQ(dials[2].rung, 1);
    EXPECT_NE(dials[2].port, *first_fresh) << "seed " << seed << ": " << describe(dials);
    EXPECT_NE(dials[2].port, kRescueHomePort);
    EXPECT_LE(dials[2].at - dials[0].at, seconds(31)) << describe(dials);
    EXPECT_EQ(run.primary(), dials.back().port);
    EXPECT_EQ(run.record().phase(), RotationPhase::Settled);
    EXPECT_EQ(run.record().rotation_rescues, 1u) << "the rescue that brought the session back";
    EXPECT_EQ(run.memory.good[0].port, dials.back().port);
  }
}

TEST(RotationRescue, EveryPortBlockedForAWhileThenOneOpens) {
  // Nothing gets through for two minutes; then one port of the set answers again.
  constexpr uint16_t kOpens = 40002;
  RescueRun run("40000-40002", [&](uint16_t port, Nanos elapsed) {
    return elapsed < seconds(120) || port != kOpens;
  });
  ASSERT_TRUE(run.run_until_session(seconds(600))) << describe(run.dials());
  const auto& dials = run.dials();
  // Rescues keep coming, at least 30 s apart, each with a fresh rung-1 dial and a rung 2.
  Nanos last_rescue{0};
  size_t rescues = 0;
  for (const Dial& d : dials) {
    if (d.rung != 1) continue;
    if (rescues > 0) {
      EXPECT_GE(d.at - last_rescue, seconds(30)) << describe(dials);
    }
    last_rescue = d.at;
    ++rescues;
  }
  EXPECT_GE(rescues, 4u) << describe(dials);
  EXPECT_EQ(dials.back().port, kOpens);
  EXPECT_GE(*run.up_at(), seconds(120));
  EXPECT_EQ(run.record().rotation_rescues, 1u);
}

TEST(RotationRescue, AHomeOnlyPeerNeverDialsAFreshPort) {
  std::set<uint16_t> tried;
  RescueRun run("40000-40009", [&](uint16_t port, Nanos) {
    tried.insert(port);
    return true;
  });
  run.memory.home_only_until = 20'002;
  EXPECT_FALSE(run.run_until_session(seconds(300)));
  // Rescues still come (each a rung 2 on the home port), but only the home port is dialed.
  EXPECT_GE(run.dials().size(), 5u) << describe(run.dials());
  for (const Dial& d : run.dials()) {
    EXPECT_EQ(d.port, kRescueHomePort) << describe(run.dials());
    EXPECT_EQ(d.rung, 2);
  }
  EXPECT_EQ(tried, std::set<uint16_t>{kRescueHomePort});
}

}  // namespace
}  // namespace zq::device
