// Vouchers and states with known bytes, and a field-by-field comparison (Voucher holds secrets
// and so has no operator==), for the agent's tests and its fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/state.h"

namespace zq::agent::test {

// Every byte field filled from `seed` so that no two fields or vouchers look alike.
inline service::Voucher sample_voucher(uint8_t seed, std::optional<service::Presented> presented) {
  service::Voucher v;
  v.epoch_id = "epoch-" + std::to_string(seed);
  for (size_t i = 0; i < v.nonce.size(); ++i) v.nonce[i] = static_cast<uint8_t>(seed + i);
  v.sig = SecretBytes(std::vector<uint8_t>(48, static_cast<uint8_t>(0xa0 + seed)));
  for (size_t i = 0; i < 32; ++i) v.sk_priv.data()[i] = static_cast<uint8_t>(0x40 + seed + i);
  for (size_t i = 0; i < 32; ++i) v.sk_pub[i] = static_cast<uint8_t>(0x80 + seed + i);
  v.tier = service::Tier::Pro;
  v.minted_at = 1'800'000'000 + seed;
  v.ttl_secs = 86'400;
  for (size_t i = 0; i < v.tag.size(); ++i) v.tag[i] = static_cast<uint8_t>(0xf0 - seed - i);
  v.budget_bytes = 10'000'000'000ULL + seed;
  v.presented = std::move(presented);
  return v;
}

inline bool same_voucher(const service::Voucher& a, const service::Voucher& b) {
  return a.epoch_id == b.epoch_id && a.nonce == b.nonce && a.sig.size() == b.sig.size() &&
         std::equal(a.sig.span().begin(), a.sig.span().end(), b.sig.span().begin()) &&
         a.sk_priv == b.sk_priv && a.sk_pub == b.sk_pub && a.tier == b.tier &&
         a.minted_at == b.minted_at && a.ttl_secs == b.ttl_secs && a.tag == b.tag &&
         a.budget_bytes == b.budget_bytes && a.presented == b.presented;
}

inline bool same_state(const State& a, const State& b) {
  if (a.confirmed_tier != b.confirmed_tier || a.confirmed_at != b.confirmed_at ||
      a.location != b.location || a.session_expires != b.session_expires ||
      a.desired_seen_at != b.desired_seen_at || a.vouchers.size() != b.vouchers.size())
    return false;
  for (size_t i = 0; i < a.vouchers.size(); ++i)
    if (!same_voucher(a.vouchers[i], b.vouchers[i])) return false;
  return true;
}

// A state with every field set and one voucher of each presentation mark.
inline State sample_state() {
  State s;
  s.confirmed_tier = "pro";
  s.confirmed_at = 1'800'000'000;
  s.location = "de-fra";
  s.vouchers.push_back(sample_voucher(1, std::nullopt));
  s.vouchers.push_back(sample_voucher(2, service::Presented::never()));
  s.vouchers.push_back(sample_voucher(3, service::Presented::at("fra")));
  s.vouchers.push_back(sample_voucher(4, service::Presented::sibling_at("nyc")));
  s.vouchers[3].tier = service::Tier::Premium;
  s.session_expires = 1'800'086'400;
  s.desired_seen_at = 1'799'999'000;
  return s;
}

}  // namespace zq::agent::test
