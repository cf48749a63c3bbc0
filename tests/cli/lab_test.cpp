/*
 * Tests the qlink lab command's option parsing and its bring-up failures. Parsing is checked both
 * by calling parse_lab_options and run_lab directly and by going through run_main as "zq qlink".
 * Every case here must fail before a device or runtime exists, so the LabCarrier used throughout
 * records a test failure from its start and stop hooks. Its hop_key hook reads a base64 "pubkey"
 * itself, so key and config mismatches can be reached without a real runtime. Option cases expect
 * only the first rule broken, so together they pin down the order in which the parser checks.
 */
#include "cli/lab.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "cli/dispatch.h"
#include "support/mem_streams.h"
#include "support/temp_dir.h"

namespace zq::cli {
namespace {

using Args = std::vector<std::string>;

const std::string kKey32 = std::string(43, 'A');  // 32 zero bytes
const std::string kKey31 = std::string(42, 'A');  // 31 bytes

// Puts the three options every lab run requires first and appends the case's extras after them, so
// each case fails on the flag under test and not on a missing required option.
Args with_required(Args extra) {
  Args a = {"--iface", "c6lab", "--config", "c.conf", "--hop", "h.json"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// A carrier that must not be reached: every test here fails before a device exists.
LabCarrier unreached_carrier() {
  LabCarrier c;
  // Fails with "Pubkey" when the hop is not an object, has no "pubkey", holds a non-string, fails
  // base64 decoding, or decodes to anything but 32 bytes. The {"pubkey":1} hop in
  // FailuresBeforeTheDevice takes the non-string branch.
  c.hop_key = [](const json::Json& hop) -> tl::expected<std::array<uint8_t, 32>, std::string> {
    // Stands in for the hop parser: a "pubkey" of padded base64 of 32 bytes.
    const auto it = hop.is_object() ? hop.find("pubkey") : hop.end();
    // For a non-object hop, `it` is already hop.end(), so this one check rejects it without
    // calling find on a non-object.
    if (it == hop.end() || !it->is_string()) return tl::make_unexpected(std::string("Pubkey"));
    auto bytes = base64_decode(it->get<std::string>());
    if (!bytes || bytes->size() != 32) return tl::make_unexpected(std::string("Pubkey"));
    std::array<uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  };
  // ADD_FAILURE is used instead of FAIL because FAIL returns void and cannot be used inside a
  // lambda that must return a value.
  c.start = [](const LabOptions&, std::shared_ptr<device::Device>, uint32_t,
               const json::Json&) -> tl::expected<std::unique_ptr<LabRuntime>, std::string> {
    ADD_FAILURE() << "the runtime was started";
    return nullptr;
  };
  c.stop = [](std::unique_ptr<LabRuntime>) { ADD_FAILURE() << "the runtime was stopped"; };
  return c;
}

// Runs the words as the command line "zq qlink ..." would, through the real dispatcher. The
// Drivers entry for qlink forwards the words to run_lab with the unreached carrier, so the test
// sees how run_main prefixes and reports the lab's error.
int run_qlink(const Args& words, test::MemStreams& s) {
  Drivers d;
  d.qlink = [](std::span<const std::string> w) { return run_lab(w, unreached_carrier()); };
  Args args = words;
  // run_main receives a full argv, so the program name and the command word go in front of the
  // lab's own arguments.
  args.insert(args.begin(), {"zq", "qlink"});
  return run_main(args, s.io, d);
}

// Each case gives the single error expected, which is the first rule the arguments break. The
// commented cases fix the precedence: unknown flags before missing ones, required options before
// pairs, the renewal pair before refused pairs, and the replan pair before the carrier-lab check.
TEST(LabOptions, ErrorsInTheirOrder) {
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--iface"}, "--iface needs a value"},
      {with_required({"--renew-every"}), "--renew-every needs a value"},
      {with_required({"--renew-every", "0"}), "--renew-every wants a positive number"},
      {with_required({"--renew-every", "-5"}), "--renew-every wants a positive number"},
      {with_required({"--replan-at", "soon"}), "--replan-at wants a number of seconds"},
      {with_required({"--threads", "two"}), "--threads wants a number"},
      {with_required({"--tcp-ticket", "a+b", "--tcp-sk-pub", kKey32}), "not base64url"},
      {with_required({"--tcp-sk-pub", "a/b"}), "not base64url"},
      {with_required({"--pq-two-hops"}), "unknown flag --pq-two-hops"},
      {with_required({"run"}), "unknown flag run"},
      // An unknown flag is found before a missing one is looked for.
      {{"--bogus", "--iface", "x"}, "unknown flag --bogus"},
      {{}, "--iface is required"},
      {{"--iface", "c6lab", "--hop", "h"}, "--config is required"},
      {{"--iface", "c6lab", "--config", "c"}, "--hop is required"},
      // Required options come before every pair.
      {{"--replan-hop", "p", "--iface", "c6lab", "--config", "c"}, "--hop is required"},
      {with_required({"--tcp-ticket", "AQID"}), "--tcp-ticket and --tcp-sk-pub go together"},
      {with_required({"--tcp-sk-pub", kKey32}), "--tcp-ticket and --tcp-sk-pub go together"},
      {with_required({"--tcp-ticket", "AQID", "--tcp-sk-pub", kKey31}),
       "--tcp-sk-pub is not 32 bytes"},
      {with_required({"--renew-dir", "d"}), "--renew-dir and --renew-every go together"},
      {with_required({"--renew-every", "5"}), "--renew-dir and --renew-every go together"},
      {with_required({"--replan-hop", "p"}), "--replan-hop and --replan-at go together"},
      {with_required({"--replan-at", "30"}), "--replan-hop and --replan-at go together"},
      {with_required({"--replan-hop", "p", "--replan-at", "30"}),
       "--replan-*: this build has no qlink-lab"},
      // The renewal pair is checked before the refused pairs.
      {with_required({"--replan-hop", "p", "--renew-dir", "d"}),
       "--renew-dir and --renew-every go together"},
      {with_required({"--carrier-lab-secret", "s"}),
       "--carrier-lab-secret and --carrier-lab-ca go together"},
      {with_required({"--carrier-lab-ca", "c"}),
       "--carrier-lab-secret and --carrier-lab-ca go together"},
      {with_required({"--carrier-lab-secret", "s", "--carrier-lab-ca", "c"}),
       "--carrier-lab-*: this build has no carrier-lab"},
      {with_required({"--replan-hop", "p", "--carrier-lab-ca", "c"}),
       "--replan-hop and --replan-at go together"},
      {{"--iface", "../x", "--config", "c", "--hop", "h"}, invalid_interface_name_error("../x")},
  };
  // Each case is checked twice: once against the parser's own error, and once end to end to see
  // that the same text reaches standard error.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments name the failing case in gtest output, since the cases have no names of
    // their own.
    SCOPED_TRACE(joined);
    const auto r = parse_lab_options(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    test::MemStreams s;
    // qlink errors exit 1 with a single line and no usage text, matching the qlink case in
    // main_binary_test's WordsHandledBeforeParsing.
    EXPECT_EQ(run_qlink(c.args, s), 1);
    EXPECT_EQ(s.err(), "zq: qlink: " + c.error + "\n");
    EXPECT_EQ(s.out(), "");
  }
}

// A repeated option keeps its last value ("c6lab" wins over "first"), and the switches take no
// value. An empty --exit-route still counts as given.
TEST(LabOptions, ValuesSwitchesAndRepetitions) {
  const auto r = parse_lab_options(Args{"--iface",       "first",
                                        "--iface",       "c6lab",
                                        "--config",      "c.conf",
                                        "--hop",         "h.json",
                                        "--no-qlink",    "--always-two",
                                        "--threads",     "4",
                                        "--renew-dir",   "/tmp/r",
                                        "--renew-every", "7",
                                        "--memory",      "e2;c:g@20000",
                                        "--memory-file", "/tmp/m",
                                        "--exit-route",  "",
                                        "--tcp-ticket",  "AQID==",
                                        "--tcp-sk-pub",  kKey32 + "="});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->iface, "c6lab");
  EXPECT_EQ(r->config, "c.conf");
  EXPECT_EQ(r->hop, "h.json");
  EXPECT_TRUE(r->no_qlink);
  EXPECT_TRUE(r->always_two);
  EXPECT_EQ(r->threads, 4u);
  EXPECT_EQ(r->renew_dir, "/tmp/r");
  EXPECT_EQ(r->renew_every, 7u);
  EXPECT_EQ(r->memory, "e2;c:g@20000");
  EXPECT_EQ(r->memory_file, "/tmp/m");
  // The optional holds an empty string here, unlike the default run below, where exit_route is
  // empty in the sense of not set.
  EXPECT_EQ(r->exit_route, "");
  // Kept without the trailing "=", as the runtime start decodes them.
  EXPECT_EQ(r->tcp_ticket, "AQID");
  // kKey32 + "=" comes back as kKey32, in the same way "AQID==" came back as "AQID".
  EXPECT_EQ(r->tcp_sk_pub, kKey32);

  // Defaults: threads is 1, both switches are off, and every optional value is unset.
  const auto plain = parse_lab_options(with_required({}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->no_qlink);
  EXPECT_FALSE(plain->always_two);
  EXPECT_EQ(plain->threads, 1u);
  EXPECT_FALSE(plain->renew_dir || plain->renew_every || plain->memory || plain->memory_file ||
               plain->exit_route || plain->tcp_ticket || plain->tcp_sk_pub);
}

// What fails before a device exists: nothing is created, the carrier is not reached.
TEST(LabBringUp, FailuresBeforeTheDevice) {
  // Configs and hops are written as real files, because run_lab reads paths and reports reading
  // and parsing errors by file name.
  test_support::TempDir dir{"zq-c6-lab"};
  // The peer key (32 bytes of 2) and the hop key (32 bytes of 9) differ, so hop_other's exit never
  // matches the config's only [Peer].
  const std::string peer = base64_encode(std::vector<uint8_t>(32, 2));
  const std::string other = base64_encode(std::vector<uint8_t>(32, 9));
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
  };
  // The good config carries a PostUp that touches "ran". The check at the end shows that no case
  // got as far as running interface hooks.
  const std::string good = write(
      "good.conf", "[Interface]\nPrivateKey = " + base64_encode(std::vector<uint8_t>(32, 1)) +
                       "\nPostUp = touch " + dir.file("ran") + "\n[Peer]\nPublicKey = " + peer +
                       "\nEndpoint = 127.0.0.1:9\nAllowedIPs = 10.9.0.2/32\n");
  const std::string bad = write("bad.conf", "[Interface]\nNoSuchKey = 1\n");
  const std::string hop_other = write("other.json", R"({"pubkey":")" + other + R"("})");
  const std::string hop_bad_key = write("badkey.json", R"({"pubkey":1})");
  const std::string hop_not_json = write("notjson.json", "{");
  const std::string missing = dir.file("missing");

  // Only the start of the error is compared, so reading cases do not depend on the system's
  // wording of the error that follows the path.
  const struct {
    std::string config, hop;
    Args extra;
    std::string prefix;
  } cases[] = {
      {missing, hop_other, {}, "reading " + missing + ": "},
      {bad, hop_other, {}, "parsing " + bad + ": line 2: "},
      {good, missing, {}, "reading " + missing + ": "},
      {good, hop_not_json, {}, "parsing " + hop_not_json + ": "},
      {good, hop_bad_key, {}, "the hop: Pubkey"},
      {good, hop_bad_key, {"--no-qlink"}, "the hop: Pubkey"},
      {good, hop_other, {}, "the hop's exit is not a [Peer] in the config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The config is read before the hop, so the first case fails on the missing config even though
    // its hop would also fail. The --no-qlink case shows that the hop key is still checked with
    // that switch.
    Args args = {"--iface", "c6none", "--config", c.config, "--hop", c.hop};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_lab(args, unreached_carrier());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << r.error();
  }
  // std::filesystem is used here without its own include, so this line relies on it coming in
  // through another header.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

}  // namespace
}  // namespace zq::cli
