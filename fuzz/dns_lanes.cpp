// zq-fuzz: engine
// A lane race driven by the bytes: known and cached addresses, flags, then a sequence of system
// answers, lane answers, lane resets, reopenings and steps at growing times. After every step
// no non-public address has been handed out, no address has been handed out twice, and a wait
// never names a time in the past.
#include "engine/dns_lanes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "engine/dns_lanes_util.h"

namespace {

using namespace zq;
using namespace zq::engine;

// Hands out the input bytes one at a time. Once the input is used up, every read gives 0 rather
// than failing, so the callers below never need to check length.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Addresses drawn from a small pool of interesting ones, or raw bytes.
  IpAddress address() {
    static const char* const kPool[] = {"10.0.0.5",
                                        "104.16.0.1",
                                        "104.16.0.2",
                                        "93.184.216.34",
                                        "93.184.216.35",
                                        "198.18.0.9",
                                        "127.0.0.1",
                                        "::1",
                                        "64:ff9b::a00:5",
                                        "64:ff9b::101:101",
                                        "::ffff:1.1.1.1",
                                        "2606:4700::1",
                                        "2a06:98c1::6810:101",
                                        "224.0.0.1",
                                        "fe80::1",
                                        "203.0.113.5"};
    // A kind below 200 picks pool entry kind % 16: kind 17 gives pool[1]. A kind from 200 to 255
    // builds a raw address whose family comes from its low bit: 201 gives a v6 address with 16
    // bytes read, and 200 gives a v4 address with 4 bytes read.
    const uint8_t kind = byte();
    if (kind < 200) return *IpAddress::parse(kPool[kind % 16]);
    IpAddress a;
    a.v6 = kind & 1;
    for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) a.bytes[i] = byte();
    return a;
  }
  std::vector<IpAddress> addresses() {
    // Between 0 and 5 addresses; a zero byte gives an empty list.
    std::vector<IpAddress> out(byte() % 6);
    for (auto& a : out) a = address();
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by every run, so each input starts from the same lane settings.
  static const auto settings = std::make_shared<const LaneSettings>(
      testing::lane_settings({"198.18.0.1", "198.18.0.2", "2001:2::1", "198.18.0.4"}));
  Reader in{data, size};
  const uint8_t flags = in.byte();
  const char* host = flags & 0x10 ? "api.svc.test" : "other.example";
  const auto known = in.addresses();
  const auto cached = in.addresses();
  // A prefix of 0 to 4 of the settings' targets, chosen by one byte.
  std::vector<LaneTarget> targets(settings->targets.begin(),
                                  settings->targets.begin() + (in.byte() % 5));
  RaceFlags f{.memo = (flags & 1) != 0,
              .strict = (flags & 2) != 0,
              .single_lane = (flags & 4) != 0,
              .refuse_loopback = (flags & 8) != 0};
  // The start time is 0 to 255; from here, time only grows.
  EngineTime now = in.byte();
  LaneRace race = new_lane_race(settings, host, known, cached, targets, f, now);
  // Collects every address dialled over the whole race, so an address handed out again in a later
  // step is caught.
  std::set<IpAddress> handed;
  // Stops when the bytes run out or after 256 steps, whichever comes first.
  for (int steps = 0; in.n > 0 && steps < 256; ++steps) {
    // Advances 0 to 2040 in steps of 8; a zero byte keeps the same time.
    now += in.byte() * 8;
    const uint8_t op = in.byte();
    // Ops 4 and 5 change nothing and only take a step below.
    switch (op % 6) {
      case 0: {
        if (op & 0x80) {
          system_answer(race, std::nullopt, now);
        } else {
          system_answer(race, in.addresses(), now);
        }
        break;
      }
      case 1: {
        std::vector<AnswerRecord> records;
        // Each record's value is a byte times 97, so 0 to 24735; byte 10 gives 970.
        for (const IpAddress& a : in.addresses()) records.push_back({a, uint32_t{in.byte()} * 97});
        // The lane index runs 0 to 5, so it can name lanes beyond the targets in use.
        lane_answer(race, in.byte() % 6, records, now);
        break;
      }
      case 2:
        reset_lane(race, in.byte() % 6, now);
        break;
      case 3:
        // Reopening is tried only on a race already marked done.
        if (race.done) reopen_race(race);
        break;
      default:
        break;
    }
    const LaneStep step = lane_step(race, now);
    if (const auto* dial = std::get_if<lane::Dial>(&step)) {
      if (dial->addresses.empty()) std::abort();
      for (const IpAddress& a : dial->addresses) {
        if (is_non_public(a)) std::abort();
        if (!handed.insert(a).second) std::abort();
      }
    } else if (const auto* start = std::get_if<lane::StartLane>(&step)) {
      // A started lane must be an in-range target whose state is 1.
      if (start->target >= race.targets.size() || race.target_state[start->target] != 1)
        std::abort();
    } else if (const auto* wait = std::get_if<lane::WaitUntil>(&step)) {
      // Strictly later than now; a wait at the current time also fails.
      if (wait->at <= now) std::abort();
    }
  }
  finish_race(race, true, now);
  return 0;
}
