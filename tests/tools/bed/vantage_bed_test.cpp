// The vantage loop with its real children in the bed: a clock that jumps to the next due round
// (and runs with the wall clock while children run) drives vantage_loop, whose children are the
// test build's `probe` in the router namespace (--netns), in identity mode against the fake (the
// identity registered beforehand) and the bed's exit. Every round with a verdict is reported and
// accepted, and ".budget" counts the one ticket minted.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/bed/agent_bed_fixture.h"
#include "agent/catalog.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/stack_transport.h"
#include "tools/vantage.h"

namespace zq::tools {
namespace {

using json::Json;

constexpr char kMapKeyHex[] = "7d1f0c3e5a9b2d4f6e8a0c1e3b5d7f90";

// A real child whose ending the test sees; what each printed is kept for a failure's message.
class SeenProbe final : public ProbeProcess {
 public:
  SeenProbe(std::unique_ptr<ProbeProcess> inner, std::vector<cli::ExitStatus>* ends)
      : inner_(std::move(inner)), ends_(ends) {}
  std::optional<cli::ExitStatus> poll() override {
    auto r = inner_->poll();
    if (r) ends_->push_back(*r);
    return r;
  }
  cli::ExitStatus kill() override {
    auto r = inner_->kill();
    ends_->push_back(r);
    return r;
  }
  std::string output() override {
    std::string out = inner_->output();
    printed += fmt::format("[{}] {}\n", inner_->summary({}).value_or("-"), out);
    return out;
  }
  static inline std::string printed;
  std::optional<std::string> summary(std::chrono::milliseconds wait) override {
    return inner_->summary(wait);
  }

 private:
  std::unique_ptr<ProbeProcess> inner_;
  std::vector<cli::ExitStatus>* ends_;
};

class VantageBed : public agent::bed::AgentBedTest {
 protected:
  std::string bed_prefix() const override { return "t5"; }
};

TEST_F(VantageBed, RealRoundsAreReportedAndTheirTicketCounted) {
  const std::string exit_pub = std::string(trim(agent::test::slurp(bed_.workdir() + "/exit.pub")));
  const std::string exit_iface = "zqe" + bed_.ns("rtr").substr(3, bed_.ns("rtr").size() - 7);
  // The probe's catalog names the epoch it mints under.
  const int64_t start = WallTime::now().sec;
  Json catalog = agent::bed::base_scenario()["catalog"];
  catalog["json"]["epochs"] = Json::array({Json{{"id", "ep-free"},
                                                {"tier", "free"},
                                                {"spki", "@rsa:epoch_free"},
                                                {"started_at", start - 3600},
                                                {"expires_at", start + 604800}}});
  ASSERT_EQ(
      bed_.control(Json{{"set",
                         {{"catalog", catalog},
                          {"devices", Json::array({hex_encode(key_->public_key())})},
                          {"connect", Json::object()},
                          {"exit", {{"endpoint", "198.18.2.10:51820"}, {"pubkey", exit_pub}}},
                          {"exit_uapi", {{"dir", "/var/run/quorvelle"}, {"iface", exit_iface}}},
                          {"map", {{"key", kMapKeyHex}, {"suspects", Json::array()}}}}}}),
      (Json{{"ok", true}}));
  test_support::TempDir work("zq-t5-vantage");
  std::ofstream(work.file("catalog.json"))
      << R"({"locations":[{"nodes":[{"id":"exit-1","role":"exit","status":"live"}]}]})";

  VantageState s;
  s.options.vantage = "t5-bed";
  s.options.identity = dir_.path();
  s.options.hold = work.sub("hold");
  s.options.out = work.sub("out");
  s.options.catalog = work.file("catalog.json");
  s.options.url = "http://100.64.0.1:8080/bytes?n=65536";
  s.options.netns = bed_.ns("rtr");
  s.program = ZQ_TESTSVC_BINARY;
  std::FILE* err = std::tmpfile();
  s.err = err;
  s.rng = 0x5eed;
  std::vector<cli::ExitStatus> ends;
  s.launch = [&](const std::string& program, const std::vector<std::string>& args)
      -> tl::expected<std::unique_ptr<ProbeProcess>, std::string> {
    auto p = launch_probe_process(program, args);
    if (!p) return p;
    return std::make_unique<SeenProbe>(std::move(*p), &ends);
  };
  s.map = std::make_unique<MapClient>(
      SecretBytes(*hex_decode(kMapKeyHex)), "t5-bed",
      std::make_unique<StackTransport>(
          agent::start_one_shot_engine_stack(agent::system_agent_io(), 0)));
  int64_t now = WallTime::now().sec;
  s.window = now / kWindowSecs;
  ASSERT_TRUE(read_vantage_catalog(s, now));

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while (ends.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    vantage_loop(s, now);
    if (!s.children.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++now;
      continue;
    }
    int64_t next = now + 60;
    for (const VantageTarget& t : s.targets) next = std::min(next, t.next_due);
    now = std::max(now + 1, next);
  }
  ASSERT_GE(ends.size(), 3u) << "rounds did not finish in time";
  // A minute tick after the last round posts what is queued.
  vantage_loop(s, (now / 60 + 1) * 60);
  EXPECT_TRUE(s.reports.empty());

  size_t verdicts = 0;
  for (const cli::ExitStatus& e : ends) verdicts += e.success();
  EXPECT_GE(verdicts, 2u) << "the udp rounds should give verdicts: " << SeenProbe::printed;
  size_t items = 0;
  for (const Json& post : requests_to("POST", "/v1/map/obs")) {
    EXPECT_EQ(post["map_sig"], "ok");
    EXPECT_EQ(post["status"], 200);
    const Json body = json::parse(post["body"].get<std::string>()).value();
    for (const Json& item : body["items"]) {
      EXPECT_EQ(item["node"], "exit-1");
      if (item["road"] == "udp") {
        EXPECT_EQ(item["verdict"], "works");
      }
      ++items;
    }
  }
  EXPECT_EQ(items, verdicts);
  EXPECT_EQ(agent::test::slurp(s.options.out + "/.budget"),
            fmt::format("{} 1\n", WallTime::now().sec / 86400));
  std::rewind(err);
  std::string said(4096, '\0');
  said.resize(std::fread(said.data(), 1, said.size(), err));
  EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
  std::fclose(err);
}

}  // namespace
}  // namespace zq::tools
