/*
 * Drives the interface set-up through a CommandRunner. run_ip turns one captured `ip` call into an
 * error text, and set_mtu and assign_addresses build on it. install_routes sends every route in
 * one `ip -batch` run and maps each refused line back to its route. stale_addresses and
 * default_route_in_tables only parse text, from `ip addr show` output and the /proc route tables,
 * so they need no live system. Each function that takes a runner has a wrapper at the end built on
 * system_runner(), and for routes system_resolver(); run_hook expands "%i" and runs each hook
 * command in order through the runner's shell.
 */
#include "cli/iface_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/file_read.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/log_targets.h"
#include "uapi/value_types.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Lines lose their line feed and one trailing carriage return, and a final line feed adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b". An empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A lead byte that fits no pattern (a stray continuation byte, or 0xF8 and above) leaves len
    // at 0 and fails here. So does a sequence cut off by the end of the text.
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. "\xC0\x80" decodes to 0, below
    // the minimum 0x80, so it is replaced; the lone 0x80 after it then fails as a lead byte,
    // giving two U+FFFD in all.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is consumed on failure, so the bytes after it are tried again as the
      // start of a character.
      ++i;
    }
  }
  return out;
}

// Used only to rebuild the failing `ip` command line for error texts.
std::string join_blank(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The service's own address ranges stay on the interface whatever the configuration lists.
bool service_owned(const IpAddress& a) {
  // The IPv4 range is checked on the first byte and the high four bits of the second; the IPv6
  // range is checked on the first six bytes.
  if (!a.v6) return a.bytes[0] == 100 && (a.bytes[1] & 0xF0) == 0x50;
  static const uint8_t kPrefix[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), a.bytes.begin());
}

// "address/prefix" as `ip` prints it; a missing prefix means the whole address.
std::optional<IpPrefix> parse_network(std::string_view text) {
  // A text the parser refuses gives nullopt, which stale_addresses treats as matching no
  // configured prefix.
  auto p = IpPrefix::parse(text, IpPrefix::Length::Optional);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// Each lambda starts a new child on every call. Only the hook form goes through a shell; `ip` gets
// its arguments as a vector, and the batch form gets its route lines on standard input ("-" as the
// file).
CommandRunner system_runner() {
  CommandRunner r;
  r.ip = [](const std::vector<std::string>& args) { return run_captured("ip", args); };
  r.shell = [](const std::string& command) {
    return run_inherited("sh", std::vector<std::string>{"-c", command});
  };
  r.ip_batch = [](const std::string& lines) {
    return run_captured("ip", {"-force", "-batch", "-"}, lines);
  };
  return r;
}

tl::expected<void, std::string> run_ip(const std::vector<std::string>& args,
                                       const CommandRunner& runner) {
  // There are two kinds of failure: the runner could not start `ip` at all, or `ip` ran and exited
  // unsuccessfully.
  const auto run = runner.ip(args);
  if (!run) return Error(fmt::format("running ip: {}", run.error()));
  if (!run->status.success()) {
    // `ip`'s standard error is made valid UTF-8 before it goes into the error text.
    const std::string err = lossy_utf8(run->err);
    return Error(fmt::format("ip {}: {}", join_blank(args), trim(err)));
  }
  return {};
}

tl::expected<void, std::string> set_mtu(std::string_view iface, uint32_t mtu,
                                        const CommandRunner& runner) {
  // The MTU is passed as decimal text: 1420 becomes the argument "1420".
  return run_ip({"link", "set", "mtu", fmt::format("{}", mtu), "dev", std::string(iface)}, runner);
}

tl::expected<void, std::string> assign_addresses(std::string_view iface, const TunnelConfig& config,
                                                 const CommandRunner& runner) {
  const std::string dev(iface);
  if (config.mtu) {
    const auto done = set_mtu(iface, *config.mtu, runner);
    if (!done) return done;
  }
  // When the address list is absent or empty, both the assignment and the stale-address cleanup
  // are skipped, so the interface keeps the addresses it already has.
  if (config.addresses.given() && !config.addresses.value.empty()) {
    for (const auto& net : config.addresses.value) {
      const std::string text = net.to_string();
      // `replace` rather than `add`, so an address that is already present does not fail the call
      // when the set-up runs again.
      const auto done = run_ip({"addr", "replace", text, "dev", dev}, runner);
      if (!done) return done;
      ZQ_LOG(Info, kIfaceLog, "address assigned", {"iface", iface}, {"address", text});
    }
    // The listing comes only after every configured address is in, and it is compared against the
    // configured list, so the addresses just assigned are never stale. The raw runner is used so
    // that a listing failure can be logged rather than returned.
    const auto shown = runner.ip({"addr", "show", "dev", dev});
    if (shown) {
      for (const auto& stale : stale_addresses(shown->out, config.addresses.value)) {
        const auto removed = run_ip({"addr", "del", stale, "dev", dev}, runner);
        if (removed) {
          ZQ_LOG(Info, kIfaceLog, "stale address removed", {"iface", iface}, {"address", stale});
        } else {
          ZQ_LOG(Warn, kIfaceLog, "could not remove a stale address", {"iface", iface},
                 {"address", stale}, {"error", removed.error()});
        }
      }
    } else {
      ZQ_LOG(Warn, kIfaceLog, "could not list addresses", {"iface", iface},
             {"error", fmt::format("running ip: {}", shown.error())});
    }
  }
  // Reached even when listing or removal failed; the result of this call is the function's result.
  return run_ip({"link", "set", dev, "up"}, runner);
}

std::vector<std::string> stale_addresses(std::string_view ip_output,
                                         const std::vector<IpPrefix>& configured) {
  std::vector<std::string> out;
  for (const auto line : split_lines(ip_output)) {
    if (line.find("scope global") == std::string_view::npos) continue;
    const auto words = split_blanks(line);
    if (words.size() < 2 || (words[0] != "inet" && words[0] != "inet6")) continue;
    const std::string_view candidate = words[1];
    const auto parsed = parse_network(candidate);
    bool keep = false;
    // Compared as parsed values, not as texts; a candidate that does not parse matches nothing.
    for (const auto& c : configured) keep = keep || (parsed && c == *parsed);
    // Only the address, the text before "/", decides service ownership, so a service address is
    // kept whatever its prefix length.
    const auto address = IpAddress::parse(candidate.substr(0, candidate.find('/')));
    keep = keep || (address && service_owned(*address));
    if (!keep) out.emplace_back(candidate);
  }
  return out;
}

std::vector<IpAddress> endpoint_addresses(const std::vector<PeerConfig>& peers,
                                          const Resolver& resolver) {
  std::vector<IpAddress> out;
  for (const auto& peer : peers) {
    // Peers without an endpoint add nothing, so the result can be shorter than `peers` and its
    // positions do not line up with theirs.
    if (!peer.endpoint) continue;
    const auto addr = resolve_endpoints(*peer.endpoint, resolver);
    if (addr) out.push_back(addr->ip());
  }
  return out;
}

IpPrefix route_network(const IpPrefix& allowed) {
  return IpPrefix{allowed.addr.masked(allowed.len), allowed.len};
}

bool network_contains(const IpPrefix& network, const IpAddress& address) {
  return network.contains(address);
}

tl::expected<void, std::string> install_routes(std::string_view iface,
                                               const std::vector<PeerConfig>& peers,
                                               const CommandRunner& runner,
                                               const Resolver& resolver,
                                               const std::function<bool()>& stopping) {
  // Endpoints are resolved once, before any route is built. Every allowed network is then checked
  // against all of them, not only against its own peer's endpoint.
  const auto endpoints = endpoint_addresses(peers, resolver);
  std::vector<std::string> routes;
  for (const auto& peer : peers) {
    if (!peer.allowed_ips.given()) continue;
    for (const auto& allowed : peer.allowed_ips.value) {
      const IpPrefix net = route_network(allowed);
      bool holds_endpoint = false;
      for (const auto& ep : endpoints) holds_endpoint = holds_endpoint || network_contains(net, ep);
      if (holds_endpoint) {
        ZQ_LOG(Warn, kIfaceLog,
               "skipping a route that contains a peer endpoint — routing it into the tunnel would "
               "blackhole the underlay",
               {"iface", iface}, {"family", net.addr.v6 ? "ipv6" : "ipv4"},
               {"prefix_len", static_cast<unsigned>(net.len)});
        continue;
      }
      if (net.len == 0) {
        ZQ_LOG(Warn, kIfaceLog,
               fmt::format("skipping default route for {} — add it from PostUp with a routing rule",
                           net.to_string()),
               {"iface", iface});
        continue;
      }
      // A route's position in `routes` is its batch line number minus one; the error parsing below
      // depends on this.
      routes.push_back(net.to_string());
    }
  }
  // An empty list runs no batch. A stop that arrives during the resolving and filtering above
  // installs nothing. Both count as success.
  if (routes.empty() || (stopping && stopping())) return {};
  std::string lines;
  for (const auto& route : routes) lines += fmt::format("route replace {} dev {}\n", route, iface);
  const auto run = runner.ip_batch(lines);
  if (!run) {
    const std::string error = fmt::format("running ip: {}", run.error());
    ZQ_LOG(Warn, kIfaceLog, "routes not added", {"count", routes.size()}, {"error", error});
    return tl::unexpected(error);
  }
  // A zero exit means every line was accepted.
  if (run->status.success()) return {};
  // Each refused line: its error lines, then "Command failed -:<n>".
  bool any = false;
  std::string first_refused;
  std::string error;
  const std::string err = lossy_utf8(run->err);
  for (const auto line : split_lines(err)) {
    constexpr std::string_view kFailed = "Command failed -:";
    if (!line.starts_with(kFailed)) {
      if (!error.empty()) error += ' ';
      error += trim(line);
      continue;
    }
    size_t n = 0;
    const auto digits = line.substr(kFailed.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Line numbers are 1-based and must be all digits and within the batch. A marker that does not
    // read still clears the gathered text, so that text is not blamed on the next route.
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= routes.size()) {
      const std::string& route = routes[n - 1];
      std::string refused = fmt::format("ip route replace {} dev {}: {}", route, iface, error);
      ZQ_LOG(Warn, kIfaceLog, "route not added", {"route", route}, {"error", refused});
      // Every refusal is logged, but only the first becomes the returned error.
      if (!any) first_refused = std::move(refused);
      any = true;
    }
    error.clear();
  }
  if (any) return tl::unexpected(std::move(first_refused));
  // A failing exit with no recognised marker is reported with the exit status and the whole
  // trimmed standard error.
  const std::string failed =
      fmt::format("ip -batch exited with {}: {}", run->status.to_string(), trim(err));
  ZQ_LOG(Warn, kIfaceLog, "routes not added", {"count", routes.size()}, {"error", failed});
  return tl::unexpected(failed);
}

// Only the two-character sequence "%i" is replaced, scanning left to right: "%%i" becomes "%"
// followed by the interface name, and a lone trailing "%" stays as it is.
std::string expand_hook_command(std::string_view command, std::string_view iface) {
  std::string out;
  out.reserve(command.size());
  size_t i = 0;
  while (i < command.size()) {
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == 'i') {
      out += iface;
      i += 2;
    } else {
      out += command[i++];
    }
  }
  return out;
}

tl::expected<void, std::string> run_hook(std::string_view hook,
                                         const std::vector<std::string>& commands,
                                         std::string_view iface, const CommandRunner& runner) {
  // Commands run one at a time. A command that cannot start or exits unsuccessfully returns at
  // once, and the commands after it never run.
  for (const auto& command : commands) {
    const std::string expanded = expand_hook_command(command, iface);
    ZQ_LOG(Info, kIfaceLog, "running hook", {"hook", hook}, {"command", expanded});
    const auto status = runner.shell(expanded);
    if (!status) return Error(fmt::format("running {} hook: {}", hook, status.error()));
    if (!status->success()) {
      return Error(fmt::format("{} hook exited with {}", hook, status->to_string()));
    }
  }
  return {};
}

bool route_row_is_usable(std::string_view tunnel_iface, std::string_view row_iface,
                         std::string_view flags_hex) {
  // The interface check comes first, so a row on the tunnel or on loopback is refused whatever its
  // flags.
  if (row_iface == tunnel_iface || row_iface == "lo") return false;
  uint32_t flags = 0;
  // At most eight hex digits, so the value fits in 32 bits. An empty, longer or non-hex text gives
  // flags 0, which never counts. "0003" gives 3 and is usable; "0201" has 0x200 set and is
  // refused.
  bool ok = !flags_hex.empty() && flags_hex.size() <= 8;
  for (char c : flags_hex) {
    if (!ok) break;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      ok = false;
      break;
    }
    flags = (flags << 4) | d;
  }
  if (!ok) flags = 0;
  return (flags & 0x1) != 0 && (flags & 0x200) == 0;
}

bool default_route_in_tables(std::string_view tunnel_iface, const std::optional<std::string>& ipv4,
                             const std::optional<std::string>& ipv6) {
  // Each file arrives as nullopt when it could not be read; only when both are missing is the
  // answer true without reading any row.
  if (!ipv4 && !ipv6) return true;
  if (ipv4) {
    const auto lines = split_lines(*ipv4);
    // Starts at the second line, past the table's heading. A row is a default when its second
    // field and its eighth field are both eight zeros; the first field is passed as the interface
    // and the fourth as the flags.
    for (size_t i = 1; i < lines.size(); ++i) {
      const auto f = split_blanks(lines[i]);
      if (f.size() < 8) continue;
      if (f[1] == "00000000" && f[7] == "00000000" &&
          route_row_is_usable(tunnel_iface, f[0], f[3])) {
        return true;
      }
    }
  }
  if (ipv6) {
    for (const auto line : split_lines(*ipv6)) {
      const auto f = split_blanks(line);
      // A row needs exactly ten fields. It is a default when the first field is all zeros and the
      // second is "00"; the ninth field is passed as the flags and the tenth as the interface.
      // Every line is checked.
      if (f.size() != 10) continue;
      const bool all_zero = f[0].find_first_not_of('0') == std::string_view::npos;
      if (f[1] == "00" && all_zero && route_row_is_usable(tunnel_iface, f[9], f[8])) return true;
    }
  }
  return false;
}

bool underlay_has_default_route(std::string_view tunnel_iface) {
  // A file that cannot be read reaches the test as nullopt.
  return default_route_in_tables(tunnel_iface, read_whole_file("/proc/net/route"),
                                 read_whole_file("/proc/net/ipv6_route"));
}

// Each of these wrappers builds a new system runner on every call.
tl::expected<void, std::string> run_ip(const std::vector<std::string>& args) {
  return run_ip(args, system_runner());
}

tl::expected<void, std::string> set_mtu(std::string_view iface, uint32_t mtu) {
  return set_mtu(iface, mtu, system_runner());
}

tl::expected<void, std::string> assign_addresses(std::string_view iface,
                                                 const TunnelConfig& config) {
  return assign_addresses(iface, config, system_runner());
}

tl::expected<void, std::string> install_routes(std::string_view iface,
                                               const std::vector<PeerConfig>& peers) {
  return install_routes(iface, peers, system_runner(), system_resolver());
}

tl::expected<void, std::string> run_hook(std::string_view hook,
                                         const std::vector<std::string>& commands,
                                         std::string_view iface) {
  return run_hook(hook, commands, iface, system_runner());
}

}  // namespace zq::cli
