// `zq qlink` as a whole process in namespace a against a `zq run` exit in namespace b: with and
// without the carrier runtime, with renewals, and stopped while it waits for one. Every
// namespace, link, process and file carries the test's tag and the process id and goes when the
// test ends, also when an assertion fails half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/run_lab.h"

namespace zq::cli {
namespace {

using test_support::Child;
using test_support::comes_up;
using test_support::dump_text;
using test_support::eventually;
using test_support::exists;
using test_support::key_hex;
using test_support::KeyPair;
using test_support::Lab;
using test_support::new_keys;
using test_support::peer_config;
using test_support::socket_path;
using ::testing::HasSubstr;
using ::testing::Not;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Side a runs the lab mode towards side b's `zq run`, which knows a without an endpoint and
// answers wherever a's packets come from.
class LabNetns : public test_support::NetnsRunTest {
 protected:
  void SetUp() override {
    test_support::NetnsRunTest::SetUp();
    if (IsSkipped()) return;
    lab_ = std::make_unique<Lab>("c6");
    ASSERT_TRUE(lab_->ok());
    a_ = new_keys();
    b_ = new_keys();
    ia_ = lab_->iface("c6a");
    const std::string cb = lab_->write(
        "b.conf", peer_config(b_, a_.pub, lab_->inner(2) + "/24", "", lab_->inner(1) + "/32", ""));
    exit_ = lab_->run_zq(lab_->ns_b(), lab_->iface("c6b"), cb);
    ASSERT_TRUE(comes_up(*exit_)) << exit_->log();
  }

  // Side a's configuration: b at its underlay address, `extra` in [Interface].
  std::string a_config(const std::string& name, const std::string& extra = "") {
    return lab_->write(name, peer_config(a_, b_.pub, lab_->inner(1) + "/24",
                                         lab_->under(2) + ":51820", lab_->inner(2) + "/32", extra));
  }
  // A hop document for `pubkey` with one udp road to b.
  std::string hop(const std::string& pubkey) {
    return lab_->write("hop.json", R"({"pubkey":")" + pubkey +
                                       R"(","endpoints":[{"kind":"udp","addr":")" + lab_->under(2) +
                                       R"(:51820"}]})");
  }
  std::unique_ptr<Child> run_lab(const std::string& config, const std::string& hop_file,
                                 const std::vector<std::string>& extra = {}) {
    lab_->remove_at_end(socket_path(ia_));
    std::vector<std::string> argv = {"ip",       "netns", "exec",    lab_->ns_a(),
                                     ZQ_BINARY,  "qlink", "--iface", ia_,
                                     "--config", config,  "--hop",   hop_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, lab_->file("lab.log"));
  }
  static bool lab_up(const Child& c) {
    return eventually(
        [&] { return c.log().find("quantum is up (qlink lab)") != std::string::npos; });
  }
  bool ping_crosses() const { return lab_->in_a("ping -c 1 -w 20 " + lab_->inner(2)).status == 0; }

  // Declared before the processes, so they are reaped before the lab goes.
  std::unique_ptr<Lab> lab_;
  KeyPair a_, b_;
  std::string ia_;
  std::unique_ptr<Child> exit_;
};

TEST_F(LabNetns, WithoutTheRuntimeComesUpOnTheConfiguredEndpointAndRunsNoHook) {
  const std::string pre = lab_->file("preup-ran");
  const std::string post = lab_->file("postup-ran");
  const std::string config =
      a_config("a.conf", "PreUp = touch " + pre + "\nPostUp = touch " + post);
  // The hop names a key no [Peer] has: with --no-qlink that is not looked at.
  auto z = run_lab(config, hop(new_keys().pub), {"--no-qlink"});
  ASSERT_TRUE(lab_up(*z)) << z->log();
  const std::string log = z->log();
  EXPECT_THAT(log, HasSubstr("qlink runtime: off (--no-qlink)"));
  EXPECT_THAT(log, HasSubstr("iface=" + ia_));
  EXPECT_TRUE(ping_crosses()) << z->log() << exit_->log();
  EXPECT_EQ(dump_text(ia_, key_hex(b_.pub), "endpoint"), lab_->under(2) + ":51820");
  EXPECT_FALSE(exists(pre));
  EXPECT_FALSE(exists(post));
}

TEST_F(LabNetns, TheRuntimeCarriesTheExitInPlaceOfItsEndpoint) {
  // The configured endpoint leads nowhere; only the hop's udp road reaches b.
  const std::string dead = lab_->under(2) + ":51999";
  const std::string config = lab_->write(
      "a.conf", peer_config(a_, b_.pub, lab_->inner(1) + "/24", dead, lab_->inner(2) + "/32", ""));
  auto z = run_lab(config, hop(b_.pub));
  ASSERT_TRUE(lab_up(*z)) << z->log();
  const std::string b_hex = key_hex(b_.pub);
  EXPECT_NE(dump_text(ia_, b_hex, "endpoint"), dead) << test_support::uapi_dump(ia_);
  EXPECT_TRUE(ping_crosses()) << z->log() << exit_->log();
  EXPECT_EQ(dump_text(ia_, b_hex, "qlink_current"), "udp") << test_support::uapi_dump(ia_);
  EXPECT_NE(dump_text(ia_, b_hex, "endpoint"), dead);
  EXPECT_THAT(z->log(), Not(HasSubstr("qlink runtime: off")));
}

TEST_F(LabNetns, RenewsUntilTheFirstMissingFileAndKeepsCarrying) {
  const std::string dir = lab_->file("renew");
  std::filesystem::create_directory(dir);
  const std::string marker = lab_->file("renewal-hook-ran");
  // The first renewal adds an address, which shows that it was applied; the third would add
  // another but is never read, since the second is missing.
  lab_->write("renew/renew-1.conf", peer_config(a_, b_.pub, lab_->inner(1) + "/24, 10.254.1.1/32",
                                                lab_->under(2) + ":51820", lab_->inner(2) + "/32",
                                                "PostUp = touch " + marker));
  lab_->write("renew/renew-3.conf",
              peer_config(a_, b_.pub, lab_->inner(1) + "/24, 10.254.3.1/32",
                          lab_->under(2) + ":51820", lab_->inner(2) + "/32", ""));
  auto z = run_lab(a_config("a.conf"), hop(b_.pub), {"--renew-dir", dir, "--renew-every", "1"});
  ASSERT_TRUE(lab_up(*z)) << z->log();
  ASSERT_TRUE(eventually([&] { return z->log().find("qlink lab: renewed") != std::string::npos; }))
      << z->log();
  EXPECT_THAT(lab_->in_a("ip -o addr show dev " + ia_).out, HasSubstr("10.254.1.1/32"));
  EXPECT_TRUE(ping_crosses()) << z->log() << exit_->log();
  EXPECT_EQ(dump_text(ia_, key_hex(b_.pub), "qlink_current"), "udp");
  // Long enough for renewals 2 and 3 to have been tried had the missing file not ended them.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  z->signal(SIGTERM);
  ASSERT_EQ(z->wait_exit(), 0) << z->log();
  const std::string log = z->log();
  EXPECT_EQ(count_of(log, "qlink lab: renewed"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("qlink lab: renewed n=1"));
  EXPECT_FALSE(exists(marker));
}

TEST_F(LabNetns, AFailedRenewalEndsTheModeAndLeavesNothing) {
  const std::string dir = lab_->file("renew");
  std::filesystem::create_directory(dir);
  // The renewed configuration no longer names the hop's exit.
  lab_->write("renew/renew-1.conf",
              peer_config(a_, new_keys().pub, lab_->inner(1) + "/24", lab_->under(2) + ":51820",
                          lab_->inner(2) + "/32", ""));
  auto z = run_lab(a_config("a.conf"), hop(b_.pub), {"--renew-dir", dir, "--renew-every", "1"});
  const auto status = z->wait_exit();
  ASSERT_TRUE(status.has_value()) << "the lab mode did not stop: " << z->log();
  EXPECT_EQ(*status, 1) << z->log();
  const std::string log = z->log();
  EXPECT_THAT(log, HasSubstr("quantum is up (qlink lab)"));
  EXPECT_THAT(log, HasSubstr("zq: qlink: the hop's exit is not a [Peer] in the renewed config\n"));
  EXPECT_THAT(log, Not(HasSubstr("qlink lab: renewed")));
  EXPECT_THAT(log, HasSubstr("Device closed"));
  EXPECT_FALSE(exists(socket_path(ia_)));
  EXPECT_NE(lab_->in_a("ip link show dev " + ia_).status, 0);
}

TEST_F(LabNetns, StoppedWhileWaitingToRenewEndsCleanly) {
  const std::string dir = lab_->file("renew");
  std::filesystem::create_directory(dir);
  lab_->write("renew/renew-1.conf",
              peer_config(a_, b_.pub, lab_->inner(1) + "/24", lab_->under(2) + ":51820",
                          lab_->inner(2) + "/32", ""));
  auto z = run_lab(a_config("a.conf"), hop(b_.pub), {"--renew-dir", dir, "--renew-every", "3600"});
  ASSERT_TRUE(lab_up(*z)) << z->log();
  z->signal(SIGTERM);
  const auto status = z->wait_exit();
  ASSERT_TRUE(status.has_value()) << "the lab mode did not stop: " << z->log();
  EXPECT_EQ(*status, 0) << z->log();
  const std::string log = z->log();
  EXPECT_THAT(log, Not(HasSubstr("qlink lab: renewed")));
  EXPECT_THAT(log, HasSubstr("Device closed"));
  EXPECT_FALSE(exists(socket_path(ia_)));
  EXPECT_NE(lab_->in_a("ip link show dev " + ia_).status, 0);
}

}  // namespace
}  // namespace zq::cli
