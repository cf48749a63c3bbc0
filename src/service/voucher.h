// A finished, unspent ticket and the small helpers the agent's wallet uses. The wallet itself
// and the voucher's stored form belong to the agent.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "service/tier.h"

namespace zq::service {

// Where a voucher was shown to the service: never (every voucher ticket issue stores), at a
// location, or alongside a sibling shown at a location. The text is the location key the agent
// compares when it picks a voucher for a location; a voucher whose mark is unset (no Presented at
// all) is told apart from Never and dropped across a restart. Other parts of the program that
// only expect a time here are not the ones that set or read it: the agent owns this mark.
struct Presented {
  enum class Kind : uint8_t { Never = 0, At = 1, SiblingAt = 2 };
  Kind kind = Kind::Never;
  std::string key;  // the location key; empty for Never

  static Presented never() { return {}; }
  static Presented at(std::string location_key) { return {Kind::At, std::move(location_key)}; }
  static Presented sibling_at(std::string location_key) {
    return {Kind::SiblingAt, std::move(location_key)};
  }
  bool operator==(const Presented&) const = default;
};

using TicketNonce = std::array<uint8_t, 16>;
using TicketTag = std::array<uint8_t, 16>;

// One finished ticket, its fields in their published order. The signature is a bearer
// credential until spent and the session key is secret: both live in wiped buffers, and the
// formatter shows only the epoch and tier.
struct Voucher {
  std::string epoch_id;              // the epoch whose key signed it (its message's scope)
  TicketNonce nonce{};               // the ticket nonce
  SecretBytes sig;                   // the unblinded RSA signature, modulus length
  Secret<32> sk_priv;                // X25519 session private key
  std::array<uint8_t, 32> sk_pub{};  // X25519 session public key
  Tier tier = Tier::Free;
  int64_t minted_at = 0;               // Unix seconds when it was finished
  int64_t ttl_secs = 0;                // lifetime, from the issuer's ticket_ttl
  TicketTag tag{};                     // zero without a tag
  uint64_t budget_bytes = 0;           // data budget bound to the tag; 0 without a tag
  std::optional<Presented> presented;  // none: unset; finalize_ticket sets Never
};

// When the voucher expires, in Unix seconds: minted_at + ttl_secs, saturating at the int64
// limits. A voucher is unexpired while now is before it.
int64_t voucher_expires_at(const Voucher& v);

// Removes every voucher with this nonce; the others keep their order.
void remove_voucher(std::vector<Voucher>& wallet, const TicketNonce& nonce);

// A per-day record: an optional item, the UTC day it belongs to and a count.
template <typename T>
struct DayRecord {
  std::optional<T> item;
  int64_t day = 0;
  uint32_t count = 0;
};

// Rolls the record to the UTC day of `unix_s` (-1 s is day -1): on another day the item is dropped,
// the day stored and the count set to 0; on the same day nothing changes.
template <typename T>
void roll_day(DayRecord<T>& record, int64_t unix_s) {
  const int64_t day = floor_div(unix_s, kDaySeconds);
  if (day == record.day) return;
  record.item.reset();
  record.day = day;
  record.count = 0;
}

}  // namespace zq::service

template <>
struct fmt::formatter<zq::service::Voucher> : fmt::formatter<std::string_view> {
  auto format(const zq::service::Voucher& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "voucher(epoch {}, tier {})", v.epoch_id,
                          zq::service::tier_name(v.tier));
  }
};
