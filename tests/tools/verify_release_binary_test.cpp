// The built programs: zq pins no release key by default; zq-testsvc pins the test profile's,
// whose private half sits in the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "support/openssl_cli.h"
#include "support/run_helpers.h"

namespace {

using zq::test_support::sh;

// The one package row, with a digest of 64 'c's, that release() places under
// aarch64_cortex-a53/apk; the flags from args() select that same architecture and format.
std::string row() {
  return R"({"current":{"version":"1.2.3","files":{"zq.ipk":")" + std::string(64, 'c') + R"("}}})";
}

std::string release() {
  return R"({"seq":2,"issued_at":1700000000,"latest":"1.2.3","min_safe":"1.0",)"
         R"("packages":{"aarch64_cortex-a53":{"apk":)" +
         row() + "}}}";
}

// Signs release() with the given private key through the openssl command line, then writes the
// release.json, release.json.sig and state directory that args() points the program at; each
// instance has its own scratch directory.
class Published {
 public:
  explicit Published(const std::string& key_pem) {
    std::ofstream(dir.file("release.json"), std::ios::binary) << release();
    EXPECT_TRUE(dir.run("openssl pkeyutl -sign -rawin -inkey '" + key_pem +
                        "' -in release.json -out sig.bin"));
    // The signature file is a JSON object whose sig field holds the base64 of openssl's raw
    // signature bytes.
    std::ofstream(dir.file("release.json.sig"), std::ios::binary)
        << R"({"sig":")" << zq::base64_encode(dir.read("sig.bin")) << "\"}";
    ::mkdir(dir.file("state").c_str(), 0700);
  }
  std::string args() const {
    return " verify-release --release '" + dir.file("release.json") +
           "' --arch aarch64_cortex-a53 --format apk --state '" + dir.file("state") + "'";
  }
  zq::testing::ScratchDir dir;
};

TEST(VerifyReleaseBinary, TestServiceBuildAcceptsItsReleaseKey) {
  // The test profile's private key, kept in the testsvc folder beside the test-service binary.
  const auto pem =
      std::filesystem::path(ZQ_TESTSVC_BINARY).parent_path() / "testsvc" / "release.pem";
  Published p(pem.string());
  std::string err;
  const auto r = sh(std::string("'") + ZQ_TESTSVC_BINARY + "'" + p.args(), &err);
  EXPECT_EQ(r.status, 0) << err;
  EXPECT_EQ(err, "");
  // Accepted output is a single JSON line on standard output that begins with the selected row and
  // seq, while stderr stays empty.
  ASSERT_TRUE(r.out.starts_with(R"({"arch":"aarch64_cortex-a53","format":"apk","seq":2,)"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // The keys in the record's own order, read by an independent JSON reader.
  const auto keys =
      sh(std::string("'") + ZQ_TESTSVC_BINARY + "'" + p.args() + " | jq -c keys_unsorted");
  EXPECT_EQ(keys.out,
            R"(["arch","format","seq","issued_at","age_days","stale","latest","min_safe",)"
            R"("revoked_keys","cutover_notice","current","previous"])"
            "\n");
}

TEST(VerifyReleaseBinary, DefaultBuildPinsNoKey) {
  zq::testing::ScratchDir keys;
  ASSERT_TRUE(keys.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  Published p(keys.file("key.pem"));
  std::string err;
  const auto r = sh(std::string("'") + ZQ_BINARY + "'" + p.args(), &err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(err, "zq: release.no_key: this build pins no router-release key\n");
  // A refusal must not create the rollback counter in the state directory.
  EXPECT_FALSE(std::filesystem::exists(p.dir.file("state/release_seq")));
}

}  // namespace
