// Random input sequences over the harness, a few seeds, each bounded in steps: after every step
// the harness checks that engine time never falls, the lists keep their bounds, every request is
// answered once (unless cancelled) and by its deadline, no stream is opened twice while open,
// every slot keeps its flag and every slot written comes back identically through engine_new.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/engine_harness.h"

namespace zq::engine {
namespace {

using testing::EngineHarness;
using testing::HostAnswer;
using testing::HostRule;

constexpr int64_t kInvariantStart = 1'800'000'000'000;
constexpr int kSteps = 800;

struct Call {
  const char* role;
  const char* method;
  const char* path;
};
constexpr Call kCalls[] = {
    {"api", "POST", "/v1/me"},
    {"api", "GET", "/v1/access/edges"},
    {"sess", "POST", "/v1/connect"},
    {"api", "GET", "/healthz"},
    {"catalog", "GET", "/v3/catalog.json"},
    {"route", "POST", "/v1/route/batch"},
    {"api", "GET", "no-slash"},
};
const char* const kLabels[] = {"wired", "wifi.home", "cell.x1", "other", nullptr};
const char* const kBodies[] = {"ok", "ok cc=DE", "{}", "ok cc=XX", "nope"};
constexpr FailureCode kFailures[] = {FailureCode::ResolveFailed, FailureCode::DeadlinePassed,
                                     FailureCode::Reset,         FailureCode::TlsFailed,
                                     FailureCode::Inactive,      FailureCode::LocalSetup};

// Whether a road was won, and whether a service answered.
std::pair<bool, bool> random_run(uint64_t seed) {
  std::string failure;
  auto fail = [&](const std::string& what) {
    if (failure.empty()) failure = what;
  };
  EngineHarness h(seed, kInvariantStart, fail);
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  uint64_t next_id = 1;
  for (int step = 0; step < kSteps && failure.empty(); ++step) {
    switch (pick(12)) {
      case 0:
      case 1: {
        const Call& c = kCalls[pick(std::size(kCalls))];
        h.request(next_id++,
                  service::ApiRequest{c.method, testing::role_host(c.role), c.path, {}, {}},
                  static_cast<int64_t>(pick(60'000)));
        break;
      }
      case 2:
        h.input(input::Cancel{static_cast<int64_t>(pick(next_id + 1))});
        break;
      case 3: {
        const char* label = kLabels[pick(std::size(kLabels))];
        HostEvent ev{HostEventKind::Label, static_cast<uint8_t>(pick(4) == 0), 0, {}};
        if (label) ev.text = label;
        h.input(ev);
        break;
      }
      case 4:
        h.input(HostEvent{HostEventKind::Link, static_cast<uint8_t>(pick(3) != 0), 0, {}});
        break;
      case 5:
        h.input(
            HostEvent{HostEventKind::StreamsAllowed, static_cast<uint8_t>(pick(3) != 0), 0, {}});
        break;
      case 6:
        if (pick(2))
          h.input(input::PlanRequest{next_id++});
        else
          h.input(input::CountryQuery{"--", next_id++});
        break;
      case 7: {
        input::Fetch f;
        f.id = static_cast<int64_t>(pick(6));
        f.kind = static_cast<uint8_t>(pick(2));
        h.input(std::move(f));
        break;
      }
      case 8: {
        HostRule r;
        if (pick(4)) r.plan = pick(4);
        if (pick(3) == 0) r.path = "/healthz";
        r.answer.latency_ms = static_cast<int64_t>(pick(3'000));
        switch (pick(3)) {
          case 0:
            r.answer.status = pick(5) ? 200 : 503;
            r.answer.body = kBodies[pick(std::size(kBodies))];
            break;
          case 1:
            r.answer.kind = HostAnswer::Kind::Fail;
            r.answer.failure = kFailures[pick(std::size(kFailures))];
            break;
          default:
            r.answer.kind = HostAnswer::Kind::Blackhole;
        }
        h.rule(std::move(r));
        break;
      }
      case 9:
        if (pick(4) == 0) h.step_host_clock(-static_cast<int64_t>(pick(200'000)));
        if (pick(6) == 0) h.install_catalog({"f1", "f2"}, {"r1"}, static_cast<uint8_t>(pick(8)));
        break;
      default:
        h.run_for(static_cast<int64_t>(pick(30'000)));
    }
  }
  if (failure.empty()) h.run_for(120'000);  // everything left ends by its deadline
  EXPECT_EQ(failure, "") << "seed " << seed;
  bool won = false, answered = false;
  for (const auto& la : h.log()) {
    const auto* ev = std::get_if<EngineEvent>(&la.action);
    if (!ev) continue;
    if (const auto* st = std::get_if<event::Status>(ev)) won = won || st->state == 1;
    if (const auto* r = std::get_if<event::Response>(ev)) answered = answered || r->outcome;
  }
  return {won, answered};
}

TEST(EngineInvariants, RandomInputSequences) {
  bool won = false, answered = false;
  for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const auto [w, a] = random_run(seed);
    won = won || w;
    answered = answered || a;
  }
  // The runs went where the checks matter: roads were won and services answered.
  EXPECT_TRUE(won);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace zq::engine
