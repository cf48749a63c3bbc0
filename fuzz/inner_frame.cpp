// zq-fuzz: tunnel
// Every decrypted payload a peer sends goes through the frame reader first, and ledger bodies
// through the ledger reader: both must take any bytes at all.
#include "tunnel/inner_frame.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)zq::tunnel::classify_plaintext(in, true);
  (void)zq::tunnel::classify_plaintext(in, false);
  (void)zq::tunnel::parse_ledger_body(in);
  return 0;
}
