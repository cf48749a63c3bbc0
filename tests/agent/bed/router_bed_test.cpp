// The bed as the engine-host tests use it: this process's thread is in the router namespace,
// sees the bed's names and reaches the fake control plane over TLS with the test CA, and the
// harness changes what the fake serves and stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/bed/agent_bed_fixture.h"
#include "base/unique_fd.h"
#include "service/api_route.h"

namespace zq::agent::bed {
namespace {

using RouterBedTest = AgentBedTest;

TEST_F(RouterBedTest, TheRouterReachesTheFakeByTheBedsNamesAndTheHarnessDrivesIt) {
  const std::string catalog_host(service::service_host(service::HostRole::Catalog).host);
  const std::string hosts = test::slurp("/etc/hosts");
  EXPECT_NE(hosts.find("198.18.0.10 " + catalog_host), std::string::npos) << hosts;

  // This thread's own socket goes out of the router's link.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  ASSERT_EQ(::inet_pton(AF_INET, "198.18.0.10", &sa.sin_addr), 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0)
      << std::strerror(errno);

  const std::string doc = bed_.served(catalog_host, "/v3/catalog.json");
  ASSERT_FALSE(doc.empty());
  EXPECT_NE(doc.find("\"Frankfurt\""), std::string::npos);
  EXPECT_FALSE(bed_.served(catalog_host, "/v3/catalog.json.sig").empty());

  // The fake's control socket changes what it serves: the same catalog under the second key.
  const std::string sig = bed_.served(catalog_host, "/v3/catalog.json.sig");
  json::Json catalog = base_scenario()["catalog"];
  catalog["sign_with"] = "catalog_2";
  ASSERT_EQ(bed_.control(json::Json{{"set", {{"catalog", catalog}}}}), (json::Json{{"ok", true}}));
  EXPECT_EQ(bed_.served(catalog_host, "/v3/catalog.json"), doc);
  const std::string sig2 = bed_.served(catalog_host, "/v3/catalog.json.sig");
  EXPECT_FALSE(sig2.empty());
  EXPECT_NE(sig2, sig);
  EXPECT_GE(bed_.requests().size(), 5u);

  // Once the fake is stopped, nothing answers.
  ASSERT_TRUE(bed_.stop_fake());
  EXPECT_TRUE(bed_.served(catalog_host, "/v3/catalog.json").empty());
}

}  // namespace
}  // namespace zq::agent::bed
