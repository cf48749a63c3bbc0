// The developer driver: its own frame (usage, unknown subcommands) and its subcommands.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace {

using namespace zq;  // NOLINT

// status is the exit code, or -1 when popen fails or the driver does not exit normally; out holds
// standard output and error together.
struct Run {
  int status;
  std::string out;
};

Run run_svcmodel(const std::string& args) {
  // ZQ_SVCMODEL is the driver's path, defined for the build; 2>&1 folds its error messages into
  // out.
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

// No subcommand or an unknown one exits with 2 and prints the usage line, and an unknown name is
// repeated in the message.
TEST(Svcmodel, WithoutOrWithAnUnknownSubcommandItPrintsUsage) {
  for (const char* args : {"", "no-such-thing"}) {
    auto r = run_svcmodel(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.out.find("usage: svcmodel <subcommand>"), std::string::npos) << r.out;
  }
  EXPECT_NE(run_svcmodel("no-such-thing").out.find("unknown subcommand no-such-thing"),
            std::string::npos);
}

// catalog prints a parsed fixture, compared byte for byte with its .expected file; a refused
// catalog exits 1 and prints only the reason's text, and a missing file or missing path exits 2.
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
  // locations is null rather than a list, which is refused as cp.bad_request.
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

// Writes `text` to a fresh temporary file and gives its path; removed by the caller.
std::string temp_file(const std::string& text) {
  // A failed mkstemp gives an empty path; a short write also gives an empty path by ending the C
  // string at its first character.
  char path[] = "/tmp/zq-svcmodel-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path[0] = 0;
  close(fd);
  return path;
}

// sign prints exactly the X-ZQ-Nonce, X-ZQ-Min and X-ZQ-Sig lines in that order, and --device adds
// a device line; regex_match must cover the whole output, so any extra line fails. The expected
// 29999999 equals 1799999999 / 60 in integer division.
TEST(Svcmodel, SignPrintsTheHeadersInOrder) {
  const std::string body = temp_file("{}");
  const std::string args = "sign --seed " + std::string(64, '0') +
                           " --method POST --path /v1/me --body-file " + body +
                           " --time 1799999999";
  auto without = run_svcmodel(args);
  auto with = run_svcmodel(args + " --device");
  unlink(body.c_str());
  EXPECT_EQ(without.status, 0) << without.out;
  const std::regex three("X-ZQ-Nonce: [0-9a-f]{32}\nX-ZQ-Min: 29999999\nX-ZQ-Sig: [0-9a-f]{128}\n");
  EXPECT_TRUE(std::regex_match(without.out, three)) << without.out;
  EXPECT_EQ(with.status, 0);
  // The device of the all-zero seed, as the independent fixture gives it.
  EXPECT_NE(with.out.find("\nX-ZQ-Device: "
                          "139e3940e64b5491722088d9a0d741628fc826e09475d341a780acde3c4b8070\n"),
            std::string::npos)
      << with.out;
  // A two-character seed makes the driver exit with 2 instead of signing.
  EXPECT_EQ(
      run_svcmodel("sign --seed 00 --method GET --path / --body-file /dev/null --time 1").status,
      2);
}

// Builds the trusted key from a seed whose first byte is 7: the 12 fixed bytes followed by the
// 32-byte public key give a 44-byte key, base64-encoded for --keys.
TEST(Svcmodel, CatalogCheckPrintsTheTimeOrTheRefusal) {
  crypto::Ed25519Seed seed{};
  seed[0] = 7;
  const auto pub = crypto::ed25519_public_key(seed);
  std::vector<uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), pub.begin(), pub.end());
  const std::string key = base64_encode(der);
  // Writes the document and its signature document to two temporary files, which each case removes
  // at its end.
  auto signed_files = [&](const std::string& doc) {
    auto sig = crypto::ed25519_sign(
        seed, crypto::Bytes(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    return std::pair{temp_file(doc), temp_file(R"({"sig":")" + base64_encode(sig) + R"("})")};
  };
  struct Case {
    std::string doc;
    std::string extra;
    int status;
    std::string out;
  };
  const std::string good =
      R"({"generated_at":1800000000,"expires_at":1,"locations":[{"id":"L","min_tier":"free","status":"live"}]})";
  // An accepted catalog prints its time and exits 0, though expires_at 1 is long before now. A
  // stored time above generated_at prints refused - and exits 1, the dash being a refusal without
  // a reason, while a wrong main list or a text that is not a catalog prints the reason.
  const Case cases[] = {
      {good, "--main locations --now 1800000000", 0, "1800000000\n"},
      {good, "--main locations --last 1800000001 --now 1800000000", 1, "refused -\n"},
      {good, "--main epochs --now 1800000000", 1, "refused cp.bad_request\n"},
      {"{}", "--main locations --now 1800000000", 1, "refused cp.bad_request\n"},
  };
  for (const auto& c : cases) {
    auto [doc, sig] = signed_files(c.doc);
    // The same key is given twice, comma separated.
    auto r = run_svcmodel("catalog-check --keys " + key + "," + key + " " + doc + " " + sig + " " +
                          c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra;
    EXPECT_EQ(r.out, c.out) << c.extra;
    // Under a key that did not sign it.
    auto other = run_svcmodel(
        "catalog-check --keys MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho= " + doc +
        " " + sig + " " + c.extra);
    // Every case, even {}, is refused as unsigned under a key that did not sign it, so the
    // signature refusal comes ahead of any parse refusal.
    EXPECT_EQ(other.out, "refused cp.catalog_unsigned\n");
    unlink(doc.c_str());
    unlink(sig.c_str());
  }
}

}  // namespace
