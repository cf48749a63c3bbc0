/*
 * Computes a voucher's expiry with saturating addition, and removes vouchers from a wallet by
 * nonce with erase-remove, keeping the others in order.
 */
#include "service/voucher.h"

#include <algorithm>

#include "base/saturating.h"

namespace zq::service {

int64_t voucher_expires_at(const Voucher& v) { return sat_add(v.minted_at, v.ttl_secs); }

void remove_voucher(std::vector<Voucher>& wallet, const TicketNonce& nonce) {
  wallet.erase(std::remove_if(wallet.begin(), wallet.end(),
                              [&](const Voucher& v) { return v.nonce == nonce; }),
               wallet.end());
}

}  // namespace zq::service
