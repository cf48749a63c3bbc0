/*
 * Tests run_main, which picks a command from the first word and calls the matching slot of a
 * Drivers table, together with set_keys and the built-in key commands. Fake fills every slot with
 * a lambda that records its name, keeps the arguments given to qlink and ctl, and returns success
 * or a set error. Tests can therefore see which driver ran and how its result became an exit
 * status and stderr text. MemStreams provides in-memory standard streams, run_to_full_device sends
 * stdout to /dev/full, and OneReplyDevice answers a single UAPI connection for set_keys.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "cli/cli_test_util.h"
#include "cli/commands_stub.h"
#include "cli/usage.h"
#include "support/mem_streams.h"

namespace zq::cli {
namespace {

using Args = std::vector<std::string>;

// Standard streams in memory: input from a string, output and error collected.
using test::MemStreams;

// Prepends "zq" as the program name, as run_main expects it in front of the command word.
int run(const Args& words, MemStreams& s, const Drivers& d) {
  Args args = words;
  args.insert(args.begin(), "zq");
  return run_main(args, s.io, d);
}

// As run, with standard output on /dev/full: every write fails with ENOSPC.
int run_to_full_device(const Args& words, MemStreams& s, const Drivers& d) {
  std::FILE* full = std::fopen("/dev/full", "w");
  EXPECT_NE(full, nullptr);
  if (full == nullptr) return -1;
  // Only stdout is replaced; stdin and stderr stay in memory so the error message can still be
  // checked.
  Streams io = s.io;
  io.out = full;
  Args args = words;
  args.insert(args.begin(), "zq");
  const int status = run_main(args, io, d);
  std::fclose(full);
  return status;
}

// Drivers that record which one ran and answer what the test sets.
struct Fake {
  std::vector<std::string> calls;
  std::string error;  // empty: success
  std::string text = "text from the driver\n";
  Args passed;
  int ctl_status = 0;
  ProbeStatus probe_status = ProbeStatus::VerdictPrinted;

  // The name is recorded before the result is chosen, so calls shows that a driver ran even when
  // it fails.
  tl::expected<void, std::string> outcome(const char* name) {
    calls.push_back(name);
    if (error.empty()) return {};
    return tl::make_unexpected(error);
  }

  Drivers drivers() {
    Drivers d;
    d.qlink = [this](std::span<const std::string> a) {
      passed.assign(a.begin(), a.end());
      return outcome("qlink");
    };
    // Unlike the others, ctl returns an int, and run_main uses it directly as the exit status.
    d.ctl = [this](std::span<const std::string> a, const Streams&) {
      passed.assign(a.begin(), a.end());
      calls.push_back("ctl");
      return ctl_status;
    };
    d.run = [this](const RunCommand&) { return outcome("run"); };
    d.show = [this](const ShowCommand&) -> tl::expected<std::string, std::string> {
      auto r = outcome("show");
      if (!r) return tl::make_unexpected(r.error());
      return text;
    };
    d.diag = [this](const DiagCommand&) -> tl::expected<std::string, std::string> {
      auto r = outcome("diag");
      if (!r) return tl::make_unexpected(r.error());
      return text;
    };
    d.setconf = [this](const SetconfCommand&) { return outcome("setconf"); };
    d.set = [this](const SetCommand&) { return outcome("set"); };
    d.up = [this](const UpCommand&) { return outcome("up"); };
    d.ask = [this](const AskCommand&) { return outcome("ask"); };
    d.verify_release =
        [this](const VerifyReleaseCommand&) -> tl::expected<std::string, std::string> {
      auto r = outcome("verify-release");
      if (!r) return tl::make_unexpected(r.error());
      return text;
    };
    d.probe = [this](const ProbeCommand&) -> tl::expected<ProbeStatus, std::string> {
      auto r = outcome("probe");
      if (!r) return tl::make_unexpected(r.error());
      return probe_status;
    };
    d.vantage = [this](const VantageCommand&) { return outcome("vantage"); };
    return d;
  }
};

// Complete argument lists that parse, so dispatch tests reach the probe and vantage drivers.
const Args kProbe = {"probe", "--node",      "n",          "--road", "udp",
                     "--url", "https://o/x", "--identity", "/s"};
const Args kVantage = {"vantage", "--vantage", "v",         "--identity", "i",     "--hold",    "h",
                       "--out",   "o",         "--catalog", "c",          "--url", "http://o/x"};

// Each mesh word, even followed by an unknown flag, exits 1 with the same single line, and no
// driver is called.
TEST(Dispatch, MeshWordsAreRefusedBeforeParsing) {
  for (const Args& a : {Args{"mesh", "status"}, Args{"share"}, Args{"exit", "on"}, Args{"exits"},
                        Args{"name", "public", "on"}, Args{"mesh", "--bogus-flag"}}) {
    SCOPED_TRACE(a[0]);
    Fake f;
    MemStreams s;
    EXPECT_EQ(run(a, s, f.drivers()), 1);
    EXPECT_EQ(s.err(), "zq: this build has no mesh: rebuild with --features mesh\n");
    EXPECT_EQ(s.out(), "");
    EXPECT_TRUE(f.calls.empty());
  }
}

// qlink and ctl receive the words after the command unparsed, including unknown flags. A qlink
// error is prefixed with "zq: qlink: ", and ctl's status passes through unchanged.
TEST(Dispatch, LabAndControlWordsGoToTheirDriversUnparsed) {
  Fake f;
  MemStreams s;
  EXPECT_EQ(run({"qlink", "--iface", "x", "--bogus"}, s, f.drivers()), 0);
  EXPECT_EQ(f.passed, (Args{"--iface", "x", "--bogus"}));
  EXPECT_EQ(s.err(), "");

  Fake g;
  g.error = "--iface is required";
  MemStreams s2;
  EXPECT_EQ(run({"qlink"}, s2, g.drivers()), 1);
  EXPECT_EQ(g.calls, std::vector<std::string>{"qlink"});
  EXPECT_TRUE(g.passed.empty());
  EXPECT_EQ(s2.err(), "zq: qlink: --iface is required\n");

  for (int status : {0, 1}) {
    Fake c;
    c.ctl_status = status;
    MemStreams s3;
    EXPECT_EQ(run({"ctl", "--iface", "wg0", "status"}, s3, c.drivers()), status);
    EXPECT_EQ(c.passed, (Args{"--iface", "wg0", "status"}));
  }
}

// A bad command or bad flags exit 2. Stderr holds "zq: " and the message, then a blank line, the
// usage text and a newline, and no driver is called. Command words are case-sensitive, so HELP is
// unknown.
TEST(Dispatch, CommandLineErrorShowsTheUsageAndExitsTwo) {
  for (const Args& a : {Args{"HELP"}, Args{"run", "--config", "c"}, Args{"probe", "--node"}}) {
    Fake f;
    MemStreams s;
    EXPECT_EQ(run(a, s, f.drivers()), 2);
    const std::string err = s.err();
    EXPECT_TRUE(err.starts_with("zq: ")) << err;
    EXPECT_TRUE(err.ends_with("\n\n" + std::string(usage_text()) + "\n")) << err;
    EXPECT_EQ(s.out(), "");
    EXPECT_TRUE(f.calls.empty());
  }
  Fake f;
  MemStreams s;
  EXPECT_EQ(run({"HELP"}, s, f.drivers()), 2);
  EXPECT_EQ(s.err(), "zq: unknown command HELP\n\n" + std::string(usage_text()) + "\n");
}

TEST(Dispatch, HelpWritesTheUsageExactly) {
  // No arguments, help, -h and --help all print the usage to stdout and exit 0.
  for (const Args& a : {Args{}, Args{"help"}, Args{"-h"}, Args{"--help"}}) {
    Fake f;
    MemStreams s;
    EXPECT_EQ(run(a, s, f.drivers()), 0);
    EXPECT_EQ(s.out(), std::string(usage_text()));
    EXPECT_EQ(s.err(), "");
  }
}

// Each command reaches exactly its driver. A driver error exits 1 with one stderr line; probe and
// vantage add their command name to the prefix, the others use only "zq: ".
TEST(Dispatch, EachCommandRunsItsDriver) {
  const struct {
    Args args;
    const char* driver;
  } cases[] = {
      {{"run", "--iface", "wg0", "--config", "c"}, "run"},
      {{"show"}, "show"},
      {{"diag", "wg0"}, "diag"},
      {{"setconf", "wg0", "c"}, "setconf"},
      {{"set", "wg0", "a=b"}, "set"},
      {{"up"}, "up"},
      {{"ask", "hello"}, "ask"},
      {{"verify-release", "--release", "r", "--arch", "a", "--format", "opkg"}, "verify-release"},
      {kProbe, "probe"},
      {kVantage, "vantage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    Fake ok;
    MemStreams s;
    EXPECT_EQ(run(c.args, s, ok.drivers()), 0);
    EXPECT_EQ(ok.calls, std::vector<std::string>{c.driver});
    EXPECT_EQ(s.err(), "");

    Fake bad;
    bad.error = "it broke";
    MemStreams s2;
    EXPECT_EQ(run(c.args, s2, bad.drivers()), 1);
    EXPECT_EQ(bad.calls, std::vector<std::string>{c.driver});
    const std::string std_prefix = c.args[0] == "probe" || c.args[0] == "vantage"
                                       ? "zq: " + c.args[0] + ": "
                                       : std::string("zq: ");
    // One line, never the usage.
    EXPECT_EQ(s2.err(), std_prefix + "it broke\n");
  }
}

// Driver text is written as it is, with no newline added, even when it already ends in a blank
// line.
TEST(Dispatch, ShowAndDiagTextIsWrittenUnchanged) {
  for (const Args& a : {Args{"show", "wg0"}, Args{"diag", "--json"}}) {
    Fake f;
    f.text = "interface: wg0\n  listening port: 51820\n\n";
    MemStreams s;
    EXPECT_EQ(run(a, s, f.drivers()), 0);
    EXPECT_EQ(s.out(), f.text);
  }
}

TEST(Dispatch, VerifyReleaseRecordIsOneLineAndAFailedWriteFails) {
  const Args a = {"verify-release", "--release", "r", "--arch", "a", "--format", "opkg"};
  Fake f;
  f.text = R"({"arch":"a"})";
  MemStreams s;
  EXPECT_EQ(run(a, s, f.drivers()), 0);
  // A record gets a trailing newline added, unlike show and diag text.
  EXPECT_EQ(s.out(), f.text + "\n");

  // A record that never reached its reader must not look like an accepted release.
  MemStreams s2;
  EXPECT_EQ(run_to_full_device(a, s2, f.drivers()), 1);
  EXPECT_EQ(s2.err(), "zq: writing standard output: No space left on device\n");
}

// An error beginning with "ne.host_unsupported" followed by a space exits 78. The bare word, a
// longer word, or a leading space exits 1. Stderr always repeats the error after "zq: ".
TEST(Dispatch, UpExitStatus) {
  const struct {
    std::string error;
    int status;
  } cases[] = {
      {"", 0},
      {"ne.host_unsupported reason=tun", 78},
      {"ne.host_unsupported ", 78},
      {"ne.host_unsupported", 1},
      {"ne.host_unsupportedx", 1},
      {" ne.host_unsupported reason=tun", 1},
      {"reading machine key at /etc/quorvelle: denied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fake f;
    f.error = c.error;
    MemStreams s;
    EXPECT_EQ(run({"up"}, s, f.drivers()), c.status);
    EXPECT_EQ(s.err(), c.error.empty() ? "" : "zq: " + c.error + "\n");
  }
}

// NotOffered exits 3 with a probe-prefixed message and nothing on stdout. logs_to_stderr is true
// only when the word right after the program name is probe.
TEST(Dispatch, ProbeExitStatus) {
  Fake f;
  f.probe_status = ProbeStatus::NotOffered;
  MemStreams s;
  EXPECT_EQ(run(kProbe, s, f.drivers()), 3);
  EXPECT_EQ(s.err(), "zq: probe: the exit does not offer that road in that family\n");
  EXPECT_EQ(s.out(), "");
  EXPECT_TRUE(logs_to_stderr(Args{"zq", "probe"}));
  EXPECT_FALSE(logs_to_stderr(Args{"zq", "run"}));
  EXPECT_FALSE(logs_to_stderr(Args{"zq"}));
  EXPECT_FALSE(logs_to_stderr(Args{"zq", "show", "probe"}));
}

// A stand-in for a running device's UAPI socket: answers one connection with a fixed reply and
// keeps the request it read.
class OneReplyDevice {
 public:
  OneReplyDevice(const std::string& iface, std::string reply) : reply_(std::move(reply)) {
    char tmpl[] = "/tmp/zq-set-XXXXXX";
    // mkdtemp fills in the template with a new unique directory; the socket inside it is named
    // after the interface with a .sock suffix.
    dir_ = mkdtemp(tmpl);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + iface + ".sock";
    // addr is zero-initialised and at most size minus one bytes are copied, so sun_path always
    // ends with a zero byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    // The thread accepts one connection and reads the request, stopping at the blank line that
    // ends it instead of waiting for end of file. It then writes the reply and closes the
    // connection.
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while (!request_.ends_with("\n\n") && (n = read(c, buf, sizeof buf)) > 0)
        request_.append(buf, static_cast<size_t>(n));
      (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~OneReplyDevice() {
    // Shutting down the listening socket makes an accept that is still waiting return an error, so
    // join does not hang when no client connected.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  // Valid once the command has returned.
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  std::string dir_;
  int fd_ = -1;
  std::string request_;
  std::thread thread_;
};

// A non-zero errno becomes "setting wg0: uapi returned errno=N", and an empty reply becomes a
// missing-errno error.
TEST(Set, SendsTheTextsUnchangedAndReportsTheDevicesAnswer) {
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"errno=0\n\n", ""},
      {"errno=22\n\n", "setting wg0: uapi returned errno=22"},
      {"", "setting wg0: missing errno in uapi response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const SetCommand cmd{"wg0", {"rotation_ready=false", "pq_psk=off", "peer=AB==", "x=a b"}};
    tl::expected<void, std::string> r;
    {
      OneReplyDevice dev("wg0", c.reply);
      r = set_keys(cmd, dev.dir());
      // The stand-in finishes its connection before it is torn down.
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Exactly what the client sent: the arguments in order, nothing rewritten.
  OneReplyDevice dev("wg0", "errno=0\n\n");
  // The request is "set=1", then every argument in order including the space after "=", then a
  // blank line.
  ASSERT_TRUE(set_keys(SetCommand{"wg0", {"b=2", "a=1", "listen_port= 7"}}, dev.dir()).has_value());
  EXPECT_EQ(dev.request(), "set=1\nb=2\na=1\nlisten_port= 7\n\n");
}

// The fresh directory has no socket, so connecting fails and the error carries the "uapi I/O
// error" prefix.
TEST(Set, NoRunningInterfaceIsAnIoFailure) {
  char tmpl[] = "/tmp/zq-set-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto r = set_keys(SetCommand{"wg9", {"mtu=1400"}}, dir);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("setting wg9: uapi I/O error: ")) << r.error();
}

// RFC 7748 section 6.1.
using test_util::kAlicePriv;
using test_util::kAlicePrivHex;
using test_util::kAlicePub;
using test_util::kBobPub;
// Base64 private key that the case table expects to derive kBobPub.
const std::string kBobPriv = "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=";

// Base64 and 64 hex digits in either case are accepted. Spaces, tabs and line ends around the key
// are trimmed. The output is the base64 public key and a newline.
TEST(Pubkey, DerivesThePublicKey) {
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {kAlicePriv + "\n", kAlicePub + "\n"},
      {kAlicePriv, kAlicePub + "\n"},
      {"  \t" + kAlicePriv + "\r\n\n", kAlicePub + "\n"},
      {kAlicePrivHex + "\n", kAlicePub + "\n"},
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", kAlicePub + "\n"},
      {kBobPriv + "\n", kBobPub + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Fake f;
    MemStreams s(c.input);
    EXPECT_EQ(run({"pubkey"}, s, f.drivers()), 0);
    EXPECT_EQ(s.out(), c.out);
    EXPECT_EQ(s.err(), "");
  }
}

// An empty input, trailing garbage or two keys give a length error. Byte sequences that are not
// valid UTF-8 are refused while stdin is read, before key parsing. Input longer than 64 KiB is
// refused as too long.
TEST(Pubkey, RefusesWhatIsNotAKey) {
  const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "zq: bad private key: invalid key length\n"},
      {"\n\n", "zq: bad private key: invalid key length\n"},
      {kAlicePriv + "x", "zq: bad private key: invalid key length\n"},
      {"!" + kAlicePriv.substr(1), "zq: bad private key: invalid base64 key\n"},
      {std::string(64, 'z'), "zq: bad private key: invalid hex key\n"},
      {kAlicePriv + "\n" + kBobPriv + "\n", "zq: bad private key: invalid key length\n"},
      {"\xff" + kAlicePriv, "zq: reading stdin: the input is not valid UTF-8\n"},
      {kAlicePriv + "\xc3", "zq: reading stdin: the input is not valid UTF-8\n"},
      {"\xed\xa0\x80", "zq: reading stdin: the input is not valid UTF-8\n"},
      {"\xc0\xaf", "zq: reading stdin: the input is not valid UTF-8\n"},
      {std::string(64 * 1024 + 1, ' '), "zq: reading stdin: the input is too long to be a key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    Fake f;
    MemStreams s(c.input);
    EXPECT_EQ(run({"pubkey"}, s, f.drivers()), 1);
    EXPECT_EQ(s.err(), c.err);
    EXPECT_EQ(s.out(), "");
  }
  // Valid multi-byte text around the key is read as text, and then refused as a key.
  Fake f;
  MemStreams s("\xc3\xa9" + kAlicePriv);
  EXPECT_EQ(run({"pubkey"}, s, f.drivers()), 1);
  EXPECT_EQ(s.err(), "zq: bad private key: invalid key length\n");
}

// Extra words after genkey are ignored. Each key is 44 base64 characters and a newline, decoding
// to 32 bytes. The three runs must differ, and pubkey must accept each key.
TEST(Genkey, PrintsFreshKeysThatPubkeyReads) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    Fake f;
    MemStreams s;
    ASSERT_EQ(run({"genkey", "ignored"}, s, f.drivers()), 0);
    const std::string line = s.out();
    ASSERT_EQ(line.size(), 45u);
    ASSERT_EQ(line.back(), '\n');
    const auto bytes = base64_decode(line.substr(0, 44));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(line);

    MemStreams p(line);
    EXPECT_EQ(run({"pubkey"}, p, f.drivers()), 0);
    EXPECT_EQ(p.out().size(), 45u);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Genkey, AFailedWriteIsAFailure) {
  // Output that cannot be written must not look like a key was handed out.
  for (const Args& a : {Args{"genkey"}, Args{"help"}}) {
    Fake f;
    MemStreams s;
    EXPECT_EQ(run_to_full_device(a, s, f.drivers()), 1);
    EXPECT_EQ(s.err(), "zq: writing standard output: No space left on device\n");
  }
}

}  // namespace
}  // namespace zq::cli
