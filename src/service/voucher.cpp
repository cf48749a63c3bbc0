#include "service/voucher.h"

#include <algorithm>

namespace zq::service {

void remove_voucher(std::vector<Voucher>& wallet, const TicketNonce& nonce) {
  wallet.erase(std::remove_if(wallet.begin(), wallet.end(),
                              [&](const Voucher& v) { return v.nonce == nonce; }),
               wallet.end());
}

}  // namespace zq::service
