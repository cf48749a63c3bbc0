// `zq-testsvc up` running its main loop in the bed's router namespace against the fake control
// plane: the linking instructions of an unlinked router and what follows when the fake links it,
// an exit commanded from a phone and its acknowledgement, pause and resume, an identity
// replacement that ends the process, and a link commit through the control socket. One agent per
// configuration; every wait is on a log line, a file or the fake's request log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/bed/agent_bed_fixture.h"
#include "base/encoding.h"
#include "support/run_helpers.h"

namespace zq::agent::bed {
namespace {

using test_support::Child;

constexpr const char* kIface = "a12q0";
constexpr int64_t kChoiceAt = 1'800'000'123;

class LoopBed : public AgentBedTest {
 protected:
  std::string bed_prefix() const override { return "a12"; }

  std::unique_ptr<Child> start_up(const std::vector<std::string>& options,
                                  const std::string& name) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  bed_.ns("rtr"),
                                  ZQ_TESTSVC_BINARY,
                                  "up",
                                  "--iface",
                                  kIface,
                                  "--state",
                                  dir_.path(),
                                  "--run-dir",
                                  dir_.file("run"),
                                  "--http-port",
                                  "0",
                                  "--api",
                                  "https://api.zq.test"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Child>(argv, dir_.file(name + ".log"));
  }
  static bool logged(const Child& child, const std::string& text, int seconds = 120) {
    return wait_until([&] { return child.log().find(text) != std::string::npos; }, seconds);
  }
  // `zq ctl` against this agent, with `input` on its standard input.
  Ran ctl(const std::string& args, const std::string& input = "") const {
    const std::string cmd = std::string(ZQ_TESTSVC_BINARY) + " ctl --iface " + kIface + " " + args;
    return bed_.in("rtr", input.empty() ? cmd : "printf '%s' '" + input + "' | " + cmd);
  }
  std::string device_pub() const { return hex_encode(key_->public_key()); }
  bool set_device(json::Json record) {
    record["pub"] = device_pub();
    json::Json devices = json::Json::array();
    devices.push_back(record);
    json::Json set = json::Json::object();
    set["devices"] = devices;
    json::Json command = json::Json::object();
    command["set"] = set;
    return bed_.control(command)["ok"] == true;
  }
  static size_t count_lines_starting(const std::string& text, const std::string& head) {
    size_t n = 0;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      n += text.compare(at, head.size(), head) == 0;
      at = end + 1;
    }
    return n;
  }
  static json::Json data_of(const Ran& r) {
    auto v = json::parse(r.out);
    return v && v->is_object() ? (*v)["data"] : json::Json();
  }
};

TEST_F(LoopBed, AnUnlinkedRouterIsLinkedPausedAndReplacesItsIdentity) {
  const std::string hook = dir_.file("hook.sh");
  test::put(hook, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  auto agent = start_up({"--ctl", "--state-hook", hook, "--remote-location", "check"}, "agent");

  // The instructions, line by line on standard output and whole in the state directory.
  ASSERT_TRUE(logged(*agent, "Quorvelle: Do not link a router you do not own")) << agent->log();
  const std::string log = agent->log();
  EXPECT_NE(log.find("Quorvelle: This router is not linked to a Quorvelle account.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Quorvelle: CODE ABCD-2345\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Quorvelle: WARNING - linking is PERMANENT and one-way.\n"),
            std::string::npos);
  const std::string link_file = dir_.file("LINK-THIS-ROUTER.txt");
  struct stat st {};
  ASSERT_EQ(::stat(link_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(test::slurp(link_file).find("CODE ABCD-2345\n"), std::string::npos);

  // The fake links the device and a phone asks for "fra": one linked line, the file gone, the
  // location written once.
  json::Json record = json::Json::object();
  record["linked"] = true;
  record["account_id_last4"] = "1a2b";
  record["desired_location"] = "fra";
  record["desired_at"] = kChoiceAt;
  ASSERT_TRUE(set_device(record));
  ASSERT_TRUE(logged(*agent, "Quorvelle: linked to account ending 1a2b.")) << agent->log();
  EXPECT_TRUE(wait_until([&] { return ::access(link_file.c_str(), F_OK) != 0; }, 10));
  EXPECT_EQ(::access(dir_.file("run/LINK-THIS-ROUTER.txt").c_str(), F_OK), -1);
  ASSERT_TRUE(wait_until([&] { return test::slurp(dir_.file("desired-location")) == "fra"; }, 30));

  // Pause and resume through the control socket.
  const Ran paused = ctl("pause '{\"secs\":600}'");
  ASSERT_EQ(paused.status, 0) << paused.out;
  const json::Json pause_data = data_of(paused);
  EXPECT_EQ(pause_data["state"], "stopped_local") << paused.out;
  EXPECT_NE(paused.out.find("\"by\":\"pause\""), std::string::npos) << paused.out;
  EXPECT_FALSE(pause_data.contains("reason")) << paused.out;
  const Ran resumed = ctl("resume");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_NE(data_of(resumed)["state"], "stopped_local") << resumed.out;

  // The next /v1/me acknowledges the phone's choice (the linked cadence is a minute).
  const std::string ack = "\"applied_at\":" + std::to_string(kChoiceAt);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const json::Json& r : requests_to("POST", "/v1/me"))
          if (r["body"].get<std::string>().find(ack) != std::string::npos) return true;
        return false;
      },
      90));
  const std::string later = agent->log();
  EXPECT_EQ(count_lines_starting(later, "Quorvelle: linked to account ending 1a2b."), 1u) << later;
  size_t exits = 0;
  for (size_t at = later.find("exit commanded from a phone"); at != std::string::npos;
       at = later.find("exit commanded from a phone", at + 1))
    ++exits;
  EXPECT_EQ(exits, 1u) << later;

  // The identity replacement: the reply reaches the client, then the process ends with 0 under
  // a new key.
  const std::string old_key = test::slurp(dir_.file("machine.key"));
  const Ran replaced = ctl("identity_replace");
  ASSERT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(data_of(replaced)["replaced"], true) << replaced.out;
  const std::optional<int> status = agent->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << agent->log();
  EXPECT_EQ(*status, 0) << agent->log();
  EXPECT_NE(test::slurp(dir_.file("machine.key")), old_key);
  EXPECT_NE(agent->log().find("machine key replaced: exiting so zq starts again under it"),
            std::string::npos);
  EXPECT_EQ(agent->log().find("the identity_replace reply was not written in time"),
            std::string::npos);
}

TEST_F(LoopBed, ALinkCommitFromStandardInputLinksTheRouter) {
  // The account number goes in on standard input, as a JSON object: never on a command line.
  auto agent = start_up({"--ctl", "--pair", "on-demand"}, "agent");
  ASSERT_TRUE(logged(*agent, "first account query")) << agent->log();
  const Ran linked = ctl("link_commit -", R"({"account":"0123456789abcdef0123456789ab1a2b"})");
  ASSERT_EQ(linked.status, 0) << linked.out;
  EXPECT_NE(linked.out.find("\"ok\":true"), std::string::npos) << linked.out;
  EXPECT_NE(linked.out.find("1a2b"), std::string::npos) << linked.out;
  ASSERT_TRUE(logged(*agent, "Quorvelle: linked to an account.")) << agent->log();
  EXPECT_EQ(requests_to("POST", "/v1/account/link").size(), 1u);
  EXPECT_TRUE(wait_until(
      [&] {
        const json::Json data = data_of(ctl("status"));
        return data.contains("linked") && data["linked"].value("account_last4", "") == "1a2b";
      },
      30));
  // The account number never reaches the log.
  EXPECT_EQ(agent->log().find("0123456789abcdef0123456789ab1a2b"), std::string::npos);
}

}  // namespace
}  // namespace zq::agent::bed
