// zq-bench: engine
// Route reports, each beside a baseline measured in the same run:
// - a batch body of 256 records written directly, beside the same records written through the
//   base JSON tree;
// - one route-report token asked for by the engine (a nonce, the token input, the blinding) and
//   finished from the issuer's signature (unblinding and one verification), beside a bare
//   RSA-2048 PSS verification. The issuer's own signing is left out of the timing.
#include "engine/route_reports.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "crypto/blind_rsa.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/report_records.h"

namespace {

using namespace zq;
using namespace zq::engine;

constexpr int64_t kDay = 20'800;
constexpr int64_t kReportsNow = kDay * 86'400'000 + 36'000'000;

std::vector<Record> records() {
  std::vector<Record> out;
  for (uint32_t i = 0; i < 256; ++i)
    out.push_back(Record{
        static_cast<uint32_t>(kDay), static_cast<uint8_t>(i % 10),
        i % 3 == 0 ? std::optional<std::string>("front-" + std::to_string(i % 7)) : std::nullopt,
        static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i % 4), static_cast<uint8_t>(i % 7),
        static_cast<uint8_t>(i % 8), static_cast<uint8_t>(i % 4)});
  return out;
}

void BM_BatchBody256(benchmark::State& state) {
  const auto recs = records();
  std::vector<const Record*> ptrs;
  for (const auto& r : recs) ptrs.push_back(&r);
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = route_batch_body(true, std::nullopt, ptrs, kReportBodyLimit);
    bytes = body.text.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_B"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BatchBody256)->Unit(benchmark::kMicrosecond);

void BM_JsonTree256(benchmark::State& state) {
  constexpr const char* kEchs[] = {"na", "accepted", "rejected", "unsupported"};
  constexpr const char* kDirs[] = {"unknown", "up", "down", "both"};
  const auto recs = records();
  for (auto _ : state) {
    json::Json doc = json::Json::object();
    doc["v"] = 2;
    json::Json list = json::Json::array();
    for (const auto& r : recs) {
      json::Json o = json::Json::object();
      o["d"] = r.d;
      o["road"] = kReachRoadNames[r.road];
      if (r.id) o["id"] = *r.id;
      o["fam"] = r.fam ? "v6" : "v4";
      o["ech"] = kEchs[r.ech];
      o["out"] = kReachOutcomeNames[r.out];
      o["bsb"] = r.bsb;
      o["dir"] = kDirs[r.dir];
      list.push_back(std::move(o));
    }
    doc["records"] = std::move(list);
    benchmark::DoNotOptimize(json::dump_line(doc));
  }
}
BENCHMARK(BM_JsonTree256)->Unit(benchmark::kMicrosecond);

struct Issuer {
  EVP_PKEY* pkey = nullptr;
  std::vector<uint8_t> spki;
};

const Issuer& issuer() {
  static const Issuer k = [] {
    Issuer i;
    i.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    if (i.pkey == nullptr) std::abort();
    const int len = i2d_PUBKEY(i.pkey, nullptr);
    i.spki.resize(static_cast<size_t>(len));
    unsigned char* p = i.spki.data();
    i2d_PUBKEY(i.pkey, &p);
    return i;
  }();
  return k;
}

// The issuer's raw private-key step over a blinded message, as hex.
std::string blind_sign(const std::string& blinded_hex) {
  const auto blinded = hex_decode(blinded_hex);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(issuer().pkey, nullptr);
  std::vector<uint8_t> out(blinded->size());
  size_t len = out.size();
  if (EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx, out.data(), &len, blinded->data(), blinded->size()) != 1)
    std::abort();
  EVP_PKEY_CTX_free(ctx);
  return hex_encode(out);
}

// A reporting engine holding one token of the day, so that a request asks for one more.
EngineState one_short(RecordRing& ring) {
  EngineState s = engine_fresh(true, 7, kReportsNow, EngineDeps{&ring, {}});
  s.report.reporting = true;
  s.report.keys = {service::ReportKey{"report-d" + std::to_string(kDay),
                                      base64_encode(issuer().spki), kDay * 86'400,
                                      kDay * 86'400 + 86'400}};
  s.report.wallet.day = kDay;
  s.report.wallet.tokens.emplace_back("PrivateToken token=held");
  s.report.wallet.minted.push_back(1);
  return s;
}

void BM_TokenRequestAndFinish(benchmark::State& state) {
  RecordRing ring;
  for (auto _ : state) {
    state.PauseTiming();
    EngineState s = one_short(ring);
    state.ResumeTiming();
    request_report_tokens(s, kReportsNow);
    state.PauseTiming();
    const auto* ask =
        std::get_if<event::ReportTokenRequest>(&std::get<EngineEvent>(s.actions.back()));
    if (ask == nullptr || ask->blinded.size() != 1) return state.SkipWithError("no request");
    input::ReportTokens in{{blind_sign(ask->blinded[0])}, s.report.keys[0].id};
    state.ResumeTiming();
    handle_report_tokens(s, in, kReportsNow);
    if (s.report.wallet.tokens.size() != 2) return state.SkipWithError("not finished");
  }
}
BENCHMARK(BM_TokenRequestAndFinish)->Unit(benchmark::kMillisecond);

void BM_PssVerify2048(benchmark::State& state) {
  // A finished token is its input followed by a PSS signature over it.
  RecordRing ring;
  EngineState s = one_short(ring);
  request_report_tokens(s, kReportsNow);
  const auto& ask = std::get<event::ReportTokenRequest>(std::get<EngineEvent>(s.actions.back()));
  input::ReportTokens in{{blind_sign(ask.blinded[0])}, s.report.keys[0].id};
  handle_report_tokens(s, in, kReportsNow);
  if (s.report.wallet.tokens.size() != 2) return state.SkipWithError("not finished");
  const auto token = base64url_decode(s.report.wallet.tokens[1].view().substr(19));
  const auto key = crypto::RsaPublicKey::from_spki(issuer().spki);
  if (!token || !key) return state.SkipWithError("no token");
  const std::span<const uint8_t> msg(token->data(), 98), sig(token->data() + 98, 256);
  for (auto _ : state)
    if (!crypto::pss_verify(*key, msg, sig)) return state.SkipWithError("does not verify");
}
BENCHMARK(BM_PssVerify2048)->Unit(benchmark::kMillisecond);

}  // namespace
