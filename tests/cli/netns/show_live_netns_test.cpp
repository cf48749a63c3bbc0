// `zq show` and `zq diag` against two live `zq run` tunnels in network namespaces joined by veth:
// what they print after traffic has crossed, that no private key ever reaches the output, and the
// error for an interface that is not running. The tunnels come up once for the whole suite; every
// namespace, link, process and file carries the process id and is removed when the suite ends,
// also when something fails half-way.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "support/run_helpers.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using test_support::Child;
using test_support::KeyPair;
using test_support::new_keys;
using test_support::sh;
using test_support::ShResult;

using test_support::eventually;
using test_support::exists;
using test_support::socket_path;

// Every spelling of a private key that could leak: base64 as configured, and lowercase hex as
// the device speaks it.
std::vector<std::string> secret_texts(const KeyPair& k) {
  std::vector<std::string> out = {k.priv};
  if (auto raw = base64_decode(k.priv)) out.push_back(hex_encode(*raw));
  return out;
}

// Two namespaces joined by veth 192.168.<net>.1 and .2 and a `zq run` tunnel in each, 10.<net>.0.1
// and .2. The destructor stops the processes, then removes sockets, namespaces and files.
class RunPairLab {
 public:
  RunPairLab() {
    const auto pid = static_cast<unsigned>(::getpid());
    suffix_ = std::to_string(pid);
    net_ = 20 + static_cast<int>(pid % 200);
    ns_a_ = "zqsla" + suffix_;
    ns_b_ = "zqslb" + suffix_;
    ia_ = "zqsa" + suffix_;
    ib_ = "zqsb" + suffix_;
    char tmpl[] = "/tmp/zq-show-live-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~RunPairLab() {
    za_.reset();
    zb_.reset();
    ::unlink(socket_path(ia_).c_str());
    ::unlink(socket_path(ib_).c_str());
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Brings everything up; the text of what failed, or empty.
  std::string start() {
    const std::string va = "zqslva" + suffix_.substr(0, 7);
    const std::string vb = "zqslvb" + suffix_.substr(0, 7);
    const bool net_ok =
        sh("ip netns add " + ns_a_).status == 0 && sh("ip netns add " + ns_b_).status == 0 &&
        sh("ip link add " + va + " netns " + ns_a_ + " type veth peer name " + vb + " netns " +
           ns_b_)
                .status == 0 &&
        in_a("ip addr add " + under(1) + "/24 dev " + va).status == 0 &&
        in_b("ip addr add " + under(2) + "/24 dev " + vb).status == 0 &&
        in_a("ip link set " + va + " up").status == 0 &&
        in_b("ip link set " + vb + " up").status == 0 && in_a("ip link set lo up").status == 0 &&
        in_b("ip link set lo up").status == 0;
    if (!net_ok) return "namespaces and veth could not be made";
    a_ = new_keys();
    b_ = new_keys();
    if (a_.pub.size() != 44 || b_.pub.size() != 44) return "zq genkey/pubkey gave no keys";
    const std::string ca =
        write("a.conf", config(a_, b_.pub, inner(1), under(2) + ":51820", inner(2)));
    const std::string cb =
        write("b.conf", config(b_, a_.pub, inner(2), under(1) + ":51820", inner(1)));
    za_ = run_zq(ns_a_, ia_, ca);
    zb_ = run_zq(ns_b_, ib_, cb);
    for (Child* z : {za_.get(), zb_.get()}) {
      if (!eventually([&] { return z->log().find("quantum is up") != std::string::npos; }))
        return "zq run did not come up: " + z->log();
    }
    const ShResult p = in_a("ping -c 1 -w 20 " + inner(2));
    if (p.status != 0) return "no ping across the tunnel: " + p.out + za_->log() + zb_->log();
    return "";
  }

  std::string ns_a() const { return ns_a_; }
  std::string ia() const { return ia_; }
  std::string ib() const { return ib_; }
  const KeyPair& a() const { return a_; }
  const KeyPair& b() const { return b_; }
  std::string under(int host) const { return fmt("192.168.", net_, ".", host); }
  std::string inner(int host) const { return fmt("10.", net_, ".0.", host); }
  std::string suffix() const { return suffix_; }

  ShResult in_a(const std::string& c, std::string* err = nullptr) const {
    return sh("ip netns exec " + ns_a_ + " " + c, err);
  }
  ShResult in_b(const std::string& c) const { return sh("ip netns exec " + ns_b_ + " " + c); }

 private:
  template <typename... T>
  static std::string fmt(const T&... parts) {
    std::ostringstream s;
    (s << ... << parts);
    return s.str();
  }
  static std::string config(const KeyPair& self, const std::string& peer_pub,
                            const std::string& address, const std::string& endpoint,
                            const std::string& allowed) {
    std::ostringstream c;
    c << "[Interface]\nPrivateKey = " << self.priv << "\nListenPort = 51820\nAddress = " << address
      << "/24\n\n[Peer]\nPublicKey = " << peer_pub << "\nEndpoint = " << endpoint
      << "\nAllowedIPs = " << allowed << "/32\n";
    return c.str();
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::unique_ptr<Child> run_zq(const std::string& ns, const std::string& iface,
                                const std::string& conf) {
    return std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, ZQ_BINARY, "run", "--iface", iface,
                                 "--config", conf},
        dir_ + "/" + iface + ".log");
  }

  std::string suffix_;
  int net_ = 0;
  std::string ns_a_, ns_b_, ia_, ib_, dir_;
  KeyPair a_, b_;
  std::unique_ptr<Child> za_, zb_;
};

class ShowLiveNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !exists("/dev/net/tun")) return;
    lab_ = new RunPairLab();
    setup_error_ = new std::string(lab_->start());
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
    if (!exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    ASSERT_NE(lab_, nullptr);
    ASSERT_EQ(*setup_error_, "");
  }

  // No spelling of either side's private key anywhere in `text`.
  static void expect_no_secret(const std::string& text) {
    for (const KeyPair* k : {&lab_->a(), &lab_->b()})
      for (const auto& s : secret_texts(*k)) EXPECT_THAT(text, Not(HasSubstr(s)));
  }

  static RunPairLab* lab_;
  static std::string* setup_error_;
};

RunPairLab* ShowLiveNetns::lab_ = nullptr;
std::string* ShowLiveNetns::setup_error_ = nullptr;

// The block of one interface in `zq show` output: from its "interface: <name>" line up to the
// next interface line.
std::string block_of(const std::string& out, const std::string& iface) {
  const size_t start = out.find("interface: " + iface + "\n");
  if (start == std::string::npos) return "";
  const size_t next = out.find("\ninterface: ", start + 1);
  return out.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// The number in front of a unit in "12 B", "1.50 KiB".
double leading_number(const std::string& text) {
  try {
    return std::stod(text);
  } catch (...) {
    return 0;
  }
}

// One interface's show block after the ping: its key hidden, the peer's key and endpoint, and
// bytes counted both ways.
void expect_live_block(const std::string& block, const RunPairLab& lab) {
  EXPECT_THAT(block, HasSubstr("  public key: " + lab.a().pub + "\n"));
  EXPECT_THAT(block, HasSubstr("  private key: (hidden)\n"));
  EXPECT_THAT(block, HasSubstr("peer: " + lab.b().pub + "\n"));
  EXPECT_THAT(block, HasSubstr("  endpoint: " + lab.under(2) + ":51820\n"));
  const size_t t = block.find("  transfer: ");
  ASSERT_NE(t, std::string::npos) << block;
  const std::string line = block.substr(t, block.find('\n', t) - t);
  // "  transfer: <size> received, <size> sent"
  const size_t rx_at = std::string("  transfer: ").size();
  const size_t tx_at = line.find(", ");
  ASSERT_NE(tx_at, std::string::npos) << line;
  EXPECT_GT(leading_number(line.substr(rx_at)), 0) << line;
  EXPECT_GT(leading_number(line.substr(tx_at + 2)), 0) << line;
}

TEST_F(ShowLiveNetns, ShowOneInterfaceAfterTraffic) {
  const ShResult r = lab_->in_a(std::string(ZQ_BINARY) + " show " + lab_->ia());
  ASSERT_EQ(r.status, 0) << r.out;
  expect_live_block(block_of(r.out, lab_->ia()), *lab_);
  EXPECT_THAT(r.out, Not(HasSubstr("interface: " + lab_->ib())));
  expect_no_secret(r.out);
}

// Without a name every running interface is shown, each with its own key hidden.
TEST_F(ShowLiveNetns, ShowEveryInterface) {
  const ShResult r = lab_->in_a(std::string(ZQ_BINARY) + " show");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_live_block(block_of(r.out, lab_->ia()), *lab_);
  const std::string b = block_of(r.out, lab_->ib());
  EXPECT_THAT(b, HasSubstr("  public key: " + lab_->b().pub + "\n"));
  EXPECT_THAT(b, HasSubstr("  private key: (hidden)\n"));
  EXPECT_THAT(b, HasSubstr("peer: " + lab_->a().pub + "\n"));
  expect_no_secret(r.out);
}

TEST_F(ShowLiveNetns, DiagTextNamesThePeer) {
  const ShResult r = lab_->in_a(std::string(ZQ_BINARY) + " diag " + lab_->ia());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("interface: " + lab_->ia() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  peer: " + lab_->b().pub + "\n"));
  EXPECT_THAT(r.out, HasSubstr("    state: "));
  EXPECT_THAT(r.out, HasSubstr("    layer: "));
  EXPECT_THAT(r.out, HasSubstr("    confidence: "));
  expect_no_secret(r.out);
}

// One JSON object per peer and nothing else on standard output.
TEST_F(ShowLiveNetns, DiagJsonIsOneParsedLinePerPeer) {
  std::string err;
  const ShResult r = lab_->in_a(std::string(ZQ_BINARY) + " diag " + lab_->ia() + " --json", &err);
  ASSERT_EQ(r.status, 0) << r.out << err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const auto parsed = json::parse(lines[0], {.refuse_duplicates = true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error() << ": " << lines[0];
  const json::Json& j = *parsed;
  ASSERT_TRUE(j.is_object()) << lines[0];
  EXPECT_EQ(json::get_string(j, "iface"), lab_->ia());
  EXPECT_EQ(json::get_string(j, "peer"), lab_->b().pub);
  for (const char* key : {"state", "layer", "confidence"})
    EXPECT_TRUE(json::get_string(j, key).has_value()) << key;
  ASSERT_TRUE(j.contains("because"));
  EXPECT_TRUE(j["because"].is_array());
  expect_no_secret(r.out + err);
}

TEST_F(ShowLiveNetns, ShowOfMissingInterfaceFailsWithOneLine) {
  std::string err;
  const ShResult r = lab_->in_a(std::string(ZQ_BINARY) + " show zqsnone" + lab_->suffix(), &err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.rfind("zq: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
}  // namespace zq::cli
