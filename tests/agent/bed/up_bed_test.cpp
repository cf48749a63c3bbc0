// `zq-testsvc up` as a process in the bed's router namespace against the fake control plane:
// the start-up's order up to the first account query, a restart that finds the device
// registered, the services (status page from the LAN and the router, the control socket, the
// OpenWrt rpcd plugin, the state hook) and the catalog loop's back-off on a catalog whose
// signature does not verify. One agent per configuration; every wait is on a log line or a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/bed/agent_bed_fixture.h"
#include "agent/register.h"
#include "support/run_helpers.h"

namespace zq::agent::bed {
namespace {

using test_support::Child;

constexpr const char* kUpIface = "a11q0";

class UpBed : public AgentBedTest {
 protected:
  std::string bed_prefix() const override { return "a11"; }

  // `zq-testsvc up` in the router namespace with the test's state directory; its log is
  // "<name>.log" in that directory.
  std::unique_ptr<Child> start_up(const std::vector<std::string>& options,
                                  const std::string& name) {
    std::vector<std::string> argv{"ip", "netns",   "exec",   bed_.ns("rtr"), ZQ_TESTSVC_BINARY,
                                  "up", "--iface", kUpIface, "--state",      dir_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Child>(argv, dir_.file(name + ".log"));
  }
  static bool logged(const Child& child, const std::string& text) {
    return wait_until([&] { return child.log().find(text) != std::string::npos; }, 120);
  }
  // The status page's answer to a request made with curl from a namespace of the bed.
  Ran page(const std::string& part, const std::string& url, const std::string& extra = "") const {
    return bed_.in(part, "curl -sS --max-time 10 " + extra + " " + url);
  }
};

TEST_F(UpBed, TheStartRegistersOnceARestartAsksForTheAccountAndTheServicesAnswer) {
  const std::string hook = dir_.file("hook.sh");
  const std::string hook_out = dir_.file("hook.out");
  test::put(hook, "#!/bin/sh\necho \"$1 $2\" >> " + hook_out + "\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  {
    auto agent =
        start_up({"--run-dir", dir_.file("run"), "--ctl", "--http-port", "8080", "--state-hook",
                  hook, "--location", "fra", "--api", "https://api.zq.test"},
                 "first");
    ASSERT_TRUE(logged(*agent, "first account query")) << agent->log();
    const std::string log = agent->log();
    const size_t ctl = log.find("control socket listening");
    const size_t verified = log.find("catalog verified locations=3");
    const size_t registered = log.find("registered a new device");
    const size_t me = log.find("first account query left to the loop: registered in this start");
    ASSERT_NE(ctl, std::string::npos) << log;
    ASSERT_NE(verified, std::string::npos) << log;
    ASSERT_NE(registered, std::string::npos) << log;
    ASSERT_NE(me, std::string::npos) << log;
    EXPECT_LT(ctl, verified);
    EXPECT_LT(verified, registered);
    EXPECT_LT(registered, me);
    EXPECT_EQ(requests_to("POST", kRegisterPath).size(), 1u);
    // The start-up asked nothing of the account: the loop's first query follows the registration.
    const std::vector<json::Json> all = bed_.requests();
    const auto first_of = [&](std::string_view path) {
      return std::find_if(all.begin(), all.end(),
                          [&](const json::Json& r) { return r["path"] == std::string(path); });
    };
    EXPECT_LT(first_of(kRegisterPath), first_of("/v1/me"));
    EXPECT_EQ(test::slurp(dir_.file("device.registered")), service::device_id(*key_));

    // The status page from the LAN and from the router itself.
    for (const auto& [part, url] :
         {std::pair<std::string, std::string>{"lan", "http://192.168.88.1:8080/status"},
          {"rtr", "http://127.0.0.1:8080/status"}}) {
      SCOPED_TRACE(part);
      const Ran r = page(part, url);
      ASSERT_EQ(r.status, 0) << r.out;
      auto doc = json::parse(r.out);
      ASSERT_TRUE(doc) << r.out;
      EXPECT_EQ((*doc)["locations"].size(), 3u) << r.out;
      EXPECT_EQ((*doc)["locations"][0]["id"], "fra");
      EXPECT_EQ((*doc)["pinned"], true);
      // The start-up leaves no error behind. The loop's first turn may already have failed to
      // get a ticket (this catalog lists no token epoch) when the page is read: then, and only
      // then, the page shows that failure.
      if (!(*doc)["error"].is_null()) {
        EXPECT_EQ((*doc)["error"], "cp.unreachable") << r.out;
        EXPECT_TRUE(logged(*agent, "a ticket was not issued: no live free epoch in the catalog"))
            << agent->log();
      }
    }

    // The control socket, directly and through the OpenWrt rpcd plugin as rpcd runs it (its `zq`
    // is pointed at this agent's interface).
    const Ran ctl_status =
        bed_.in("rtr", std::string(ZQ_TESTSVC_BINARY) + " ctl --iface " + kUpIface + " status");
    EXPECT_EQ(ctl_status.status, 0) << ctl_status.out;
    EXPECT_NE(ctl_status.out.find("\"ok\":true"), std::string::npos) << ctl_status.out;
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    test::put(bin + "/zq", "#!/bin/sh\nshift\nexec " + std::string(ZQ_TESTSVC_BINARY) +
                               " ctl --iface " + kUpIface + " \"$@\"\n");
    ASSERT_EQ(::chmod((bin + "/zq").c_str(), 0755), 0);
    const Ran rpcd =
        sh("echo '{\"ubus_rpc_session\":\"0123abcd\"}' | PATH='" + bin + ":/usr/bin:/bin' sh " +
           source_path("/packaging/openwrt/usr/libexec/rpcd/quorvelle") + " call status");
    EXPECT_EQ(rpcd.status, 0) << rpcd.out;
    auto reply = json::parse(rpcd.out);
    ASSERT_TRUE(reply) << rpcd.out;
    EXPECT_EQ((*reply)["ok"], true) << rpcd.out;

    // The hook ran for the first render and then only on a change: this fake answers no
    // connect, so the session stays "connecting" while its reason may move on (to the reason
    // the session engine gives for the service it cannot reach).
    ASSERT_TRUE(wait_until([&] { return !test::slurp(hook_out).empty(); }, 30));
    std::vector<std::string> lines;
    {
      std::istringstream in(test::slurp(hook_out));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "connecting -");
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("connecting ", 0), 0u) << lines[i];
      if (i > 0) {
        EXPECT_NE(lines[i], lines[i - 1]) << "the hook ran for an unchanged render";
      }
    }

    // SIGTERM in the main loop ends the agent in order: the device's sockets go with it.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->log();
    EXPECT_NE(agent->log().find("the tunnel device stopped: exiting"), std::string::npos)
        << agent->log();
    EXPECT_FALSE(test_support::exists(test_support::socket_path(kUpIface)));
    EXPECT_FALSE(test_support::exists(std::string("/var/run/quorvelle/") + kUpIface + ".ctl"));
  }

  // A restart without the control socket: the marker stands for the registration.
  const size_t asked_before = requests_to("POST", "/v1/me").size();
  auto again = start_up({"--http-port", "8080"}, "second");
  ASSERT_TRUE(logged(*again, "first account query done answered=true")) << again->log();
  EXPECT_EQ(requests_to("POST", kRegisterPath).size(), 1u);
  EXPECT_GT(requests_to("POST", "/v1/me").size(), asked_before);
  EXPECT_EQ(again->log().find("control socket listening"), std::string::npos);

  // The settings routes work without a contract.
  const Ran got = page("lan", "http://192.168.88.1:8080/settings");
  ASSERT_EQ(got.status, 0) << got.out;
  auto view = json::parse(got.out);
  ASSERT_TRUE(view) << got.out;
  EXPECT_EQ((*view)["hops"], "automatic") << got.out;
  const Ran posted = page("lan", "http://192.168.88.1:8080/settings",
                          "-H 'Content-Type: application/json' --data '{\"hops\":\"three\"}'");
  ASSERT_EQ(posted.status, 0) << posted.out;
  auto changed = json::parse(posted.out);
  ASSERT_TRUE(changed) << posted.out;
  EXPECT_EQ((*changed)["ok"], true) << posted.out;
  EXPECT_EQ((*changed)["hops"], "always_three") << posted.out;
  EXPECT_NE(test::slurp(dir_.file("zq.conf")).find("Hops = always_three"), std::string::npos);
  const Ran reread = page("rtr", "http://127.0.0.1:8080/settings");
  EXPECT_EQ(reread.out, posted.out);
}

class UpBedUnsignedCatalog : public UpBed {
 protected:
  json::Json scenario() override {
    json::Json s = base_scenario();
    s["catalog"]["sign_with"] = "untrusted";
    return s;
  }
};

TEST_F(UpBedUnsignedCatalog, TheCatalogLoopBacksOffWithinItsFirstCeiling) {
  auto agent = start_up({"--http-port", "0"}, "unsigned");
  ASSERT_TRUE(logged(*agent, "catalog unreachable, retrying in")) << agent->log();
  std::smatch m;
  const std::string log = agent->log();
  const std::regex line(
      R"(WARN zq::agent::startup: catalog unreachable, retrying in (\d+)s: catalog rejected: cp\.catalog_unsigned)");
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  const int delay = std::stoi(m[1].str());
  EXPECT_GE(delay, 1);
  EXPECT_LE(delay, 15);
  EXPECT_EQ(log.find("catalog verified"), std::string::npos);
  EXPECT_TRUE(requests_to("POST", kRegisterPath).empty());
}

}  // namespace
}  // namespace zq::agent::bed
