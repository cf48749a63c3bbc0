// zq-fuzz: tools
// Any message through the account-number scrub: no crash; it reports a removal exactly when the
// text changed, and a text without an ASCII hex digit comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/ask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zq::tools::Scrubbed s = zq::tools::scrub_account_numbers(text);
  if (s.removed != (s.text != text)) std::abort();
  if (text.find_first_of("0123456789abcdefABCDEF") == std::string_view::npos && s.text != text)
    std::abort();
  return 0;
}
