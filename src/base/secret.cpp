#include "base/secret.h"

#include <string.h>

namespace zq {

void secure_wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
}

void SecretBytes::resize(size_t n) {
  if (n <= v_.size()) {
    // Shrinking keeps the allocation: wipe the bytes that fall outside the new size so the
    // destructor, which wipes only the live size, leaves nothing behind.
    secure_wipe(v_.data() + n, v_.size() - n);
    v_.resize(n);
    return;
  }
  if (n <= v_.capacity()) {
    v_.resize(n, 0);
    return;
  }
  // Growing past the capacity: move into fresh storage ourselves, so the old block is wiped
  // before it goes back to the allocator.
  std::vector<uint8_t> grown;
  grown.reserve(n);
  grown.assign(v_.begin(), v_.end());
  grown.resize(n, 0);
  wipe();
  v_.swap(grown);
}

SecretText::SecretText(std::string_view text)
    : bytes_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
}

bool SecretText::operator==(const SecretText& o) const {
  // The length is not secret; the bytes are compared without an early exit.
  if (bytes_.size() != o.bytes_.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) acc = acc | (bytes_.data()[i] ^ o.bytes_.data()[i]);
  return acc == 0;
}

}  // namespace zq
