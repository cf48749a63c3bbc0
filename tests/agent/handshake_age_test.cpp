// The tick's handshake age from the device's report of when the last handshake was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/test_now.h"
#include "agent/uapi_recorder.h"
#include "agent/world_tick.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

// The device name the test world uses, the UAPI recorder serves, and every tick environment below
// is set to.
constexpr const char* kAgeIface = "a19h0";
using test::kNow;

// The age is kNow minus the reported time, in milliseconds. For example, 5 s back with 250 ms into
// that second gives 5'000 - 250 = 4'750. A time ahead of the clock reads as 0, and a zero time
// gives no age at all.
TEST(HandshakeAge, TheDevicesHandshakeTimeBecomesHowLongAgo) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    std::optional<uint64_t> age_ms;
  };
  const std::vector<Case> cases = {
      {kNow - 5, 250'000'000, 4'750},
      {kNow - 200, 0, 200'000},
      {kNow + 30, 0, 0},  // ahead of the clock: just now
      {0, 0, std::nullopt},
  };
  test_support::TempDir dir("a19-age");
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  SessionExecutor ex(slot, system_agent_io(), default_exec_seams());
  const AgentIo io = test::with_state_dir(system_agent_io(), dir.path());
  ExecContext ctx{ExecOptions{kAgeIface, 0, std::nullopt, false, false}, state, world, io};
  WorldTickEnv env;
  env.iface = kAgeIface;
  env.socket_dir = dir.path();
  env.sys_root = dir.path() + "/sys";
  env.underlay_up = [] { return true; };
  // Each case gets its own recorder, answering with a 64-character key and the case's handshake
  // fields, and a fresh WorldTickState, so no case leans on an earlier one.
  for (const Case& c : cases) {
    test::UapiRecorder dev(
        dir.path(), kAgeIface,
        fmt::format("public_key={}\nlast_handshake_time_sec={}\nlast_handshake_time_nsec={}\n",
                    std::string(64, '2'), c.sec, c.nsec));
    ASSERT_TRUE(dev.ok());
    WorldTickState st;
    const TunnelFacts f = tunnel_facts(ex, ctx, st, env, kNow);
    EXPECT_EQ(f.handshake_age_ms, c.age_ms) << c.sec;
  }
}

}  // namespace
}  // namespace zq::agent
