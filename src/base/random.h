// Random bytes from the kernel (getrandom, repeated on EINTR and short reads; the random device
// where getrandom is missing). A refusal ends the process: "the OS refused to supply entropy".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq {

void fill_random(std::span<uint8_t> out);
uint64_t random_u64();
uint32_t random_u32();

}  // namespace zq
