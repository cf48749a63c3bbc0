// zq-fuzz: base
// Outside bytes read by a program of reads that the input itself chooses: no read may reach past
// the end (the sanitizers watch), a failure sticks, and what was read, written back by the
// writer at the same positions, gives back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.h"

using zq::ByteReader;
using zq::ByteWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nops = data[0] % 16;
  if (size < 1 + nops) return 0;
  const std::span<const uint8_t> ops(data + 1, nops);
  const std::span<const uint8_t> input(data + 1 + nops, size - 1 - nops);

  ByteReader r(input);
  std::vector<uint8_t> copy(input.size(), 0);
  ByteWriter w(copy);
  bool failed = false;
  for (uint8_t op : ops) {
    const size_t before = r.position();
    const size_t width = 1 + (op >> 4) % 8;
    switch (op & 0x0F) {
      case 0:
        w.seek(before).u8(r.u8());
        break;
      case 1:
        w.seek(before).u16be(r.u16be());
        break;
      case 2:
        w.seek(before).u16le(r.u16le());
        break;
      case 3:
        w.seek(before).u32be(r.u32be());
        break;
      case 4:
        w.seek(before).u32le(r.u32le());
        break;
      case 5:
        w.seek(before).u64be(r.u64be());
        break;
      case 6:
        w.seek(before).u64le(r.u64le());
        break;
      case 7:
        w.seek(before).uint_be(r.uint_be(width), width);
        break;
      case 8:
        w.seek(before).uint_le(r.uint_le(width), width);
        break;
      case 9:
        w.seek(before).bytes(r.bytes(op >> 4));
        break;
      case 10: {
        auto a = r.array<5>();
        if (r.ok()) w.seek(before).bytes(a);
        break;
      }
      case 11:
        r.skip(op >> 4);
        break;
      case 12:
        r.seek(op >> 4);
        break;
      case 13: {
        std::vector<uint8_t> out(op >> 4, 0xA5);
        if (r.copy_to(out)) w.seek(before).bytes(out);
        break;
      }
      case 14: {
        ByteReader other = r.at(op >> 4);
        if (other.ok() && (op >> 4) > input.size()) std::abort();
        (void)other.u16be();
        break;
      }
      default:
        (void)r.rest();
        break;
    }
    if (failed && r.ok()) std::abort();  // a failure sticks
    if (!r.ok()) failed = true;
    if (r.position() > input.size() || r.remaining() > input.size() - r.position()) std::abort();
    if (r.ok() != w.ok() && (op & 0x0F) <= 10) {
      // A successful read is always writable at the same place in a buffer of the same size.
      if (r.ok()) std::abort();
    }
    if (!w.ok()) w = ByteWriter(copy);  // the check above is per read; start writing afresh
  }
  for (size_t i = 0; i < copy.size(); ++i) {
    if (copy[i] != 0 && copy[i] != input[i]) std::abort();
  }
  return 0;
}
