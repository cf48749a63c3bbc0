// The decider's request (ImproveIn) and answer (ImproveOut), and the second-stage memory (S2Half)
// that the memory book keeps on its "~i" line. Every record is a JSON object; unknown members
// are ignored, a member given twice anywhere makes the document invalid, and a value outside its
// type (a u8 of 300, a fraction where an integer is due, a negative number) makes it invalid too:
// the decider then answers nothing and the caller keeps its previous state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "service/tier.h"

namespace zq::strategy {

enum class CallKind : uint8_t { Tick, S1, Begin };
enum class EventKind : uint8_t { Tick, Roam, Mark };
enum class Trigger : uint8_t { T1, T2 };

struct Armed {
  Trigger trigger = Trigger::T1;
  uint64_t at = 0;
  bool operator==(const Armed&) const = default;
};

// A place left by a second-stage move and when.
struct LeftItem {
  std::string id;
  uint64_t at = 0;
  bool operator==(const LeftItem&) const = default;
};

struct ImproveState {
  uint8_t replans = 0;
  bool t1_done = false;
  bool t2_done = false;
  std::optional<Armed> armed;
  uint64_t last_t1_look = 0;
  std::optional<uint64_t> s2_last;
  uint64_t s2_day = 0;
  uint8_t s2_n = 0;
  std::optional<uint64_t> s2_armed;
  std::optional<uint64_t> s2_fire;
  bool s2_skip = false;
  std::vector<LeftItem> left;  // newest first
  uint64_t lull_at = 0;
  uint64_t lull_bytes = 0;
  std::optional<uint64_t> quiet_from;
  bool operator==(const ImproveState&) const = default;
};

struct Guard {
  bool setting_on = true;
  bool quiet = true;
  bool echo = false;
};

struct RoadFacts {
  std::string carrying;
  uint64_t forced_carried_s = 0;
  bool fwd_sent = false;
  bool market_relay = false;
  bool forced_always = false;
  bool user_automatic = false;
  uint8_t hops = 0;
};

struct SessionFacts {
  bool smart = false;
  bool free = false;
  uint64_t carried_s = 0;
  uint64_t quiet_s = 0;
  std::optional<uint64_t> rotation_in_s;
};

struct Counters {
  uint64_t bytes = 0;
};

struct Place {
  std::string id;
  std::string status;
  service::Tier min_tier = service::Tier::Free;
  std::string country;
  float load = 0;
  std::optional<double> lat;
  std::optional<double> lon;
  std::vector<std::string> unreach_cc;  // two upper-case ASCII letters each
};

struct PlaceRows {
  std::vector<Place> locations;
  std::vector<std::string> smart_avoid_cc;
};

struct Live {
  std::string loc;
  uint32_t rtt_ms = 0;
  uint8_t class_ = 0;
};

struct PlaceIn {
  PlaceRows catalog;
  service::Tier tier = service::Tier::Free;
  uint32_t today = 0;
  std::string placement_cc;
  bool censored = false;
  Live live;
};

struct ImproveIn {
  CallKind call = CallKind::Tick;
  EventKind event = EventKind::Tick;
  uint64_t now = 0;
  uint32_t seed = 0;
  ImproveState state;
  Guard guard;
  RoadFacts road;
  SessionFacts session;
  std::string memory;
  std::optional<json::Json> place;  // raw; null counts as absent
  std::optional<Counters> counters;
};

struct Action {
  enum class Kind : uint8_t { Replan, Move } kind = Kind::Replan;
  Trigger reason = Trigger::T1;  // replan
  std::string level;             // move: "s1" or "s2"
  std::string target;            // move: place id
};

struct ImproveOut {
  std::vector<Action> actions;
  ImproveState state;
  std::vector<std::string> caps_add;
  bool place_needed = false;
  uint64_t next_look_s = 10;
};

struct S2Half {
  uint64_t s2_day = 0;
  std::optional<uint64_t> s2_last;
  uint8_t s2_n = 0;
  std::vector<LeftItem> left;
  bool operator==(const S2Half&) const = default;
};

// None when the text is not JSON, holds a member twice, lacks "now" or has a value of the wrong
// type anywhere outside "place".
std::optional<ImproveIn> parse_improve_in(std::string_view text);
// The place member read as a PlaceIn; none when it does not read.
std::optional<PlaceIn> read_place_in(const json::Json& value);
std::optional<ImproveState> read_improve_state(const json::Json& value);

// Written in the table order with its presence rules (lull_at and lull_bytes only when not 0,
// quiet_from only when present, the rest always, null where empty).
json::Json improve_state_json(const ImproveState& state);
std::string improve_out_text(const ImproveOut& out);

// Object form {"s2_day","s2_last","s2_n","left"} or array form [s2_day, s2_last, s2_n, left],
// every member optional; none when it does not read.
std::optional<S2Half> parse_s2_half(std::string_view text);
// At most four left items; every time rounded up to a whole hour (saturating); "{}" when there
// is nothing to write.
std::string s2_half_json(const S2Half& half);

// Two ASCII letters, upper-cased; none otherwise.
std::optional<std::string> country_code(std::string_view text);

}  // namespace zq::strategy
