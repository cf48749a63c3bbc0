// The developer driver: its own frame (usage, unknown subcommands) and the catalog subcommand.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Run {
  int status;
  std::string out;
};

Run run_svcmodel(const std::string& args) {
  std::string cmd = std::string(ZQ_SVCMODEL) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Run r{-1, {}};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Svcmodel, WithoutOrWithAnUnknownSubcommandItPrintsUsage) {
  for (const char* args : {"", "no-such-thing"}) {
    auto r = run_svcmodel(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.out.find("usage: svcmodel <subcommand>"), std::string::npos) << r.out;
  }
  EXPECT_NE(run_svcmodel("no-such-thing").out.find("unknown subcommand no-such-thing"),
            std::string::npos);
}

TEST(Svcmodel, CatalogPrintsTheParsedFixtureOrTheReason) {
  const std::string dir = std::string(ZQ_FIXTURES) + "/service/";
  auto ok = run_svcmodel("catalog " + dir + "catalog_small.json");
  EXPECT_EQ(ok.status, 0) << ok.out;
  std::ifstream expected(dir + "catalog_small.expected");
  std::stringstream want;
  want << expected.rdbuf();
  EXPECT_EQ(ok.out, want.str());

  char path[] = "/tmp/zq-svcmodel-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string null_locations = R"({"generated_at":1,"expires_at":2,"locations":null})";
  ASSERT_EQ(write(fd, null_locations.data(), null_locations.size()),
            static_cast<ssize_t>(null_locations.size()));
  close(fd);
  auto bad = run_svcmodel(std::string("catalog ") + path);
  unlink(path);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "cp.bad_request\n");

  EXPECT_EQ(run_svcmodel("catalog /nonexistent/catalog.json").status, 2);
  EXPECT_EQ(run_svcmodel("catalog").status, 2);
}

}  // namespace
