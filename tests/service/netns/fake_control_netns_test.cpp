// The fake control plane's run-time control socket, through its C++ wrapper: what a test that
// keeps a client running relies on when it changes the service under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "base/clock.h"
#include "service/api_route.h"
#include "support/fake_control_plane.h"
#include "support/plain_http_transport.h"

namespace zq::service {
namespace {

using testing::FakeControlPlane;
using testing::in_ms;
using testing::PlainHttpTransport;

class FakeControlNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when not run as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // A fatal assertion in SetUp stops gtest from running the test body, so no test runs outside
    // its own namespace.
    ASSERT_TRUE(testing::enter_fresh_netns_with_loopback());
  }

  // Sends a GET with the role's service host name while connecting to loopback. A failed exchange
  // becomes {-1, ""}, so the caller's comparisons fail rather than dereferencing an empty result.
  std::pair<int, std::string> get(HostRole role, const std::string& path) {
    auto res = transport_.exchange(
        ApiRequest{"GET", std::string(service_host(role).host), path, {}, {}}, in_ms(5000));
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  FakeControlPlane fake_;
  // All service hosts share one address, so only the path and the Host name tell the fake's
  // services apart.
  PlainHttpTransport transport_{PlainHttpTransport::all_service_hosts_at({"127.0.0.1", 443})};
};

// Puts the document under "json", the member a scenario's catalog spec reads. Only generated_at
// varies between calls, which is how the tests tell an old catalog from a new one.
json::Json catalog_at(int64_t generated_at) {
  return json::Json{{"json", {{"generated_at", generated_at}, {"expires_at", 1900000000}}}};
}

TEST_F(FakeControlNetns, ASetCatalogIsServedOnTheNextRequestSignedAgain) {
  // start reports success as an empty string, and any other text is the reason it failed.
  ASSERT_EQ(fake_.start(json::Json{{"catalog", catalog_at(1800000000)}}), "");
  const auto before = get(HostRole::Catalog, "/v3/catalog.json");
  const auto sig_before = get(HostRole::Catalog, "/v3/catalog.json.sig");
  EXPECT_NE(before.second.find("1800000000"), std::string::npos) << before.second;

  // A "set" command changes only the members it names, here "catalog", and answers {"ok": true}.
  EXPECT_EQ(fake_.control({{"set", {{"catalog", catalog_at(1800000600)}}}}),
            json::Json({{"ok", true}}));
  const auto after = get(HostRole::Catalog, "/v3/catalog.json");
  EXPECT_EQ(after.first, 200);
  EXPECT_NE(after.second.find("1800000600"), std::string::npos) << after.second;
  // A different signature shows the fake signs the new document again rather than serving the old
  // signature.
  EXPECT_NE(get(HostRole::Catalog, "/v3/catalog.json.sig").second, sig_before.second);
  // Members not named stay: the health answer still carries the default country.
  EXPECT_EQ(get(HostRole::Api, "/healthz"), std::make_pair(200, std::string("ok cc=DE")));
}

TEST_F(FakeControlNetns, AHeldAnswerWaitsForItsRelease) {
  json::Json answers = json::Json::array();
  answers.push_back({{"host", "api"}, {"path", "/held"}, {"body", "late"}, {"hold", "h1"}});
  ASSERT_EQ(fake_.start(json::Json{{"answers", answers}}), "");
  // Runs the request on its own thread, because the held answer blocks it until the release
  // arrives.
  auto held = std::async(std::launch::async, [this] { return get(HostRole::Api, "/held"); });
  // The request is logged when it arrives, before its answer is let go.
  while (fake_.requests().empty())
    ASSERT_EQ(held.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  // The request is already logged, so still waiting after 200 ms shows that the answer is held and
  // has not just been slow to arrive.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing a name nothing is held under is still answered "ok", but it does not free the answer
  // held as "h1".
  EXPECT_EQ(fake_.control({{"release", "h2"}}), json::Json({{"ok", true}}));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(fake_.control({{"release", "h1"}}), json::Json({{"ok", true}}));
  // get() waits for the thread to finish and returns the answer that was let go.
  EXPECT_EQ(held.get(), std::make_pair(200, std::string("late")));
}

TEST_F(FakeControlNetns, BadCommandsAreRefusedWithAReason) {
  ASSERT_EQ(fake_.start(json::Json::object()), "");
  // Each command is refused for a different reason: an unknown verb, a "set" whose value is not an
  // object, a "set" of a member it does not accept, a "release" with a number, and a command that
  // is not an object.
  for (const json::Json& c : {json::Json{{"reload", true}}, json::Json{{"set", 5}},
                              json::Json{{"set", {{"hosts", json::Json::object()}}}},
                              json::Json{{"release", 3}}, json::Json::array()}) {
    SCOPED_TRACE(json::dump_line(c));
    const json::Json r = fake_.control(c);
    // The default of true makes a reply that has no "ok" member fail this check.
    EXPECT_EQ(r.value("ok", true), false);
    EXPECT_FALSE(r.value("error", std::string()).empty());
  }
  // The socket is the test's alone.
  struct stat st {};
  ASSERT_EQ(::stat((fake_.dir() + "/control.sock").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, and they must be exactly owner read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zq::service
