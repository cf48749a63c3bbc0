/*
 * Runs the command-line parser on word lists and checks either the exact error text or the command
 * it returns. `parse` adds a program path in front, so each case lists only the words a user would
 * type after it. Failing inputs sit in one table checked in a loop, while accepted inputs are
 * compared as whole command structs or field by field. Interface names are checked directly
 * through `is_valid_interface_name` and again through every command that takes one. The built-in
 * service URLs are read into strings once, so the `--api`, `--sess` and `--catalog` cases can pass
 * the accepted host or build the expected refusal.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::cli {
namespace {

using Args = std::vector<std::string>;

// Takes the words by value, so the insert never changes a table's list. Putting the program's path
// first matches how argv arrives: with no further words the parser gives help (see HelpForms).
tl::expected<Command, std::string> parse(Args words) {
  words.insert(words.begin(), "/usr/bin/zq");
  return parse_command_line(words);
}

// Each role's flag accepts only its own URL, exactly as written. kApi plus "/" is refused, and
// kApi passed to `--sess` is refused with kSess in the message. Vantage's `--catalog-url` is
// checked against kCatalog.
const std::string kApi = std::string(builtin_service_url(ServiceRole::Api));
const std::string kSess = std::string(builtin_service_url(ServiceRole::Sess));
const std::string kCatalog = std::string(builtin_service_url(ServiceRole::Catalog));

// Minimal valid argument lists, to which a case adds what it tests.
Args probe_base() {
  // The fewest flags probe accepts. The Errors cases drop `--node`, `--url` and `--road` one at a
  // time, and show that `--identity` and the lab flags exclude each other.
  return {"probe",      "--node", "n1", "--road", "udp", "--url", "https://o.example/x",
          "--identity", "/s"};
}
// Every flag vantage requires, in the order its errors ask for them: vantage, identity, hold, out,
// catalog, url.
Args vantage_base() {
  return {"vantage", "--vantage", "v-1",       "--identity", "/s",    "--hold",    "/h",
          "--out",   "/o",        "--catalog", "/c",         "--url", "http://o/x"};
}
// `a` is a fresh copy, so the base lists stay reusable. Added flags come last and win over earlier
// ones: in plus(vantage_base(), {"--vantage", "v_1"}) the parser checks "v_1", not "v-1".
Args plus(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// One argument list that must fail, and the whole error text it must give.
struct ArgsErrorCase {
  Args args;
  std::string error;
};

// The order of checks shows in the errors. {"run"} reports `--iface` before `--config`, and
// {"vantage", "--vantage", "bad id"} reports the missing `--identity` rather than the bad id. Yet
// {"probe", "--road", "quic"} fails on the road value with `--node` still missing, so some values
// are checked as soon as they are read.
TEST(CommandLine, Errors) {
  // "+0" gives the same text as "0", so the mark is read as a number that may carry a leading
  // plus, like the "+7" that Up turns into 7.
  const std::string nonzero_mark =
      "--fwmark 0 would send the tunnel's own UDP into its full-tunnel route; use a nonzero mark "
      "(default 51820)";
  // Begins with ": " so that each case puts its own flag name in front. The `--sess` and
  // `--catalog` cases write their text out in full, because they embed kSess or kCatalog instead
  // of kApi.
  const std::string not_first_party = ": the engine dials only the first-party host (" + kApi +
                                      "); a staging or stand-in host is not an option";
  // Boundary numbers: "18446744073709551616" is one past the largest 64-bit value and "4294967296"
  // one past the largest 32-bit value. Run accepts the value just below each. `--http-port` 70000
  // fits the parse but is over 65535, so it reports "out of range" rather than "wants a number".
  const ArgsErrorCase cases[] = {
      {{"HELP"}, "unknown command HELP"},
      {{"--version"}, "unknown command --version"},
      {{""}, "unknown command "},
      // run
      {{"run", "--config", "/c"}, "--iface is required"},
      {{"run", "--iface", "wg0"}, "--config is required"},
      {{"run"}, "--iface is required"},
      {{"run", "--iface"}, "--iface needs a value"},
      {{"run", "--iface", "wg0", "--config"}, "--config needs a value"},
      {{"run", "--iface", "wg0", "--config", "/c", "--stats"}, "--stats needs a value"},
      {{"run", "--iface", "wg0", "--config", "/c", "--exit-route"}, "--exit-route needs a value"},
      {{"run", "--iface", "wg0", "--config", "/c", "--mesh"}, "--mesh needs a value"},
      {{"run", "--iface", "wg0", "--config", "/c", "--stats-interval", "x"},
       "--stats-interval wants seconds"},
      {{"run", "--iface", "wg0", "--config", "/c", "--stats-interval", "-1"},
       "--stats-interval wants seconds"},
      {{"run", "--iface", "wg0", "--config", "/c", "--stats-interval", "18446744073709551616"},
       "--stats-interval wants seconds"},
      {{"run", "--iface", "wg0", "--config", "/c", "--threads", "4294967296"},
       "--threads wants a number"},
      {{"run", "--iface", "wg0", "--config", "/c", "--threads", "two"}, "--threads wants a number"},
      {{"run", "--iface", "wg0", "--config", "/c", "--verbose"}, "unknown flag --verbose"},
      {{"run", "wg0"}, "unknown flag wg0"},
      // show
      {{"show", "wg0", "wg1"}, "unexpected argument wg1"},
      {{"show", "--run-dir"}, "--run-dir needs a value"},
      // diag
      {{"diag", "--verbose"}, "unknown flag --verbose"},
      {{"diag", "wg0", "-j"}, "unknown flag -j"},
      // setconf and set
      {{"setconf"}, "setconf needs an interface"},
      {{"setconf", "wg0"}, "setconf needs a config file"},
      {{"set"}, "set needs an interface"},
      {{"set", "wg0"}, "set needs at least one key=value"},
      {{"set", "wg0", "mtu"}, "not a key=value: mtu"},
      {{"set", "wg0", "mtu=1400", "listen_port"}, "not a key=value: listen_port"},
      {{"set", "wg0", "mtu=1400\nprivate_key=00"}, "not a key=value: mtu=1400\nprivate_key=00"},
      // up
      {{"up", "--fwmark", "0"}, nonzero_mark},
      {{"up", "--fwmark", "+0"}, nonzero_mark},
      {{"up", "--fwmark", "x"}, "--fwmark wants a number"},
      {{"up", "--mtu", "-1"}, "--mtu wants a number"},
      {{"up", "--http-port", "70000"}, "--http-port is out of range"},
      {{"up", "--http-port", "x"}, "--http-port wants a number"},
      {{"up", "--http-port", "4294967296"}, "--http-port wants a number"},
      {{"up", "--platform", "OpenWrt"},
       "--platform wants 1 to 16 lowercase letters or digits, got OpenWrt"},
      {{"up", "--platform", ""}, "--platform wants 1 to 16 lowercase letters or digits, got "},
      {{"up", "--platform", "a234567890123456x"},
       "--platform wants 1 to 16 lowercase letters or digits, got a234567890123456x"},
      {{"up", "--platform", "open-wrt"},
       "--platform wants 1 to 16 lowercase letters or digits, got open-wrt"},
      {{"up", "--pair", "manual"}, "--pair wants auto or on-demand"},
      {{"up", "--remote-location", "yes"}, "--remote-location wants on, off or check"},
      {{"up", "--api", "https://staging.example"}, "--api" + not_first_party},
      {{"up", "--api", kApi + "/"}, "--api" + not_first_party},
      {{"up", "--sess", kApi},
       "--sess: the engine dials only the first-party host (" + kSess +
           "); a staging or stand-in host is not an option"},
      {{"up", "--state"}, "--state needs a value"},
      {{"up", "--state-hook"}, "--state-hook needs a value"},
      {{"up", "--verbose"}, "unknown flag --verbose"},
      // verify-release
      {{"verify-release", "--release", "r.json"}, "verify-release needs --format"},
      {{"verify-release", "--format", "deb"}, "--format is opkg or apk"},
      {{"verify-release", "--format", "apk"}, "verify-release needs --release"},
      {{"verify-release", "--format", "apk", "--release", "r"}, "verify-release needs --arch"},
      {{"verify-release", "--arch", "x", "--release", "r", "--format", "APK"},
       "--format is opkg or apk"},
      {{"verify-release", "--sig"}, "--sig needs a value"},
      {{"verify-release", "--yes"}, "unknown flag --yes"},
      // probe
      {{"probe"}, "probe needs --node"},
      {{"probe", "--node", "n1"}, "probe needs --url"},
      {{"probe", "--node", "n1", "--url", "https://o/x"}, "probe needs --road"},
      {{"probe", "--road", "quic"}, "--road is udp or tcp"},
      {{"probe", "--family", "5"}, "--family is 4 or 6"},
      {{"probe", "--bytes", "4194305"}, "--bytes wants 1..=4194304"},
      {{"probe", "--bytes", "0"}, "--bytes wants 1..=4194304"},
      {{"probe", "--bytes", "lots"}, "--bytes wants 1..=4194304"},
      {{"probe", "--url", "ftp://o/x"}, "--url is an http:// or https:// object"},
      {{"probe", "--url", "HTTPS://o/x"}, "--url is an http:// or https:// object"},
      {{"probe", "--route-metric", "0"}, "--route-metric wants a nonzero number"},
      {{"probe", "--route-metric", "x"}, "--route-metric wants a nonzero number"},
      {{"probe", "--route-metric", "4294967296"}, "--route-metric wants a nonzero number"},
      {{"probe", "--fwmark", "0"}, "--fwmark wants a nonzero number"},
      {{"probe", "--fwmark", "-1"}, "--fwmark wants a nonzero number"},
      {{"probe", "--catalog", "https://cdn.example"},
       "--catalog: the engine dials only the first-party host (" + kCatalog +
           "); a staging or stand-in host is not an option"},
      {{"probe", "--node"}, "--node needs a value"},
      {{"probe", "--json"}, "unknown flag --json"},
      {plus(probe_base(), {"--lab-conf", "c", "--lab-hop", "h"}),
       "probe needs --identity <dir> (or, in a lab, --lab-conf and --lab-hop), not both"},
      {{"probe", "--node", "n1", "--url", "http://o/x", "--road", "tcp"},
       "probe needs --identity <dir> (or, in a lab, --lab-conf and --lab-hop), not both"},
      {plus(probe_base(), {"--lab-hop", "h"}),
       "--lab-conf and --lab-hop go together, and the --tcp-* flags need them"},
      {plus(probe_base(), {"--tcp-ticket", "t", "--tcp-sk-pub", "k"}),
       "--lab-conf and --lab-hop go together, and the --tcp-* flags need them"},
      {{"probe", "--node", "n", "--url", "http://o", "--road", "tcp", "--lab-conf", "c"},
       "--lab-conf and --lab-hop go together, and the --tcp-* flags need them"},
      {{"probe", "--node", "n", "--url", "http://o", "--road", "tcp", "--lab-conf", "c",
        "--lab-hop", "h", "--tcp-ticket", "t"},
       "--tcp-ticket and --tcp-sk-pub go together"},
      // vantage
      {{"vantage"}, "vantage needs --vantage"},
      {{"vantage", "--vantage", "v"}, "vantage needs --identity"},
      {{"vantage", "--vantage", "v", "--identity", "i"}, "vantage needs --hold"},
      {{"vantage", "--vantage", "v", "--identity", "i", "--hold", "h"}, "vantage needs --out"},
      {{"vantage", "--vantage", "v", "--identity", "i", "--hold", "h", "--out", "o"},
       "vantage needs --catalog"},
      {{"vantage", "--vantage", "v", "--identity", "i", "--hold", "h", "--out", "o", "--catalog",
        "c"},
       "vantage needs --url"},
      {plus(vantage_base(), {"--vantage", "v_1"}), "--vantage is letters, digits and '-'"},
      {plus(vantage_base(), {"--vantage", "../x"}), "--vantage is letters, digits and '-'"},
      {plus(vantage_base(), {"--vantage", ""}), "--vantage is letters, digits and '-'"},
      {{"vantage", "--vantage", "bad id"}, "vantage needs --identity"},
      {{"vantage", "--url", "file:///x"}, "--url is an http:// or https:// object"},
      {{"vantage", "--ticket-cap", "0"}, "--ticket-cap wants 1..=1000"},
      {{"vantage", "--ticket-cap", "1001"}, "--ticket-cap wants 1..=1000"},
      {{"vantage", "--keep-days", "366"}, "--keep-days wants 1..=365"},
      {{"vantage", "--keep-days", "x"}, "--keep-days wants 1..=365"},
      {{"vantage", "--bytes", "4194305"}, "--bytes wants 1..=4194304"},
      {{"vantage", "--catalog-url", kApi},
       "--catalog-url: the engine dials only the first-party host (" + kCatalog +
           "); a staging or stand-in host is not an option"},
      {{"vantage", "--node", "n"}, "unknown flag --node"},
  };
  // Each word is wrapped in brackets so that empty words and spaces stay visible in the trace, for
  // example {""} shows as "[]".
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const auto r = parse(c.args);
    // ASSERT rather than EXPECT, so that error() is never read on a result that holds a command.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// From the table: at most 15 characters ("a23456789012345" passes, one more fails), digits alone
// are refused ("0", "123456789012345"), and so are slashes, spaces, a newline, "." and "..", "%"
// and bytes outside ASCII. A "-" may appear after the first character ("x-").
TEST(CommandLine, InterfaceNamesAreChecked) {
  const struct {
    std::string name;
    bool ok;
  } names[] = {
      {"wg0", true},
      {"quor0", true},
      {"a", true},
      {"zq_+=.-x", true},
      {"123456789012345", false},
      {"0", false},
      {"a23456789012345", true},
      {"a234567890123456", false},
      {"", false},
      {"../etc", false},
      {"a/b", false},
      {"a b", false},
      {"wg0\n", false},
      {".", false},
      {"..", false},
      {"--json", false},
      {"tun%d", false},
      {"w\xc3\xa9", false},
      {"-x", false},
      {"-", false},
      {"x-", true},
  };
  // A name is judged once on its own and then inside each command, so a command that skips the
  // check or applies a different one fails here.
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(is_valid_interface_name(n.name), n.ok);
    // Every place that takes an interface name applies the same check.
    const Args uses[] = {
        {"run", "--iface", n.name, "--config", "/c"},
        {"show", n.name},
        {"diag", n.name},
        {"setconf", n.name, "/c"},
        {"set", n.name, "mtu=1400"},
        {"up", "--iface", n.name},
        plus(probe_base(), {"--iface", n.name}),
    };
    // Each use is a list the parser would accept with a good name. probe_base() already holds
    // every flag probe requires, so only the name decides the result.
    for (const auto& args : uses) {
      const auto r = parse(args);
      // Where a word starting with "-" may be a flag (diag --json), it is read as one; either
      // way it never becomes the interface.
      if (n.name.starts_with('-') && r) {
        // Only diag may take such a word as a flag and succeed (diag accepts `--json`). Any other
        // command that succeeds on a name starting with "-" fails this check.
        EXPECT_EQ(args[0], "diag");
        continue;
      }
      // For every other case, success must match the name's validity exactly.
      EXPECT_EQ(r.has_value(), n.ok) << args[0];
      // A word that diag reads as a flag it does not know fails with "unknown flag …" instead.
      // Every other refusal must be the shared invalid-name text.
      if (!n.ok && !r && !r.error().starts_with("unknown flag")) {
        EXPECT_EQ(r.error(), invalid_interface_name_error(n.name));
      }
    }
  }
  // Fixes the one message every command uses, with its rules written out: 1 to 15 characters, not
  // digits alone, no leading "-".
  EXPECT_EQ(
      invalid_interface_name_error("a/b"),
      "invalid interface name \"a/b\": use 1 to 15 letters, digits or _=+.-, not digits alone "
      "and not starting with \"-\"");
}

// No words, "help", "-h", "--help", and "help" followed by any words all give HelpCommand. Words
// after help are ignored, not refused.
TEST(CommandLine, HelpForms) {
  for (const Args& a :
       {Args{}, Args{"help"}, Args{"-h"}, Args{"--help"}, Args{"help", "extra", "--x"}}) {
    const auto r = parse(a);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(*r));
  }
  // These indexes fix the positions of the Command alternatives (genkey 10, pubkey 11, help 12),
  // so reordering the variant breaks them. They also show that genkey accepts an extra "x" and
  // pubkey a "--json".
  EXPECT_EQ(parse({"genkey", "x"}).value().index(), 10u);
  EXPECT_EQ(parse({"pubkey", "--json"}).value().index(), 11u);
  EXPECT_EQ(parse({"help"}).value().index(), 12u);
}

// The fifth and sixth fields, stats_interval and threads, are 1 when no flag is given. The exit
// route, stats path and mesh path stay empty.
TEST(CommandLine, Run) {
  auto r = parse({"run", "--iface", "wg0", "--config", "/etc/wg0.conf"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<RunCommand>(*r), (RunCommand{"wg0", "/etc/wg0.conf", {}, {}, 1, 1, {}}));

  // "-c" becomes the config path even though it looks like a flag. The first `--iface` "a" is
  // replaced by the later "wg1", and "+0" reads as 0.
  r = parse({"run", "--config", "-c", "--iface", "a", "--iface", "wg1", "--exit-route", "k@exit",
             "--stats", "/tmp/s", "--stats-interval", "+0", "--threads", "0", "--mesh", "/m"});
  ASSERT_TRUE(r.has_value()) << r.error();
  // A value is taken whatever it looks like; a repeated option keeps its last value; 0 is fine.
  EXPECT_EQ(std::get<RunCommand>(*r), (RunCommand{"wg1", "-c", "k@exit", "/tmp/s", 0, 0, "/m"}));

  // The largest 64-bit and 32-bit values are accepted. One more than each is refused in the Errors
  // table.
  r = parse({"run", "--iface", "wg0", "--config", "c", "--stats-interval", "18446744073709551615",
             "--threads", "4294967295"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<RunCommand>(*r).stats_interval, 18446744073709551615ull);
  EXPECT_EQ(std::get<RunCommand>(*r).threads, 4294967295u);
}

// With no name, show gives a default ShowCommand.
TEST(CommandLine, ShowDiagSetconfSetAsk) {
  EXPECT_EQ(std::get<ShowCommand>(parse({"show"}).value()), ShowCommand{});
  // show has no --json: the word is taken as an interface name, and a name never starts with "-".
  EXPECT_EQ(parse({"show", "--json"}).error(), invalid_interface_name_error("--json"));
  // The later `--run-dir` "/q" replaces "/r", and the name may come between the two flags.
  EXPECT_EQ(
      std::get<ShowCommand>(parse({"show", "--run-dir", "/r", "wg0", "--run-dir", "/q"}).value()),
      (ShowCommand{"wg0", "/q"}));

  // The fields are name, json and a third flag that is true by default and cleared by
  // `--underlay-down`. A second name replaces the first, so "wg1" wins.
  EXPECT_EQ(std::get<DiagCommand>(parse({"diag"}).value()), (DiagCommand{{}, false, true}));
  EXPECT_EQ(
      std::get<DiagCommand>(parse({"diag", "wg0", "--json", "wg1", "--underlay-down"}).value()),
      (DiagCommand{"wg1", true, false}));

  // setconf takes the interface and the file and ignores whatever follows, even a word like "--x".
  EXPECT_EQ(std::get<SetconfCommand>(parse({"setconf", "wg0", "/c", "ignored", "--x"}).value()),
            (SetconfCommand{"wg0", "/c"}));

  // Pairs are kept as written, in order, without being split or checked for known keys.
  EXPECT_EQ(
      std::get<SetCommand>(parse({"set", "wg0", "rotation_ready=false", "pq_psk=off"}).value()),
      (SetCommand{"wg0", {"rotation_ready=false", "pq_psk=off"}}));
  // "=" and "a=b=c" pass because each contains "=". The one refused that way in Errors holds a
  // newline, so a single word cannot carry two lines.
  EXPECT_EQ(std::get<SetCommand>(parse({"set", "wg0", "=", "a=b=c"}).value()).pairs,
            (std::vector<std::string>{"=", "a=b=c"}));

  // ask keeps every word after it as given, flags included, and accepts none at all.
  EXPECT_EQ(std::get<AskCommand>(parse({"ask", "--action", "2", "--whatever"}).value()).args,
            (std::vector<std::string>{"--action", "2", "--whatever"}));
  EXPECT_TRUE(std::get<AskCommand>(parse({"ask"}).value()).args.empty());
}

// Comparing with UpCommand{} checks that the parser's defaults match the struct's own. The fields
// below then fix those values.
TEST(CommandLine, Up) {
  auto r = parse({"up"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<UpCommand>(*r), UpCommand{});
  const UpCommand& d = std::get<UpCommand>(*r);
  EXPECT_EQ(d.iface, "quor0");
  EXPECT_EQ(d.state, "/etc/quorvelle");
  EXPECT_EQ(d.platform, "routeros");
  EXPECT_EQ(d.http_port, 80);
  EXPECT_EQ(d.fwmark, 51820u);
  EXPECT_EQ(d.mtu, 1416u);
  EXPECT_TRUE(d.remote_location);
  EXPECT_FALSE(d.remote_location_check);

  // Sets every up flag at once. `--http-port` "0" is accepted, "+7" reads as 7, and
  // `--remote-location` check turns on both remote_location and remote_location_check.
  r = parse({"up",
             "--iface",
             "zq1",
             "--state",
             "/s",
             "--run-dir",
             "/r",
             "--api",
             kApi,
             "--sess",
             kSess,
             "--catalog",
             kCatalog,
             "--platform",
             "openwrt",
             "--location",
             "de-fra",
             "--http-port",
             "0",
             "--pair",
             "on-demand",
             "--remote-location",
             "check",
             "--fwmark",
             "+7",
             "--mtu",
             "1280",
             "--http-selftest",
             "http://h/p",
             "--state-hook",
             "/bin/h",
             "--mesh",
             "--ctl",
             "--ctl-account",
             "--fail-closed",
             "--manual",
             "--no-auto-switch",
             "--capture-session"});
  ASSERT_TRUE(r.has_value()) << r.error();
  const UpCommand& u = std::get<UpCommand>(*r);
  EXPECT_EQ(u.iface, "zq1");
  EXPECT_EQ(u.run_dir, "/r");
  EXPECT_EQ(u.platform, "openwrt");
  EXPECT_EQ(u.location, "de-fra");
  EXPECT_EQ(u.http_port, 0);
  EXPECT_EQ(u.pair, PairMode::OnDemand);
  EXPECT_TRUE(u.remote_location);
  EXPECT_TRUE(u.remote_location_check);
  EXPECT_EQ(u.fwmark, 7u);
  EXPECT_EQ(u.mtu, 1280u);
  EXPECT_EQ(u.http_selftest, "http://h/p");
  EXPECT_EQ(u.state_hook, "/bin/h");
  EXPECT_TRUE(u.mesh && u.ctl && u.ctl_account && u.fail_closed && u.manual && u.no_auto_switch &&
              u.capture_session);

  // A zero mark is accepted only for the self-test.
  r = parse({"up", "--fwmark", "0", "--http-selftest", "http://h/"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<UpCommand>(*r).fwmark, 0u);

  // Sixteen digits pass: unlike interface names, a platform may be digits alone, as long as it is
  // 1 to 16 lowercase letters or digits.
  EXPECT_EQ(std::get<UpCommand>(parse({"up", "--platform", "1234567890123456"}).value()).platform,
            "1234567890123456");
  // The later "off" clears both flags that "check" had set, so the last value decides both fields.
  r = parse({"up", "--remote-location", "check", "--remote-location", "off"});
  EXPECT_FALSE(std::get<UpCommand>(*r).remote_location);
  EXPECT_FALSE(std::get<UpCommand>(*r).remote_location_check);
  // 65535 is the highest port accepted; 70000 is refused in Errors.
  EXPECT_EQ(std::get<UpCommand>(parse({"up", "--http-port", "65535"}).value()).http_port, 65535);
}

// Flags may come in any order. Without `--sig` the signature path stays empty, and the state
// directory defaults to "/etc/quorvelle", the same default as up's.
TEST(CommandLine, VerifyRelease) {
  auto r = parse(
      {"verify-release", "--release", "r.json", "--arch", "aarch64_cortex-a53", "--format", "apk"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<VerifyReleaseCommand>(*r),
            (VerifyReleaseCommand{
                "r.json", {}, "aarch64_cortex-a53", PackageFormat::Apk, "/etc/quorvelle"}));
  r = parse({"verify-release", "--release", "r", "--sig", "r.sig", "--arch", "a", "--format",
             "opkg", "--state", "/s"});
  EXPECT_EQ(std::get<VerifyReleaseCommand>(*r),
            (VerifyReleaseCommand{"r", "r.sig", "a", PackageFormat::Opkg, "/s"}));
}

// With only the base flags, every other field keeps ProbeCommand's default.
TEST(CommandLine, Probe) {
  auto r = parse(probe_base());
  ASSERT_TRUE(r.has_value()) << r.error();
  ProbeCommand want;
  want.node = "n1";
  want.url = "https://o.example/x";
  want.identity = "/s";
  EXPECT_EQ(std::get<ProbeCommand>(*r), want);

  // The tcp road on the lab path: `--lab-conf` and `--lab-hop` together, both `--tcp-*` flags, and
  // no `--identity`. `--bytes` 4194304 is the top of its 1..=4194304 range.
  r = parse({"probe",
             "--node",
             "n2",
             "--road",
             "tcp",
             "--family",
             "6",
             "--bytes",
             "4194304",
             "--url",
             "http://o/y",
             "--hold",
             "/h",
             "--no-remint",
             "--no-rebind",
             "--pq",
             "--legacy-caps",
             "--route-metric",
             "+5",
             "--location",
             "de",
             "--iface",
             "zqp1",
             "--api",
             kApi,
             "--sess",
             kSess,
             "--catalog",
             kCatalog,
             "--fwmark",
             "9",
             "--lab-conf",
             "c",
             "--lab-hop",
             "h",
             "--tcp-ticket",
             "t",
             "--tcp-sk-pub",
             "k"});
  ASSERT_TRUE(r.has_value()) << r.error();
  const ProbeCommand& p = std::get<ProbeCommand>(*r);
  EXPECT_EQ(p.road, ProbeRoad::Tcp);
  EXPECT_EQ(p.family, 6);
  EXPECT_EQ(p.bytes, 4194304u);
  EXPECT_FALSE(p.remint);
  EXPECT_FALSE(p.rebind);
  EXPECT_TRUE(p.pq && p.legacy_caps);
  EXPECT_EQ(p.route_metric, 5u);
  EXPECT_EQ(p.iface, "zqp1");
  EXPECT_EQ(p.fwmark, 9u);
  EXPECT_EQ(p.lab_conf, "c");
  EXPECT_EQ(p.tcp_sk_pub, "k");
  // No `--identity` was given, so the field stays empty rather than holding an empty path.
  EXPECT_FALSE(p.identity.has_value());
  EXPECT_EQ(std::get<ProbeCommand>(parse(plus(probe_base(), {"--bytes", "1"})).value()).bytes, 1u);
}

// Defaults when the optional flags are absent: 65536 bytes, a ticket cap of 126 and 14 days kept.
TEST(CommandLine, Vantage) {
  auto r = parse(vantage_base());
  ASSERT_TRUE(r.has_value()) << r.error();
  const VantageCommand& v = std::get<VantageCommand>(*r);
  EXPECT_EQ(v.vantage, "v-1");
  EXPECT_EQ(v.catalog, "/c");
  EXPECT_EQ(v.bytes, 65536u);
  EXPECT_EQ(v.ticket_cap, 126u);
  EXPECT_EQ(v.keep_days, 14u);
  // The top values, 1000 and 365, are accepted; one more is refused in Errors.
  r = parse(plus(vantage_base(),
                 {"--bytes", "10", "--netns", "ns1", "--map-key", "/k", "--sess", kSess, "--api",
                  kApi, "--catalog-url", kCatalog, "--ticket-cap", "1000", "--keep-days", "365"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<VantageCommand>(*r).ticket_cap, 1000u);
  EXPECT_EQ(std::get<VantageCommand>(*r).keep_days, 365u);
  EXPECT_EQ(std::get<VantageCommand>(*r).netns, "ns1");
}

}  // namespace
}  // namespace zq::cli
