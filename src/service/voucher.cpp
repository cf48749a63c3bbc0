#include "service/voucher.h"

#include <algorithm>
#include <limits>

namespace zq::service {

int64_t voucher_expires_at(const Voucher& v) {
  int64_t out = 0;
  if (!__builtin_add_overflow(v.minted_at, v.ttl_secs, &out)) return out;
  return v.ttl_secs > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void remove_voucher(std::vector<Voucher>& wallet, const TicketNonce& nonce) {
  wallet.erase(std::remove_if(wallet.begin(), wallet.end(),
                              [&](const Voucher& v) { return v.nonce == nonce; }),
               wallet.end());
}

}  // namespace zq::service
