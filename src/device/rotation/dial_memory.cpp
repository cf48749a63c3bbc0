/*
 * Keeps, per peer, a memory of dial ports by day number: good slots with the newest first, barred
 * ports with end days, same-day strikes that turn on a home-only period, and a remembered MTU.
 * parse_dial_memory reads the semicolon-separated v1 or v2 text strictly. Any malformed piece
 * gives an empty memory, and days are clamped against today. write_dial_memory writes v2 and
 * leaves out stale entries. record_good_port and record_bad_port keep the good slots and the bad
 * list consistent with each other.
 */
#include "device/rotation/dial_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace zq::device {

uint32_t dial_day(int64_t unix_seconds) {
  const uint64_t day = day_number(unix_seconds);
  // Days past the 32-bit range are clamped to UINT32_MAX.
  return day > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(day);
}

uint32_t dial_today(WallTime now) { return dial_day(now.sec); }

namespace {

bool fresh_good(const DialEntry& e, uint32_t today) {
  // A good entry stays fresh for kGoodFreshDays after its day.
  return e.present && add_days(e.day, kGoodFreshDays) >= today;
}

// An unsigned decimal of the given width: digits only, one optional leading "+".
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  // One '+' is allowed. The digit check rejects other signs, spaces and an empty value, and
  // from_chars rejects overflow and trailing text. So "+80" gives 80, while "++80", "8x" or 70000
  // as a uint16_t give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct Item {
  uint16_t port;
  uint32_t day;
};

std::optional<Item> parse_item(std::string_view s) {
  // Splits at the first '@', so a second one makes the day fail.
  const size_t at = s.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto port = parse_unsigned<uint16_t>(s.substr(0, at));
  auto day = parse_unsigned<uint32_t>(s.substr(at + 1));
  if (!port || !day) return std::nullopt;
  return Item{*port, *day};
}

// Items joined by "+"; the empty string is the empty list.
std::optional<std::vector<Item>> parse_list(std::string_view s) {
  std::vector<Item> items;
  if (s.empty()) return items;
  while (true) {
    const size_t plus = s.find('+');
    auto item = parse_item(s.substr(0, plus));
    // Any bad item, including the empty one after a trailing '+', rejects the whole list.
    if (!item) return std::nullopt;
    items.push_back(*item);
    if (plus == std::string_view::npos) return items;
    s.remove_prefix(plus + 1);
  }
}

std::optional<std::string_view> after_prefix(std::string_view piece, std::string_view prefix) {
  if (piece.substr(0, prefix.size()) != prefix) return std::nullopt;
  return piece.substr(prefix.size());
}

std::optional<DialMemory> parse_strict(std::string_view text, uint32_t today) {
  std::vector<std::string_view> pieces;
  // Splitting always yields at least one piece, so pieces[0] exists.
  while (true) {
    const size_t semi = text.find(';');
    pieces.push_back(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  const bool v2 = pieces[0] == "v2";
  if (!v2 && pieces[0] != "v1") return std::nullopt;
  // v1 has four pieces and v2 a fifth, mtu.
  if (pieces.size() != (v2 ? 5u : 4u)) return std::nullopt;
  const auto good_text = after_prefix(pieces[1], "good:");
  const auto bad_text = after_prefix(pieces[2], "bad:");
  const auto ho_text = after_prefix(pieces[3], "ho:");
  if (!good_text || !bad_text || !ho_text) return std::nullopt;

  DialMemory m;
  if (v2) {
    const auto mtu_text = after_prefix(pieces[4], "mtu:");
    if (!mtu_text) return std::nullopt;
    // An empty mtu is allowed. The item's port field holds the MTU, which is kept only while fresh
    // and inside the allowed range, with a future day clamped to today. A stale or out-of-range
    // MTU is dropped without failing the parse.
    if (!mtu_text->empty()) {
      const auto item = parse_item(*mtu_text);
      if (!item) return std::nullopt;
      if (add_days(item->day, kMtuFreshDays) >= today && item->port >= kMinMemoryMtu &&
          item->port <= kMaxMemoryMtu) {
        m.mtu = DialEntry{true, item->port, std::min(item->day, today)};
      }
    }
  }
  const auto good = parse_list(*good_text);
  const auto bad = parse_list(*bad_text);
  const auto ho = parse_unsigned<uint32_t>(*ho_text);
  if (!good || !bad || !ho) return std::nullopt;
  // Good items are recorded last first, so the first one written lands in good[0].
  for (auto it = good->rbegin(); it != good->rend(); ++it) {
    record_good_port(m, it->port, std::min(it->day, today), today);
  }
  // Bad entries are added after the good ones, so a port on both lists stays barred; expired bars
  // are dropped and a bar is capped at 7 days ahead.
  for (const Item& item : *bad) {
    if (item.day >= today) add_bad_entry(m, item.port, std::min(item.day, add_days(today, 7)));
  }
  // The home-only end is kept only if not past, and is capped at 3 days ahead.
  if (*ho >= today) m.home_only_until = std::min(*ho, add_days(today, 3));
  return m;
}

}  // namespace

DialMemory parse_dial_memory(std::string_view text, uint32_t today) {
  text = trim(text);
  if (text.empty()) return DialMemory{};
  // A parse failure yields an empty memory rather than an error.
  return parse_strict(text, today).value_or(DialMemory{});
}

std::string write_dial_memory(const DialMemory& m, uint32_t today) {
  // Writes v2;good:P@D+...;bad:...;ho:N;mtu:P@D, leaving out stale good ports, expired bars and a
  // stale MTU, with ho written as 0 once past.
  std::string out = "v2;good:";
  bool first = true;
  for (const DialEntry& e : m.good) {
    if (!fresh_good(e, today)) continue;
    if (!first) out += '+';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}@{}", e.port, e.day);
  }
  out += ";bad:";
  first = true;
  for (const DialEntry& e : m.bad) {
    if (!e.present || e.day < today) continue;
    if (!first) out += '+';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}@{}", e.port, e.day);
  }
  fmt::format_to(std::back_inserter(out),
                 ";ho:{};mtu:", m.home_only_until >= today ? m.home_only_until : 0);
  if (m.mtu.present && add_days(m.mtu.day, kMtuFreshDays) >= today) {
    fmt::format_to(std::back_inserter(out), "{}@{}", m.mtu.port, m.mtu.day);
  }
  return out;
}

void record_good_port(DialMemory& m, uint16_t port, uint32_t day, uint32_t today) {
  // The old front moves to the second slot if it is still fresh and holds a different port.
  // Otherwise the second slot is kept only if it is fresh and differs from the new port, so the
  // two slots never hold the same port. Recording 443 over [80, 443] gives [443, 80].
  if (fresh_good(m.good[0], today) && m.good[0].port != port) {
    m.good[1] = m.good[0];
  } else if (!(fresh_good(m.good[1], today) && m.good[1].port != port)) {
    m.good[1] = DialEntry{};
  }
  m.good[0] = DialEntry{true, port, day};
  // A good port loses its first matching bar.
  for (DialEntry& e : m.bad) {
    if (e.present && e.port == port) {
      e = DialEntry{};
      break;
    }
  }
}

void add_bad_entry(DialMemory& m, uint16_t port, uint32_t day) {
  DialEntry* slot = nullptr;
  for (DialEntry& e : m.bad) {
    if (e.present && e.port == port) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    for (DialEntry& e : m.bad) {
      if (!e.present) {
        slot = &e;
        break;
      }
    }
  }
  // With no match and no free slot, the bar ending earliest is replaced.
  if (slot == nullptr) {
    slot = &m.bad[0];
    for (DialEntry& e : m.bad) {
      if (e.day < slot->day) slot = &e;
    }
  }
  *slot = DialEntry{true, port, day};
}

void record_bad_port(DialMemory& m, uint16_t port, uint16_t home_port, uint32_t today) {
  // A port already barred is barred for 7 days, otherwise for 1. Its good entries are then
  // removed, promoting the second slot.
  add_bad_entry(m, port, add_days(today, port_barred(m, port, today) ? 7 : 1));
  if (m.good[1].present && m.good[1].port == port) m.good[1] = DialEntry{};
  if (m.good[0].present && m.good[0].port == port) {
    m.good[0] = m.good[1];
    m.good[1] = DialEntry{};
  }
  // The home port never earns strikes.
  if (port == home_port) return;
  bool known = false;
  for (DialEntry& s : m.strikes) {
    // Strikes from earlier days are cleared, so only distinct ports failing on the same day add
    // up; once every strike slot is filled, home-only lasts 3 days.
    if (s.present && s.day < today) s = DialEntry{};
    if (s.present && s.port == port) known = true;
  }
  if (!known) {
    for (DialEntry& s : m.strikes) {
      if (!s.present) {
        s = DialEntry{true, port, today};
        break;
      }
    }
  }
  if (std::all_of(m.strikes.begin(), m.strikes.end(),
                  [](const DialEntry& s) { return s.present; })) {
    m.home_only_until = add_days(today, 3);
  }
}

bool port_barred(const DialMemory& m, uint16_t port, uint32_t today) {
  return std::any_of(m.bad.begin(), m.bad.end(), [&](const DialEntry& e) {
    return e.present && e.port == port && e.day >= today;
  });
}

bool memory_home_only(const DialMemory& m, uint32_t today) {
  // Zero means no home-only period.
  return m.home_only_until != 0 && m.home_only_until >= today;
}

void PeerDialMemory::record_failure(uint16_t port, uint16_t home_port, uint32_t today) {
  record_bad_port(memory, port, home_port, today);
  // failed_ports lists each failed non-home port once.
  if (port == home_port) return;
  if (std::find(failed_ports.begin(), failed_ports.end(), port) == failed_ports.end()) {
    failed_ports.push_back(port);
  }
}

}  // namespace zq::device
