// zq-bench: service
// The cost of believing a catalog and of signing a request. verify_signed_doc of a 1 MiB
// document signed with the second trusted key (so two verifications, as the worst accepted
// case costs) beside one bare ed25519_verify of the same bytes; sign_request_headers per call
// beside a bare ed25519_sign of a 32-byte digest. Both pairs run in the same process so the
// ratios hold on any machine.
#include "service/signed_doc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "service/device_key.h"

namespace {

using zq::crypto::Bytes;

struct Signed {
  std::string doc;
  std::string sig_doc;
  std::vector<std::string> key_texts;
  std::vector<std::string_view> keys;
  zq::crypto::Ed25519Public second_pub{};
  zq::crypto::Ed25519Signature sig{};
};

std::string spki_of(const zq::crypto::Ed25519Seed& seed) {
  const auto pub = zq::crypto::ed25519_public_key(seed);
  std::vector<uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  der.insert(der.end(), pub.begin(), pub.end());
  return zq::base64_encode(der);
}

const Signed& fixture() {
  static const Signed s = [] {
    Signed out;
    out.doc = R"({"generated_at":1800000000,"expires_at":1900000000,"locations":[)";
    for (int i = 0; out.doc.size() < (1u << 20) - 200; ++i)
      out.doc += (i ? "," : "") + std::string(R"({"id":"loc-)") + std::to_string(i) +
                 R"(","min_tier":"free","status":"live","city":"somewhere"})";
    out.doc += "]}";
    zq::crypto::Ed25519Seed first{}, second{};
    first[0] = 1;
    second[0] = 2;
    out.key_texts = {spki_of(first), spki_of(second)};
    out.keys = {out.key_texts[0], out.key_texts[1]};
    out.second_pub = zq::crypto::ed25519_public_key(second);
    out.sig = zq::crypto::ed25519_sign(
        second, Bytes(reinterpret_cast<const uint8_t*>(out.doc.data()), out.doc.size()));
    out.sig_doc = R"({"sig":")" + zq::base64_encode(out.sig) + R"("})";
    return out;
  }();
  return s;
}

void BM_BareVerify1MiB(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    bool ok = zq::crypto::ed25519_verify(
        s.second_pub, Bytes(reinterpret_cast<const uint8_t*>(s.doc.data()), s.doc.size()), s.sig);
    if (!ok) state.SkipWithError("fixture did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.doc.size()));
}

void BM_VerifySignedDocSecondKey1MiB(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    auto r = zq::service::verify_signed_doc(s.doc, s.sig_doc, s.keys);
    if (r != zq::service::ReasonCode::None) state.SkipWithError("fixture did not verify");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.doc.size()));
}

void BM_BareSign32(benchmark::State& state) {
  zq::crypto::Ed25519Seed seed{};
  seed[0] = 3;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) benchmark::DoNotOptimize(zq::crypto::ed25519_sign(seed, digest));
}

void BM_SignRequestHeaders(benchmark::State& state) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 3;
  const auto key = zq::service::device_key_from_secret(seed);
  const std::string body(256, 'b');
  for (auto _ : state) {
    auto h = zq::service::sign_request_headers(key, "POST", "/v1/me", body, 1'800'000'000, true);
    benchmark::DoNotOptimize(h);
  }
}

BENCHMARK(BM_BareVerify1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifySignedDocSecondKey1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSign32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignRequestHeaders)->Unit(benchmark::kMicrosecond);

}  // namespace
