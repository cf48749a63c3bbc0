// Runs the real `zq` executable: exit statuses, standard streams, and what the process does
// before any command (closed descriptors, SIGPIPE).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/service_profile.h"
#include "cli/cli_test_util.h"

namespace {

using Args = std::vector<std::string>;

// status and signal come from waitpid: a normal exit fills status, a signal death fills signal,
// and the other field keeps its default.
struct Result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Rewinds first because the child shared this file description through dup2, so its writes left
// the offset at the end. Reading stops at end of file or on an error.
std::string read_all(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// env entries are added after a fixed PATH. binary is a build-time path to the executable that
// gets run.
struct Options {
  std::string input = {};
  bool close_stdin = false;
  bool close_stdout = false;
  bool stdout_to_broken_pipe = false;
  std::vector<std::string> env = {};  // extra "NAME=value" entries
  std::string binary = ZQ_BINARY;     // or ZQ_TESTSVC_BINARY
};

// Standard streams go through anonymous memory files, so nothing can block on a full pipe.
Result run_zq(const Args& words, const Options& opt = {}) {
  // Flags 0 means the memory files stay open across exec, which is why the child closes the
  // originals after duplicating them.
  const int in = memfd_create("zq-in", 0);
  const int out = memfd_create("zq-out", 0);
  const int err = memfd_create("zq-err", 0);
  EXPECT_TRUE(in >= 0 && out >= 0 && err >= 0);
  if (!opt.input.empty()) {
    EXPECT_EQ(write(in, opt.input.data(), opt.input.size()),
              static_cast<ssize_t>(opt.input.size()));
  }
  // The input is rewound so the child starts reading at the first byte, since the offset is shared
  // with the child.
  lseek(in, 0, SEEK_SET);
  int broken[2] = {-1, -1};
  // Closing the read end right away means any write to broken[1] finds no reader.
  if (opt.stdout_to_broken_pipe) {
    EXPECT_EQ(pipe(broken), 0);
    close(broken[0]);
  }

  std::vector<std::string> argv_s = {opt.binary};
  argv_s.insert(argv_s.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is replaced rather than inherited: the child sees only this PATH plus opt.env,
  // so variables set in the test runner cannot change the program's behavior.
  std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  env_s.insert(env_s.end(), opt.env.begin(), opt.env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // The test runner may ignore SIGPIPE; the program must not rely on its parent for that.
    signal(SIGPIPE, SIG_DFL);
    // The descriptors are duplicated before the optional closes, so closing 0 or 1 leaves that
    // slot truly closed in the new program.
    dup2(in, 0);
    dup2(opt.stdout_to_broken_pipe ? broken[1] : out, 1);
    dup2(err, 2);
    if (opt.close_stdin) close(0);
    if (opt.close_stdout) close(1);
    // broken[1] is -1 when no broken pipe was asked for, and the fd > 2 test skips it along with
    // any original that already sits at 0, 1 or 2.
    for (int fd : {in, out, err, broken[1]})
      if (fd > 2) close(fd);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit leaves without running the test process's exit handlers
    // in the child, and the 127 status shows up as a failing status in the parent.
    _exit(127);
  }
  // The parent drops its copy of the write end, so the child holds the only writer to the broken
  // pipe.
  if (broken[1] >= 0) close(broken[1]);
  Result r;
  int ws = 0;
  EXPECT_EQ(waitpid(pid, &ws, 0), pid);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  // Output is read only after waitpid, when the child has finished writing.
  r.out = read_all(out);
  r.err = read_all(err);
  close(in);
  close(out);
  close(err);
  return r;
}

// Returns an empty string when the fixture is missing, which HelpPrintsTheUsageExactly catches
// with its first assertion.
std::string usage() {
  std::ifstream f(std::string(ZQ_FIXTURES) + "/cli/usage.txt", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ZqBinary, HelpPrintsTheUsageExactly) {
  const std::string text = usage();
  ASSERT_FALSE(text.empty()) << "missing fixture cli/usage.txt";
  ASSERT_TRUE(text.starts_with("zq \xe2\x80\x94 run the quantum tunnel on Linux\n"));
  // No words, three spellings of help, and help with an extra word all print the usage to standard
  // output and exit 0.
  for (const Args& a : {Args{}, Args{"help"}, Args{"-h"}, Args{"--help"}, Args{"help", "me"}}) {
    SCOPED_TRACE(a.empty() ? "(none)" : a[0]);
    const Result r = run_zq(a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
  }
}

// Command-line errors exit 2. Standard error then holds "zq: <error>", a blank line, the usage
// text and a final newline, and standard output stays empty.
TEST(ZqBinary, CommandLineErrorsExitTwoWithTheUsage) {
  // The build's own api host (ZQ_SERVICE_HOSTS), which the production profile carries.
  const std::string api = "https://" + std::string(zq::service_profile().hosts[0]);
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"HELP"}, "unknown command HELP"},
      {{"run", "--config", "c"}, "--iface is required"},
      {{"run", "--iface", "wg0"}, "--config is required"},
      {{"run", "--iface", "wg0", "--config", "c", "--stats-interval", "-1"},
       "--stats-interval wants seconds"},
      {{"run", "--iface", "wg0", "--config", "c", "--threads", "x"}, "--threads wants a number"},
      {{"run", "--iface", "wg0", "--config", "c", "--x"}, "unknown flag --x"},
      {{"run", "--iface", "wg0", "--config"}, "--config needs a value"},
      {{"run", "--iface", "12", "--config", "c"},
       "invalid interface name \"12\": use 1 to 15 letters, digits or _=+.-, not digits alone "
       "and not starting with \"-\""},
      {{"run", "--iface", "-x", "--config", "c"},
       "invalid interface name \"-x\": use 1 to 15 letters, digits or _=+.-, not digits alone "
       "and not starting with \"-\""},
      {{"show", "../../tmp/x"},
       "invalid interface name \"../../tmp/x\": use 1 to 15 letters, digits or _=+.-, not digits "
       "alone and not starting with \"-\""},
      {{"show", "wg0", "wg1"}, "unexpected argument wg1"},
      {{"show", "--run-dir"}, "--run-dir needs a value"},
      {{"diag", "--verbose"}, "unknown flag --verbose"},
      {{"setconf"}, "setconf needs an interface"},
      {{"setconf", "wg0"}, "setconf needs a config file"},
      {{"set"}, "set needs an interface"},
      {{"set", "wg0"}, "set needs at least one key=value"},
      {{"set", "wg0", "mtu"}, "not a key=value: mtu"},
      {{"up", "--fwmark", "0"},
       "--fwmark 0 would send the tunnel's own UDP into its full-tunnel route; use a nonzero mark "
       "(default 51820)"},
      {{"up", "--http-port", "70000"}, "--http-port is out of range"},
      {{"up", "--http-port", "x"}, "--http-port wants a number"},
      {{"up", "--mtu", "big"}, "--mtu wants a number"},
      {{"up", "--platform", "OpenWrt"},
       "--platform wants 1 to 16 lowercase letters or digits, got OpenWrt"},
      {{"up", "--pair", "x"}, "--pair wants auto or on-demand"},
      {{"up", "--remote-location", "x"}, "--remote-location wants on, off or check"},
      {{"up", "--api", "https://staging.example"},
       "--api: the engine dials only the first-party host (" + api +
           "); a staging or stand-in host is not an option"},
      {{"up", "--nope"}, "unknown flag --nope"},
      {{"verify-release", "--release", "r"}, "verify-release needs --format"},
      {{"verify-release", "--format", "deb"}, "--format is opkg or apk"},
      {{"verify-release", "--format", "opkg"}, "verify-release needs --release"},
      {{"verify-release", "--format", "opkg", "--release", "r"}, "verify-release needs --arch"},
      {{"probe"}, "probe needs --node"},
      {{"probe", "--node", "n"}, "probe needs --url"},
      {{"probe", "--node", "n", "--url", "http://o"}, "probe needs --road"},
      {{"probe", "--road", "x"}, "--road is udp or tcp"},
      {{"probe", "--family", "5"}, "--family is 4 or 6"},
      {{"probe", "--bytes", "0"}, "--bytes wants 1..=4194304"},
      {{"probe", "--url", "ftp://x"}, "--url is an http:// or https:// object"},
      {{"probe", "--route-metric", "0"}, "--route-metric wants a nonzero number"},
      {{"probe", "--fwmark", "0"}, "--fwmark wants a nonzero number"},
      {{"probe", "--node", "n", "--url", "http://o", "--road", "udp", "--lab-hop", "h"},
       "--lab-conf and --lab-hop go together, and the --tcp-* flags need them"},
      {{"probe", "--node", "n", "--url", "http://o", "--road", "udp", "--lab-conf", "c",
        "--lab-hop", "h", "--tcp-sk-pub", "k"},
       "--tcp-ticket and --tcp-sk-pub go together"},
      {{"probe", "--node", "n", "--url", "http://o", "--road", "udp"},
       "probe needs --identity <dir> (or, in a lab, --lab-conf and --lab-hop), not both"},
      {{"vantage"}, "vantage needs --vantage"},
      {{"vantage", "--vantage", "a b", "--identity", "i", "--hold", "h", "--out", "o", "--catalog",
        "c", "--url", "http://o"},
       "--vantage is letters, digits and '-'"},
      {{"vantage", "--ticket-cap", "0"}, "--ticket-cap wants 1..=1000"},
      {{"vantage", "--keep-days", "0"}, "--keep-days wants 1..=365"},
  };
  // The usage text is read once and reused in every case's expected error.
  const std::string text = usage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Result r = run_zq(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zq: " + c.error + "\n\n" + text + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Even with ZQ_LOG=trace in the environment, a probe usage error goes to standard error and
// nothing reaches standard output. Only the start is checked because the usage text follows it.
TEST(ZqBinary, ProbeCommandLineErrorStillGoesToStandardError) {
  const Result r = run_zq({"probe", "--road", "x"}, Options{.env = {"ZQ_LOG=trace"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zq: --road is udp or tcp\n\n"));
}

// Unlike parse errors, these words are refused before option parsing: they exit 1 with one line
// and no usage text.
TEST(ZqBinary, WordsHandledBeforeParsing) {
  const struct {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"mesh", "status"}, 1, "zq: this build has no mesh: rebuild with --features mesh\n"},
      {{"share"}, 1, "zq: this build has no mesh: rebuild with --features mesh\n"},
      {{"exits", "order", "a"}, 1, "zq: this build has no mesh: rebuild with --features mesh\n"},
      {{"qlink", "--iface", "x", "--pq-two-hops"}, 1, "zq: qlink: unknown flag --pq-two-hops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = run_zq(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Each case is a failure at run time rather than a command-line error, so it exits 1 with one line
// and no usage text. Standard output is not checked.
TEST(ZqBinary, CommandsNotInThisBuildFailWithOneLine) {
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      // run is built: a missing file is its own one-line failure, before anything is created.
      {{"run", "--iface", "wg0", "--config", "/nonexistent.conf"},
       "zq: reading /nonexistent.conf: No such file or directory\n"},
      // An endless device is refused by type, not read until memory runs out.
      {{"run", "--iface", "wg0", "--config", "/dev/zero"},
       "zq: reading /dev/zero: not a regular file\n"},
      // ask is built: its own option errors come before the root check, without usage text.
      {{"ask", "--fwmark", "x"}, "zq: --fwmark wants a number\n"},
      // up is built: a self-test URL it cannot use fails before anything is touched.
      {{"up", "--http-selftest", "ftp://host/"},
       "zq: http-selftest FAILED: --http-selftest wants an http:// URL\n"},
      // probe is built: an identity without its key fails before any call or file.
      {{"probe", "--node", "n", "--url", "http://o", "--road", "tcp", "--identity", "/s"},
       "zq: probe: /s holds no machine key: register the identity with `zq up` first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = run_zq(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ZqBinary, AStatsPathThatIsNotOursFailsBeforeTheDeviceExists) {
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory.
  char tmpl[] = "/tmp/zq-binstats-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string link = dir + "/link";
  // The link points at a path that never exists. The later check shows that opening the stats file
  // through the link did not create its target.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
  const std::string conf = std::string(ZQ_FIXTURES) + "/cli/full.conf";
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {fifo, "not a regular file"},
      {link, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The interface name is one no other test creates.
    const Result r = run_zq({"run", "--iface", "zqbs9", "--config", conf, "--stats", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zq: opening stats file " + c.path + ": " + c.why + "\n");
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
  // The error_code overload keeps a cleanup failure from throwing.
  std::filesystem::remove_all(dir, ec);
}

// pubkey reads a private key from standard input. Input that is not a key exits 1 with the
// key-length error and prints nothing to standard output.
TEST(ZqBinary, PubkeyOfTheRfc7748Key) {
  const Result r = run_zq({"pubkey"}, Options{.input = zq::cli::test_util::kAlicePriv + "\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zq::cli::test_util::kAlicePub + "\n");
  EXPECT_EQ(r.err, "");

  const Result bad = run_zq({"pubkey"}, Options{.input = "not a key\n"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "zq: bad private key: invalid key length\n");
  EXPECT_EQ(bad.out, "");
}

TEST(ZqBinary, GenkeyAgreesWithWg) {
  // The test is skipped rather than failed when the wg tool is missing, because it needs wg as a
  // second derivation of the public key.
  if (access("/usr/bin/wg", X_OK) != 0) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  for (int i = 0; i < 3; ++i) {
    const Result key = run_zq({"genkey"});
    ASSERT_EQ(key.status, 0);
    // 32 bytes in padded base64 take 44 characters, plus the trailing newline, which makes 45.
    ASSERT_EQ(key.out.size(), 45u);
    const Result ours = run_zq({"pubkey"}, Options{.input = key.out});
    ASSERT_EQ(ours.status, 0) << ours.err;

    // The same key through `wg pubkey`, as an independent derivation.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/wg", "wg", "pubkey", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The key is sent with its newline, and the write end is closed right after, so wg sees end of
    // input.
    ASSERT_EQ(write(in[1], key.out.data(), key.out.size()), 45);
    close(in[1]);
    std::string theirs;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) theirs.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    // Both outputs end in a newline, so the two strings are compared whole.
    EXPECT_EQ(ours.out, theirs);
  }
}

// The child closes these descriptors after setting up the memory files, so the program starts with
// fd 0 or fd 1 not open.
TEST(ZqBinary, ClosedStandardDescriptorsAreReopened) {
  // stdin closed: read as empty (the null device), not as a descriptor error.
  const Result r = run_zq({"pubkey"}, Options{.close_stdin = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zq: bad private key: invalid key length\n");

  // stdout closed: the key goes to the null device and the command still works.
  const Result g = run_zq({"genkey"}, Options{.close_stdout = true});
  EXPECT_EQ(g.signal, 0);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.err, "");
}

// SIGPIPE was reset to its default in the child, yet writing to a pipe with no reader must give
// exit 1 and a message, not a death by signal.
TEST(ZqBinary, AClosedPipeIsAnErrorNotASignal) {
  for (const Args& a : {Args{"help"}, Args{"genkey"}}) {
    SCOPED_TRACE(a[0]);
    const Result r = run_zq(a, Options{.stdout_to_broken_pipe = true});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zq: writing standard output: Broken pipe\n");
  }
}

// The public values of this build's test profile (<build>/testsvc/profile.json, beside
// zq-testsvc).
zq::json::Json test_profile() {
  // The profile is looked up in the testsvc directory beside the ZQ_TESTSVC_BINARY executable.
  const auto path =
      std::filesystem::path(ZQ_TESTSVC_BINARY).parent_path() / "testsvc" / "profile.json";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = zq::json::parse(ss.str());
  EXPECT_TRUE(v && v->is_object()) << "cannot read " << path;
  // On failure this returns an empty object, so later lookups give empty defaults and the tests
  // that use them fail on their own assertions.
  return v ? *v : zq::json::Json::object();
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing "hosts" object or a missing role gives an empty string.
std::string profile_host(const zq::json::Json& profile, const char* role) {
  return profile.value("hosts", zq::json::Json::object()).value(role, std::string());
}

// For help, an unknown command and an unknown flag, the two binaries must match in status,
// standard output and standard error.
TEST(ZqTestsvc, SpeaksTheSameCommandLineAsZq) {
  Options testsvc;
  testsvc.binary = ZQ_TESTSVC_BINARY;
  for (const Args& a : {Args{"--help"}, Args{"HELP"}, Args{"up", "--nope"}}) {
    SCOPED_TRACE(a[0]);
    const Result zq = run_zq(a);
    const Result other = run_zq(a, testsvc);
    EXPECT_EQ(other.status, zq.status);
    EXPECT_EQ(other.out, zq.out);
    EXPECT_EQ(other.err, zq.err);
  }
}

// The test trust (CA, catalog keys, release key) and the test hosts exist only in zq-testsvc:
// no production build can trust them or dial them.
TEST(ZqTestsvc, HoldsTheTestProfileAndZqHoldsNoneOfIt) {
  const zq::json::Json profile = test_profile();
  std::vector<std::string> values = {"zq.test"};
  for (const char* key : {"catalog_keys", "web_anchors"})
    for (const auto& v : profile.value(key, zq::json::Json::array())) values.push_back(v);
  values.push_back(profile.value("release_key", std::string()));
  // "zq.test" plus the release key account for two values, so the two arrays together must hold
  // three entries.
  ASSERT_EQ(values.size(), 5u);
  const std::string zq = file_bytes(ZQ_BINARY);
  const std::string testsvc = file_bytes(ZQ_TESTSVC_BINARY);
  ASSERT_FALSE(zq.empty());
  for (const std::string& v : values) {
    // Values shorter than 7 bytes could turn up by chance in a binary, which would make the checks
    // below meaningless.
    ASSERT_GE(v.size(), 7u);
    EXPECT_EQ(zq.find(v), std::string::npos) << "zq holds " << v;
    EXPECT_NE(testsvc.find(v), std::string::npos) << "zq-testsvc lacks " << v;
  }
}

// Each program accepts exactly the api URL of its own profile and names it when refusing.
TEST(ZqTestsvc, EachProgramAcceptsOnlyItsOwnServiceUrl) {
  // Each binary is given the other's api URL. It must exit 2 and name its own host in the refusal.
  const std::string test_api = "https://" + profile_host(test_profile(), "api");
  const std::string production_api = "https://" + std::string(zq::service_profile().hosts[0]);
  ASSERT_NE(test_api, production_api);
  Options testsvc;
  testsvc.binary = ZQ_TESTSVC_BINARY;
  const auto refusal = [](const std::string& url) {
    return "--api: the engine dials only the first-party host (" + url +
           "); a staging or stand-in host is not an option";
  };
  const Result zq = run_zq({"up", "--api", test_api});
  EXPECT_EQ(zq.status, 2);
  EXPECT_NE(zq.err.find(refusal(production_api)), std::string::npos) << zq.err;
  const Result other = run_zq({"up", "--api", production_api}, testsvc);
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find(refusal(test_api)), std::string::npos) << other.err;
}

}  // namespace
