/*
 * Chooses the remote port for a rotation dial. dial_port_set picks the set of ports, port_allowed
 * checks each candidate against the DialContext, and draw_dial_port samples that set.
 * choose_dial_port and choose_rescue_port route each mode to one of three picks: the fallback
 * pick, a random draw, or the better-port test. Every random number comes from the injected
 * DialRandom, so the same context and draws give the same port.
 */
#include "device/rotation/dial_ports.h"

#include "base/random.h"

namespace zq::device {

const tunnel::PortSet& default_dial_ports() {
  // The set is parsed once, on first use, and the optional is dereferenced directly, so this text
  // must always parse.
  static const tunnel::PortSet set =
      *tunnel::parse_port_set("10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999");
  return set;
}

const tunnel::PortSet& dial_port_set(const tunnel::PortSet* candidate_ports,
                                     const tunnel::PortSet* advertised_ports) {
  // An empty candidate set counts as unset and falls through to the advertised ports; an empty
  // advertised set falls through to the defaults.
  if (candidate_ports != nullptr && !candidate_ports->empty()) return *candidate_ports;
  if (advertised_ports != nullptr && !advertised_ports->empty()) return *advertised_ports;
  return default_dial_ports();
}

uint32_t SystemDialRandom::next_u32() { return random_u32(); }

bool port_allowed(const DialContext& ctx, uint16_t port) {
  if (port < kFirstUnprivilegedPort || port == kStandardPort || port == ctx.home_port) return false;
  if (ctx.port_in_use && *ctx.port_in_use == port) return false;
  if (ctx.avoid && *ctx.avoid == port) return false;
  // A null set refuses every port. Without a memory, no port counts as barred.
  if (ctx.ports == nullptr || !ctx.ports->contains(port)) return false;
  return ctx.memory == nullptr || !port_barred(*ctx.memory, port, ctx.today);
}

namespace {

// Maps a flat index onto the ranges in order. With 10000-14999 (width 5000) then 25000-29999,
// index 5002 passes the first range and gives 25002. The result is 0 only past port_count().
uint16_t port_at(const tunnel::PortSet& set, size_t index) {
  for (const tunnel::PortRange& r : set.ranges()) {
    const size_t width = static_cast<size_t>(r.last - r.first) + 1;
    if (index < width) return static_cast<uint16_t>(r.first + index);
    index -= width;
  }
  return 0;  // unreachable for index < port_count()
}

// Fresh through day + 30: an entry from day 100 is usable up to today 130, not on 131. It also
// must not be barred and must lie in the current set; home and in-use ports are not checked here.
bool usable_good(const DialContext& ctx, const DialEntry& e) {
  if (!e.present || add_days(e.day, kGoodFreshDays) < ctx.today) return false;
  if (ctx.memory != nullptr && port_barred(*ctx.memory, e.port, ctx.today)) return false;
  return ctx.ports != nullptr && ctx.ports->contains(e.port);
}

// `allowed_only` keeps to the ports the configuration allows at this rung.
struct GoodPortFilter {
  bool allowed_only = false;
};

// The first usable entry in array order wins. With allowed_only it must also pass port_allowed,
// which excludes the home, in-use and avoided ports.
std::optional<uint16_t> remembered_good(const DialContext& ctx, GoodPortFilter filter) {
  if (ctx.memory == nullptr) return std::nullopt;
  for (const DialEntry& e : ctx.memory->good) {
    if (usable_good(ctx, e) && (!filter.allowed_only || port_allowed(ctx, e.port))) return e.port;
  }
  return std::nullopt;
}

// Without a memory, or while home is not barred, the pick is always the home port. A barred home
// gives way to a usable good port, if there is one.
uint16_t fallback_pick(const DialContext& ctx) {
  if (ctx.memory == nullptr || !port_barred(*ctx.memory, ctx.home_port, ctx.today)) {
    return ctx.home_port;
  }
  return remembered_good(ctx, {}).value_or(ctx.home_port);
}

std::optional<uint16_t> better_port(const DialContext& ctx) {
  // The good port may be the home port itself, since no allowed filter applies. Nothing is
  // returned when the choice is the port already in use, since a move there changes nothing.
  const uint16_t port = remembered_good(ctx, {}).value_or(ctx.home_port);
  if (ctx.port_in_use && *ctx.port_in_use == port) return std::nullopt;
  return port;
}

}  // namespace

std::optional<uint16_t> draw_dial_port(const DialContext& ctx, DialRandom& random) {
  if (ctx.ports == nullptr) return std::nullopt;
  const size_t n = ctx.ports->port_count();
  if (n == 0) return std::nullopt;
  for (int i = 0; i < 16; ++i) {
    const uint16_t port = port_at(*ctx.ports, random.next_u32() % n);
    if (port_allowed(ctx, port)) return port;
  }
  // Walk the ranges once from a random start instead of mapping every index from the front.
  size_t start = random.next_u32() % n;
  const auto& ranges = ctx.ports->ranges();
  size_t r = 0;
  while (start >= static_cast<size_t>(ranges[r].last - ranges[r].first) + 1) {
    start -= static_cast<size_t>(ranges[r].last - ranges[r].first) + 1;
    ++r;
  }
  uint32_t port = ranges[r].first + start;
  // n steps visit each index of the set once, wrapping from the last range back to the first.
  // Returning nothing here means no port in the set passed port_allowed.
  for (size_t i = 0; i < n; ++i) {
    if (port_allowed(ctx, static_cast<uint16_t>(port))) return static_cast<uint16_t>(port);
    if (port == ranges[r].last) {
      r = (r + 1) % ranges.size();
      port = ranges[r].first;
    } else {
      ++port;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> choose_dial_port(const DialContext& ctx, DialMode mode,
                                         DialRandom& random) {
  switch (mode) {
    case DialMode::Fallback:
      return fallback_pick(ctx);
    case DialMode::Deadline:
      return draw_dial_port(ctx, random);
    case DialMode::Stall:
      return better_port(ctx);
    case DialMode::StallSettled:
      if (auto p = better_port(ctx)) return p;
      return draw_dial_port(ctx, random);
  }
  // Reached only for a value outside the four modes.
  return std::nullopt;
}

RescueChoice choose_rescue_port(const DialContext& ctx, bool home_only, DialRandom& random) {
  if (!home_only) {
    // The random bit is drawn only when a good port exists, which keeps scripted test draws
    // aligned. With one, about half the rescues still draw a fresh port.
    if (auto good = remembered_good(ctx, {.allowed_only = true});
        good && (random.next_u32() & 1u) == 0) {
      return RescueChoice{*good, 1};
    }
    if (auto drawn = draw_dial_port(ctx, random)) return RescueChoice{*drawn, 1};
  }
  // Rung 2 is reached when the peer is home-only or when no good port was taken and no port could
  // be drawn.
  return RescueChoice{fallback_pick(ctx), 2};
}

}  // namespace zq::device
