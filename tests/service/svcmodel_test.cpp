// The developer driver's own frame: usage and unknown subcommands.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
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

}  // namespace
