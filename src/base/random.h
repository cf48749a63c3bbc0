// Random bytes from the kernel (getrandom, repeated on EINTR and short reads; the random device
// where getrandom is missing). fill_random ends the process on a refusal ("the OS refused to
// supply entropy"); try_fill_random reports it instead, for callers that can answer with an
// error and send nothing. Neither ever falls back to a weaker source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq {

void fill_random(std::span<uint8_t> out);
// True when `out` is filled; false (errno set, `out` not to be used) when the kernel refused.
bool try_fill_random(std::span<uint8_t> out);
uint64_t random_u64();
uint32_t random_u32();

namespace detail {
// The kernel calls behind fill_random, replaceable so that tests can play a kernel that
// interrupts, returns short reads, lacks getrandom or refuses.
struct RandomSource {
  // Like getrandom(2): bytes written, or -1 with errno set.
  long (*getrandom)(void* buf, size_t len, unsigned flags);
  // Fills the whole buffer from the random device; false with errno set when it cannot.
  bool (*read_device)(std::span<uint8_t> out);
};
RandomSource system_random_source();
void fill_random_from(const RandomSource& source, std::span<uint8_t> out);
bool try_fill_random_from(const RandomSource& source, std::span<uint8_t> out);
}  // namespace detail

}  // namespace zq
