// zq-fuzz: base
// Outside text through every strict decoder: whatever one accepts must be the one text its
// encoder writes for those bytes, so no two texts ever decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = zq::base64_decode(text)) {
    if (zq::base64_encode(*b) != text) std::abort();
  }
  if (auto b = zq::base64_decode_unpadded(text)) {
    std::string again = zq::base64_encode(*b);
    while (!again.empty() && again.back() == '=') again.pop_back();
    if (again != text) std::abort();
  }
  if (auto b = zq::base64url_decode(text)) {
    if (zq::base64url_encode(*b) != text) std::abort();
  }
  if (auto b = zq::hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (zq::hex_encode(*b) != lower) std::abort();
  }
  return 0;
}
