// zq-bench: tools
// The cost of `zq verify-release` on a 1 MiB release: the whole check (both files read, the
// signature verified, the document read and its row checked, release_seq read) beside
// `sha256sum` of the same file and one bare ed25519_verify of its bytes, measured in the same
// run so that the ratios hold on any machine.
#include "tools/verify_release.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace {

using zq::crypto::Bytes;

// Builds a temporary directory holding a signed release document just under 1 MiB, its signature
// file and an empty state directory, plus the key text and command options that point at them.
struct Feed {
  std::string dir;
  std::string doc;
  std::string key;
  zq::crypto::Ed25519Public pub{};
  zq::crypto::Ed25519Signature sig{};
  zq::cli::VerifyReleaseCommand opts;

  Feed() {
    char tmpl[] = "/tmp/zq-bench-release-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/state").c_str(), 0700);
    // Every package entry carries the same 64-character digest string.
    const std::string digest(64, 'e');
    doc = R"({"seq":1,"issued_at":1800000000,"latest":"1.2.3","min_safe":"1.0","packages":{)";
    // Entries are appended until the document is within 400 bytes of 1 MiB, so after the closing
    // braces it is still under 1,048,575 bytes.
    for (int i = 0; doc.size() < (1u << 20) - 400; ++i)
      doc += (i ? "," : "") + std::string(R"("arch)") + std::to_string(i) +
             R"(":{"opkg":{"current":{"version":"1.2.3","files":{"zq.ipk":")" + digest + R"("}}}})";
    doc += "}}";
    // Trailing spaces pad the text to exactly 1,048,575 bytes and keep the JSON valid after the
    // closing braces.
    doc.resize((1u << 20) - 1, ' ');
    // A fixed seed gives the same key and signature on every run.
    zq::crypto::Ed25519Seed seed{};
    seed[0] = 7;
    pub = zq::crypto::ed25519_public_key(seed);
    // The signature covers the padded bytes, so the file below is written in binary mode and must
    // match byte for byte.
    sig = zq::crypto::ed25519_sign(seed,
                                   Bytes(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    std::vector<uint8_t> der(44);
    static constexpr uint8_t kPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                            0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    // The 12 fixed prefix bytes and the 32 public key bytes fill the 44-byte buffer, whose base64
    // form is the key string handed to verify_release.
    std::copy(std::begin(kPrefix), std::end(kPrefix), der.begin());
    std::copy(pub.begin(), pub.end(), der.begin() + 12);
    key = zq::base64_encode(der);
    std::ofstream(dir + "/release.json", std::ios::binary) << doc;
    std::ofstream(dir + "/release.json.sig", std::ios::binary)
        << R"({"sig":")" << zq::base64_encode(sig) << "\"}";
    // "arch0" is the first entry the loop writes, so the row check has a row to find.
    opts.release = dir + "/release.json";
    opts.arch = "arch0";
    opts.state = dir + "/state";
  }
  ~Feed() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Feed& feed() {
  // The function-local static makes the 1 MiB files once, shared by all three benchmarks; its
  // destructor removes the directory at exit.
  static Feed f;
  return f;
}

void BM_VerifyRelease1MiB(benchmark::State& state) {
  Feed& f = feed();
  for (auto _ : state) {
    // The time passed equals the document's issued_at.
    auto r = zq::tools::verify_release(f.opts, f.key, 1'800'000'000);
    if (!r) state.SkipWithError(r.error().line().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyRelease1MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256sumCommand1MiB(benchmark::State& state) {
  // Each iteration pays for starting a shell and the tool as well as the hashing.
  const std::string command = "sha256sum '" + feed().opts.release + "' >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
}
BENCHMARK(BM_Sha256sumCommand1MiB)->Unit(benchmark::kMillisecond);

void BM_BareEd25519Verify1MiB(benchmark::State& state) {
  Feed& f = feed();
  // These are the same bytes that were signed, so each call checks a valid signature.
  const Bytes msg(reinterpret_cast<const uint8_t*>(f.doc.data()), f.doc.size());
  for (auto _ : state) benchmark::DoNotOptimize(zq::crypto::ed25519_verify(f.pub, msg, f.sig));
}
BENCHMARK(BM_BareEd25519Verify1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
