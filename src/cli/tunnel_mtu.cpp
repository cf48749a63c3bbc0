/*
 * Chooses the tunnel interface MTU by running `ip` through a CommandRunner and reading its
 * one-line output. A configured MTU is taken as it stands. Otherwise each resolved peer endpoint
 * is looked up with `ip route get` and the smallest path MTU is kept; when none is found, the IPv4
 * and then the IPv6 default routes are tried. A path MTU is the route's own mtu field or, when it
 * has none, the MTU that `ip link show` reports for the route's device. Routes out through the
 * tunnel interface are skipped, and a failed command or unreadable line only drops that one
 * candidate.
 */
#include "cli/tunnel_mtu.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/log.h"
#include "cli/log_targets.h"

namespace zq::cli {

namespace {

// Splits on spaces, tabs and carriage returns, and runs of blanks make no empty words, so "a  b\r"
// gives {"a", "b"}. The views point into `line`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // i equals start only when blanks ran to the end of the line, and then no word is pushed.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Splits on line feeds only. A trailing newline adds no empty line, but a blank line in the middle
// is kept: "a\nb\n" gives {"a", "b"}, while "a\n\nb" gives {"a", "", "b"}. Empty text gives no
// lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // substr with npos takes the rest, so a last line with no newline is pushed before the break.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// 68 is the least MTU IPv4 allows; loopback links run at 65536, and nothing real is near 2^24.
std::optional<uint32_t> read_mtu_value(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars for an unsigned type takes digits only, with no sign and no leading blanks, and
  // reports an error past the uint32_t range. The end check rejects trailing text such as "1500x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The upper bound is kMaxPathMtu, not the tunnel limit, so a loopback 65536 passes here and is
  // only clamped later.
  if (v < 68 || v > kMaxPathMtu) return std::nullopt;
  return v;
}

// The MTU after the word "mtu" at words[i], skipping the "lock" that a locked route prints.
std::optional<uint32_t> mtu_after(const std::vector<std::string_view>& words, size_t i) {
  // For "mtu lock 1400" at words i, i+1 and i+2, the value is read from i+2. An "mtu" or "lock" as
  // the last word gives nothing.
  size_t at = i + 1;
  if (at < words.size() && words[at] == "lock") ++at;
  if (at >= words.size()) return std::nullopt;
  return read_mtu_value(words[at]);
}

// A path MTU paired with the log text naming where it came from, which becomes MtuChoice::source.
struct PathMtu {
  uint32_t mtu;
  std::string source;
};

// The path MTU a route line gives: its own MTU, else its link's. Nothing for a route through
// the tunnel itself or one whose link's MTU cannot be read.
std::optional<PathMtu> path_mtu_of(const RouteFacts& route, std::string_view iface,
                                   const std::string& what, const CommandRunner& runner) {
  // Checked before the route's own MTU, so a route through the tunnel is dropped even when it
  // carries an mtu.
  if (route.dev == iface) return std::nullopt;
  if (route.mtu) return PathMtu{*route.mtu, fmt::format("{} mtu", what)};
  if (route.dev.empty()) return std::nullopt;
  // `-o` puts the link on one line, and read_link_mtu reads only the first line.
  const auto shown = runner.ip({"-o", "link", "show", "dev", route.dev});
  if (!shown || !shown->status.success()) return std::nullopt;
  const auto mtu = read_link_mtu(shown->out);
  if (!mtu) return std::nullopt;
  return PathMtu{*mtu, fmt::format("{} via {}", what, route.dev)};
}

std::optional<PathMtu> endpoint_path_mtu(const IpAddress& endpoint, std::string_view iface,
                                         const CommandRunner& runner) {
  // The same address string goes into the command and into the source text, e.g. "route to
  // <address> via <dev>".
  const std::string address = endpoint.to_string();
  const auto got = runner.ip({"-o", "route", "get", address});
  if (!got || !got->status.success()) return std::nullopt;
  const auto lines = lines_of(got->out);
  // Only the first output line is read as the route.
  if (lines.empty()) return std::nullopt;
  const auto route = read_route_facts(lines.front());
  if (!route) return std::nullopt;
  return path_mtu_of(*route, iface, fmt::format("route to {}", address), runner);
}

std::optional<PathMtu> default_path_mtu(std::string_view iface, const CommandRunner& runner) {
  // IPv4 default routes are tried before IPv6, each in the order `ip` prints them. The first
  // usable route wins, not the smallest, and a failed command only skips that family.
  for (const char* family : {"-4", "-6"}) {
    const auto shown = runner.ip({family, "-o", "route", "show", "default"});
    if (!shown || !shown->status.success()) continue;
    for (const auto line : lines_of(shown->out)) {
      const auto route = read_route_facts(line);
      if (!route) continue;
      if (auto found = path_mtu_of(*route, iface, "default route", runner)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// The first "dev" that has a word after it fixes the device. An "mtu" is read through mtu_after,
// and while mtu is still empty each later "mtu" word is tried again. So "dev eth0 mtu lock 1400"
// gives dev "eth0" and mtu 1400.
std::optional<RouteFacts> read_route_facts(std::string_view line) {
  const auto words = words_of(line);
  RouteFacts facts;
  bool any = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "dev" && i + 1 < words.size() && facts.dev.empty()) {
      facts.dev = std::string(words[i + 1]);
      any = true;
    } else if (words[i] == "mtu" && !facts.mtu) {
      facts.mtu = mtu_after(words, i);
      any = any || facts.mtu.has_value();
    }
  }
  // A line naming neither a device nor a readable MTU gives nothing, so callers skip it.
  if (!any) return std::nullopt;
  return facts;
}

// Only the first "mtu" word of the first line counts: if its value fails to read, nullopt comes
// back without searching further.
std::optional<uint32_t> read_link_mtu(std::string_view ip_output) {
  const auto lines = lines_of(ip_output);
  if (lines.empty()) return std::nullopt;
  const auto words = words_of(lines.front());
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "mtu") return mtu_after(words, i);
  }
  return std::nullopt;
}

MtuChoice choose_tunnel_mtu(std::string_view iface, const TunnelConfig& config,
                            const CommandRunner& runner, const Resolver& resolver) {
  // A configured MTU is returned unclamped, and no command is run.
  if (config.mtu) return MtuChoice{*config.mtu, "configuration"};

  std::optional<PathMtu> smallest;
  // Endpoints whose lookup fails are skipped. On equal MTUs the first found keeps its source,
  // because the comparison is strict.
  for (const auto& endpoint : endpoint_addresses(config.peers, resolver)) {
    auto found = endpoint_path_mtu(endpoint, iface, runner);
    if (found && (!smallest || found->mtu < smallest->mtu)) smallest = std::move(found);
  }
  // Default routes are asked only when no endpoint gave a path MTU.
  if (!smallest) smallest = default_path_mtu(iface, runner);
  if (!smallest) return MtuChoice{kFallbackTunnelMtu, "no route found"};

  // The guard keeps the unsigned subtraction from wrapping: an MTU at or below 80 gives 0, which
  // the clamp lifts to 1280. 1500 gives 1420, 1300 gives 1220 and then 1280, and 65536 gives
  // 65456, which is left as it is.
  const uint32_t room = smallest->mtu > kTunnelOverhead ? smallest->mtu - kTunnelOverhead : 0;
  return MtuChoice{std::clamp(room, kMinTunnelMtu, kMaxTunnelMtu), std::move(smallest->source)};
}

// Uses the system runner and resolver, and logs every choice, including a configured MTU.
MtuChoice choose_tunnel_mtu(std::string_view iface, const TunnelConfig& config) {
  auto choice = choose_tunnel_mtu(iface, config, system_runner(), system_resolver());
  ZQ_LOG(Info, kIfaceLog, "tunnel MTU chosen", {"iface", iface}, {"mtu", choice.mtu},
         {"source", choice.source});
  return choice;
}

}  // namespace zq::cli
