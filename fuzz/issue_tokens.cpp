// zq-fuzz: agent
// Outside text as the token members of an issue answer ("report_key", "report_sigs", "obs_key",
// "obs_sig", "cc_labels"), read with an observation token request pending: no crash; the report
// signatures handed on are exactly the answer's strings; no observation token is ever held (the
// fuzzer cannot make the issuer's signature); a label is stored only in its valid form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/issue.h"
#include "agent/sessobs.h"
#include "base/encoding.h"
#include "base/json.h"
#include "service/label.h"
#include "support/rsa_fixture_key.h"

namespace {

using namespace zq;

using zq::testing::kFixtureRsaSpkiHex;
constexpr int64_t kNow = 20000 * 86'400 + 3600;

// The pending request made once, for the fixed key, with a counting random source.
const agent::PendingObsToken& fixed_pending() {
  static const agent::PendingObsToken p = [] {
    service::Catalog catalog;
    catalog.obs_keys = {service::ObsKey{
        "obs-d20000", base64_encode(*hex_decode(kFixtureRsaSpkiHex)), 20000, false}};
    uint8_t next = 1;
    auto fill = [&next](std::span<uint8_t> out) {
      for (auto& b : out) b = next++;
      return true;
    };
    agent::ObsShared& o = agent::obs_shared();
    {
      std::lock_guard<std::mutex> lock(o.mu);
      o.state = agent::ObsState{};
      o.state.active = true;
    }
    (void)agent::prepare_obs_token("{}", catalog, kNow, fill);
    std::lock_guard<std::mutex> lock(o.mu);
    if (!o.state.pending) std::abort();
    return *o.state.pending;
  }();
  return p;
}

size_t string_count(const json::Json& doc, const char* name) {
  const json::Json* v = json::first_member(doc, name);
  size_t n = 0;
  if (v && v->is_array())
    for (const auto& e : *v) n += e.is_string();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const agent::PendingObsToken& pending = fixed_pending();
  agent::ObsShared& o = agent::obs_shared();
  {
    std::lock_guard<std::mutex> lock(o.mu);
    o.state = agent::ObsState{};
    o.state.active = true;
    o.state.pending = pending;
  }

  agent::AgentEngineSlot slot;
  slot.keep_batch(agent::ReportBatch{{"00"}, 1});
  size_t handed = 0;
  const size_t count = agent::take_report_sigs(text, slot, [&](engine::input::ReportTokens t) {
    handed = t.signatures.size();
    return true;
  });
  if (count != handed || slot.batch()) std::abort();
  const auto doc = json::parse(text);
  const size_t strings = doc && doc->is_object() ? string_count(*doc, "report_sigs") : 0;
  if (count != strings) std::abort();

  service::Voucher voucher;
  voucher.nonce.fill(0x5a);
  agent::refresh_obs_tickets(text, voucher, agent::network_label(), kNow);
  if (agent::obs_authorization(kNow)) std::abort();
  if (const auto label = agent::find_cc_label(voucher, agent::network_label(), kNow)) {
    const auto read = service::read_label(*label);
    if (!read || !service::is_valid_cc_label(*read)) std::abort();
  }
  return 0;
}
