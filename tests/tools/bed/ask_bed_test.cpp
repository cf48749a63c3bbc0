// zq ask end to end in the bed: the test build's binary, in the router namespace and a mount
// namespace of its own with a fresh /run/quorvelle, reaches the fake over TLS through the
// one-shot engine stack with its mark, signs as the device and prints the answer.
#include <gtest/gtest.h>

#include "agent/bed/agent_bed_fixture.h"
#include "base/encoding.h"
#include "base/json.h"

namespace zq::tools {
namespace {

using json::Json;

class AskBed : public agent::bed::AgentBedTest {
 protected:
  std::string bed_prefix() const override { return "t2"; }
};

TEST_F(AskBed, ATurnReachesTheFakeOverTlsAndItsAnswerIsPrinted) {
  const Json reply{
      {"blocks", Json::array({Json{{"fallback", "Hello from support."}}})},
      {"ctx", "bed-ctx"},
      {"actions", Json{{"h", Json{{"kind", "open_help"}, {"params", Json{{"slug", "setup"}}}}}}}};
  ASSERT_EQ(bed_.control(Json{{"set",
                               {{"devices", Json::array({hex_encode(key_->public_key())})},
                                {"answers", Json::array({Json{{"host", "api"},
                                                              {"method", "POST"},
                                                              {"path", "/v1/ask/turn"},
                                                              {"status", 200},
                                                              {"body_json", reply}}})}}}}),
            (Json{{"ok", true}}));
  // Only the mark's connections reach the service's port from the router.
  for (const char* rule :
       {"add table inet t2ask", "add chain inet t2ask out { type filter hook output priority 0; }",
        "add rule inet t2ask out tcp dport 443 meta mark != 51820 reject with "
        "tcp reset"}) {
    const agent::bed::Ran nft = bed_.in("rtr", std::string("nft '") + rule + "'");
    ASSERT_EQ(nft.status, 0) << nft.out;
  }
  const agent::bed::Ran unmarked =
      bed_.in("rtr", "sh -c 'ZQ_LOG=warn " + std::string(ZQ_TESTSVC_BINARY) + " ask --state " +
                         dir_.path() + " --fwmark 7 hello'");
  EXPECT_EQ(unmarked.status, 1);
  EXPECT_NE(unmarked.out.find("zq: POST /v1/ask/turn: cp."), std::string::npos) << unmarked.out;

  // Logs share standard output with the answer, as for every command but probe: only warnings.
  const std::string run =
      "unshare --mount sh -c 'mount --make-rprivate / && mkdir -p /run/quorvelle && "
      "mount -t tmpfs none /run/quorvelle && ZQ_LOG=warn " +
      std::string(ZQ_TESTSVC_BINARY) + " ask --state " + dir_.path() + " hello 2>" +
      dir_.file("err") +
      " && echo --- && cat /run/quorvelle/zq-ask.ctx && echo && "
      "stat -c %a /run/quorvelle/zq-ask.ctx'";
  const agent::bed::Ran r = bed_.in("rtr", run);
  EXPECT_EQ(r.status, 0) << agent::test::slurp(dir_.file("err"));
  EXPECT_EQ(r.out,
            "Hello from support.\n\nactions:\n  1) open_help [h]\n---\n"
            R"({"ctx":"bed-ctx","actions":[["h",{"kind":"open_help","params":{"slug":"setup"}}]]})"
            "\n600\n");
  const auto turns = requests_to("POST", "/v1/ask/turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["auth"], "ok");
  EXPECT_EQ(json::parse(turns[0]["body"].get<std::string>()).value()["message"]["text"], "hello");
}

}  // namespace
}  // namespace zq::tools
