/*
 * Tests render_diag, which reads each interface's UAPI get reply from sockets in a directory and
 * an evidence counts file from run directories, then renders text or JSON lines. StandInDevices
 * serves fixed replies for named interfaces from a temporary socket directory. Dirs gives each
 * test fresh directories and options pinned to a fixed clock, so evidence file ages are set with
 * set_mtime relative to kNow. Golden files hold whole outputs; the other tests check diagnosed
 * states, how the evidence file is chosen, failures, and small parsing helpers.
 */
#include "cli/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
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

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("zq-diag") {}
};

// Passed as options.now, so whether an evidence file counts as fresh depends only on the
// modification times the tests set.
const WallTime kNow{1'765'540'100, 250'000'000};

std::string fixture(const std::string& name) {
  return read_file(std::string(ZQ_FIXTURES) + "/diag/" + name);
}

// Compares with a golden file; ZQ_UPDATE_GOLDEN=1 rewrites it after a deliberate change.
void expect_golden(const std::string& text, const std::string& name) {
  const std::string path = std::string(ZQ_FIXTURES) + "/diag/" + name;
  // The file is written before it is read, so an updating run always passes; only runs without the
  // variable really compare.
  if (std::getenv("ZQ_UPDATE_GOLDEN")) write_file(path, text);
  EXPECT_EQ(text, read_file(path));
}

// Members are initialised in declaration order, so tmp exists before the subdirectories are made
// from it.
struct Dirs {
  TempDir tmp;
  std::string sockets = tmp.sub("sock");
  std::string run1 = tmp.sub("run1");
  std::string run2 = tmp.sub("run2");
  DiagOptions options() const {
    DiagOptions o;
    o.socket_dir = sockets;
    // run1 is searched before run2, as the evidence cases show by placing the fallback file in
    // run2.
    o.run_dirs = {run1, run2};
    o.now = kNow;
    return o;
  }
};

TEST(Diag, TextAndJsonMatchTheGoldenFiles) {
  Dirs s;
  StandInDevices devices(s.sockets, {{"wg0", fixture("wg0.get")}, {"wg1", fixture("wg1.get")}});
  write_file(s.run1 + "/evidence.counts", fixture("evidence.counts"));
  // A 29-second-old evidence file is recent enough to appear in the text golden file. The JSON
  // output must never contain it.
  set_mtime(s.run1 + "/evidence.counts", kNow.sec - 29, kNow.nsec);

  DiagOptions o = s.options();
  auto text = render_diag(o);
  ASSERT_TRUE(text) << text.error();
  expect_golden(*text, "text.txt");

  o.json = true;
  auto json = render_diag(o);
  ASSERT_TRUE(json) << json.error();
  expect_golden(*json, "json.txt");
  // Never the evidence block, never an empty line.
  EXPECT_EQ(json->find("evidence: observations"), std::string::npos);
  EXPECT_EQ(json->find("\n\n"), std::string::npos);
}

// With underlay_up false, every JSON line must report UnderlayDown at the LocalNetwork layer. The
// test expects six lines from the wg0 fixture.
TEST(Diag, UnderlayDownDiagnosesEveryPeerAsDown) {
  Dirs s;
  StandInDevices devices(s.sockets, {{"wg0", fixture("wg0.get")}});
  DiagOptions o = s.options();
  o.json = true;
  o.underlay_up = false;
  auto json = render_diag(o);
  ASSERT_TRUE(json) << json.error();
  std::istringstream lines(*json);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_NE(line.find("\"state\":\"UnderlayDown\",\"layer\":\"LocalNetwork\""), std::string::npos)
        << line;
  }
  EXPECT_EQ(n, 6);
}

TEST(Diag, TheInterfaceMtuIsThePathMtu) {
  // Small packets arrive while we send and initiate: an MTU blackhole unless the path is known
  // to run at 1280 at most.
  const std::string peer = "public_key=" + std::string(64, '7') +
                           "\nrx_data_packets=50\nrx_data_wire_bytes=5000\nhandshake_inits_sent=1\n"
                           "rx_idle_ms=20000\ntx_idle_ms=1000\nerrno=0\n\n";
  struct Case {
    std::string mtu_line;
    std::string state;
  };
  // 1281 is still a blackhole; only 1280 or less changes the verdict. With no mtu line at all, the
  // verdict matches that of a large MTU.
  for (const Case& c : std::vector<Case>{{"mtu=1420\n", "MtuBlackhole"},
                                         {"mtu=1281\n", "MtuBlackhole"},
                                         {"mtu=1280\n", "BlockedAfterHandshake"},
                                         {"", "MtuBlackhole"}}) {
    SCOPED_TRACE(c.mtu_line);
    Dirs s;
    StandInDevices devices(s.sockets, {{"wg5", c.mtu_line + peer}});
    DiagOptions o = s.options();
    o.json = true;
    auto json = render_diag(o);
    ASSERT_TRUE(json) << json.error();
    EXPECT_NE(json->find("\"state\":\"" + c.state + "\""), std::string::npos) << *json;
  }
}

// Cases show the selection rules. A file 30 s or older, or dated in the future, is skipped in
// favour of the next directory, and so is one with bytes that are not text. A fresh file with
// another version line, or an empty fresh file, ends the search with no block. A version line
// alone prints "none yet". Carriage returns are stripped and malformed lines dropped.
TEST(Diag, EvidenceBlock) {
  const std::string good = "v1\ntcp works 3\n";
  const std::string good_block =
      "\nevidence: observations by road class and outcome, since the daemon started\n"
      "  tcp works 3\n";
  struct Case {
    const char* name;
    int64_t age1;  // seconds before now; LLONG_MIN: no file
    std::string text1;
    int64_t age2;
    std::string text2;
    std::string want;  // what follows the interface block
  };
  // LLONG_MIN marks a missing file, because 0 and negative ages are real cases.
  const int64_t none = LLONG_MIN;
  const std::vector<Case> cases = {
      {"29 s old is shown", 29, good, none, "", good_block},
      {"30 s old is not and the second is tried", 30, "v1\nudp works 1\n", 0, good, good_block},
      {"both stale", 30, good, 31, good, ""},
      {"modified in the future is skipped", -1, "v1\nudp works 1\n", 5, good, good_block},
      {"not text is skipped", 0, "v1\n\xff\n", 5, good, good_block},
      {"a fresh file with another first line stops the search", 1, "v2\ntcp works 1\n", 1, good,
       ""},
      {"an empty fresh file stops the search", 1, "", 1, good, ""},
      {"only the version line", 1, "v1\n", none, "",
       "\nevidence: observations by road class and outcome, since the daemon started\n"
       "  none yet\n"},
      {"carriage returns and bad lines", 1, "v1\r\ntcp works 3\r\nbad line here now\r\n", none, "",
       good_block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs s;
    StandInDevices devices(s.sockets, {{"wg1", fixture("wg1.get")}});
    if (c.age1 != none) {
      write_file(s.run1 + "/evidence.counts", c.text1);
      set_mtime(s.run1 + "/evidence.counts", kNow.sec - c.age1, kNow.nsec);
    }
    if (c.age2 != none) {
      write_file(s.run2 + "/evidence.counts", c.text2);
      set_mtime(s.run2 + "/evidence.counts", kNow.sec - c.age2, kNow.nsec);
    }
    auto text = render_diag(s.options());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "interface: wg1\n  no peers\n" + c.want);
  }
}

// With no interfaces the output is empty in both formats, even when a fresh evidence file exists.
TEST(Diag, NoInterfacesGiveNoOutputAtAll) {
  Dirs s;
  write_file(s.run1 + "/evidence.counts", "v1\ntcp works 3\n");
  set_mtime(s.run1 + "/evidence.counts", kNow.sec - 1, kNow.nsec);
  for (bool json : {false, true}) {
    DiagOptions o = s.options();
    o.json = json;
    auto text = render_diag(o);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
  }
}

// One failing interface fails the whole render, and a0's good reply is discarded. A missing socket
// gives an I/O error, an empty name is refused, and a socket directory that is really a file fails
// while listing interfaces.
TEST(Diag, Failures) {
  Dirs s;
  StandInDevices devices(s.sockets, {{"a0", "errno=0\n\n"}, {"b0", "errno=5\n\n"}});
  struct Case {
    std::optional<std::string> iface;
    std::string socket_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"b0", s.sockets, "reading b0: uapi returned errno=5"},
      {std::nullopt, s.sockets, "reading b0: uapi returned errno=5"},  // a0's text is dropped
      {"c0", s.sockets, "reading c0: uapi I/O error: No such file or directory"},
      {"", s.sockets, "reading : invalid interface name"},
      {std::nullopt, s.sockets + "/a0.sock", "listing interfaces: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DiagOptions o = s.options();
    o.iface = c.iface;
    o.socket_dir = c.socket_dir;
    auto text = render_diag(o);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
}

// Accepted forms are "class outcome count" and "unseen count", with single spaces and no spaces at
// either end. The key has at most 24 characters; uppercase and digits are refused. The count has
// no sign, at most ten digits and at most 4294967295, and leading zeros are dropped.
TEST(Diag, EvidenceLines) {
  struct Case {
    std::string line;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"tcp works 12", "  tcp works 12\n"},
      {"cdn_relay blocked_after_handshake 0", "  cdn_relay blocked_after_handshake 0\n"},
      {"tcp works 007", "  tcp works 7\n"},
      {"tcp  works 12", std::nullopt},
      {"Tcp works 12", std::nullopt},
      {"tcp works 12 extra", std::nullopt},
      {"tcp works", std::nullopt},
      {std::string(25, 'a') + " works 1", std::nullopt},
      {std::string(24, 'a') + " works 1", "  " + std::string(24, 'a') + " works 1\n"},
      {"tcp works -1", std::nullopt},
      {"tcp works +1", std::nullopt},
      {"tcp works 4294967296", std::nullopt},
      {"tcp2 works 1", std::nullopt},
      {"unseen 4294967295", "  unseen 4294967295\n"},
      {"unseen 4294967296", std::nullopt},
      {"unseen 007", "  unseen 7\n"},
      {"unseen  7", std::nullopt},
      {"unseen", std::nullopt},
      {"", std::nullopt},
      {" tcp works 1", std::nullopt},
      {"tcp works 1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_evidence_line(c.line), c.out) << c.line;
  EXPECT_TRUE(is_counter_key("a_b"));
  EXPECT_FALSE(is_counter_key(""));
  EXPECT_EQ(parse_digits_u32("0000000001"), 1u);
  // The limit is on the number of digits, so eleven digits fail even when their value is 1.
  EXPECT_FALSE(parse_digits_u32("00000000001"));  // eleven digits
}

// Degraded at the Exit layer maps to interference only when confirmed; when only corroborated it
// maps to degraded. A given run directory replaces the two defaults instead of being added to
// them.
TEST(Diag, DerivedFlagsAndHints) {
  using V = NetdiagVerdict;
  using L = NetdiagLayer;
  using C = NetdiagConfidence;
  struct Case {
    V v;
    L l;
    C c;
    service::ReasonCode reason;
  };
  const std::vector<Case> cases = {
      {V::Degraded, L::Exit, C::Confirmed, service::ReasonCode::NetInterference},
      {V::Degraded, L::Exit, C::Corroborated, service::ReasonCode::NetDegraded},
      {V::Working, L::Exit, C::Confirmed, service::ReasonCode::NetWorking},
      {V::UnderlayDown, L::LocalNetwork, C::Local, service::ReasonCode::NetUnderlayDown},
  };
  for (const auto& c : cases) {
    NetdiagReport r;
    r.state = c.v;
    r.layer = c.l;
    r.confidence = c.c;
    EXPECT_EQ(diagnosis_reason(r), c.reason) << service::reason_code_str(c.reason);
  }
  EXPECT_EQ(default_run_dirs(std::nullopt),
            (std::vector<std::string>{"/var/run/quorvelle", "/etc/quorvelle"}));
  EXPECT_EQ(default_run_dirs(std::string("/tmp/x")), (std::vector<std::string>{"/tmp/x"}));
}

TEST(Diag, JsonStrings) {
  EXPECT_EQ(json_string("wg0"), "\"wg0\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string("\n\t\x01"), "\"\\n\\t\\u0001\"");
  EXPECT_EQ(json_string("far end's"), "\"far end's\"");
}

}  // namespace
}  // namespace zq::cli
