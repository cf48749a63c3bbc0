/*
 * Tests show, which turns each device's UAPI get reply into a readable status block.
 * StandInDevices is given reply texts per interface on sockets in a temporary directory.
 * ShowOptions points render_show at that directory, at run directories that hold per-interface
 * .truth files, at a fixed now and at a function for overlay addresses, so the output can be
 * compared byte for byte. Further cases call the text helpers (counts, sizes, durations, idle
 * time, loss, the ip output parser) and format_show_output directly, on states built by
 * parse_uapi_state.
 */
#include "cli/show.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stand_in_devices.h"

namespace zq::cli {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::set_mtime;
using test_support::StandInDevices;
using test_support::write_file;

// Each test gets a temporary directory; sub() provides the socket and run directories inside it.
class ShowDir : public test_support::TempDir {
 public:
  ShowDir() : test_support::TempDir("zq-show") {}
};

// The fixed moment the fixtures are rendered at.
const WallTime kShowNow{1'765'540'100, 500'000'000};

TEST(Show, TwoInterfacesMatchTheGoldenText) {
  ShowDir tmp;
  const std::string sockets = tmp.sub("sock");
  const std::string run1 = tmp.sub("run1");
  const std::string run2 = tmp.sub("run2");
  StandInDevices devices(sockets, {{"wg0", read_file(std::string(ZQ_FIXTURES) + "/show/wg0.get")},
                                   {"wg1", read_file(std::string(ZQ_FIXTURES) + "/show/wg1.get")}});
  // The wg0 file is 29 s old, just inside the freshness window. The wg1 file, set at 30 s below,
  // is just outside it, so its line is not expected.
  write_file(run1 + "/wg0.truth", "  connected via tcp to exit-ams-3  \n");
  set_mtime(run1 + "/wg0.truth", kShowNow.sec - 29, kShowNow.nsec);
  write_file(run2 + "/wg1.truth", "stale line\n");
  set_mtime(run2 + "/wg1.truth", kShowNow.sec - 30, kShowNow.nsec);

  ShowOptions o;
  o.socket_dir = sockets;
  o.default_run_dirs = {run1, run2};
  o.now = kShowNow;
  // Only wg0 gets addresses, and no real ip command is run for either interface.
  o.overlay_addresses = [](const std::string& iface) {
    return iface == "wg0" ? std::vector<std::string>{"10.8.0.1/24", "fd00:8::1/64"}
                          : std::vector<std::string>{};
  };
  auto text = render_show(o);
  ASSERT_TRUE(text) << text.error();
  const std::string golden = std::string(ZQ_FIXTURES) + "/show/two_interfaces.txt";
  // Set ZQ_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate change of the text.
  if (std::getenv("ZQ_UPDATE_GOLDEN")) write_file(golden, *text);
  EXPECT_EQ(*text, read_file(golden));

  // One interface by name gives exactly its block.
  o.iface = "wg1";
  auto one = render_show(o);
  ASSERT_TRUE(one) << one.error();
  // The output for wg1 alone equals the tail of the full text from wg1's header. So wg1's block
  // comes last in the listing, and it is the same whether it is rendered alone or among others.
  EXPECT_EQ(*one, text->substr(text->rfind("interface: wg1")));
}

// A file that is not a socket is not an interface, and a missing socket directory is an empty
// listing rather than an error.
TEST(Show, NoInterfacesPrintsNothing) {
  ShowDir tmp;
  const std::string sockets = tmp.sub("sock");
  write_file(sockets + "/notes.txt", "x");
  ShowOptions o;
  o.socket_dir = sockets;
  auto text = render_show(o);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
  o.socket_dir = tmp.path() + "/missing";
  text = render_show(o);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

TEST(Show, Failures) {
  ShowDir tmp;
  const std::string sockets = tmp.sub("sock");
  // The three replies are one with an unknown key, one with no errno line, and a refusal with
  // errno=22.
  StandInDevices devices(sockets, {{"bad", "listen_port=1\nmystery_key=2\nerrno=0\n\n"},
                                   {"noerr", "listen_port=1\n\n"},
                                   {"refused", "errno=22\n\n"}});
  struct Case {
    std::optional<std::string> iface;
    std::string socket_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad", sockets, "reading bad: unknown uapi key mystery_key"},
      {"noerr", sockets, "reading noerr: missing errno in uapi response"},
      {"refused", sockets, "reading refused: uapi returned errno=22"},
      {"absent", sockets, "reading absent: uapi I/O error: No such file or directory"},
      {"a/b", sockets, "reading a/b: invalid interface name"},
      // Listing every interface stops at the first that fails, and prints nothing.
      {std::nullopt, sockets, "reading bad: unknown uapi key mystery_key"},
      {std::nullopt, sockets + "/bad.sock", "listing interfaces: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ShowOptions o;
    o.iface = c.iface;
    o.socket_dir = c.socket_dir;
    // This stub keeps the failure cases from running the real ip command.
    o.overlay_addresses = [](const std::string&) { return std::vector<std::string>{}; };
    auto text = render_show(o);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
}

TEST(Show, TruthFileFreshness) {
  struct Case {
    const char* name;
    int64_t age1;  // seconds before now; INT64_MIN: no file
    std::string text1;
    int64_t age2;
    std::string text2;
    std::string want;  // the truth line, "" for none
  };
  // INT64_MIN marks that the file is not written; no case uses it as an age.
  const int64_t none = INT64_MIN;
  // A truth file is used when it is 0 to 29 s old and holds non-blank text it accepts. Otherwise
  // the next run directory is tried, and the first file that passes is printed, indented by two
  // spaces. A modification time after now does not pass.
  const std::vector<Case> cases = {
      {"29 s old is shown", 29, "first\n", none, "", "  first\n"},
      {"30 s old is not, the second directory is tried", 30, "first\n", 3, "second", "  second\n"},
      {"30 s old and nothing else", 30, "first\n", none, "", ""},
      {"modified in the future", -5, "first\n", none, "", ""},
      {"blank file: the next directory", 1, " \n\t\n", 1, "second", "  second\n"},
      {"not text: the next directory", 1, "\xff\xfe", 1, "second", "  second\n"},
      {"first fresh one wins", 0, "first", 0, "second", "  first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowDir tmp;
    const std::string sockets = tmp.sub("sock");
    const std::string run1 = tmp.sub("run1");
    const std::string run2 = tmp.sub("run2");
    StandInDevices devices(sockets, {{"wg9", "errno=0\n\n"}});
    if (c.age1 != none) {
      write_file(run1 + "/wg9.truth", c.text1);
      // The file's mtime takes kShowNow's nanoseconds, so its age is exactly age1 whole seconds.
      set_mtime(run1 + "/wg9.truth", kShowNow.sec - c.age1, kShowNow.nsec);
    }
    if (c.age2 != none) {
      write_file(run2 + "/wg9.truth", c.text2);
      set_mtime(run2 + "/wg9.truth", kShowNow.sec - c.age2, kShowNow.nsec);
    }
    ShowOptions o;
    o.socket_dir = sockets;
    o.default_run_dirs = {run1, run2};
    o.now = kShowNow;
    o.overlay_addresses = [](const std::string&) { return std::vector<std::string>{}; };
    auto text = render_show(o);
    ASSERT_TRUE(text) << text.error();
    // The block for an interface with no peers and the default settings; the truth line, if any,
    // comes after it.
    const std::string base =
        "interface: wg9\n  obfuscation: off\n  padding: none\n"
        "  bound ports: the listening port only\n"
        "  advertised to peers: the bound ports (peers can only rotate within these)\n"
        "  pq_psk: off\n";
    EXPECT_EQ(*text, base + c.want);

    // A run directory given on the command line is the only one looked at.
    o.run_dir = run2;
    auto only2 = render_show(o);
    ASSERT_TRUE(only2);
    // This check covers only the cases whose full result did not come from run2. In those cases,
    // with run2 alone, "second" appears exactly when run2's file is 0 to 29 s old. In "first fresh
    // one wins", age2 is 0, so "second" does appear.
    if (c.want.empty() || c.want == "  first\n") {
      const bool second_fresh = c.age2 != none && c.age2 >= 0 && c.age2 < 30;
      EXPECT_EQ(only2->find("  second\n") != std::string::npos, second_fresh);
    }
  }
}

TEST(Show, ValueTexts) {
  // Digits are grouped in threes with commas, up to the full 64-bit maximum.
  const std::vector<std::pair<uint64_t, std::string>> counts = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {18446744073709551615ULL, "18,446,744,073,709,551,615"}};
  for (const auto& [n, t] : counts) EXPECT_EQ(count_text(n), t);

  // Sizes below 1024 are whole bytes, and from 1024 up they use binary units with two decimals.
  // 1536 is 1.5 × 1024, giving 1.50 KiB, and 2^50 bytes stays in TiB as 1024.00 TiB.
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {2048, "2.00 KiB"},
      {1048576, "1.00 MiB"},
      {5368709120ULL, "5.00 GiB"},
      {1099511627776ULL, "1.00 TiB"},
      {1125899906842624ULL, "1024.00 TiB"},  // never past TiB
  };
  for (const auto& [n, t] : sizes) EXPECT_EQ(size_text(n), t) << n;

  // Each duration is rounded down to its largest whole unit, singular or plural: 119 s is 1
  // minute, 7199 s is 1 hour and 172799 s is 1 day.
  const std::vector<std::pair<uint64_t, std::string>> durations = {
      {0, "0 seconds"}, {1, "1 second"},   {2, "2 seconds"},   {59, "59 seconds"},
      {60, "1 minute"}, {119, "1 minute"}, {120, "2 minutes"}, {3599, "59 minutes"},
      {3600, "1 hour"}, {7199, "1 hour"},  {7200, "2 hours"},  {86399, "23 hours"},
      {86400, "1 day"}, {172799, "1 day"}, {172800, "2 days"}, {864000, "10 days"},
  };
  for (const auto& [n, t] : durations) EXPECT_EQ(duration_text(n), t) << n;

  EXPECT_EQ(ago_text(0), "just now");
  EXPECT_EQ(ago_text(5), "5 seconds ago");
  // idle_text takes milliseconds: 999 ms is "just now" and 61000 ms is one minute. 4294967295
  // prints "never", while one less is a real age of about 49.7 days, shown as 49 days.
  EXPECT_EQ(idle_text(999), "just now");
  EXPECT_EQ(idle_text(61'000), "1 minute ago");
  EXPECT_EQ(idle_text(4294967294ULL), "49 days ago");
  EXPECT_EQ(idle_text(4294967295ULL), "never");

  struct Loss {
    uint64_t sent, received;
    std::string text;
  };
  // No text appears below 100 sent, when nothing was lost, or when more were received than sent.
  // Otherwise the lost share is shown cut, not rounded, to one decimal: 1 lost of 1001 is 0.0999%,
  // which gives 0.0%.
  const std::vector<Loss> losses = {
      {1000, 990, "  (1.0% lost)"},
      {99, 0, ""},
      {100, 100, ""},
      {100, 200, ""},
      {100, 0, "  (100.0% lost)"},
      {3, 0, ""},
      {1000, 999, "  (0.1% lost)"},
      {1001, 1000, "  (0.0% lost)"},
      {18446744073709551615ULL, 0, "  (100.0% lost)"},  // the product would overflow
  };
  for (const auto& l : losses) EXPECT_EQ(loss_text(l.sent, l.received), l.text) << l.sent;
}

TEST(Show, IpAddrOutput) {
  const std::string out =
      "5: wg0    inet 10.8.0.1/24 scope global wg0\\       valid_lft forever preferred_lft "
      "forever\n"
      "5: wg0    inet6 fd00:8::1/64 scope global \\       valid_lft forever preferred_lft "
      "forever\n"
      "5: wg0    inet6 fe80::1/64 scope link \\       valid_lft forever preferred_lft forever\n"
      "garbage line\n"
      "5: wg0    inet\n";
  // Global inet and inet6 addresses are kept in order. The link-scope fe80 address, the garbage
  // line and the inet line with no address are dropped.
  EXPECT_EQ(parse_ip_addr_output(out), (std::vector<std::string>{"10.8.0.1/24", "fd00:8::1/64"}));
  // An interface that does not exist: `ip` fails (or is missing) and there are no addresses.
  EXPECT_TRUE(overlay_addresses_of("zqshow-none0").empty());
}

TEST(Show, ViaAndEndpointLines) {
  struct Case {
    std::string body;
    std::string want;    // a line that must be present ("" for none)
    std::string absent;  // a line that must not be present
  };
  // A 64-character hex key, so each body describes one peer.
  const std::string key = "public_key=" + std::string(64, '1') + "\n";
  // A loopback endpoint shows as "via: cdn-fallback" instead of an endpoint line.
  // qlink_current=none, or a road without a current one, shows "no road yet". A relay endpoint
  // gets its own line, and the path line appears only with path_type, which also removes the via
  // line.
  const std::vector<Case> cases = {
      {"endpoint=127.0.0.1:5000\n", "  via: cdn-fallback\n", "  endpoint:"},
      {"endpoint=[::1]:5000\n", "  via: cdn-fallback\n", "  endpoint:"},
      {"endpoint=192.0.2.1:5000\nrelay_endpoint=127.0.0.2:1\n", "  via: cdn-fallback\n",
       "  relay endpoint:"},
      {"endpoint=192.0.2.1:5000\n", "  endpoint: 192.0.2.1:5000\n", "  via:"},
      {"endpoint=192.0.2.1:5000\nqlink_current=none\n", "  via: no road yet\n", "  endpoint:"},
      {"qlink_road=meet:opening\n", "  via: no road yet\n", "  endpoint:"},
      {"qlink_current=cdn\nqlink_road=cdn:current\nqlink_exhausted=1\nqlink_repairing=1\n",
       "  qlink: cdn current (repairing, exhausted)\n", ""},
      {"relay_endpoint=192.0.2.9:3478\n", "  relay endpoint: 192.0.2.9:3478\n", "  path:"},
      {"relay_endpoint=192.0.2.9:3478\npath_type=relay\n", "  path: relay\n", "  via:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto dev = uapi::parse_uapi_state(key + c.body + "errno=0\n");
    ASSERT_TRUE(dev) << dev.error().to_string();
    const std::string text = format_show_output("wg0", *dev, {}, std::nullopt, kShowNow.sec);
    if (!c.want.empty()) {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

TEST(Show, PortRotationLines) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string key = "public_key=" + std::string(64, '1') + "\n";
  const std::string frozen = " \xE2\x80\x94 frozen, A/B port experiment running";
  // auto always says the next rotation comes on a handshake attempt, and port_experiment=1 adds
  // the frozen note. A fixed interval gives the time left: 10 minutes less 1 leaves 9, and an age
  // equal to the interval is due now. 1500 ms prints as 1 second, and its 1100 ms left is cut to 1
  // second.
  const std::vector<Case> cases = {
      {"port_rotation_interval=off\n", "  port rotation: off\n"},
      {"port_rotation_interval=auto\n",
       "  port rotation: auto (not yet rotated, next on a handshake attempt)\n"},
      {"port_rotation_interval=auto\nport_rotation_age_ms=5000\nport_experiment=1\n",
       "  port rotation: auto (last 5 seconds ago, next on a handshake attempt)" + frozen + "\n"},
      {"port_rotation_interval=10m\n", "  port rotation: every 10 minutes (not yet rotated)\n"},
      {"port_rotation_interval=10m\nport_rotation_age_ms=60000\n",
       "  port rotation: every 10 minutes (last 1 minute ago, next in 9 minutes)\n"},
      {"port_rotation_interval=10m\nport_rotation_age_ms=600000\n",
       "  port rotation: every 10 minutes (last 10 minutes ago, next due now)\n"},
      {"port_rotation_interval=1500ms\nport_rotation_age_ms=400\n",
       "  port rotation: every 1 second (last just now, next in 1 second)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto dev = uapi::parse_uapi_state(key + c.body + "errno=0\n");
    ASSERT_TRUE(dev) << dev.error().to_string();
    const std::string text = format_show_output("wg0", *dev, {}, std::nullopt, kShowNow.sec);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zq::cli
