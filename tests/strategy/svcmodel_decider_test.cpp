// The decider's subcommands of the developer driver, run as a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Runs the svcmodel driver named by ZQ_SVCMODEL as a shell child and checks its exit status and
// standard output. run writes the input to a temporary file, pipes that file to the command's
// stdin and collects what it prints. The tests check decide's output for valid input, and its
// silent exit 1 for invalid input. They also check the order and tier filtering of rank's rows.
struct Result {
  int status;
  std::string out;
};

// Args are pasted into a shell command unquoted, so callers quote them as the shell needs.
Result run(const std::string& args, const std::string& input) {
  char path[] = "/tmp/zq-svcmodel-in-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs(input.c_str(), f);
  fclose(f);
  std::string cmd = std::string(ZQ_SVCMODEL) + " " + args + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  Result r{-1, {}};
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = p ? pclose(p) : -1;
  // A child killed by a signal, or a failed popen, gives -1, which the tests never expect.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(path);
  return r;
}

TEST(SvcmodelDecider, DecideAnswersOrStaysSilent) {
  Result ok = run("decide", R"({"now":1728000000,"seed":3})");
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.out.starts_with(R"({"actions":[],"state":{"replans":0,)")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("\"next_look_s\":10}\n")) << ok.out;
  // A missing "now", a repeated key and non-JSON must each end with status 1 and print nothing.
  for (const char* bad : {R"({"seed":3})", R"({"now":1,"now":1})", "nonsense"}) {
    Result r = run("decide", bad);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST(SvcmodelDecider, RankPrintsRowsBestFirst) {
  const std::string doc =
      R"({"tier":"free","today":20000,"placement_cc":"DE","live":{"loc":"a","rtt_ms":1,"class":0},
          "catalog":{"locations":[
            {"id":"far","status":"live","min_tier":"free","lat":38,"lon":-97},
            {"id":"near","status":"live","min_tier":"free","lat":52.5,"lon":5.75},
            {"id":"paid","status":"live","min_tier":"pro"}]}})";
  Result r = run("rank - 'e2;q:far/3/1@20000'", doc);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(R"({"id":"near","step":0,"level":0,)")) << r.out;
  EXPECT_NE(r.out.find("\n{\"id\":\"far\",\"step\":0,\"level\":1,"), std::string::npos) << r.out;
  // The location with min_tier "pro" is expected to be left out of a free-tier ranking.
  EXPECT_EQ(r.out.find("paid"), std::string::npos);
  // An unknown tier makes rank exit with status 1.
  EXPECT_EQ(run("rank - ''", R"({"tier":"gold"})").status, 1);
}

}  // namespace
