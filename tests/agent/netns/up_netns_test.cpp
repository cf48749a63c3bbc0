// `zq up` as a process in a network namespace of the test's own (loopback only, so nothing it
// tries reaches past it): the self-test against python's HTTP server, the exit status without a
// TUN device, a machine key that does not read, the run directory's checks and safe forms, and a
// second agent on an interface that is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/state.h"
#include "base/clock.h"
#include "support/run_helpers.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test_support::Child;
using test_support::eventually;
using test_support::ShResult;

// What a finished process printed, its exit status and its peak resident memory.
struct Finished {
  std::string out;
  std::string err;
  // Stays -1 only if the process is never waited for; otherwise it is set from the wait status.
  int status = -1;
  // The peak resident memory that wait4 reports for the waited process, in KiB.
  long max_rss_kib = 0;
};

// Runs argv to its end with standard output and error in files of `dir`.
Finished run_to_end(const std::vector<std::string>& argv, const std::string& dir) {
  // The file names are fixed, so every run in the same folder overwrites the previous run's
  // output.
  const std::string out = dir + "/out", err = dir + "/err";
  const pid_t pid = ::fork();
  // In the child: standard output and error go to the two files, then argv[0] is looked up on
  // PATH; exit status 127 means exec failed.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Finished f;
  int st = 0;
  // wait4 gives both the exit status and the resource use of this one child, which carries the
  // peak memory.
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  // A process ended by a signal is reported as 128, whatever the signal was.
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  f.max_rss_kib = ru.ru_maxrss;
  f.out = test::slurp(out);
  f.err = test::slurp(err);
  return f;
}

// Keeps the permission bits together with setuid, setgid and sticky, so 01777 can be compared
// whole.
mode_t mode_of(const std::string& path) { return test::stat_of(path).st_mode & 07777; }

class UpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces";
    // The pid modulo 10000 keeps the name short, and the counter keeps tests in one process apart:
    // pid 123456 on its third test gives "a11n3456x3".
    static std::atomic<int> count{0};
    ns_ = "a11n" + std::to_string(::getpid() % 10000) + "x" + std::to_string(++count);
    ASSERT_EQ(test_support::sh("ip netns add " + ns_).status, 0);
    ASSERT_EQ(test_support::sh("ip -n " + ns_ + " link set lo up").status, 0);
  }
  void TearDown() override {
    // ns_ is still empty when SetUp skipped, so no delete is attempted.
    if (!ns_.empty()) test_support::sh("ip netns del " + ns_);
  }

  std::vector<std::string> in_ns(std::vector<std::string> argv) const {
    // Prefixes the command with "ip netns exec <ns>" so it runs inside this test's namespace.
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  // `zq up` with these options, run to its end inside the namespace.
  Finished up(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{ZQ_BINARY, "up"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_to_end(in_ns(argv), dir_.path());
  }
  // `zq up` in the background; its log is "<name>.log" in the test's folder.
  std::unique_ptr<Child> start(const std::vector<std::string>& options,
                               const std::string& name = "agent") const {
    std::vector<std::string> argv{ZQ_BINARY, "up"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Child>(in_ns(argv), dir_.file(name + ".log"));
  }
  static bool logged(const Child& child, const std::string& text) {
    // Polls the child's log for up to 60 seconds.
    return eventually([&] { return child.log().find(text) != std::string::npos; },
                      std::chrono::seconds(60));
  }

  std::string ns_;
  test_support::TempDir dir_{"zq-a11-up"};
};

TEST_F(UpNetns, TheSelftestCountsTheBodyTouchesNothingAndKeepsItsMemoryFlat) {
  const std::string www = dir_.file("www");
  ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((www + "/moved").c_str(), 0755), 0);
  test::put(www + "/small", "hello");
  ASSERT_EQ(::truncate((www + "/small").c_str(), 5), 0);
  test::put(www + "/big", "");
  // 100 << 20 is 104857600 bytes, the count the self-test must report below.
  ASSERT_EQ(::truncate((www + "/big").c_str(), 100 << 20), 0);
  Child server(in_ns({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                      www, "8080"}),
               dir_.file("server.log"));
  ASSERT_TRUE(eventually([&] {
    return test_support::sh("ip netns exec " + ns_ + " ss -H -tln").out.find("127.0.0.1:8080") !=
           std::string::npos;
  }));

  const std::string state = dir_.file("state");
  const Finished small = up({"--state", state, "--http-selftest", "http://127.0.0.1:8080/small"});
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out, "http-selftest OK (5 bytes)\n");
  // The self-test alone never creates the state directory.
  EXPECT_FALSE(test_support::exists(state));

  // A mark of 0 is fine for the self-test alone.
  const Finished unmarked =
      up({"--fwmark", "0", "--state", state, "--http-selftest", "http://127.0.0.1:8080/small"});
  EXPECT_EQ(unmarked.status, 0) << unmarked.err;
  EXPECT_EQ(unmarked.out, "http-selftest OK (5 bytes)\n");

  // python answers a directory without its "/" with a redirect.
  const Finished moved = up({"--state", state, "--http-selftest", "http://127.0.0.1:8080/moved"});
  // A 301 is a failure with exit status 1, and nothing is printed on standard output.
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(moved.err, "zq: http-selftest FAILED: HTTP 301\n");
  EXPECT_EQ(moved.out, "");

  const Finished big = up({"--state", state, "--http-selftest", "http://127.0.0.1:8080/big"});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, "http-selftest OK (104857600 bytes)\n");
  // The answer is counted, not kept: the peak stays within a few MiB of the small one's.
  EXPECT_LT(big.max_rss_kib, small.max_rss_kib + 8 * 1024)
      << big.max_rss_kib << " KiB against " << small.max_rss_kib << " KiB";
  EXPECT_FALSE(test_support::exists(state));

  // --api takes exactly the build's own service URL: the test build's is the production
  // build's stand-in, and neither takes the other's.
  const std::string test_api = "https://api.zq.test";
  // The --api value sits at index 5 (binary, up, --state, path, --api, URL), which is the slot
  // replaced below.
  std::vector<std::string> testsvc{
      ZQ_TESTSVC_BINARY, "up",     "--state",         state,
      "--api",           test_api, "--http-selftest", "http://127.0.0.1:8080/small"};
  const Finished own = run_to_end(in_ns(testsvc), dir_.path());
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "http-selftest OK (5 bytes)\n");
  const Finished foreign =
      up({"--state", state, "--api", test_api, "--http-selftest", "http://127.0.0.1:8080/small"});
  // An --api value this build does not take is an option error, status 2.
  EXPECT_EQ(foreign.status, 2);
  const std::string prefix = "zq: --api: the engine dials only the first-party host (";
  ASSERT_EQ(foreign.err.rfind(prefix, 0), 0u) << foreign.err;
  // The production build's URL is read from its own message, between the prefix and the first ")".
  const std::string production_api =
      foreign.err.substr(prefix.size(), foreign.err.find(')') - prefix.size());
  EXPECT_NE(production_api, test_api);
  testsvc[5] = production_api;
  const Finished refused = run_to_end(in_ns(testsvc), dir_.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.rfind("zq: --api: the engine dials only the first-party host (" + test_api +
                                  "); a staging or stand-in host is not an option\n",
                              0),
            0u)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(test_support::exists(state));

  // The status page's port is taken by the server: the agent stops there, its device closed.
  const Finished taken = up({"--iface", "a11p0", "--state", state, "--http-port", "8080"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "zq: binding the status page to port 8080: Address already in use\n");
  // The device's socket is gone, which shows the device was closed before the process exited.
  EXPECT_FALSE(test_support::exists(test_support::socket_path("a11p0")));
}

TEST_F(UpNetns, MeshIsRefusedOnceTheDeviceExistsAndTheDeviceGoesWithIt) {
  const Finished f =
      up({"--iface", "a11m0", "--http-port", "0", "--mesh", "--state", dir_.file("state")});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "zq: --mesh: this build has no mesh, rebuild with --features mesh\n");
  // "Device started" shows the device was up before --mesh was refused.
  EXPECT_NE(f.out.find("Device started"), std::string::npos) << f.out;
  EXPECT_FALSE(test_support::exists(test_support::socket_path("a11m0")));
}

TEST_F(UpNetns, WithoutATunDeviceTheExitStatusIs78) {
  const std::string state = dir_.file("state");
  // /dev/net hidden under an empty file system of a private mount namespace.
  const Finished f =
      run_to_end({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs none /dev/net && exec ip netns exec " + ns_ + " " + ZQ_BINARY +
                      " up --iface a11t78 --http-port 0 --state " + state},
                 dir_.path());
  EXPECT_EQ(f.status, 78) << f.err;
  EXPECT_EQ(f.err.rfind("zq: ne.host_unsupported reason=tun: creating a11t78: ", 0), 0u) << f.err;
}

TEST_F(UpNetns, AMachineKeyThatDoesNotReadStopsTheStartAndStaysAsItWas) {
  const std::string state = dir_.file("state");
  // The state directory is made by the test, so only the key inside it is at fault.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const std::string key = state + "/machine.key";
  test::put(key, "not a key\n");
  const Finished f = up({"--iface", "a11k0", "--http-port", "0", "--state", state});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "zq: machine key at " + key + " is not 64 hex characters; refusing to mint over it\n");
  // The unreadable key is left byte for byte as it was, not replaced by a new one.
  EXPECT_EQ(test::slurp(key), "not a key\n");
  EXPECT_FALSE(test_support::exists(test_support::socket_path("a11k0")));
}

TEST_F(UpNetns, WithTheControlSocketTheRunDirectoryMustBeRootsOwnAndPrivate) {
  const std::string real = dir_.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string theirs = dir_.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  // Owned by uid 1000, so the ownership check fails while the mode alone would pass.
  ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
  char shared_tmpl[] = "/tmp/zq-a11-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(shared_tmpl), nullptr);
  const std::string shared = shared_tmpl;
  // World-writable with the sticky bit, like a shared temporary directory.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const struct {
    std::string run_dir;
    std::string err;
  } cases[] = {
      {link, link + " is not a directory (a symlink is refused)"},
      {theirs, theirs + " is owned by uid 1000, not 0"},
      {shared, shared +
                   " is open to other users (world-writable or sticky); give zq a run directory "
                   "of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_dir);
    const Finished f = up({"--iface", "a11c0", "--http-port", "0", "--ctl", "--state",
                           dir_.file("state"), "--run-dir", c.run_dir});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "zq: " + c.err + "\n");
    // No control socket is made under the fixed run path for any refused run directory.
    EXPECT_FALSE(test_support::exists("/var/run/quorvelle/a11c0.ctl"));
  }
  // The refused directories keep their modes: the checks change none of them.
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_EQ(mode_of(theirs), 0755u);
  EXPECT_EQ(mode_of(real), 0700u);
  ::rmdir(shared.c_str());
}

TEST_F(UpNetns, WithoutTheControlSocketALinkedRunDirectoryIsTakenAndAMissingOneIsMade0755) {
  const std::string real = dir_.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  {
    auto agent = start(
        {"--iface", "a11l0", "--http-port", "0", "--state", dir_.file("state"), "--run-dir", link});
    // Past the run directory's checks: the agent is at its catalog.
    EXPECT_TRUE(logged(*agent, "catalog unreachable, retrying in")) << agent->log();
    // Without --ctl the linked directory keeps 0755; with --ctl (below) the run directory ends up
    // 0700.
    EXPECT_EQ(mode_of(real), 0755u);
  }
  // Under umask 0 a missing run directory is still closed to other users' writes.
  const std::string made = dir_.file("made/run");
  // umask 0 is set in the shell, which then execs zq, so zq starts with that umask.
  Child agent(in_ns({"sh", "-c",
                     std::string("umask 0; exec ") + ZQ_BINARY +
                         " up --iface a11l1 --http-port 0 --state " + dir_.file("state2") +
                         " --run-dir " + made}),
              dir_.file("made.log"));
  EXPECT_TRUE(logged(agent, "status page off (--http-port 0)")) << agent.log();
  // Both the run directory and its missing parent are made 0755 despite umask 0, and the state
  // directory 0700.
  EXPECT_EQ(mode_of(made), 0755u);
  EXPECT_EQ(mode_of(dir_.file("made")), 0755u);
  EXPECT_EQ(mode_of(dir_.file("state2")), 0700u);
}

TEST_F(UpNetns, ALinkPlantedAsStatusJsonIsReplacedNotFollowed) {
  const std::string run = dir_.file("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  const std::string other = dir_.file("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  test::put(other + "/target", "keep");
  // status.json is planted as a symlink to a file outside the run directory.
  ASSERT_EQ(::symlink((other + "/target").c_str(), (run + "/status.json").c_str()), 0);
  auto agent = start({"--iface", "a11j0", "--http-port", "0", "--ctl", "--state",
                      dir_.file("state"), "--run-dir", run});
  ASSERT_TRUE(logged(*agent, "control socket listening")) << agent->log();
  EXPECT_EQ(test::slurp(other + "/target"), "keep");
  // Nothing was added next to the target either.
  EXPECT_EQ(test::names_in(other), std::vector<std::string>{"target"});
  const struct stat st = test::stat_of(run + "/status.json");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(test::slurp(run + "/status.json").find("\"state\""), std::string::npos);
  // With --ctl the run directory ends up 0700.
  EXPECT_EQ(mode_of(run), 0700u);
}

TEST_F(UpNetns, ALiveSavedSessionIsReappliedToTheNewDevice) {
  const std::string state = dir_.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  State saved;
  // Expires an hour from now, so the saved session still counts as live at start.
  saved.session_expires = static_cast<int64_t>(wall_clock_secs()) + 3600;
  test::put(state + "/state.json", render_state(saved));
  test::put(state + "/session.conf",
            "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
            "Address = 100.80.0.2/32\n\n[Peer]\n"
            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
            "AllowedIPs = 10.99.0.0/24\nEndpoint = 127.0.0.1:51999\n");
  auto agent = start({"--iface", "a11r0", "--http-port", "0", "--state", state});
  ASSERT_TRUE(logged(*agent,
                     "reapplied the last session from session.conf — still live, no reconnect "
                     "needed expires_at=" +
                         std::to_string(saved.session_expires)))
      << agent->log();
  // zq show is run inside the namespace, where a11r0 exists.
  const ShResult show = test_support::sh("ip netns exec " + ns_ + " " + ZQ_BINARY + " show a11r0");
  EXPECT_NE(show.out.find("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("allowed ips: 10.99.0.0/24"), std::string::npos) << show.out;
  const ShResult addr = test_support::sh("ip -n " + ns_ + " addr show dev a11r0");
  EXPECT_NE(addr.out.find("100.80.0.2/32"), std::string::npos) << addr.out;
  const ShResult route = test_support::sh("ip -n " + ns_ + " route show dev a11r0");
  EXPECT_NE(route.out.find("10.99.0.0/24"), std::string::npos) << route.out;
}

TEST_F(UpNetns, ASecondAgentOnATakenInterfaceFailsAndLeavesTheFirstOnesSockets) {
  // The first agent's log goes to "first.log" in the test folder.
  auto first = start(
      {"--iface", "a11d0", "--http-port", "0", "--ctl", "--state", dir_.file("state1")}, "first");
  ASSERT_TRUE(logged(*first, "control socket listening")) << first->log();
  const Finished second =
      up({"--iface", "a11d0", "--http-port", "0", "--ctl", "--state", dir_.file("state2")});
  EXPECT_EQ(second.status, 1) << second.err;
  // The second agent fails while creating the device.
  EXPECT_EQ(second.err.rfind("zq: creating a11d0: ", 0), 0u) << second.err;
  EXPECT_TRUE(test_support::exists(test_support::socket_path("a11d0")));
  EXPECT_TRUE(test_support::exists("/var/run/quorvelle/a11d0.ctl"));
  // The first agent still answers on both.
  const ShResult ctl = test_support::sh(std::string(ZQ_BINARY) + " ctl --iface a11d0 status");
  EXPECT_EQ(ctl.status, 0) << ctl.out;
  EXPECT_NE(ctl.out.find("\"ok\":true"), std::string::npos) << ctl.out;
  const ShResult show = test_support::sh(std::string(ZQ_BINARY) + " show a11d0");
  EXPECT_EQ(show.status, 0) << show.out;
}

// A service manager stops zq up with SIGTERM, often while start-up still waits for a catalog (the
// production hosts are unreachable here). It must end in order: a process killed by the signal
// leaves its sockets behind, and every `zq show` then fails on them.
TEST_F(UpNetns, SigtermDuringStartUpEndsInOrderAndRemovesTheSockets) {
  auto agent =
      start({"--iface", "a11t0", "--http-port", "0", "--ctl", "--state", dir_.file("state")});
  // Waiting for the catalog retry makes sure SIGTERM arrives while start-up is still pending.
  ASSERT_TRUE(logged(*agent, "catalog unreachable, retrying in")) << agent->log();
  agent->signal(SIGTERM);
  // A clean exit with status 0 within 30 seconds, not a death by the signal.
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(30)), 0) << agent->log();
  EXPECT_NE(agent->log().find("the tunnel device stopped during start-up: exiting"),
            std::string::npos)
      << agent->log();
  EXPECT_FALSE(test_support::exists(test_support::socket_path("a11t0")));
  EXPECT_FALSE(test_support::exists("/var/run/quorvelle/a11t0.ctl"));
}

}  // namespace
}  // namespace zq::agent
