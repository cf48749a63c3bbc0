/*
 * Tests the interface setup helpers (address assignment, stale-address detection, route
 * installation, hooks and default-route lookup) against a Recorder whose CommandRunner logs each
 * `ip`, batched `ip` and shell call and answers from scripted results. Each test builds a fresh
 * Recorder, scripts failures by the joined argument text and calls the function under test with
 * rec.runner(). It then checks the recorded calls, the returned error text and, through a
 * LogCapture made before the call, the log lines. Configs are parsed from INI text with config_of.
 * Only the real-shell hook test runs commands through system_runner.
 */
#include "cli/iface_setup.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/cli_test_util.h"
#include "support/log_capture.h"

namespace zq::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// Reads a named fixture file from the apply fixture directory.
std::string apply_text(const std::string& name) {
  return test_util::read_file(test_util::apply_fixture(name));
}

// Records every `ip` and shell call; answers from a script keyed by the joined arguments.
struct Recorder {
  // Every argument list passed to `ip`, batched lines included, in call order; tests compare it
  // whole against the expected sequence.
  std::vector<Args> ip_calls;
  // Every hook command as given to the shell, including empty ones.
  std::vector<std::string> shell_calls;
  std::map<std::string, CapturedRun> ip_answers;  // by the arguments joined with blanks
  // Keyed by the whole command string, after %i substitution.
  std::map<std::string, ExitStatus> shell_answers;
  std::string ip_start_failure;  // non-empty: `ip` cannot be started
  // Non-empty: the shell cannot be started, and this text comes back as the start error.
  std::string shell_start_failure;
  int batches = 0;  // `ip -batch` runs

  CommandRunner runner() {
    CommandRunner r;
    // The call is recorded before the start failure is checked, so a command that cannot start
    // still counts as a call.
    r.ip = [this](const Args& args) -> tl::expected<CapturedRun, std::string> {
      ip_calls.push_back(args);
      if (!ip_start_failure.empty()) return tl::make_unexpected(ip_start_failure);
      std::string key;
      // Joins with single blanks, so {"addr","show","dev","zqa0"} looks up "addr show dev zqa0".
      for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
      const auto it = ip_answers.find(key);
      // An unscripted call answers with a default CapturedRun, which the tests treat as a
      // successful run with no output.
      return it == ip_answers.end() ? CapturedRun{} : it->second;
    };
    // As `ip -force -batch -` does: every line tried, each failure reported by its number.
    r.ip_batch = [this](const std::string& lines) -> tl::expected<CapturedRun, std::string> {
      ++batches;
      if (!ip_start_failure.empty()) return tl::make_unexpected(ip_start_failure);
      CapturedRun all;
      std::istringstream in(lines);
      size_t n = 0;
      // Lines are counted from 1, and every line is recorded even after an earlier one fails.
      for (std::string line; std::getline(in, line);) {
        ++n;
        std::istringstream words(line);
        Args args;
        for (std::string w; words >> w;) args.push_back(w);
        ip_calls.push_back(args);
        // Looks up by the raw line text, so a batch line must be spelled exactly as the joined
        // arguments of a single run.
        const auto it = ip_answers.find(line);
        // Unscripted lines and lines scripted with a success add nothing to the combined result.
        if (it == ip_answers.end() || it->second.status.success()) continue;
        all.status = ExitStatus{false, 1};
        // Appends the line's own error and then its 1-based line number, e.g. a failing third line
        // adds "\nCommand failed -:3\n"; the whole batch then exits with status 1.
        all.err += it->second.err + "\nCommand failed -:" + std::to_string(n) + "\n";
      }
      return all;
    };
    r.shell = [this](const std::string& command) -> tl::expected<ExitStatus, std::string> {
      shell_calls.push_back(command);
      if (!shell_start_failure.empty()) return tl::make_unexpected(shell_start_failure);
      const auto it = shell_answers.find(command);
      // Unscripted commands return a default ExitStatus, which the tests treat as success.
      return it == shell_answers.end() ? ExitStatus{} : it->second;
    };
    return r;
  }
};

// Builds an exit by status (not by signal) with empty stdout and the given stderr; the code
// defaults to 2.
CapturedRun failed(std::string err, int code = 2) {
  return CapturedRun{{false, code}, "", std::move(err)};
}

using zq::testing::LogCapture;

using test_util::config_of;

Resolver no_names() {
  return [](const std::string& host,
            uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
    if (host == "gw.example") return std::vector<SocketAddr>{{*IpAddress::parse("10.1.2.3"), port}};
    return tl::make_unexpected(std::string("unknown"));
  };
}

// Public key shared by the single-peer route tests.
const std::string kPeerKey = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

TEST(IfaceSetup, AssignAddressesInOrderAndRemovesStaleOnes) {
  Recorder rec;
  // The scripted `addr show` reports a normal exit with status 0 and the fixture text as stdout.
  rec.ip_answers["addr show dev zqa0"] = CapturedRun{{false, 0}, apply_text("addr_show.txt"), ""};
  // This removal fails, but assignment still succeeds and goes on to the next stale address.
  rec.ip_answers["addr del 100.64.0.9/16 dev zqa0"] = failed("RTNETLINK answers: busy");
  LogCapture logs;
  const auto cfg =
      config_of("[Interface]\nMTU = 1380\nAddress = 10.9.0.2/24\nAddress = fd09::0002/64\n");
  ASSERT_TRUE(assign_addresses("zqa0", cfg, rec.runner()).has_value());
  // Order: MTU first, then one `addr replace` per configured address, then a single `addr show`,
  // one `addr del` per stale address it lists, and finally `link ... up`.
  EXPECT_THAT(rec.ip_calls, ElementsAre(Args{"link", "set", "mtu", "1380", "dev", "zqa0"},
                                        Args{"addr", "replace", "10.9.0.2/24", "dev", "zqa0"},
                                        Args{"addr", "replace", "fd09::2/64", "dev", "zqa0"},
                                        Args{"addr", "show", "dev", "zqa0"},
                                        Args{"addr", "del", "10.9.0.2/16", "dev", "zqa0"},
                                        Args{"addr", "del", "100.64.0.9/16", "dev", "zqa0"},
                                        Args{"addr", "del", "fd32:8e7a:a6e1::5/64", "dev", "zqa0"},
                                        Args{"addr", "del", "zz/24", "dev", "zqa0"},
                                        Args{"link", "set", "zqa0", "up"}));
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("address assigned iface=zqa0 address=fd09::2/64"));
  EXPECT_THAT(text, HasSubstr("stale address removed iface=zqa0 address=10.9.0.2/16"));
  EXPECT_THAT(text, HasSubstr(" WARN zq::iface: could not remove a stale address iface=zqa0 "
                              "address=100.64.0.9/16 error=ip addr del 100.64.0.9/16 dev zqa0: "
                              "RTNETLINK answers: busy"));
}

TEST(IfaceSetup, WithoutAddressesOnlyMtuAndLink) {
  // An empty `Address =` acts like no Address line: no `addr` call is made at all, not even `addr
  // show`.
  const std::string texts[] = {"[Interface]\nMTU = 1300\n", "[Interface]\nMTU = 1300\nAddress =\n"};
  for (const auto& t : texts) {
    Recorder rec;
    ASSERT_TRUE(assign_addresses("zqa0", config_of(t), rec.runner()).has_value());
    EXPECT_THAT(rec.ip_calls, ElementsAre(Args{"link", "set", "mtu", "1300", "dev", "zqa0"},
                                          Args{"link", "set", "zqa0", "up"}));
  }
}

TEST(IfaceSetup, AssignStopsAtTheFirstFailure) {
  const struct {
    std::string failing;  // the joined arguments of the call that fails
    size_t calls;         // calls made up to and including it
    std::string error;
  } cases[] = {
      {"link set mtu 1380 dev zqa0", 1,
       "ip link set mtu 1380 dev zqa0: Error: mtu greater than device maximum."},
      {"addr replace 10.9.0.2/24 dev zqa0", 2,
       "ip addr replace 10.9.0.2/24 dev zqa0: Error: mtu greater than device maximum."},
      {"link set zqa0 up", 6, "ip link set zqa0 up: Error: mtu greater than device maximum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Recorder rec;
    // The leading blanks and trailing newlines are trimmed from the message that ends up in the
    // returned error.
    rec.ip_answers[c.failing] = failed("  Error: mtu greater than device maximum.\n\n");
    rec.ip_answers["addr show dev zqa0"] =
        CapturedRun{{false, 1}, "    inet 10.7.0.1/32 scope global zqa0\n", ""};
    const auto done = assign_addresses(
        "zqa0", config_of("[Interface]\nMTU = 1380\nAddress = 10.9.0.2/24, 10.9.0.3/24\n"),
        rec.runner());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(rec.ip_calls.size(), c.calls);
  }
}

TEST(IfaceSetup, IpThatCannotStart) {
  Recorder rec;
  rec.ip_start_failure = "No such file or directory";
  const auto done = set_mtu("zqa0", 1400, rec.runner());
  ASSERT_FALSE(done.has_value());
  // A start failure is prefixed with "running ip: " rather than the command line.
  EXPECT_EQ(done.error(), "running ip: No such file or directory");
}

TEST(IfaceSetup, IpErrorTextIsTrimmedAndMadeValidUtf8) {
  Recorder rec;
  // Two bytes that are not valid UTF-8, framed by a tab and a newline that should be trimmed.
  rec.ip_answers["route replace 10.0.0.0/8 dev zqa0"] = failed("\tbad \xff\xfe byte\n");
  const auto done = run_ip({"route", "replace", "10.0.0.0/8", "dev", "zqa0"}, rec.runner());
  ASSERT_FALSE(done.has_value());
  // Each invalid byte becomes the UTF-8 replacement character, and the message follows the command
  // line and a colon.
  EXPECT_EQ(done.error(),
            "ip route replace 10.0.0.0/8 dev zqa0: bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(IfaceSetup, StaleAddressesCompareValues) {
  std::vector<IpPrefix> configured;
  for (const char* t : {"10.9.0.2/24", "fd09::2/64"}) {
    const auto c = config_of(std::string("[Interface]\nAddress = ") + t + "\n");
    // Taken from parsed configs so the comparison uses the same value form as assignment.
    configured.push_back(c.addresses.value.at(0));
  }
  const struct {
    std::string line;
    bool removed;
  } cases[] = {
      {"inet 10.9.0.2/24 brd 10.9.0.255 scope global zqa0", false},
      {"inet6 fd09:0::0002/64 scope global", false},  // same value, other text
      {"inet 10.9.0.2/25 scope global zqa0", true},   // same address, other prefix
      {"inet 10.9.0.3/24 scope global zqa0", true},
      {"inet 100.80.0.5/32 scope global zqa0", false},
      {"inet 100.95.255.1/12 scope global zqa0", false},
      {"inet 100.96.0.1/12 scope global zqa0", true},
      {"inet 100.64.0.1/16 scope global zqa0", true},
      {"inet6 fd32:8e7a:a6e0:1::9/64 scope global", false},
      {"inet6 fd32:8e7a:a6e1::9/64 scope global", true},
      {"inet6 fe80::1/64 scope link", false},
      {"inet 10.1.1.1/32 scope host lo", false},
      {"link/ether scope global", false},
      {"inet scope global", true},  // "scope" does not read as an address
      {"inet notanaddress/24 scope global", true},
      {"inet 100.80.0.5/x scope global zqa0", false},  // the address alone decides
      {"inet 10.9.0.2/x scope global zqa0", true},
      {"inet 10.9.0.2 peer 10.9.0.1/32 scope global zqa0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case is fed as one indented line, the shape of `ip addr show` output, and yields at
    // most one stale entry.
    const auto stale = stale_addresses("    " + c.line + "\n", configured);
    EXPECT_EQ(stale.size(), c.removed ? 1u : 0u);
  }
}

struct RouteCase {
  const char* name;
  std::string peers;         // [Peer] sections
  std::vector<Args> routes;  // the `ip` calls
  std::vector<std::string> warnings;
};

TEST(IfaceSetup, InstallRoutes) {
  const std::string peer = "[Peer]\nPublicKey = " + kPeerKey + "\n";
  // The cases show that a route whose network contains any peer's resolved endpoint is skipped
  // with a warning, as is a default route of a family that has no endpoint.
  const RouteCase cases[] = {
      {"host bits are cleared",
       peer + "AllowedIPs = 10.0.0.1/24, fd00::1:2/112, 192.0.2.7/32\n",
       {{"route", "replace", "10.0.0.0/24", "dev", "zqa0"},
        {"route", "replace", "fd00::1:0/112", "dev", "zqa0"},
        {"route", "replace", "192.0.2.7/32", "dev", "zqa0"}},
       {}},
      {"default with an IPv4 endpoint",
       peer + "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n",
       {},
       {"skipping a route that contains a peer endpoint — routing it into the tunnel would "
        "blackhole the underlay iface=zqa0 family=ipv4 prefix_len=0"}},
      {"default without an endpoint of its family",
       peer + "Endpoint = 192.0.2.1:51820\nAllowedIPs = ::/0, 0.0.0.0/0\n",
       {},
       {"skipping default route for ::/0 — add it from PostUp with a routing rule iface=zqa0",
        "family=ipv4 prefix_len=0"}},
      {"network holding an endpoint (written with host bits)",
       peer + "Endpoint = 10.1.2.3:51820\nAllowedIPs = 10.9.9.9/8, 10.1.2.4/32\n",
       {{"route", "replace", "10.1.2.4/32", "dev", "zqa0"}},
       {"family=ipv4 prefix_len=8"}},
      {"endpoint of another peer, and a host name",
       peer + "AllowedIPs = 10.0.0.0/8, 192.0.2.0/24\n" +
           "[Peer]\nPublicKey = hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
           "Endpoint = gw.example:1\nAllowedIPs = 172.16.0.0/12\n"
           "[Peer]\nPublicKey = hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
           "Endpoint = unknown.example:1\nAllowedIPs = 172.17.0.0/16\n",
       {{"route", "replace", "192.0.2.0/24", "dev", "zqa0"},
        {"route", "replace", "172.16.0.0/12", "dev", "zqa0"},
        {"route", "replace", "172.17.0.0/16", "dev", "zqa0"}},
       {"family=ipv4 prefix_len=8"}},
      {"endpoint outside",
       peer + "Endpoint = 192.0.2.1:1\nAllowedIPs = 10.0.0.0/8\n",
       {{"route", "replace", "10.0.0.0/8", "dev", "zqa0"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    LogCapture logs;
    // A skipped route (a default one, one holding an endpoint) is no failure.
    EXPECT_TRUE(install_routes("zqa0", config_of(c.peers).peers, rec.runner(), no_names()));
    EXPECT_THAT(rec.ip_calls, ElementsAreArray(c.routes));
    const std::string text = logs.text();
    for (const auto& w : c.warnings) EXPECT_THAT(text, HasSubstr(w));
    // Only when no warning is expected does the test also require that nothing at all is logged at
    // WARN.
    if (c.warnings.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("WARN")));
    }
  }
}

TEST(IfaceSetup, RefusedRouteIsWarnedAndTheRestStillTried) {
  Recorder rec;
  rec.ip_answers["route replace 10.1.0.0/16 dev zqa0"] =
      failed("Error: Nexthop has invalid gateway.");
  LogCapture logs;
  const auto installed = install_routes(
      "zqa0",
      config_of("[Peer]\nPublicKey = " + kPeerKey +
                "\nAllowedIPs = 10.1.0.0/16, 10.2.0.0/16\nAllowedIPs = 10.1.0.0/16\n")
          .peers,
      rec.runner(), no_names());
  // The returned error is the refused route's message, with the batch's line-number trailer gone.
  EXPECT_EQ(installed, tl::unexpected(std::string("ip route replace 10.1.0.0/16 dev zqa0: Error: "
                                                  "Nexthop has invalid gateway.")));
  EXPECT_EQ(rec.ip_calls.size(), 3u);  // not de-duplicated: the repeated network is tried again
  EXPECT_EQ(rec.batches, 1);
  const std::string warn =
      " WARN zq::iface: route not added route=10.1.0.0/16 error=ip route replace 10.1.0.0/16 dev "
      "zqa0: Error: Nexthop has invalid gateway.";
  EXPECT_THAT(logs.text(), HasSubstr(warn));
  // Both refusals of the repeated network are reported, and nothing about the one that went in.
  const std::string text = logs.text();
  // The warning appears twice, once for each failed line, so batch failures are matched back to
  // their routes through the reported line numbers.
  EXPECT_NE(text.find(warn), text.rfind(warn));
  EXPECT_THAT(text, Not(HasSubstr("10.2.0.0/16")));
}

TEST(IfaceSetup, RoutesGoInOneBatchUnlessStopping) {
  std::string peer = "[Peer]\nPublicKey = " + kPeerKey + "\n";
  for (int i = 0; i < 2000; ++i)
    peer += fmt::format("AllowedIPs = 10.{}.{}.0/24\n", i / 256, i % 256);
  const auto peers = config_of(peer).peers;
  {
    Recorder rec;
    // A stop function answering false lets all 2000 routes go into a single batch.
    EXPECT_TRUE(install_routes("zqa0", peers, rec.runner(), no_names(), [] { return false; }));
    EXPECT_EQ(rec.batches, 1);
    ASSERT_EQ(rec.ip_calls.size(), 2000u);
    EXPECT_EQ(rec.ip_calls.back(), (Args{"route", "replace", "10.7.207.0/24", "dev", "zqa0"}));
  }
  {
    Recorder rec;
    // A stop function answering true means no batch is run at all.
    install_routes("zqa0", peers, rec.runner(), no_names(), [] { return true; });
    EXPECT_EQ(rec.batches, 0);
    EXPECT_TRUE(rec.ip_calls.empty());
  }
  {
    // `ip` that cannot start, or that fails without naming a line, is one warning.
    Recorder rec;
    rec.ip_start_failure = "No such file or directory";
    LogCapture logs;
    EXPECT_EQ(install_routes("zqa0", peers, rec.runner(), no_names()),
              tl::unexpected(std::string("running ip: No such file or directory")));
    // The warning counts the routes that were to be added instead of naming each one.
    EXPECT_THAT(logs.text(), HasSubstr(" WARN zq::iface: routes not added count=2000 "
                                       "error=running ip: No such file or directory"));
  }
}

TEST(IfaceSetup, Hooks) {
  const struct {
    const char* name;
    std::vector<std::string> commands;
    std::map<std::string, ExitStatus> answers;
    std::string start_failure;
    std::vector<std::string> ran;
    std::string error;  // empty: success
  } cases[] = {
      {"%i replaced everywhere",
       {"ip link set %i up && echo %i", "", "100%"},
       {},
       "",
       {"ip link set zqa0 up && echo zqa0", "", "100%"},
       ""},
      {"first failure stops the list",
       {"false", "touch never"},
       {{"false", ExitStatus{false, 1}}},
       "",
       {"false"},
       "PreUp hook exited with status 1"},
      {"ended by a signal",
       {"kill -9 $$"},
       {{"kill -9 $$", ExitStatus{true, 9}}},
       "",
       {"kill -9 $$"},
       "PreUp hook exited with signal 9 (KILL)"},
      {"shell missing",
       {"true"},
       {},
       "No such file or directory",
       {"true"},
       "running PreUp hook: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.shell_answers = c.answers;
    rec.shell_start_failure = c.start_failure;
    LogCapture logs;
    const auto done = run_hook("PreUp", c.commands, "zqa0", rec.runner());
    EXPECT_THAT(rec.shell_calls, ElementsAreArray(c.ran));
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value());
      // Only the first case succeeds, so this log line is that case's first command after
      // substitution.
      EXPECT_THAT(logs.text(), HasSubstr("running hook hook=PreUp command=ip link set zqa0 up && "
                                         "echo zqa0"));
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.error);
    }
  }
}

TEST(IfaceSetup, HookRunsInARealShell) {
  char dir[] = "/tmp/zq-hook-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dir holds the created path afterwards.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out";
  const auto done =
      run_hook("PostUp", {"printf '%s|%s' %i \"$PATH\" > " + out, "exit 3", "touch never"}, "zqa0",
               system_runner());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "PostUp hook exited with status 3");
  std::ifstream in(out);
  std::string got;
  std::getline(in, got);
  // The hook sees a fixed PATH, not the test's own.
  EXPECT_EQ(got, "zqa0|/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_FALSE(std::ifstream(std::string(dir) + "/never").good());
  std::remove(out.c_str());
  ::rmdir(dir);
}

TEST(IfaceSetup, RouteRowIsUsable) {
  const struct {
    std::string iface;
    std::string flags;
    bool usable;
  } cases[] = {
      {"eth0", "0003", true},     {"eth0", "0001", true},       {"eth0", "0002", false},
      {"eth0", "0203", false},    {"zqa0", "0003", false},      {"lo", "0003", false},
      {"eth0", "zz", false},      {"eth0", "", false},          {"eth0", "00200201", false},
      {"eth0", "00000001", true}, {"eth0", "000000001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + " " + c.flags);
    EXPECT_EQ(route_row_is_usable("zqa0", c.iface, c.flags), c.usable);
  }
}

TEST(IfaceSetup, DefaultRouteInTables) {
  const std::string v4_none = apply_text("route4.txt");
  const std::string v6_none = apply_text("route6.txt");
  // An eleven-field row for a default route through eth0.
  const std::string v4_good =
      v4_none + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  // The same row cut to seven fields, which is refused.
  const std::string v4_short = v4_none + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n";
  const std::string v4_header_only =
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";  // a first line is skipped
  // A default-route row with ten fields through eth0; an eleventh field makes it unusable.
  const std::string v6_good =
      v6_none +
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n";
  const std::string v6_eleven =
      v6_none +
      "00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00 fe800000000000000000000000000001 00000400 00000001 00000000 "
      "00000003 eth0 extra\n";
  using Opt = std::optional<std::string>;
  const struct {
    const char* name;
    Opt v4;
    Opt v6;
    bool found;
  } cases[] = {
      {"neither readable", std::nullopt, std::nullopt, true},
      {"only unusable defaults", v4_none, v6_none, false},
      {"v4 default through eth0", v4_good, v6_none, true},
      {"v4 row too short", v4_short, v6_none, false},
      {"first line is the header", v4_header_only, std::nullopt, false},
      {"v6 default through eth0", v4_none, v6_good, true},
      {"v6 row of eleven fields", v4_none, v6_eleven, false},
      {"v6 unreadable counts as empty", v4_good, std::nullopt, true},
      {"v4 unreadable counts as empty", std::nullopt, v6_none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tunnel's own name is passed, so its rows do not count as a default route.
    EXPECT_EQ(default_route_in_tables("zqa0", c.v4, c.v6), c.found);
  }
}

}  // namespace
}  // namespace zq::cli
