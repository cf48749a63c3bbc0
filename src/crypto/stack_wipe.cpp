#include "crypto/stack_wipe.h"

#include <string.h>

namespace zq::crypto {

// Not inlined, so that its array starts right below the caller's frame and covers the frames
// the caller's callees used. explicit_bzero is never removed as a dead store; the empty asm
// statement additionally makes the array's contents observable.
__attribute__((noinline)) void scrub_stack() {
  unsigned char region[kScrubStackBytes];
  explicit_bzero(region, sizeof(region));
  __asm__ __volatile__("" : : "r"(region) : "memory");
}

}  // namespace zq::crypto
