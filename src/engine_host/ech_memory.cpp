/*
 * Keeps the per-network Encrypted Client Hello rules over EchState. ech_load_gate copies the
 * engine's gate record in. ech_choice picks the text a stream offers. ech_keep_retry keeps a
 * server's retry configurations for kEchRetryKeepS seconds. ech_record_verdict counts failures;
 * the second one in a row closes the gate for kEchGateS seconds.
 */
#include "engine_host/ech_memory.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"

namespace zq::engine_host {

void ech_load_gate(EchState& s, const engine::EchGate& gate) {
  s.failure_count = gate.count;
  s.gate_active = gate.until > 0;
  // gate.until is unsigned, so a value above the int64 maximum is clamped to that maximum rather
  // than wrapping negative and opening the gate.
  s.gate_until_s = static_cast<int64_t>(
      std::min<uint64_t>(gate.until, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

std::optional<std::string> ech_choice(const EchState& s, const std::string& text,
                                      const std::string& host, int64_t now_s) {
  if (s.bad_config == text) return std::nullopt;
  if (s.gate_active && now_s < s.gate_until_s) return std::nullopt;
  if (auto it = s.retry_cache.find(host); it != s.retry_cache.end() && now_s < it->second.expiry_s)
    return base64_encode(it->second.config);
  return text;
}

void ech_keep_retry(EchState& s, const std::string& host, std::span<const uint8_t> configs,
                    int64_t now_s) {
  s.retry_cache[host] = EchRetry{{configs.begin(), configs.end()}, now_s + kEchRetryKeepS};
}

std::optional<engine::EchGate> ech_record_verdict(EchState& s, EchVerdict verdict, int64_t now_s) {
  uint8_t count = 0;
  switch (verdict) {
    case EchVerdict::None:
      return std::nullopt;
    case EchVerdict::Accepted:
      s.failure_count = 0;
      break;
    case EchVerdict::Failed:
      // Saturates at the uint32 maximum instead of wrapping back to zero.
      if (s.failure_count != std::numeric_limits<uint32_t>::max()) ++s.failure_count;
      if (s.failure_count >= 2) {
        s.gate_active = true;
        s.gate_until_s = now_s + kEchGateS;
      }
      count = static_cast<uint8_t>(std::min<uint32_t>(s.failure_count, 255));
      break;
  }
  // An inactive gate is reported as until 0. An Accepted verdict reports count 0 but keeps a gate
  // that is still set.
  const int64_t until = s.gate_active ? std::max<int64_t>(s.gate_until_s, 0) : 0;
  return engine::EchGate{static_cast<uint64_t>(until), count};
}

}  // namespace zq::engine_host
