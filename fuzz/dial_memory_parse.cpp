// zq-fuzz: device
// The dial memory text set over the UAPI socket: the reader never fails and never reads past its
// input; what it gives writes a text that reads back to a memory writing the same text, and
// that memory is stable under one more write and read on the same day.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/rotation/dial_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte moves "today" around a fixed day, so that expiry edges are reached too.
  uint32_t today = 20'000;
  if (size > 0) {
    today = today - 64 + data[0] % 128;
    ++data;
    --size;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zq::device;
  const DialMemory first = parse_dial_memory(text, today);
  const std::string written = write_dial_memory(first, today);
  const DialMemory back = parse_dial_memory(written, today);
  if (write_dial_memory(back, today) != written) std::abort();
  if (!(parse_dial_memory(write_dial_memory(back, today), today) == back)) std::abort();
  if (back.home_only_until != 0 && back.home_only_until > add_days(today, 3)) std::abort();
  for (const DialEntry& e : back.bad) {
    if (e.present && (e.day < today || e.day > add_days(today, 7))) std::abort();
  }
  return 0;
}
