// Device registration and signed calls through the agent's engine host against the fake in the
// bed, and the routing mark on every socket the engine host opens. They need the engine's
// streams end to end, and stay disabled until those are in.
#include <gtest/gtest.h>

#include "agent/bed/agent_bed_fixture.h"
#include "agent/catalog.h"
#include "agent/register.h"
#include "agent/signed_call.h"
#include "base/clock.h"
#include "engine_host/engine_transport.h"

namespace zq::agent::bed {
namespace {

// One start of the agent as far as its registration: the engine host, the transport over it,
// and the registration with its marker in the state directory.
struct AgentStart {
  std::unique_ptr<Stack> stack;
  engine_host::EngineTransport transport;
  DeviceRegistration registration;
  AgentIo io;
  CallContext ctx;

  AgentStart(std::unique_ptr<Stack> s, const service::DeviceKey& key, const std::string& dir,
             const std::string& marker)
      : stack(std::move(s)),
        transport(*stack->handle),
        registration{"routeros", {}, marker},
        io(system_agent_io()),
        ctx{key, registration, nullptr, false, false, io} {
    io.state_dir = dir;
    io.transport = &transport;
  }
};

class RegisterBed : public AgentBedTest {
 protected:
  std::string marker() const { return dir_.file(std::string(kRegisteredMarkerFile)); }
  std::unique_ptr<AgentStart> start_agent(uint32_t mark = kRouterMark) {
    return std::make_unique<AgentStart>(start_stack(key_, mark), *key_, dir_.path(), marker());
  }

  // The device identifier of machine.key as the shell sees it: the public half of the seed by
  // openssl, then its SHA-256.
  std::string shell_device_id() const {
    const Ran r = sh("echo 302e020100300506032b657004220420$(cat " + dir_.file("machine.key") +
                     ") | xxd -r -p | openssl pkey -inform DER -pubout -outform DER | tail -c 32 "
                     "| sha256sum | cut -c1-64");
    EXPECT_EQ(r.status, 0) << r.out;
    return std::string(r.out.substr(0, 64));
  }
};

TEST_F(RegisterBed, TheFirstRunRegistersAndTheSecondSendsNoRegisterCall) {
  {
    auto first = start_agent();
    const RegistrationPassResult pass = registration_pass(first->ctx);
    ASSERT_TRUE(pass.registered) << pass.error;
    EXPECT_TRUE(first->ctx.registration_attempted);
  }
  const auto registers = requests_to("POST", kRegisterPath);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_FALSE(has_header(registers[0], "x-zq-device"));
  // The fake verified the signature under the body's mk_pub.
  EXPECT_EQ(registers[0]["auth"], "ok");
  EXPECT_EQ(registers[0]["status"], 201);
  EXPECT_EQ(registers[0]["body"],
            R"({"mk_pub":")" + hex_encode(key_->public_key()) + R"(","platform":"routeros"})");
  const std::string id = shell_device_id();
  EXPECT_EQ(test::slurp(marker()), id);
  EXPECT_EQ(id, service::device_id(*key_));

  // A second start with the marker in place: no register call, and the service knows the device.
  auto second = start_agent();
  const RegistrationPassResult pass = registration_pass(second->ctx);
  ASSERT_TRUE(pass.registered) << pass.error;
  EXPECT_FALSE(second->ctx.registration_attempted);
  auto me = cp_call(second->ctx, "/v1/me", "{}");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(requests_to("POST", kRegisterPath).size(), 1u);
}

TEST_F(RegisterBed, EverySocketOfTheEngineHostCarriesTheMark) {
  // Marked packets keep the main table; every other packet for the bed's addresses is dropped.
  for (const char* rule :
       {"pref 100 fwmark 51820 lookup main", "pref 101 to 198.18.0.0/15 blackhole"})
    ASSERT_EQ(bed_.in("rtr", std::string("ip rule add ") + rule).status, 0) << rule;

  // Without the mark nothing reaches the service: the rule is in force.
  {
    test_support::TempDir unmarked_dir;
    auto unmarked = start_stack(key_, 0, unmarked_dir.path());
    engine_host::EngineTransport transport(*unmarked->handle);
    auto refused =
        post_signed_json(transport, *key_, kRegisterPath, register_body(*key_, "routeros"), false,
                         WallTime::now().unix_ms() + 8'000, system_agent_io());
    EXPECT_FALSE(refused);
  }
  EXPECT_TRUE(requests_to("POST", kRegisterPath).empty());

  // With it, the catalog, the registration and a signed call all get through.
  auto agent = start_agent(kRouterMark);
  const CatalogFetch fetched =
      fetch_catalog(*agent->stack->handle, std::nullopt, WallTime::now().sec);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(fetched->has_value());
  const RegistrationPassResult pass = registration_pass(agent->ctx);
  ASSERT_TRUE(pass.registered) << pass.error;
  auto me = cp_call(agent->ctx, "/v1/me", "{}");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
}

}  // namespace
}  // namespace zq::agent::bed
