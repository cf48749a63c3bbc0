// zq-fuzz: agent
// Outside bytes as a frame pushed over the session WebSocket: reading never crashes, and only an
// object whose "t" is "revoked" gives a push code, one of the three a revocation may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zq::service::ReasonCode;
  const auto code = zq::agent::pushed_revocation(std::span<const uint8_t>(data, size));
  if (code && *code != ReasonCode::SessionRevoked && *code != ReasonCode::SessionQuotaExceeded &&
      *code != ReasonCode::SessionBillingChargeback)
    std::abort();
  return 0;
}
