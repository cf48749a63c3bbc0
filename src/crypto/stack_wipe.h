// Wiping the stack after a key operation. The post-quantum key operations leave secret
// intermediates (noise polynomials, messages, shared keys) in stack frames that are dead but
// not cleared; calling scrub_stack() right after such an operation, from the function that ran
// it, zeroes the region those frames occupied.
#pragma once

#include <cstddef>

namespace zq::crypto {

// How much of the stack below the caller scrub_stack() zeroes. Every key operation of this
// folder keeps its stack use well below this (the tests check it).
constexpr size_t kScrubStackBytes = 72 * 1024;

// Zeroes kScrubStackBytes of the stack directly below the caller's frame. The calling thread
// needs that much free stack beyond what it already uses (the default 8 MiB thread stack has
// plenty; threads created with a small stack must allow for it).
void scrub_stack();

}  // namespace zq::crypto
