/*
 * Turns the command line into a Command. parse_command_line picks a parser by the first word after
 * the program name and hands it a Reader over the remaining arguments. Each parser reads the
 * arguments from left to right, fills its command struct, and returns the first error it meets as
 * a one-line message. Required options and combinations are checked only after the loop, so
 * argument order does not matter for them. Options that name a service must equal the first-party
 * URL built from service_profile, and each interface name passes is_valid_interface_name before it
 * is stored.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>

#include "base/service_profile.h"
#include "uapi/value_types.h"

namespace zq::cli {

namespace {

using uapi::parse_decimal;
using Error = tl::unexpected<std::string>;

// Wraps a message as tl::unexpected, so a parser can return it directly as its error.
Error fail(std::string message) { return tl::make_unexpected(std::move(message)); }

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMaxProbeBytes = 4194304;

// Walks the arguments after the command word, left to right.
class Reader {
 public:
  // Holds only a view; the strings belong to the caller's argument vector, and the references that
  // next() returns live as long as that vector.
  explicit Reader(std::span<const std::string> args) : args_(args) {}
  bool done() const { return pos_ >= args_.size(); }
  // Assumes !done(); every caller checks that first.
  const std::string& next() { return args_[pos_++]; }
  // The value of the option just read: the next argument, whatever it looks like.
  tl::expected<std::string, std::string> take_value(std::string_view option) {
    if (done()) return fail(fmt::format("{} needs a value", option));
    return next();
  }
  // Everything not yet read; `ask` passes this on untouched.
  std::span<const std::string> rest() const { return args_.subspan(pos_); }

 private:
  std::span<const std::string> args_;
  size_t pos_ = 0;
};

// An unsigned decimal of 32 bits, one leading "+" allowed.
tl::expected<uint32_t, std::string> parse_number(std::string_view option, std::string_view value) {
  // The cap of kU32Max bounds the value, so the cast below keeps it unchanged.
  const auto n = parse_decimal(value, kU32Max);
  if (!n) return fail(fmt::format("{} wants a number", option));
  return static_cast<uint32_t>(*n);
}

// Returns the original expected, so the caller gets either the checked value or the "needs a
// value" error.
tl::expected<std::string, std::string> take_iface(Reader& r, std::string_view option) {
  auto v = r.take_value(option);
  if (!v) return v;
  if (!is_valid_interface_name(*v)) return fail(invalid_interface_name_error(*v));
  return v;
}

// Only the scheme is checked; nothing after it is examined here.
bool is_object_url(std::string_view v) {
  return v.starts_with("http://") || v.starts_with("https://");
}

// Reads the value of option `option` into `field`, or returns the "needs a value" error from the
// enclosing parser; keeps each option to one line.
#define ZQ_TAKE(field, option)        \
  do {                                \
    auto v_ = r.take_value(option);   \
    if (!v_) return fail(v_.error()); \
    field = std::move(*v_);           \
  } while (0)

// A repeated option overwrites the earlier value. --iface and --config are the only required
// options, and they are checked after every argument is read.
tl::expected<Command, std::string> parse_run(Reader& r) {
  RunCommand c;
  bool have_iface = false;
  bool have_config = false;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--iface") {
      auto v = take_iface(r, a);
      if (!v) return fail(v.error());
      c.iface = *v;
      have_iface = true;
    } else if (a == "--config") {
      ZQ_TAKE(c.config, a);
      have_config = true;
    } else if (a == "--exit-route") {
      ZQ_TAKE(c.exit_route, a);
    } else if (a == "--stats") {
      ZQ_TAKE(c.stats, a);
    } else if (a == "--stats-interval") {
      std::string v;
      ZQ_TAKE(v, a);
      // --stats-interval accepts the full 64-bit range, while --threads below is capped at 32
      // bits.
      const auto n = parse_decimal(v, std::numeric_limits<uint64_t>::max());
      if (!n) return fail("--stats-interval wants seconds");
      c.stats_interval = *n;
    } else if (a == "--threads") {
      std::string v;
      ZQ_TAKE(v, a);
      const auto n = parse_decimal(v, kU32Max);
      if (!n) return fail("--threads wants a number");
      c.threads = static_cast<uint32_t>(*n);
    } else if (a == "--mesh") {
      ZQ_TAKE(c.mesh, a);
    } else {
      return fail(fmt::format("unknown flag {}", a));
    }
  }
  if (!have_iface) return fail("--iface is required");
  if (!have_config) return fail("--config is required");
  return c;
}

// The first bare argument is the interface, and a second one is an error. --run-dir may come
// before or after it. With no bare argument, iface stays unset.
tl::expected<Command, std::string> parse_show(Reader& r) {
  ShowCommand c;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--run-dir") {
      ZQ_TAKE(c.run_dir, a);
    } else if (c.iface) {
      return fail(fmt::format("unexpected argument {}", a));
    } else {
      if (!is_valid_interface_name(a)) return fail(invalid_interface_name_error(a));
      c.iface = a;
    }
  }
  return c;
}

// Any argument starting with '-' that is not a known flag is refused. Every other argument is
// taken as an interface name, and a later one replaces an earlier one.
tl::expected<Command, std::string> parse_diag(Reader& r) {
  DiagCommand c;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--json") {
      c.json = true;
    } else if (a == "--underlay-down") {
      c.underlay_up = false;
    } else if (a.starts_with('-')) {
      return fail(fmt::format("unknown flag {}", a));
    } else {
      if (!is_valid_interface_name(a)) return fail(invalid_interface_name_error(a));
      c.iface = a;
    }
  }
  return c;
}

// Both parts are positional: the interface first, then the file. The file path itself is not
// checked here.
tl::expected<Command, std::string> parse_setconf(Reader& r) {
  SetconfCommand c;
  if (r.done()) return fail("setconf needs an interface");
  c.iface = r.next();
  if (!is_valid_interface_name(c.iface)) return fail(invalid_interface_name_error(c.iface));
  if (r.done()) return fail("setconf needs a config file");
  c.config = r.next();
  return c;  // anything after the file is ignored
}

tl::expected<Command, std::string> parse_set(Reader& r) {
  SetCommand c;
  if (r.done()) return fail("set needs an interface");
  c.iface = r.next();
  if (!is_valid_interface_name(c.iface)) return fail(invalid_interface_name_error(c.iface));
  if (r.done()) return fail("set needs at least one key=value");
  while (!r.done()) {
    const std::string& a = r.next();
    // A line feed would smuggle a second line into the UAPI request.
    if (a.find('=') == std::string::npos || a.find('\n') != std::string::npos)
      return fail(fmt::format("not a key=value: {}", a));
    c.pairs.push_back(a);
  }
  return c;
}

// Accepts 1 to 16 lowercase ASCII letters or digits. For example, "abc1" passes, while "Abc" and
// "" fail.
bool is_platform_name(std::string_view v) {
  if (v.empty() || v.size() > 16) return false;
  for (char ch : v)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

// Most options set a field. --api, --sess and --catalog only have to match the built-in URL for
// their role, and they store nothing.
tl::expected<Command, std::string> parse_up(Reader& r) {
  UpCommand c;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--iface") {
      auto v = take_iface(r, a);
      if (!v) return fail(v.error());
      c.iface = *v;
    } else if (a == "--state") {
      ZQ_TAKE(c.state, a);
    } else if (a == "--run-dir") {
      ZQ_TAKE(c.run_dir, a);
    } else if (a == "--api" || a == "--sess" || a == "--catalog") {
      std::string v;
      ZQ_TAKE(v, a);
      // The option word picks the role that check_first_party_url compares against.
      const ServiceRole role = a == "--api"    ? ServiceRole::Api
                               : a == "--sess" ? ServiceRole::Sess
                                               : ServiceRole::Catalog;
      auto ok = check_first_party_url(a, v, role);
      if (!ok) return fail(ok.error());
    } else if (a == "--platform") {
      std::string v;
      ZQ_TAKE(v, a);
      if (!is_platform_name(v))
        return fail(fmt::format("--platform wants 1 to 16 lowercase letters or digits, got {}", v));
      c.platform = v;
    } else if (a == "--location") {
      ZQ_TAKE(c.location, a);
    } else if (a == "--http-port") {
      std::string v;
      ZQ_TAKE(v, a);
      auto n = parse_number(a, v);
      if (!n) return fail(n.error());
      // parse_number allows values up to 2^32-1, so 65536 and above are refused here before the
      // cast to 16 bits.
      if (*n > 65535) return fail("--http-port is out of range");
      c.http_port = static_cast<uint16_t>(*n);
    } else if (a == "--pair") {
      std::string v;
      ZQ_TAKE(v, a);
      if (v == "auto")
        c.pair = PairMode::Auto;
      else if (v == "on-demand")
        c.pair = PairMode::OnDemand;
      else
        return fail("--pair wants auto or on-demand");
    } else if (a == "--remote-location") {
      std::string v;
      ZQ_TAKE(v, a);
      // "check" implies "on": the remote location is used and is also checked.
      if (v == "on") {
        c.remote_location = true;
        c.remote_location_check = false;
      } else if (v == "off") {
        c.remote_location = false;
        c.remote_location_check = false;
      } else if (v == "check") {
        c.remote_location = true;
        c.remote_location_check = true;
      } else {
        return fail("--remote-location wants on, off or check");
      }
    } else if (a == "--fwmark" || a == "--mtu") {
      std::string v;
      ZQ_TAKE(v, a);
      auto n = parse_number(a, v);
      if (!n) return fail(n.error());
      (a == "--fwmark" ? c.fwmark : c.mtu) = *n;
    } else if (a == "--http-selftest") {
      ZQ_TAKE(c.http_selftest, a);
    } else if (a == "--state-hook") {
      ZQ_TAKE(c.state_hook, a);
    } else if (a == "--mesh") {
      c.mesh = true;
    } else if (a == "--ctl") {
      c.ctl = true;
    } else if (a == "--ctl-account") {
      c.ctl_account = true;
    } else if (a == "--fail-closed") {
      c.fail_closed = true;
    } else if (a == "--manual") {
      c.manual = true;
    } else if (a == "--no-auto-switch") {
      c.no_auto_switch = true;
    } else if (a == "--capture-session") {
      c.capture_session = true;
    } else {
      return fail(fmt::format("unknown flag {}", a));
    }
  }
  // A zero fwmark is allowed only together with --http-selftest. The check runs after the loop, so
  // the order of the two options does not matter, and a fwmark left unset keeps UpCommand's own
  // value.
  if (c.fwmark == 0 && !c.http_selftest)
    return fail(
        "--fwmark 0 would send the tunnel's own UDP into its full-tunnel route; use a nonzero "
        "mark (default 51820)");
  return c;
}

tl::expected<Command, std::string> parse_verify_release(Reader& r) {
  VerifyReleaseCommand c;
  std::optional<std::string> release, arch, format;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--release") {
      ZQ_TAKE(release, a);
    } else if (a == "--sig") {
      ZQ_TAKE(c.sig, a);
    } else if (a == "--arch") {
      ZQ_TAKE(arch, a);
    } else if (a == "--format") {
      ZQ_TAKE(format, a);
    } else if (a == "--state") {
      ZQ_TAKE(c.state, a);
    } else {
      return fail(fmt::format("unknown flag {}", a));
    }
  }
  // Values are gathered first and checked in a fixed order: --format and its value before
  // --release and --arch. With several of them missing, the --format error is the one reported.
  auto require_option = [](std::string_view option) {
    return fail(fmt::format("verify-release needs {}", option));
  };
  if (!format) return require_option("--format");
  if (*format == "opkg")
    c.format = PackageFormat::Opkg;
  else if (*format == "apk")
    c.format = PackageFormat::Apk;
  else
    return fail("--format is opkg or apk");
  if (!release) return require_option("--release");
  if (!arch) return require_option("--arch");
  c.release = *release;
  c.arch = *arch;
  return c;
}

tl::expected<uint32_t, std::string> parse_bytes(std::string_view v) {
  // Zero is refused and kMaxProbeBytes is the cap, so the cast fits. Both "0" and a value above
  // the cap give the same range message.
  const auto n = parse_decimal(v, kMaxProbeBytes);
  if (!n || *n == 0) return fail(fmt::format("--bytes wants 1..={}", kMaxProbeBytes));
  return static_cast<uint32_t>(*n);
}

tl::expected<Command, std::string> parse_probe(Reader& r) {
  ProbeCommand c;
  std::optional<std::string> node, url;
  bool have_road = false;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--node") {
      ZQ_TAKE(node, a);
    } else if (a == "--road") {
      std::string v;
      ZQ_TAKE(v, a);
      if (v == "udp")
        c.road = ProbeRoad::Udp;
      else if (v == "tcp")
        c.road = ProbeRoad::Tcp;
      else
        return fail("--road is udp or tcp");
      have_road = true;
    } else if (a == "--family") {
      std::string v;
      ZQ_TAKE(v, a);
      if (v == "4")
        c.family = 4;
      else if (v == "6")
        c.family = 6;
      else
        return fail("--family is 4 or 6");
    } else if (a == "--bytes") {
      std::string v;
      ZQ_TAKE(v, a);
      auto n = parse_bytes(v);
      if (!n) return fail(n.error());
      c.bytes = *n;
    } else if (a == "--url") {
      std::string v;
      ZQ_TAKE(v, a);
      if (!is_object_url(v)) return fail("--url is an http:// or https:// object");
      url = v;
    } else if (a == "--identity") {
      ZQ_TAKE(c.identity, a);
    } else if (a == "--hold") {
      ZQ_TAKE(c.hold, a);
    } else if (a == "--no-remint") {
      c.remint = false;
    } else if (a == "--no-rebind") {
      c.rebind = false;
    } else if (a == "--pq") {
      c.pq = true;
    } else if (a == "--legacy-caps") {
      c.legacy_caps = true;
    } else if (a == "--route-metric" || a == "--fwmark") {
      std::string v;
      ZQ_TAKE(v, a);
      const auto n = parse_number(a, v);
      // --route-metric and --fwmark share this branch: both need a nonzero 32-bit number, and the
      // option word picks the field.
      if (!n || *n == 0) return fail(fmt::format("{} wants a nonzero number", a));
      if (a == "--fwmark")
        c.fwmark = *n;
      else
        c.route_metric = *n;
    } else if (a == "--location") {
      ZQ_TAKE(c.location, a);
    } else if (a == "--iface") {
      auto v = take_iface(r, a);
      if (!v) return fail(v.error());
      c.iface = *v;
    } else if (a == "--api" || a == "--sess" || a == "--catalog") {
      std::string v;
      ZQ_TAKE(v, a);
      const ServiceRole role = a == "--api"    ? ServiceRole::Api
                               : a == "--sess" ? ServiceRole::Sess
                                               : ServiceRole::Catalog;
      auto ok = check_first_party_url(a, v, role);
      if (!ok) return fail(ok.error());
    } else if (a == "--lab-conf") {
      ZQ_TAKE(c.lab_conf, a);
    } else if (a == "--lab-hop") {
      ZQ_TAKE(c.lab_hop, a);
    } else if (a == "--tcp-ticket") {
      ZQ_TAKE(c.tcp_ticket, a);
    } else if (a == "--tcp-sk-pub") {
      ZQ_TAKE(c.tcp_sk_pub, a);
    } else {
      return fail(fmt::format("unknown flag {}", a));
    }
  }
  // The checks go from plain presence to the pairings. --lab-conf needs --lab-hop; --lab-hop and
  // the --tcp-* flags need --lab-conf; the two --tcp-* flags come together; and exactly one of
  // --identity and --lab-conf is given.
  if (!node) return fail("probe needs --node");
  if (!url) return fail("probe needs --url");
  if (!have_road) return fail("probe needs --road");
  // For example, --lab-hop without --lab-conf makes lab_ok false, while --lab-conf with --lab-hop
  // and no --tcp-* flag passes.
  const bool lab_ok =
      c.lab_conf ? c.lab_hop.has_value() : !c.lab_hop && !c.tcp_ticket && !c.tcp_sk_pub;
  if (!lab_ok) return fail("--lab-conf and --lab-hop go together, and the --tcp-* flags need them");
  if (c.tcp_ticket.has_value() != c.tcp_sk_pub.has_value())
    return fail("--tcp-ticket and --tcp-sk-pub go together");
  // Equal presence means either both or neither, and both cases are refused.
  if (c.identity.has_value() == c.lab_conf.has_value())
    return fail("probe needs --identity <dir> (or, in a lab, --lab-conf and --lab-hop), not both");
  c.node = *node;
  c.url = *url;
  return c;
}

tl::expected<Command, std::string> parse_vantage(Reader& r) {
  VantageCommand c;
  std::optional<std::string> vantage, identity, hold, out, catalog, url;
  while (!r.done()) {
    const std::string& a = r.next();
    if (a == "--vantage") {
      ZQ_TAKE(vantage, a);
    } else if (a == "--identity") {
      ZQ_TAKE(identity, a);
    } else if (a == "--hold") {
      ZQ_TAKE(hold, a);
    } else if (a == "--out") {
      ZQ_TAKE(out, a);
    } else if (a == "--catalog") {
      ZQ_TAKE(catalog, a);
    } else if (a == "--url") {
      std::string v;
      ZQ_TAKE(v, a);
      if (!is_object_url(v)) return fail("--url is an http:// or https:// object");
      url = v;
    } else if (a == "--bytes") {
      std::string v;
      ZQ_TAKE(v, a);
      auto n = parse_bytes(v);
      if (!n) return fail(n.error());
      c.bytes = *n;
    } else if (a == "--netns") {
      ZQ_TAKE(c.netns, a);
    } else if (a == "--map-key") {
      ZQ_TAKE(c.map_key, a);
    } else if (a == "--sess" || a == "--api" || a == "--catalog-url") {
      std::string v;
      ZQ_TAKE(v, a);
      const ServiceRole role = a == "--api"    ? ServiceRole::Api
                               : a == "--sess" ? ServiceRole::Sess
                                               : ServiceRole::Catalog;
      auto ok = check_first_party_url(a, v, role);
      if (!ok) return fail(ok.error());
    } else if (a == "--ticket-cap") {
      std::string v;
      ZQ_TAKE(v, a);
      // The cap given to parse_decimal bounds the value, and zero is refused on top of that,
      // giving 1 to 1000. --keep-days below works the same way with 365.
      const auto n = parse_decimal(v, 1000);
      if (!n || *n == 0) return fail("--ticket-cap wants 1..=1000");
      c.ticket_cap = static_cast<uint32_t>(*n);
    } else if (a == "--keep-days") {
      std::string v;
      ZQ_TAKE(v, a);
      const auto n = parse_decimal(v, 365);
      if (!n || *n == 0) return fail("--keep-days wants 1..=365");
      c.keep_days = static_cast<uint32_t>(*n);
    } else {
      return fail(fmt::format("unknown flag {}", a));
    }
  }
  // Required options are checked in table order, so with several missing, the one listed first is
  // named.
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&vantage, "--vantage"}, {&identity, "--identity"}, {&hold, "--hold"},
      {&out, "--out"},         {&catalog, "--catalog"},   {&url, "--url"}};
  for (const auto& [field, name] : required)
    if (!*field) return fail(fmt::format("vantage needs {}", name));
  // The value is limited to ASCII letters, digits and '-'; an empty value fails with the same
  // message.
  if (vantage->empty()) return fail("--vantage is letters, digits and '-'");
  for (char ch : *vantage) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return fail("--vantage is letters, digits and '-'");
  }
  c.vantage = *vantage;
  c.identity = *identity;
  c.hold = *hold;
  c.out = *out;
  c.catalog = *catalog;
  c.url = *url;
  return c;
}

#undef ZQ_TAKE

}  // namespace

std::string_view builtin_service_url(ServiceRole role) {
  // The hosts the route table dials (api, sess and catalog are the profile's first three), so
  // that a build accepts exactly its own service.
  static const std::array<std::string, 3> urls = [] {
    // The array is built once, on the first call, and kept. Its initialisation is thread-safe as
    // the language guarantees for a function-local static.
    const auto& hosts = service_profile().hosts;
    std::array<std::string, 3> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = "https://" + std::string(hosts[i]);
    return out;
  }();
  switch (role) {
    case ServiceRole::Api:
      return urls[0];
    case ServiceRole::Sess:
      return urls[1];
    case ServiceRole::Catalog:
      return urls[2];
  }
  // Reached only for a value outside the three roles the switch names.
  return "";
}

tl::expected<void, std::string> check_first_party_url(std::string_view option,
                                                      std::string_view value, ServiceRole role) {
  const std::string_view builtin = builtin_service_url(role);
  // The comparison is exact on the whole string, so a trailing slash, different case or an added
  // port fails it.
  if (value == builtin) return {};
  return fail(fmt::format(
      "{}: the engine dials only the first-party host ({}); a staging or stand-in host is not "
      "an option",
      option, builtin));
}

bool is_valid_interface_name(std::string_view name) {
  // Names of up to 15 characters are accepted. For example, "wg0" passes, while "123" fails at the
  // end because it is all digits.
  if (name.empty() || name.size() > 15) return false;
  // The name reaches `ip` argument lists and hook lines, where a leading "-" reads as an option.
  if (name.front() == '-') return false;
  bool all_digits = true;
  for (char ch : name) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool ok = digit || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
                    ch == '=' || ch == '+' || ch == '.' || ch == '-';
    if (!ok) return false;
    all_digits = all_digits && digit;
  }
  // "." and ".." would name the socket directory itself or its parent.
  if (name == "." || name == "..") return false;
  return !all_digits;
}

std::string invalid_interface_name_error(std::string_view name) {
  // {:?} prints the name quoted and escaped, so control characters in a bad name show up visibly.
  return fmt::format(
      "invalid interface name {:?}: use 1 to 15 letters, digits or _=+.-, not digits alone "
      "and not starting with \"-\"",
      name);
}

tl::expected<Command, std::string> parse_command_line(std::span<const std::string> args) {
  // args[0] is the program name; with no command word, the result is help.
  if (args.size() < 2) return HelpCommand{};
  const std::string& word = args[1];
  Reader r(args.subspan(2));
  if (word == "run") return parse_run(r);
  if (word == "show") return parse_show(r);
  if (word == "diag") return parse_diag(r);
  if (word == "setconf") return parse_setconf(r);
  if (word == "set") return parse_set(r);
  if (word == "up") return parse_up(r);
  // ask takes everything after its word exactly as given, without parsing it.
  if (word == "ask") return AskCommand{std::vector<std::string>(r.rest().begin(), r.rest().end())};
  if (word == "verify-release") return parse_verify_release(r);
  if (word == "probe") return parse_probe(r);
  if (word == "vantage") return parse_vantage(r);
  if (word == "genkey") return GenkeyCommand{};
  if (word == "pubkey") return PubkeyCommand{};
  if (word == "help" || word == "-h" || word == "--help") return HelpCommand{};
  return fail(fmt::format("unknown command {}", word));
}

}  // namespace zq::cli
