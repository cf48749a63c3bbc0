/*
 * Decides, without I/O, how a host name is resolved when the system resolver may be empty, slow,
 * filtered or lying, by racing DNS-over-HTTPS lanes beside it. new_lane_race sorts the catalog
 * hints and cached addresses with judge_address into early (dial soon) and held (dial only as a
 * last resort). system_answer and lane_answer add later answers to candidates or held. lane_step
 * drives everything: each call promotes early addresses, may switch the race on, hands out
 * candidates, starts a lane, or names when to call again. handed_out keeps any address from being
 * dialled twice, even after reopen_race. finish_race turns the outcome into a ring line, and the
 * answer cache keeps deciding answers per normalized host until expiry or a new generation.
 */
#include "engine/dns_lanes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/engine_clock.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {

namespace {

constexpr EngineTime kSystemLaneWait = 2000;  // no system answer by then counts as empty
constexpr EngineTime kEarlyHold = 50;         // known addresses wait this long for a vouch
// After this long with nothing to dial and no system answer, the lanes start as a hedge.
constexpr EngineTime kHedgeAfter = 400;
// Both the minimum gap between two lane starts and the wait before a target that ended without an
// answer may start again.
constexpr EngineTime kLaneSpacing = 250;
constexpr EngineTime kLaneWindow = 3000;  // no lane starts this long after the first
// The target list may grow to at least this many, or to the built-in count when that is larger.
constexpr size_t kMinTargetRoom = 12;

// Dereferences the parse result unchecked, so every text passed must be a valid prefix with a
// length; only the fixed literals below are passed.
IpPrefix prefix(std::string_view text) {
  return *IpPrefix::parse(text, IpPrefix::Length::Required);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::span<const IpAddress> list, const IpAddress& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

bool any_prefix_contains(std::span<const IpPrefix> prefixes, const IpAddress& a) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const IpPrefix& p) { return p.contains(a); });
}

// The address an IPv6 form stands for when it embeds an IPv4 one.
IpAddress judged_form(const IpAddress& a) { return embedded_ipv4(a).value_or(a); }

bool same_block(const IpAddress& a, const IpAddress& b) {
  if (a.v6 != b.v6) return false;
  const unsigned len = a.v6 ? 48 : 24;
  return a.masked(len) == b.masked(len);
}

bool some_target_unstarted(const LaneRace& r) {
  return std::find(r.target_state.begin(), r.target_state.end(), 0) != r.target_state.end();
}

size_t lanes_in_flight(const LaneRace& r) {
  return static_cast<size_t>(std::count(r.target_state.begin(), r.target_state.end(), 1));
}

// There is no deadline until the first lane starts, so before then it never passes.
bool deadline_passed(const LaneRace& r, EngineTime now) {
  return r.lane_deadline && now >= *r.lane_deadline;
}

// When target i may (re)start: a target never started may start at once; one that ended
// without an answer waits a lane spacing after its own last start, so that a lane failing at
// once cannot spin, nor keep the targets behind it from their turn.
EngineTime target_ready_at(const LaneRace& r, size_t i) {
  // INT64_MIN makes a never-started target ready at any time; e.g. a target last started at 1000
  // is ready again at 1250.
  if (r.target_starts[i] == 0) return INT64_MIN;
  return sat_add(r.target_last_start[i], kLaneSpacing);
}

// The target to start at `now`: the first never-started one in list order, else the ready one
// tried the fewest times.
std::optional<size_t> next_target(const LaneRace& r, EngineTime now) {
  std::optional<size_t> best;
  for (size_t i = 0; i < r.targets.size(); ++i) {
    if (r.target_state[i] != 0 || target_ready_at(r, i) > now) continue;
    // Strict less-than keeps the lower index on ties; targets in flight or done (state 2) are
    // skipped, so a lane that answered never restarts.
    if (!best || r.target_starts[i] < r.target_starts[*best]) best = i;
  }
  return best;
}

// The earliest time a not-started target becomes ready, for the wait.
std::optional<EngineTime> next_target_ready(const LaneRace& r) {
  std::optional<EngineTime> at;
  for (size_t i = 0; i < r.targets.size(); ++i) {
    if (r.target_state[i] != 0) continue;
    // A target also cannot start before the race's next lane time, so the wait takes the later of
    // the two.
    const EngineTime t = std::max(r.next_lane_time, target_ready_at(r, i));
    if (!at || t < *at) at = t;
  }
  return at;
}

std::optional<size_t> lane_may_start(const LaneRace& r, EngineTime now) {
  if (r.handed || !r.race_on || deadline_passed(r, now)) return std::nullopt;
  // At most two lanes in flight, or one with single_lane; nothing starts once something was handed
  // out, before the race is on, or after the window closes.
  if (lanes_in_flight(r) >= (r.flags.single_lane ? 1u : 2u)) return std::nullopt;
  if (now < r.next_lane_time) return std::nullopt;
  return next_target(r, now);
}

lane::StartLane start_lane(LaneRace& r, size_t i, EngineTime now) {
  r.target_state[i] = 1;
  ++r.target_starts[i];
  r.target_last_start[i] = now;
  r.next_lane_time = sat_add(now, kLaneSpacing);
  // Only the first start fixes the window; later starts do not extend it, e.g. a first start at
  // 500 closes it at 3500.
  if (!r.lane_deadline) r.lane_deadline = sat_add(now, kLaneWindow);
  return lane::StartLane{i};
}

// Hands out what of `from` was not handed out before; the race is then done.
std::optional<lane::Dial> hand_out(LaneRace& r, std::vector<IpAddress>& from) {
  lane::Dial dial;
  // Drops addresses already dialled and repeats within `from`; `from` is emptied even when nothing
  // new remains.
  for (const IpAddress& a : from)
    if (!contains(r.handed_out, a) && !contains(dial.addresses, a)) dial.addresses.push_back(a);
  from.clear();
  // With nothing new the race is left as it was, so lane_step goes on to its other steps.
  if (dial.addresses.empty()) return std::nullopt;
  r.handed_out.insert(r.handed_out.end(), dial.addresses.begin(), dial.addresses.end());
  // handed stops further lane starts and hand-outs of held until reopen_race clears it.
  r.handed = true;
  r.done = true;
  return dial;
}

// Every target has started and none is in flight (a reset lane counts as not started).
bool every_target_ended(const LaneRace& r) {
  return !some_target_unstarted(r) && lanes_in_flight(r) == 0;
}

}  // namespace

std::string_view lane_kind_name(LaneKind kind) {
  switch (kind) {
    case LaneKind::DohIp:
      return "doh_ip";
    case LaneKind::DohSni:
      return "doh_sni";
    case LaneKind::DohCat:
      return "doh_cat";
  }
  // Reached only for a value outside the enum; falls back to the first name.
  return "doh_ip";
}

std::string_view trigger_name(RaceTrigger trigger) {
  switch (trigger) {
    case RaceTrigger::Empty:
      return "empty";
    case RaceTrigger::Poison:
      return "poison";
    case RaceTrigger::Unvouched:
      return "unvouched";
    case RaceTrigger::Hedge:
      return "hedge";
    case RaceTrigger::Exhausted:
      return "exhausted";
    case RaceTrigger::Memo:
      return "memo";
    case RaceTrigger::None:
      break;
  }
  return "none";
}

std::vector<LaneTarget> built_in_lane_targets(std::span<const std::string_view, 3> tls_names) {
  struct Row {
    std::string_view address;
    int name;  // index into tls_names, -1 for none
  };
  // Rows with -1 are verified against the address alone; the last three take tls_names in order
  // and become DohSni.
  static constexpr std::array<Row, 9> kRows{{
      {"1.1.1.1", -1},
      {"8.8.8.8", -1},
      {"9.9.9.9", -1},
      {"2606:4700:4700::1111", -1},
      {"2001:4860:4860::8888", -1},
      {"2620:fe::fe", -1},
      {"1.0.0.1", 0},
      {"8.8.4.4", 1},
      {"149.112.112.112", 2},
  }};
  std::vector<LaneTarget> out;
  for (const Row& row : kRows) {
    const auto address = IpAddress::parse(row.address);
    // A row that fails to parse is skipped and the rest are kept.
    if (!address) continue;
    LaneTarget t;
    t.address = *address;
    if (row.name >= 0) {
      t.tls_name = std::string(tls_names[static_cast<size_t>(row.name)]);
      t.lane = LaneKind::DohSni;
    }
    out.push_back(std::move(t));
  }
  return out;
}

LaneSettings built_in_lane_settings() {
  const service::DnsSettings& dns = service::built_in_dns_settings();
  const service::FrontingDomains& fronting = service::built_in_fronting_domains();
  LaneSettings s;
  // The built-ins' order matters: lane_targets keeps it and next_target starts never-started
  // targets in list order.
  s.targets = built_in_lane_targets(dns.resolver_names);
  s.service_domain = std::string(dns.service_domain);
  s.fronting_worker_suffix = std::string(fronting.worker_suffix);
  for (size_t i = 0; i < 3; ++i) s.fronting_domains[i] = std::string(fronting.domains[i]);
  s.cdn_prefixes = dns.cdn_prefixes;
  return s;
}

void add_outcome_line(OutcomeRing& ring, std::string line) {
  ring.lines.push_back(std::move(line));
  while (ring.lines.size() > kOutcomeRingLines) ring.lines.pop_front();
}

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool in_service_domain(const LaneSettings& settings, std::string_view host) {
  const std::string h = normalize_host(host);
  // The leading dot means only names under the service domain match, not the bare domain; an empty
  // service domain skips this test.
  if (!settings.service_domain.empty() && ends_with(h, "." + settings.service_domain)) return true;
  if (settings.fronting_worker_suffix.empty()) return false;
  const std::string_view suffix = settings.fronting_worker_suffix;
  // The worker suffix matches whether or not the settings give it a leading dot; one without gets
  // a dot added.
  return ends_with(h, suffix[0] == '.' ? std::string(suffix) : "." + std::string(suffix));
}

bool host_uses_lanes(const LaneSettings& settings, std::string_view host,
                     std::span<const std::string> extra_hosts) {
  const std::string h = normalize_host(host);
  // An empty or all-dot name never uses lanes.
  if (h.empty()) return false;
  if (in_service_domain(settings, h)) return true;
  if (const auto row = service::find_service_host(h);
      row && row->role() == service::HostRole::Storage)
    return true;
  // Built from these settings rather than the built-in ones, so settings given by tests take
  // effect.
  const service::FrontingDomains fronting{
      settings.fronting_worker_suffix,
      {settings.fronting_domains[0], settings.fronting_domains[1], settings.fronting_domains[2]}};
  if (service::allowed_fronting_domain(h, fronting)) return true;
  // Extra names are normalized too before comparing, so case and trailing dots do not matter.
  return std::any_of(extra_hosts.begin(), extra_hosts.end(),
                     [&](const std::string& e) { return normalize_host(e) == h; });
}

std::optional<IpAddress> embedded_ipv4(const IpAddress& a) {
  if (!a.v6) return std::nullopt;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<uint8_t, 12> kNat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // Only the first twelve bytes are compared against the two fixed prefixes; the last four become
  // the IPv4 address.
  if (std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin()) ||
      std::equal(kNat64.begin(), kNat64.end(), a.bytes.begin()))
    return IpAddress::v4_from_bytes(&a.bytes[12]);
  return std::nullopt;
}

bool is_non_public(const IpAddress& address) {
  static const std::array<IpPrefix, 11> kV4{
      prefix("0.0.0.0/8"),       prefix("10.0.0.0/8"),     prefix("100.64.0.0/10"),
      prefix("127.0.0.0/8"),     prefix("169.254.0.0/16"), prefix("172.16.0.0/12"),
      prefix("192.0.0.0/24"),    prefix("192.0.2.0/24"),   prefix("192.168.0.0/16"),
      prefix("198.51.100.0/24"), prefix("203.0.113.0/24"),
  };
  static const std::array<IpPrefix, 6> kV6{
      prefix("::/128"),   prefix("::1/128"),   prefix("ff00::/8"),
      prefix("fc00::/7"), prefix("fe80::/10"), prefix("2001:db8::/32"),
  };
  if (!address.v6) return address.bytes[0] >= 224 || any_prefix_contains(kV4, address);
  if (any_prefix_contains(kV6, address)) return true;
  // An IPv6 form that embeds IPv4 is judged by the embedded address, so a mapped private address
  // is dropped too.
  const auto v4 = embedded_ipv4(address);
  return v4 && is_non_public(*v4);
}

std::vector<LaneTarget> lane_targets(const LaneSettings& settings,
                                     std::span<const service::ResolverRow> rows,
                                     std::string_view market, std::optional<IpAddress> preferred) {
  const std::vector<LaneTarget>& built_in = settings.targets;
  std::vector<LaneTarget> out = built_in;
  // The cap counts built-ins: with 9 built-ins at most 3 catalog addresses join; with 12 or more
  // none do.
  const size_t room = std::max(kMinTargetRoom, built_in.size());
  const std::string device_market = normalize_host(market);
  for (const service::ResolverRow& row : rows) {
    // A row that lists markets is kept only when one equals the device's market after normalizing;
    // a row with no markets serves all.
    if (!row.markets.empty() &&
        std::none_of(row.markets.begin(), row.markets.end(),
                     [&](const std::string& m) { return normalize_host(m) == device_market; }))
      continue;
    const std::string host = normalize_host(row.host);
    const auto named = [&](const LaneTarget& t) { return t.tls_name && *t.tls_name == host; };
    // A row whose host is already some target's TLS name is skipped whole, so one resolver host is
    // added once.
    if (std::any_of(built_in.begin(), built_in.end(), named) ||
        std::any_of(out.begin(), out.end(), named))
      continue;
    for (const std::string& text : row.ips) {
      // Once the room is full, this row stops, and each later row stops at its first address.
      if (out.size() >= room) break;
      const auto address = IpAddress::parse(text);
      if (!address || std::any_of(out.begin(), out.end(),
                                  [&](const LaneTarget& t) { return t.address == *address; }))
        continue;
      LaneTarget t;
      t.path = row.path;
      // With ip_san the certificate is checked against the address, so no TLS name is kept.
      if (!row.ip_san) t.tls_name = host;
      t.address = *address;
      t.lane = LaneKind::DohCat;
      out.push_back(std::move(t));
    }
  }
  if (preferred) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const LaneTarget& t) { return t.address == *preferred; });
    // rotate moves only the preferred target to the front and keeps the others' order, e.g.
    // [A,B,C,D] with C preferred gives [C,A,B,D]; memo relies on it being target 0.
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

Verdict judge_address(const LaneRace& race, const IpAddress& address) {
  // Loopback is non-public, and that test comes first: a loopback answer is always dropped, so
  // the loopback row of "plausible" below is never reached (callers leave refuse-loopback off).
  // The order stays so that no answer can ever make the resolver dial this machine.
  if (is_non_public(address)) return Verdict::NonPublic;
  // Blocks are compared on the embedded IPv4 form, so a mapped or NAT64 answer matches an IPv4
  // hint.
  const IpAddress a = judged_form(address);
  const LaneSettings& s = *race.settings;
  for (const IpAddress& k : race.known)
    if (same_block(a, judged_form(k))) return Verdict::Vouched;
  // CDN ranges vouch only for the service's own hosts.
  if (race.service_host && any_prefix_contains(s.cdn_prefixes, a)) return Verdict::Vouched;
  if (race.flags.refuse_loopback && address.is_loopback()) return Verdict::Plausible;
  static const IpPrefix kBenchmarking = prefix("198.18.0.0/15");
  if (kBenchmarking.contains(a)) return Verdict::Plausible;
  // A non-service host with no hints has nothing to vouch by, so every public answer is plausible
  // rather than unvouched.
  if (!race.service_host && race.known.empty()) return Verdict::Plausible;
  // For a service host, an IPv6 answer whose last four bytes fall in a CDN range is plausible.
  if (race.service_host && a.v6 &&
      any_prefix_contains(s.cdn_prefixes, IpAddress::v4_from_bytes(&a.bytes[12])))
    return Verdict::Plausible;
  return Verdict::Unvouched;
}

LaneRace new_lane_race(std::shared_ptr<const LaneSettings> settings, std::string_view host,
                       std::span<const IpAddress> known, std::span<const IpAddress> cached,
                       std::vector<LaneTarget> targets, RaceFlags flags, EngineTime now) {
  LaneRace r;
  r.settings = std::move(settings);
  r.host = normalize_host(host);
  r.service_host = in_service_domain(*r.settings, r.host);
  r.known.assign(known.begin(), known.end());
  r.targets = std::move(targets);
  r.target_state.assign(r.targets.size(), 0);
  r.target_starts.assign(r.targets.size(), 0);
  r.target_last_start.assign(r.targets.size(), 0);
  r.t0 = now;
  r.next_lane_time = now;
  r.flags = flags;
  // Memo is dropped when there are no targets, since lane_step would start target 0.
  r.flags.memo = flags.memo && !r.targets.empty();
  // Hints and cached addresses are judged alike; an address in both lists is kept once, and
  // unvouched ones wait in held as the last resort.
  for (const auto& list : {known, cached}) {
    for (const IpAddress& a : list) {
      switch (judge_address(r, a)) {
        case Verdict::Vouched:
        case Verdict::Plausible:
          if (!contains(r.early, a)) r.early.push_back(a);
          break;
        case Verdict::Unvouched:
          if (!contains(r.held, a)) r.held.push_back(a);
          break;
        case Verdict::NonPublic:
          ++r.non_public_dropped;
          break;
      }
    }
  }
  // An address ready to dial outranks the remembered lane: memo goes off, and system_unvouched
  // lets lane_step move early into candidates at once.
  if (r.flags.memo && !r.early.empty()) {
    r.flags.memo = false;
    r.system_unvouched = true;
  }
  return r;
}

void system_answer(LaneRace& race, const std::optional<std::vector<IpAddress>>& addresses,
                   EngineTime now) {
  (void)now;
  // Only the first answer counts; one arriving after lane_step timed out the system lane is
  // ignored.
  if (race.system_answered) return;
  race.system_answered = true;
  bool vouched = false, withheld = false, non_public = false;
  for (const IpAddress& a : addresses.value_or(std::vector<IpAddress>{})) {
    switch (judge_address(race, a)) {
      case Verdict::Vouched:
        race.candidates.push_back(a);
        vouched = true;
        break;
      case Verdict::Plausible:
        // With strict, plausible system answers are held back like unvouched ones.
        if (race.flags.strict) {
          race.held.push_back(a);
          withheld = true;
        } else {
          race.candidates.push_back(a);
          vouched = true;
        }
        break;
      case Verdict::Unvouched:
        race.held.push_back(a);
        withheld = true;
        break;
      case Verdict::NonPublic:
        ++race.non_public_dropped;
        non_public = true;
        break;
    }
  }
  // Any dialable answer sets vouched, which keeps the early addresses from being promoted at the
  // early-hold time.
  if (vouched) {
    race.vouched = true;
    return;
  }
  race.system_unvouched = true;
  // Only a candidate until lane_step switches the race on; withheld outranks non-public, which
  // outranks empty, e.g. one unvouched and one private address give Unvouched.
  race.trigger_candidate = withheld     ? RaceTrigger::Unvouched
                           : non_public ? RaceTrigger::Poison
                                        : RaceTrigger::Empty;
}

LaneStep lane_step(LaneRace& r, EngineTime now) {
  if (r.failed) return lane::Failed{};
  // With no system answer after 2000 ms, the system lane counts as empty.
  if (!r.system_answered && now >= sat_add(r.t0, kSystemLaneWait)) system_answer(r, {}, now);

  // The lane this network remembers goes first, before anything else is tried.
  if (r.flags.memo && !r.handed && !r.targets.empty() && r.target_starts[0] == 0) {
    if (r.trigger == RaceTrigger::None) r.trigger = RaceTrigger::Memo;
    return start_lane(r, 0, now);
  }

  // Early addresses become candidates once the system answer vouched nothing, or after 50 ms with
  // no vouched answer; e.g. t0=1000 and still silent at 1050.
  if (!r.early.empty() &&
      (r.system_unvouched || (!r.vouched && now >= sat_add(r.t0, kEarlyHold)))) {
    r.candidates.insert(r.candidates.end(), r.early.begin(), r.early.end());
    r.early.clear();
  }

  // With nothing to dial and the system still silent at t0+400, the lanes start as a hedge; e.g.
  // t0=1000 starts them at 1400.
  if (!r.race_on && now >= sat_add(r.t0, kHedgeAfter) && !r.handed && r.early.empty() &&
      r.candidates.empty() && !r.system_answered) {
    if (r.trigger == RaceTrigger::None) r.trigger = RaceTrigger::Hedge;
    r.race_on = true;
  }

  if (!r.candidates.empty())
    if (auto dial = hand_out(r, r.candidates)) return *std::move(dial);

  if (auto i = lane_may_start(r, now)) return start_lane(r, *i, now);

  // The system answered and left nothing to dial, so the race starts now with the system's reason,
  // or Exhausted when it gave none.
  if (!r.handed && r.early.empty() && r.candidates.empty() && r.system_answered) {
    if (!r.race_on && some_target_unstarted(r)) {
      r.trigger =
          r.trigger_candidate != RaceTrigger::None ? r.trigger_candidate : RaceTrigger::Exhausted;
      r.race_on = true;
      if (auto i = lane_may_start(r, now)) return start_lane(r, *i, now);
    }
    if (every_target_ended(r) || deadline_passed(r, now)) {
      // Every lane had its chance: what the system said, held back so far, is all there is.
      if (auto dial = hand_out(r, r.held)) return *std::move(dial);
      // failed is sticky: every later step returns Failed at once.
      r.failed = true;
      return lane::Failed{};
    }
  }

  // The wait is the earliest future event; past times are ignored, and kNoWait remains when only
  // an answer or lane end can move the race.
  EngineTime at = kNoWait;
  const auto consider = [&](EngineTime t) {
    if (t > now && t < at) at = t;
  };
  if (!r.system_answered) consider(sat_add(r.t0, kSystemLaneWait));
  if (!r.early.empty() && !r.vouched) consider(sat_add(r.t0, kEarlyHold));
  if (r.race_on) {
    if (auto t = next_target_ready(r)) consider(*t);
  } else {
    consider(sat_add(r.t0, kHedgeAfter));
  }
  if (r.lane_deadline) consider(*r.lane_deadline);
  return lane::WaitUntil{at};
}

LaneAnswerResult lane_answer(LaneRace& race, size_t target, std::span<const AnswerRecord> records,
                             EngineTime now) {
  LaneAnswerResult out;
  // An unknown index, a lane not in flight, or an answer after the window is ignored and taken
  // stays false.
  if (target >= race.targets.size() || race.target_state[target] != 1 || deadline_passed(race, now))
    return out;
  out.taken = true;
  // State 2 is final: next_target never starts this lane again.
  race.target_state[target] = 2;
  std::vector<AnswerRecord> usable;
  for (const AnswerRecord& rec : records) {
    switch (judge_address(race, rec.address)) {
      case Verdict::NonPublic:
        ++race.non_public_dropped;
        break;
      case Verdict::Vouched:
      case Verdict::Plausible:
        if (!contains(race.candidates, rec.address)) race.candidates.push_back(rec.address);
        usable.push_back(rec);
        break;
      case Verdict::Unvouched:
        if (!contains(race.held, rec.address)) race.held.push_back(rec.address);
        break;
    }
  }
  if (usable.empty()) {
    // A lane that brought nothing usable lets the next lane start at once instead of waiting out
    // the spacing.
    race.next_lane_time = now;
    return out;
  }
  // Only the first usable answer decides; later ones still add candidates for dialling.
  if (race.winner) return out;
  race.winner = target;
  out.decided = true;
  // Memo and Exhausted races do not ask the network to remember the winning lane.
  out.remember = race.trigger == RaceTrigger::Empty || race.trigger == RaceTrigger::Poison ||
                 race.trigger == RaceTrigger::Unvouched || race.trigger == RaceTrigger::Hedge;
  out.records = std::move(usable);
  return out;
}

void reset_lane(LaneRace& race, size_t target, EngineTime now) {
  if (target >= race.targets.size() || race.target_state[target] != 1) return;
  race.target_state[target] = 0;
  // next_lane_time=now lets another target start on the next step; target_ready_at still spaces
  // this target's own restart.
  race.next_lane_time = now;
}

void reopen_race(LaneRace& race) {
  // system_unvouched sends any remaining early addresses straight to candidates; clearing handed
  // lets lanes start and held be handed out, while handed_out still blocks redials.
  race.system_unvouched = true;
  race.handed = false;
  race.done = false;
}

RaceResult finish_race(LaneRace& race, bool record, EngineTime now) {
  RaceResult out{race.host, std::nullopt, std::nullopt};
  // Addresses stay none when nothing was ever handed out, which is how a failed race is published.
  if (!race.handed_out.empty()) out.addresses = race.handed_out;
  race.done = true;
  if (record && race.trigger != RaceTrigger::None) {
    // ms is the time since t0, e.g. t0=1000 and now=1730 give ms=730; with no winner the line
    // reads lane=none p=- outcome=failed.
    const std::string lane =
        race.winner ? std::string(lane_kind_name(race.targets[*race.winner].lane)) : "none";
    const std::string position = race.winner ? std::to_string(*race.winner) : "-";
    out.outcome_line =
        fmt::format("dns_race trigger={} lane={} p={} ms={} outcome={}", trigger_name(race.trigger),
                    lane, position, sat_add(now, -race.t0), race.winner ? "won" : "failed");
  }
  return out;
}

std::optional<std::vector<IpAddress>> cache_lookup(AnswerCache& cache, std::string_view host_key,
                                                   uint64_t generation, EngineTime now) {
  // A new generation empties the cache first; cache_insert does the same.
  if (cache.generation != generation) {
    cache.entries.clear();
    cache.generation = generation;
  }
  // The first unexpired match wins; expired entries stay until replaced or evicted.
  for (const CacheEntry& e : cache.entries)
    if (e.host == host_key && e.expiry > now) return e.addresses;
  return std::nullopt;
}

void cache_insert(AnswerCache& cache, std::string_view host, std::span<const AnswerRecord> records,
                  uint64_t generation, EngineTime now) {
  if (cache.generation != generation) {
    cache.entries.clear();
    cache.generation = generation;
  }
  // The smallest record TTL is clamped to 60..3600 s, e.g. TTLs 30 and 7200 give 60 s; no records
  // also give 60 s.
  uint32_t ttl = kCacheTtlMin;
  if (!records.empty()) {
    uint32_t smallest = records[0].ttl;
    for (const AnswerRecord& rec : records) smallest = std::min(smallest, rec.ttl);
    ttl = std::clamp(smallest, kCacheTtlMin, kCacheTtlMax);
  }
  CacheEntry entry{normalize_host(host), {}, sat_add(now, int64_t{ttl} * 1000)};
  for (const AnswerRecord& rec : records)
    if (!contains(entry.addresses, rec.address)) entry.addresses.push_back(rec.address);
  // An older entry for the host is replaced; when 64 are held, the oldest inserted one is evicted.
  std::erase_if(cache.entries, [&](const CacheEntry& e) { return e.host == entry.host; });
  if (cache.entries.size() >= kAnswerCacheEntries) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(std::move(entry));
}

}  // namespace zq::engine
