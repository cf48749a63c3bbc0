// A session from the fake control plane to a tunnel device, in a network namespace of its own:
// the executor's real connect pays the fake (which lets the session key in at a `zq run` exit),
// then its start_device applies the answer to this process's tunnel device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/connect_attempt.h"
#include "agent/exec.h"
#include "agent/files_util.h"
#include "agent/signed_call.h"
#include "agent/state.h"
#include "agent/teardown.h"
#include "agent/test_now.h"
#include "agent/tunnel_device.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/run_helpers.h"
#include "support/temp_dir.h"
#include "uapi/client.h"

namespace zq::agent {
namespace {

using session::AnswerOutcome;
using session::OutcomeKind;
using session::SessionOutput;

constexpr char kSessionEpoch[] = "ep-2026-12";
constexpr char kRouterIface[] = "a17r0";
constexpr char kExitIface[] = "a17x0";
constexpr char kSocketDir[] = "/var/run/quorvelle";

class SessionNetns : public zq::testing::DevicePlaneTest {
 protected:
  void start(const std::string& exit_pub) {
    // A device made earlier in this process blocked SIGTERM in this thread; the fake would
    // inherit the mask and outlive its stop.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    fake_ = std::make_unique<zq::testing::FakeControlPlane>();
    const json::Json epoch{{"id", kSessionEpoch},
                           {"tier", "pro"},
                           {"spki", "@rsa:ep1"},
                           {"started_at", 1800000000},
                           {"expires_at", 1900000000}};
    json::Json scenario{
        {"devices", json::Json::array({hex_encode(device_->public_key())})},
        {"clock_unix", WallTime::now().sec},
        {"epochs",
         {{"json",
           {{"generated_at", 1800000100},
            {"expires_at", 1900000000},
            {"epochs", json::Json::array({epoch})}}},
          {"sign_with", "catalog_2"}}},
        {"issuer",
         {{"epochs", {{kSessionEpoch, {{"key", "ep1"}, {"tier", "pro"}}}}}, {"ticket_ttl", 3600}}},
        {"connect", json::Json::object()},
        {"exit", {{"endpoint", "127.0.0.1:51820"}, {"pubkey", exit_pub}}},
        {"exit_uapi", {{"dir", kSocketDir}, {"iface", kExitIface}}}};
    ASSERT_EQ(fake_->start(std::move(scenario)), "");
    std::filesystem::create_directories(state_dir_);
    calls_ = std::unique_ptr<CallContext>(
        new CallContext{*device_, registration_, nullptr, false, false, io_});
    ExecSeams seams = default_exec_seams();
    // The engine asks for one connect and, once it is answered, to start the device with it.
    seams.step = [this](session::SessionEngine&, const session::SessionInput& in) {
      SessionOutput out;
      session::SessionEffect e;
      if (const auto* a = std::get_if<session::AnswerEvent>(&in.event)) {
        answers_.push_back(a->outcome);
        if (a->outcome.kind != OutcomeKind::Connected || answers_.size() > 1) return out;
        e.kind = session::EffectKind::StartDevice;
        e.id = 2;
        e.counter = 1;
      } else {
        e.kind = session::EffectKind::Connect;
        e.id = 1;
        e.counter = 1;
        e.request = session::LocationRequest{};
        e.request->location = "fra";
      }
      out.effects.push_back(e);
      return out;
    };
    ex_ = std::make_unique<SessionExecutor>(slot_, system_agent_io(), std::move(seams));
    ctx_ = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{kRouterIface, 51820, 1416, false, false}, state_, world_, io_});
    ctx_->calls = calls_.get();
    ctx_->socket_dir = kSocketDir;
    ctx_->now_ms = WallTime::now().sec * 1000;
  }
  void TearDown() override { world_.qlink.stop(); }

  test_support::TempDir dir_{"a17-session-netns"};
  std::string state_dir_ = dir_.path() + "/state";
  const AgentIo io_ =
      test::with_transport(test::with_state_dir(system_agent_io(), state_dir_), transport_);
  DeviceRegistration registration_;
  std::unique_ptr<CallContext> calls_;
  State state_;
  SessionWorld world_;
  ExecutorSlot slot_;
  std::unique_ptr<SessionExecutor> ex_;
  std::unique_ptr<ExecContext> ctx_;
  std::vector<AnswerOutcome> answers_;
};

std::string line_value(const std::string& text, const std::string& key) {
  const size_t at = ("\n" + text).find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(SessionNetns, AConnectAnswerRunsOnTheDevice) {
  if (!test::has_root_and_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::filesystem::create_directories(kSocketDir);
  const std::string exit_key = test_support::sh(std::string(ZQ_BINARY) + " genkey").out;
  ASSERT_FALSE(exit_key.empty());
  const std::string conf = dir_.path() + "/exit.conf";
  test_support::write_file(conf, "[Interface]\nPrivateKey = " + exit_key + "ListenPort = 51820\n");
  test_support::Child exit({ZQ_BINARY, "run", "--iface", kExitIface, "--config", conf},
                           dir_.path() + "/exit.log");
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::exists(std::string(kSocketDir) + "/" + kExitIface + ".sock");
  })) << exit.log();
  const std::string exit_pub =
      test_support::sh("echo '" + exit_key.substr(0, 44) + "' | " + ZQ_BINARY + " pubkey").out;
  start(exit_pub.substr(0, 44));
  // After the fake starts: the device blocks SIGTERM in this thread, and a child started later
  // would inherit the mask and outlive its stop.
  test::TunnelDevice router(kRouterIface, kSocketDir);
  ASSERT_TRUE(router.error().empty()) << router.error();
  auto v = mint(kSessionEpoch);
  ASSERT_TRUE(v);
  world_.wallet = {*v};

  zq::testing::LogCapture logs;
  exec_turn(*ex_, *ctx_, session::TickEvent{});
  ASSERT_EQ(answers_.size(), 2u) << logs.text();
  EXPECT_EQ(answers_[0].kind, OutcomeKind::Connected);
  // Applied; with no device in the carrier slot the exit is dialled on the plain path.
  EXPECT_EQ(answers_[1].kind, OutcomeKind::Plain) << static_cast<int>(answers_[1].code);

  const std::string path = state_dir_ + "/session.conf";
  const std::string text = test::slurp(path);
  EXPECT_EQ(test::stat_of(path).st_mode & 07777, 0600u);
  EXPECT_EQ(line_value(text, "Obfuscation"), "required");
  EXPECT_EQ(line_value(text, "FwMark"), "51820");
  EXPECT_EQ(line_value(text, "Endpoint"), "127.0.0.1:51820");
  // The key in session.conf is the one the fake was asked to let in.
  std::vector<json::Json> connects;
  for (auto& r : fake_->requests())
    if (r["path"] == "/v1/connect") connects.push_back(r);
  ASSERT_EQ(connects.size(), 1u);
  const json::Json body = json::Json::parse(connects[0]["body"].get<std::string>());
  const std::string pub =
      test_support::sh("echo '" + line_value(text, "PrivateKey") + "' | " + ZQ_BINARY + " pubkey")
          .out;
  EXPECT_EQ(pub.substr(0, 44), body["session_pubkey"].get<std::string>());

  const std::string addrs =
      test::command_output(std::string("ip -j addr show dev ") + kRouterIface);
  EXPECT_NE(addrs.find("\"100.64.0.2\""), std::string::npos) << addrs;
  const State saved = load_state(state_dir_);
  EXPECT_EQ(saved.location, "fra");
  EXPECT_GT(saved.session_expires, WallTime::now().sec);
  EXPECT_NE(logs.text().find(" INFO zq::agent::session::world: connected bind=udp install=full"),
            std::string::npos)
      << logs.text();
  // The router's device holds the exit peer, and the exit the session's key.
  const auto dump = uapi::uapi_get(kSocketDir, kRouterIface);
  ASSERT_TRUE(dump.has_value());
  ASSERT_EQ(dump->peers.size(), 1u);
  const auto exit_dump = uapi::uapi_transact(kSocketDir, kExitIface, "get=1\n\n");
  ASSERT_TRUE(exit_dump.has_value());
  EXPECT_NE(exit_dump->find("public_key=" + hex_encode(v->sk_pub) + "\n"), std::string::npos);

  // Torn down: no peer, no session on disk.
  drop_session_peer(*ctx_, false);
  EXPECT_TRUE(uapi::uapi_get(kSocketDir, kRouterIface)->peers.empty());
  EXPECT_EQ(load_state(state_dir_).session_expires, 0);
}

}  // namespace
}  // namespace zq::agent
