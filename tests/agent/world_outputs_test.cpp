/*
 * Tests what the agent produces on each step. These are the evidence-counts text, the one-line
 * truth status and the rules that pick it, how an engine status snapshot is folded into a
 * SessionWorld, road labels, and the qlink view read from a device's UAPI dump. The Outputs
 * fixture builds temporary run and state directories, a real show renderer and a stubbed counter,
 * so world_outputs can be driven through whole steps. Cases then check each written file's text,
 * mode, inode and modification time, and the StatusRecord and WorldFacts filled from the same
 * world. Device-facing cases answer UAPI through a UapiRecorder socket instead of a tunnel.
 */
#include "agent/world_outputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/test_now.h"
#include "agent/uapi_recorder.h"
#include "cli/netdiag.h"
#include "cli/show.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::ReasonCode;

// Used both as the UAPI socket's name and as the interface that show prints.
constexpr const char* kOutputsIface = "a19o0";
using test::kNow;
// File times are set back to this so that a later step's renewal shows up as a newer mtime.
constexpr time_t kLongAgo = 1'000'000'000;

// The UAPI dump of one session peer carrying on a road set, with the given qlink lines.
std::string dump_with(const std::string& qlink) {
  // A fixed listen port, key and endpoint make one peer, and the qlink lines under test are
  // appended after them.
  return fmt::format("listen_port=51820\npublic_key={}\nendpoint=198.51.100.7:51820\n{}",
                     "0000000000000000000000000000000000000000000000000000000000000001", qlink);
}

// An attached view in the carrying phase on the given road kind, with every other field at its
// default.
QlinkView carrying(uint8_t kind) {
  QlinkView q;
  q.attached = true;
  q.current_kind = kind;
  q.phase = kPhaseCarrying;
  return q;
}

TEST(WorldOutputs, EvidenceCountsHoldOnlyWhatWasCountedInRoadAndOutcomeOrder) {
  // An empty table with zero unseen gives only the version line, so zero counts and a zero unseen
  // are left out.
  EXPECT_EQ(evidence_counts_text({}, 0), "v1\n");
  EvidenceTable t{};
  // The entries are set out of order, yet the output follows row index and then column index, not
  // insertion order.
  t[9][6] = 2;           // cdn_relay slow
  t[0][0] = 5;           // udp works
  t[2][3] = 7;           // transit stalled
  t[0][6] = 1;           // udp slow
  // The largest uint32 value prints in full.
  t[1][2] = 4294967295;  // tcp blocked_after_handshake, saturated
  EXPECT_EQ(evidence_counts_text(t, 3),
            "v1\nudp works 5\nudp slow 1\ntcp blocked_after_handshake 4294967295\n"
            "transit stalled 7\ncdn_relay slow 2\nunseen 3\n");
}

// Each row gives a SessionWorld and QlinkView and the exact line expected. A pq display wins over
// a carrying road and over a view that never attached. A not-attached view without one reads "udp
// only".
TEST(WorldOutputs, TruthLineRules) {
  const std::string unsupported = pq_status_text("ne.pq_unsupported");
  EXPECT_EQ(unsupported,
            "status: not protected (ne.pq_unsupported) -- this server offers no post-quantum "
            "exchange, so nothing is carried; a Smart location moves on its own");
  const std::string failed = pq_status_text("ne.pq_failed");
  EXPECT_EQ(failed,
            "status: not protected (ne.pq_failed) -- the post-quantum exchange does not complete, "
            "so nothing is carried; retrying on its own");
  QlinkView none;
  QlinkView connecting;
  connecting.attached = true;
  connecting.state = kQlinkConnecting;
  // A carrying view with no known road kind prints "protected" with no road word.
  QlinkView unknown_road = carrying(0);
  unknown_road.current_kind.reset();
  QlinkView tried;
  tried.attached = true;
  tried.phase = kPhaseReconnecting;
  tried.last_event = kEventEveryRoadTried;
  QlinkView again = tried;
  // Any last event other than every-road-tried gives the generic reconnecting text.
  again.last_event = 3;
  // An attached view with default state and phase falls through to "connecting".
  QlinkView nothing_known;
  nothing_known.attached = true;
  struct Case {
    const char* name;
    QlinkView q;
    std::optional<std::string> pq;
    std::optional<std::string> not_through;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a: never attached", none, {}, {}, "status: udp only (qlink did not attach)"},
      {"a: never attached, pq shown", none, "ne.pq_failed", {}, failed},
      {"b: unsupported wins over carrying", carrying(1), "ne.pq_unsupported", {}, unsupported},
      {"c: not getting through",
       carrying(0),
       {},
       "net.udp_blocked",
       "status: not getting through (net.udp_blocked) -- no road carries; retrying on its own"},
      {"d: connecting", connecting, {}, {}, "status: connecting (trying roads)"},
      {"e: tcp road", carrying(1), {}, {}, "status: protected (tcp road)"},
      {"e: transit road", carrying(2), {}, {}, "status: protected (transit road)"},
      {"e: road unknown", unknown_road, {}, {}, "status: protected"},
      {"f: every road tried",
       tried,
       {},
       {},
       "status: reconnecting (every road tried; trying again as data flows)"},
      {"f: other event", again, {}, {}, "status: reconnecting (trying roads again)"},
      {"g: otherwise", nothing_known, {}, {}, "status: connecting (trying roads)"},
  };
  for (const Case& c : cases) {
    SessionWorld w;
    w.pq_display = c.pq;
    w.not_getting_through = c.not_through;
    EXPECT_EQ(truth_line(w, c.q), c.line) << c.name;
  }
}

// Peer codes 4 and 5 decide the display even when the facts byte disagrees, and code 3 clears the
// display and sets pq_held. In the remaining rows the display matches the facts byte, and a reason
// unrelated to pq leaves it empty.
TEST(WorldOutputs, NoteQlinkStatusTakesThePeerCodeBeforeTheFactsByte) {
  struct Case {
    uint8_t pq_code;
    ReasonCode facts_byte;
    std::optional<std::string> shown;
    bool held;
  };
  const std::vector<Case> cases = {
      {4, ReasonCode::None, "ne.pq_failed", false},
      {5, ReasonCode::NePqFailed, "ne.pq_unsupported", false},
      {3, ReasonCode::NePqFailed, std::nullopt, true},
      {2, ReasonCode::NePqUnsupported, "ne.pq_unsupported", false},
      {1, ReasonCode::NePqFailed, "ne.pq_failed", false},
      {0, ReasonCode::NetUnderlayDown, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SessionWorld w;
    // The display and pq_held are preset to something other than each row's result, so every row
    // proves both are rewritten rather than left over.
    w.pq_display = "ne.pq_failed";  // a previous step's, replaced
    w.pq_held = !c.held;
    session::StatusSnapshot facts;
    facts.pq_code = c.facts_byte;
    note_qlink_status(w, facts, c.pq_code);
    EXPECT_EQ(w.pq_display, c.shown) << int(c.pq_code);
    EXPECT_EQ(w.pq_held, c.held) << int(c.pq_code);
  }
}

TEST(WorldOutputs, NoteQlinkStatusCopiesReasonWakeAndSeen) {
  SessionWorld w;
  session::StatusSnapshot facts;
  facts.reason = ReasonCode::NetUnderlayDown;
  // The wake is in milliseconds: 1'800'000'000'999 ms becomes next_connect_at 1'800'000'000 s,
  // with the fraction dropped.
  facts.wake = 1'800'000'000'999;
  facts.connected_once = true;
  note_qlink_status(w, facts, 1);
  EXPECT_EQ(w.not_getting_through, "net.underlay_down");
  EXPECT_EQ(w.next_connect_at, 1'800'000'000);
  EXPECT_TRUE(w.seen);
  // The next turn without a reason, wake or seen flag clears the first two and keeps the flag.
  note_qlink_status(w, session::StatusSnapshot{}, 1);
  // An empty snapshot clears the reason and sets next_connect_at to 0, while seen stays true from
  // the earlier step.
  EXPECT_EQ(w.not_getting_through, std::nullopt);
  EXPECT_EQ(w.next_connect_at, 0);
  EXPECT_TRUE(w.seen);
  facts.wake = -1;
  note_qlink_status(w, facts, 1);
  // A wake of -1 gives next_connect_at -1.
  EXPECT_EQ(w.next_connect_at, -1);
}

TEST(WorldOutputs, RoadLabelByKindWithTheTransitHopCount) {
  struct Case {
    uint8_t kind;
    uint8_t hops;
    std::string word;
    uint8_t servers;
  };
  // The word follows the kind, and servers is 1 except on transit. There hop counts 0 and 2 both
  // give 2 while 3 gives 3, so the count never drops below 2.
  const std::vector<Case> cases = {
      {0, 3, "udp", 1},     {1, 0, "tcp", 1}, {2, 0, "transit", 2}, {2, 2, "transit", 2},
      {2, 3, "transit", 3}, {3, 0, "cdn", 1}, {4, 0, "meet", 1},
  };
  for (const Case& c : cases) {
    QlinkView q = carrying(c.kind);
    q.hop_count = c.hops;
    // A label is given only while now is before the session's end, here one second before it.
    const std::optional<RoadLabel> label = status_road_label(q, kNow, kNow + 1);
    ASSERT_TRUE(label) << int(c.kind);
    EXPECT_EQ(label->word, c.word);
    EXPECT_EQ(label->servers, c.servers) << c.word << " " << int(c.hops);
  }
  // With now equal to the end there is no label, and a view with no current kind has none either.
  EXPECT_FALSE(status_road_label(carrying(0), kNow, kNow));
  QlinkView no_road = carrying(0);
  no_road.current_kind.reset();
  EXPECT_FALSE(status_road_label(no_road, kNow, kNow + 100));
}

// read_qlink_view maps the UAPI qlink lines onto the view. "tcp" becomes kind 1 in the carrying
// phase, and "none" means no kind. Repairing or exhausted gives the reconnecting phase, with
// exhausted also setting last_event to every-road-tried; neither gives the connecting state.
// hop_count comes from the world's installed header, and attached stays false in every row.
TEST(WorldOutputs, RuntimeViewFromTheDeviceRoadStatus) {
  SessionWorld w;
  InstalledHeader h;
  h.hops = 3;
  w.installed_header = h;
  struct Case {
    std::string lines;
    std::optional<uint8_t> current;
    uint8_t state;
    uint8_t phase;
    uint16_t event;
  };
  const std::vector<Case> cases = {
      {"qlink_current=tcp\nqlink_repairing=0\nqlink_exhausted=0\n", 1, 0, kPhaseCarrying, 0},
      {"qlink_current=none\nqlink_repairing=0\nqlink_exhausted=0\n", {}, kQlinkConnecting, 0, 0},
      {"qlink_current=none\nqlink_repairing=1\nqlink_exhausted=0\n", {}, 0, kPhaseReconnecting, 0},
      {"qlink_current=none\nqlink_repairing=0\nqlink_exhausted=1\n",
       {},
       0,
       kPhaseReconnecting,
       kEventEveryRoadTried},
  };
  test_support::TempDir dir("a19-view");
  for (const Case& c : cases) {
    // Each row starts a fresh recorder on the same socket path. Its constructor unlinks the
    // previous row's file, and it is torn down at the row's end.
    test::UapiRecorder dev(dir.path(), kOutputsIface, dump_with(c.lines));
    ASSERT_TRUE(dev.ok());
    std::optional<uapi::UapiDevice> got;
    if (auto d = uapi::uapi_get(dir.path(), kOutputsIface)) got = std::move(*d);
    ASSERT_TRUE(got) << c.lines;
    const QlinkView q = read_qlink_view(w, got);
    EXPECT_EQ(q.current_kind, c.current) << c.lines;
    EXPECT_EQ(q.state, c.state) << c.lines;
    EXPECT_EQ(q.phase, c.phase) << c.lines;
    EXPECT_EQ(q.last_event, c.event) << c.lines;
    EXPECT_EQ(q.hop_count, 3);
    EXPECT_FALSE(q.attached);
  }
  // Without a device the state stays 0.
  EXPECT_EQ(read_qlink_view(w, std::nullopt).state, 0);
}

// A live session world over a stand-in device, and the outputs' environment.
struct Outputs {
  test_support::TempDir dir{"a19-outputs"};
  std::string run_dir = dir.path() + "/run";
  std::string state_dir = dir.path() + "/state";
  SessionWorld world;
  StatusRecord status;
  OutputsEnv env;
  int counted = 0;

  // Sets up a session that expires an hour after kNow at location "fra". render_show runs the real
  // show with run_dir as its socket directory and one fixed overlay address. count records every
  // call and always reports tcp works 2 with nothing unseen.
  Outputs() {
    ::mkdir(run_dir.c_str(), 0700);
    ::mkdir(state_dir.c_str(), 0700);
    world.session_expires = kNow + 3600;
    world.location = "fra";
    env.run_dir = run_dir;
    env.state_dir = state_dir;
    env.iface = kOutputsIface;
    env.now = kNow;
    env.render_show = [this]() -> tl::expected<std::string, std::string> {
      cli::ShowOptions o;
      o.iface = kOutputsIface;
      o.run_dir = run_dir;
      o.socket_dir = run_dir;
      o.overlay_addresses = [](const std::string&) {
        return std::vector<std::string>{"100.64.0.2/32"};
      };
      return cli::render_show(o);
    };
    env.count = [this](EvidenceTable& t, uint32_t& unseen) {
      ++counted;
      t[1][0] = 2;
      unseen = 0;
    };
  }
  std::string truth() const { return test::slurp(cli::truth_path(run_dir, kOutputsIface)); }
  std::string counts() const { return test::slurp(run_dir + "/evidence.counts"); }
};

// A hundred steps each leave exactly the one status line, call the counter once each, and write
// the file with mode 0600.
TEST(WorldOutputs, TruthFileIsOneLineAndShowPrintsItOnceUnderTheInterface) {
  Outputs o;
  test::UapiRecorder dev(o.run_dir, kOutputsIface, dump_with("qlink_current=tcp\n"));
  ASSERT_TRUE(dev.ok());
  const QlinkView q = carrying(1);
  for (int i = 0; i < 100; ++i) {
    world_outputs(o.world, session::StatusSnapshot{}, q, &o.status, o.env);
    ASSERT_EQ(o.truth(), "status: protected (tcp road)") << "tick " << i;
  }
  EXPECT_EQ(o.counts(), "v1\ntcp works 2\n");
  EXPECT_EQ(o.counted, 100);
  const struct stat st = test::stat_of(cli::truth_path(o.run_dir, kOutputsIface));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The status record's show text came from a step that had the file, and is no nest of it.
  std::string shown;
  {
    std::lock_guard lock(o.status.mu);
    shown = o.status.facts.show;
  }
  // Both a show rendered now and the text stored in the StatusRecord must hold the status line
  // exactly once, indented under the interface header and before any peer line. This proves the
  // truth file is not folded into show twice.
  auto show = o.env.render_show();
  ASSERT_TRUE(show) << show.error();
  for (const std::string& text : {*show, shown}) {
    EXPECT_TRUE(text.starts_with("interface: a19o0\n")) << text;
    const size_t at = text.find("\n  status: protected (tcp road)\n");
    EXPECT_NE(at, std::string::npos) << text;
    // The search resumes past the first match, so a second copy anywhere later would be found.
    EXPECT_EQ(text.find("status: protected", at + 4), std::string::npos) << text;
  }
  EXPECT_LT(show->find("status: protected"), show->find("peer:"));

  // With a notice the file has two lines, and keeps them over the steps.
  o.world.route_line = "route: Vienna → fra\n  reason: reach";
  for (int i = 0; i < 3; ++i)
    world_outputs(o.world, session::StatusSnapshot{}, q, &o.status, o.env);
  EXPECT_EQ(o.truth(), "status: protected (tcp road)\n  route: Vienna → fra\n  reason: reach");
}

// When a step's text equals what is on disk, the file keeps its inode and only its modification
// time moves past kLongAgo. A changed text yields a new inode.
TEST(WorldOutputs, AnUnchangedFileOnlyHasItsTimeRenewed) {
  Outputs o;
  const QlinkView q = carrying(0);
  world_outputs(o.world, session::StatusSnapshot{}, q, &o.status, o.env);
  for (const std::string& path :
       {cli::truth_path(o.run_dir, kOutputsIface), o.run_dir + "/evidence.counts"}) {
    const timespec old_times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  }
  const ino_t truth_inode = test::stat_of(cli::truth_path(o.run_dir, kOutputsIface)).st_ino;
  const ino_t counts_inode = test::stat_of(o.run_dir + "/evidence.counts").st_ino;
  world_outputs(o.world, session::StatusSnapshot{}, q, &o.status, o.env);
  const struct stat truth = test::stat_of(cli::truth_path(o.run_dir, kOutputsIface));
  const struct stat counts = test::stat_of(o.run_dir + "/evidence.counts");
  EXPECT_EQ(truth.st_ino, truth_inode);
  EXPECT_EQ(counts.st_ino, counts_inode);
  EXPECT_GT(truth.st_mtim.tv_sec, kLongAgo);
  EXPECT_GT(counts.st_mtim.tv_sec, kLongAgo);
  // A changed text is written anew.
  o.world.not_getting_through = "net.udp_blocked";
  world_outputs(o.world, session::StatusSnapshot{}, q, &o.status, o.env);
  EXPECT_NE(test::stat_of(cli::truth_path(o.run_dir, kOutputsIface)).st_ino, truth_inode);
}

// Once now reaches session_expires, an empty view no longer rewrites the truth file and the
// world's road_label is cleared. The counts file is still written.
TEST(WorldOutputs, TheTruthFileStaysAsItWasOnceTheSessionEnded) {
  Outputs o;
  world_outputs(o.world, session::StatusSnapshot{}, carrying(0), &o.status, o.env);
  EXPECT_EQ(o.truth(), "status: protected (udp road)");
  EXPECT_EQ(o.world.road_label, "udp");
  o.env.now = o.world.session_expires;
  QlinkView gone;
  world_outputs(o.world, session::StatusSnapshot{}, gone, &o.status, o.env);
  EXPECT_EQ(o.truth(), "status: protected (udp road)");
  EXPECT_EQ(o.world.road_label, std::nullopt);
  EXPECT_EQ(o.counts(), "v1\ntcp works 2\n");
}

// With run_dir missing, both writes log a failure. Once the directory exists, the next step writes
// both files, so a failed step does not stop later ones.
TEST(WorldOutputs, FailedWritesAreLoggedAndTriedAgainAtTheNextStep) {
  Outputs o;
  o.env.run_dir = o.dir.path() + "/missing";
  {
    zq::testing::LogCapture log;
    world_outputs(o.world, session::StatusSnapshot{}, carrying(0), &o.status, o.env);
    const std::string text = log.text();
    EXPECT_NE(text.find("evidence counts: write failed"), std::string::npos) << text;
    EXPECT_NE(text.find("truth status: write failed"), std::string::npos) << text;
  }
  ::mkdir(o.env.run_dir.c_str(), 0700);
  world_outputs(o.world, session::StatusSnapshot{}, carrying(0), &o.status, o.env);
  EXPECT_EQ(test::slurp(cli::truth_path(o.env.run_dir, kOutputsIface)),
            "status: protected (udp road)");
  EXPECT_EQ(test::slurp(o.env.run_dir + "/evidence.counts"), "v1\ntcp works 2\n");
}

TEST(WorldOutputs, TheStatusRecordAndTheWorldFactsFollowTheWorld) {
  Outputs o;
  // A failing render_show leaves the record's show empty, replacing the preset "old".
  o.env.render_show = []() -> tl::expected<std::string, std::string> {
    return tl::make_unexpected("no device");
  };
  o.world.pq_display = "ne.pq_unsupported";
  o.world.route_line = "route: Vienna → fra";
  o.world.dns = {"100.64.0.53"};
  o.world.issue.needed_not_before = kNow + 30;
  o.world.next_connect_at = kNow + 9;
  o.world.seen = true;
  QlinkView q = carrying(2);
  q.hop_count = 3;
  session::StatusSnapshot facts;
  facts.status.stage = session::SessionStatus::Connected;
  facts.reason = ReasonCode::NetUnderlayDown;
  facts.working = true;
  {
    std::lock_guard lock(o.status.mu);
    o.status.facts.show = "old";
  }
  // While desired-location names a location, smart is false; after the file is removed, the last
  // step reports smart true.
  test::put(o.state_dir + "/desired-location", "fra\n");
  world_outputs(o.world, facts, q, &o.status, o.env);
  {
    std::lock_guard lock(o.status.mu);
    const StatusFacts& f = o.status.facts;
    EXPECT_EQ(f.show, "");
    EXPECT_EQ(f.location, "fra");
    EXPECT_EQ(f.route, "route: Vienna → fra");
    EXPECT_EQ(f.session_expires, kNow + 3600);
    // The Connected stage is reported as 4, and stall carries the pq display.
    EXPECT_EQ(f.session_status, 4);
    EXPECT_EQ(f.stall, "ne.pq_unsupported");
    EXPECT_FALSE(f.smart);
    EXPECT_EQ(f.reason, "net.underlay_down");
  }
  WorldFacts wf;
  // fill_world_facts takes servers from the transit road's 3 hops, next_issue_at from
  // issue.needed_not_before and exec_time from next_connect_at.
  fill_world_facts(o.world, facts, wf);
  EXPECT_EQ(wf.session_expires, kNow + 3600);
  EXPECT_EQ(wf.session_working, 1);
  EXPECT_TRUE(wf.had_session);
  EXPECT_EQ(wf.pq_shown, ReasonCode::NePqUnsupported);
  EXPECT_EQ(wf.road, "transit");
  EXPECT_EQ(wf.servers, 3);
  EXPECT_EQ(wf.current_location, "fra");
  EXPECT_EQ(wf.dns, std::vector<std::string>{"100.64.0.53"});
  EXPECT_EQ(wf.next_issue_at, kNow + 30);
  EXPECT_EQ(wf.exec_time, kNow + 9);
  // An idle session the engine calls connected gets through; the session once seen stays so.
  session::StatusSnapshot idle;
  idle.status.stage = session::SessionStatus::Connected;
  SessionWorld ended;
  fill_world_facts(ended, idle, wf);
  EXPECT_EQ(wf.session_working, 1);
  EXPECT_TRUE(wf.had_session);
  fill_world_facts(ended, session::StatusSnapshot{}, wf);
  EXPECT_EQ(wf.session_working, 0);
  ::unlink((o.state_dir + "/desired-location").c_str());
  world_outputs(o.world, facts, q, &o.status, o.env);
  std::lock_guard lock(o.status.mu);
  EXPECT_TRUE(o.status.facts.smart);
}

}  // namespace
}  // namespace zq::agent
