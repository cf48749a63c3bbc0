// Applying a session to a real tunnel device of this process: the fake's answer shapes read back
// over UAPI and on the interface, a bring-up that `ip` refuses takes the peer out again, a
// session.conf that cannot be written is not left behind, and a saved session runs no hook.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/apply.h"
#include "agent/files_util.h"
#include "agent/session_conf_util.h"
#include "agent/session_files.h"
#include "agent/state.h"
#include "agent/state_util.h"
#include "agent/teardown.h"
#include "agent/test_now.h"
#include "agent/tunnel_device.h"
#include "agent/up.h"
#include "base/encoding.h"
#include "cli/config_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "uapi/client.h"

namespace zq::agent {
namespace {

using service::ReasonCode;

constexpr int64_t kNowS = 1'900'000'000;
constexpr const char* kExitKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Reads the device over UAPI and returns the peer whose public key matches the decoded kExitKey,
// comparing as many bytes as the peer's key holds; it gives nullopt when the device cannot be read
// or no peer matches.
std::optional<uapi::UapiPeer> exit_peer(const std::string& dir, const std::string& iface) {
  auto dev = uapi::uapi_get(dir, iface);
  if (!dev) return std::nullopt;
  const auto key = base64_decode(kExitKey);
  for (const auto& p : dev->peers)
    if (std::equal(p.public_key.begin(), p.public_key.end(), key->begin())) return p;
  return std::nullopt;
}

// Yields nullopt for unparsable text, so it can be compared directly against the optional
// endpoints in a peer dump.
std::optional<SocketAddr> addr(const std::string& text) { return SocketAddr::parse(text); }

class ApplyNetns : public ::testing::Test {
 protected:
  // Skips the whole fixture without root and a tun device, then makes one real tunnel device per
  // test and points the apply context at it and at the socket directory.
  void SetUp() override {
    if (!test::has_root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    // The pid suffix keeps names apart across concurrent test processes; for example, pid 123456
    // gives "a17ap3456".
    iface_ = "a17ap" + std::to_string(::getpid() % 10000);
    dev_ = std::make_unique<test::TunnelDevice>(iface_, sockets_.path());
    ASSERT_TRUE(dev_->error().empty()) << dev_->error();
    ctx_.up.iface = iface_;
    ctx_.up.mark = 51820;
    ctx_.up.mtu = 1416;
    ctx_.socket_dir = sockets_.path();
    // The context clock is kNowS in milliseconds, so expiry values saved during apply line up with
    // the second-based constants checked later.
    ctx_.now_ms = kNowS * 1000;
  }
  // Stops the world's qlink before the device and temp directories are destroyed.
  void TearDown() override { world_.qlink.stop(); }

  // Builds an answered connect from one fake hop shape, with both the raw body and the parsed
  // response taken from the same hops and a voucher that was never presented. Requested and
  // effective hop modes are both set to `mode`, and multi_hop holds only for mode 2 and up.
  AnsweredConnect answered(const std::string& shape, uint32_t mode, bool rotation_off = false) {
    AnsweredConnect u;
    u.body = test::connect_answer_text(test::fake_connect_hops(shape));
    u.response = test::connect_answer(test::fake_connect_hops(shape));
    u.voucher = test::sample_voucher(9, service::Presented::never());
    service::Market market;
    market.port_rotation_secs = 3600;
    market.padding = "32-64";
    u.market = market;
    u.hops.requested = mode;
    u.hops.effective = mode;
    u.hops.multi_hop = mode >= 2;
    u.settings.rotation_off = rotation_off;
    return u;
  }
  // Applies from an answer rather than from disk, always for "de-fra"; the request keeps a pointer
  // to `u`, so `u` must outlive the call.
  tl::expected<AppliedSession, ReasonCode> apply(AnsweredConnect& u) {
    ApplyRequest r;
    r.location = "de-fra";
    r.source = ApplyRequest::Source::Answer;
    r.answer = &u;
    return apply_session(ctx_, r);
  }
  std::string path(const std::string& name) const { return state_.path() + "/" + name; }

  // Members are initialised in declaration order: io_ needs state_'s path, and ctx_ binds state,
  // world_ and io_ by reference, so they must stay declared above it.
  test_support::TempDir state_{"a17-apply-state"};
  test_support::TempDir sockets_{"a17-apply-sock"};
  std::string iface_;
  std::unique_ptr<test::TunnelDevice> dev_;
  State state;
  SessionWorld world_;
  const AgentIo io_ = test::with_state_dir(system_agent_io(), state_.path());
  ExecContext ctx_{ExecOptions{}, state, world_, io_};
};

TEST_F(ApplyNetns, AnswerShapesReadBackOverUapi) {
  struct Case {
    const char* shape;
    uint32_t mode;
    bool rotation_off;
    const char* endpoint;
    std::optional<std::string> relay;
    std::optional<std::string> rotation;  // the peer's own interval, when it has one
  };
  // Expected dial endpoint per shape and mode: a relay appears only for the mode-1 two-hop plan,
  // and a rotation value is checked only where one is listed.
  const std::vector<Case> cases = {
      {"one_exit", 0, false, "203.0.113.9:51821", std::nullopt, std::nullopt},
      {"two_hops", 1, false, "203.0.113.9:51821", "198.51.100.1:51820", std::nullopt},
      // A wide transit dial rotates over its candidate ports; without them it is held off.
      {"two_hops", 2, false, "198.51.100.1:51820", std::nullopt, std::nullopt},
      {"two_hops", 2, true, "198.51.100.1:51820", std::nullopt, "off"},
      {"carrier_via", 0, false, "203.0.113.9:51821", std::nullopt, std::nullopt},
  };
  // Every case applies to the same device and state directory, so the one-peer check below also
  // shows that a new apply replaces the earlier session's peer rather than adding to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " mode " + std::to_string(c.mode));
    AnsweredConnect u = answered(c.shape, c.mode, c.rotation_off);
    zq::testing::LogCapture logs;
    const auto applied = apply(u);
    // On failure, prints the numeric reason code and everything logged during the apply.
    ASSERT_TRUE(applied.has_value()) << static_cast<int>(applied.error()) << logs.text();
    EXPECT_TRUE(applied->carrier_hop);
    const auto conf = test::slurp(path("session.conf"));
    ASSERT_TRUE(cli::parse_config(conf).has_value()) << conf;
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared with
    // 0600.
    EXPECT_EQ(test::stat_of(path("session.conf")).st_mode & 07777, 0600u);
    EXPECT_EQ(test::stat_of(path("session.hop.json")).st_mode & 07777, 0600u);
    EXPECT_EQ(test::slurp(path("session.hop.json")).find("tickets"), std::string::npos);

    const auto peer = exit_peer(sockets_.path(), iface_);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->endpoint, addr(c.endpoint));
    EXPECT_EQ(peer->relay_endpoint, c.relay ? addr(*c.relay) : std::nullopt);
    // Cases without an expected rotation do not assert its absence.
    if (c.rotation) {  // NOLINT
      ASSERT_TRUE(peer->port_rotation_interval.has_value());
      EXPECT_EQ(peer->port_rotation_interval->to_string(), *c.rotation);
    }
    const auto dump = uapi::uapi_get(sockets_.path(), iface_);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->peers.size(), 1u);

    const std::string addrs = test::command_output("ip -j addr show dev " + iface_);
    EXPECT_NE(addrs.find("\"10.64.0.2\""), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("\"fd00:64::2\""), std::string::npos) << addrs;

    const State saved = load_state(state_.path());
    EXPECT_EQ(saved.location, "de-fra");
    EXPECT_EQ(saved.session_expires, 1'900'000'000);
    EXPECT_EQ(world_.session_expires, 1'900'000'000);
    EXPECT_EQ(world_.location, "de-fra");
    EXPECT_EQ(world_.dns, std::vector<std::string>{"10.64.0.1"});
    ASSERT_TRUE(world_.liveness_probe.has_value());
    EXPECT_EQ(world_.liveness_probe->src, "10.64.0.2");
    EXPECT_EQ(world_.liveness_probe->dst, "10.64.0.1");
    EXPECT_TRUE(world_.installed_header.has_value());
    // Both two-hop plans reach the exit through the entry: as a transit dial, or as a relay that
    // the carrier hop lists as a transit road.
    EXPECT_EQ(world_.route_line.has_value(), std::string(c.shape) == "two_hops")
        << world_.route_line.value_or("none");
    EXPECT_NE(logs.text().find(" INFO zq::agent::session::world: connected bind=udp install=full"),
              std::string::npos)
        << logs.text();
    // The session's key never reaches the log.
    EXPECT_EQ(logs.text().find(base64_encode(u.voucher.sk_priv.span())), std::string::npos);
  }
}

TEST_F(ApplyNetns, BringUpFailureTakesTheSessionPeerOut) {
  // An address `ip` refuses: the interface takes no IPv6 address.
  ASSERT_EQ(std::system(("sysctl -q -w net.ipv6.conf." + iface_ + ".disable_ipv6=1").c_str()), 0);
  AnsweredConnect u = answered("one_exit", 0);
  zq::testing::LogCapture logs;
  const auto applied = apply(u);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), ReasonCode::NeSettingsRejected);
  EXPECT_NE(logs.text().find("the interface did not come up"), std::string::npos) << logs.text();
  const auto dump = uapi::uapi_get(sockets_.path(), iface_);
  ASSERT_TRUE(dump.has_value());
  // The peer that was added before bring-up failed must be gone, and state.json must not record
  // the session as live.
  EXPECT_TRUE(dump->peers.empty());
  EXPECT_EQ(load_state(state_.path()).session_expires, 0);
}

TEST_F(ApplyNetns, UnwritableSessionConfIsNotLeftForARestart) {
  // A session applied before leaves its files; the next one cannot write session.conf.
  AnsweredConnect first = answered("one_exit", 0);
  ASSERT_TRUE(apply(first).has_value());
  // A directory sitting on the temporary name makes the new session.conf write fail, while the
  // apply itself still succeeds.
  ASSERT_EQ(::mkdir(path(".session.conf.tmp").c_str(), 0700), 0);
  AnsweredConnect u = answered("carrier_via", 0);
  zq::testing::LogCapture logs;
  const auto applied = apply(u);
  ASSERT_TRUE(applied.has_value()) << logs.text();
  EXPECT_TRUE(exit_peer(sockets_.path(), iface_).has_value());
  // Both files from the first session are removed too, so a restart cannot pick up the earlier
  // session's config.
  EXPECT_NE(::access(path("session.conf").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("session.hop.json").c_str(), F_OK), 0);
  EXPECT_NE(logs.text().find(" WARN zq::agent::session::world: could not write the session "
                             "config; it will not be reapplied after a restart"),
            std::string::npos)
      << logs.text();
  // A restart finds nothing to reapply, although state.json says the session is live.
  SessionWorld restarted;
  // Stub appliers: only `apply` records that it ran; the reapply must fail before reaching it,
  // because no session.conf exists.
  SessionAppliers appliers;
  bool called = false;
  appliers.apply = [&](SessionWorld&, const std::string&, const cli::TunnelConfig&,
                       std::optional<json::Json>, int64_t) { return called = true; };
  appliers.assign = [](SessionWorld&, const std::string&, const cli::TunnelConfig&) {
    return true;
  };
  appliers.routes = [](const std::string&, const cli::TunnelConfig&) { return true; };
  EXPECT_EQ(load_state(state_.path()).session_expires, 1'900'000'000);
  State saved = load_state(state_.path());
  EXPECT_FALSE(
      reapply_saved_session(restarted, saved, state_.path(), iface_, kNowS, appliers).has_value());
  EXPECT_FALSE(called);
}

TEST_F(ApplyNetns, SavedSessionRunsNoHook) {
  const std::string marker = state_.path() + "/hook-ran";
  // Generates a session.conf from the one-exit fake answer, which is then given hooks by hand.
  const auto conf =
      std::string(write_session_conf(test::connect_answer(test::fake_connect_hops("one_exit")),
                                     test::sample_voucher(3, std::nullopt).sk_priv, 0, 1416,
                                     std::nullopt, 0, true)
                      .view());
  // Inserts PreUp and PostUp lines right after the header: 12 is the length of "[Interface]\n", so
  // substr resumes at the first key after it.
  const std::string with_hooks = "[Interface]\nPreUp = touch " + marker + "\nPostUp = touch " +
                                 marker + "\n" + conf.substr(conf.find("[Interface]\n") + 12);
  ASSERT_TRUE(cli::parse_config(with_hooks).has_value()) << with_hooks;
  test::put(path("session.conf"), with_hooks);
  // Sets the in-memory state that ctx_ refers to, marking the session live until one hour past the
  // context clock, so the disk source has a session to load.
  state.location = "de-fra";
  state.session_expires = kNowS + 3600;
  ApplyRequest r;
  r.location = "de-fra";
  r.source = ApplyRequest::Source::Disk;
  const auto applied = apply_session(ctx_, r);
  ASSERT_TRUE(applied.has_value()) << static_cast<int>(applied.error());
  EXPECT_TRUE(exit_peer(sockets_.path(), iface_).has_value());
  EXPECT_EQ(world_.session_expires, kNowS + 3600);
  EXPECT_EQ(world_.location, "de-fra");
  // The marker file's absence shows that neither hook ran when the saved config was applied.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // Unreadable on disk: ne.config_stale, nothing applied.
  test::put(path("session.conf"), "[Interface]\nNoSuchKey = 1\n");
  const auto stale = apply_session(ctx_, r);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), ReasonCode::NeConfigStale);
}

}  // namespace
}  // namespace zq::agent
