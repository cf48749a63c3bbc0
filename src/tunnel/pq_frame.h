// Post-quantum frames: the body of an inner frame of kind 7, how a 1568-byte encapsulation key or
// ciphertext is cut into fragments, and the collector that puts the fragments back together.
//
// Frame body (big-endian): kind u8 (1 key, 2 answer, 3 refusal) | version u8 (1) | reason u8
// (refusals: 1 busy, 2 unsupported version, 3 mismatch; else 0) | fragment index (high nibble)
// and count (low nibble) | exchange id u32 | total length u16 (1568; 0 in refusals) | offset of
// the fragment u16 | fragment bytes.
//
// Everything here is outside input until the collector has accepted it: the parser checks only
// the length, the collector every field that places bytes in its buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"

namespace zq::tunnel {

inline constexpr size_t kPqHeaderSize = 12;
inline constexpr size_t kPqBlobSize = 1568;  // encapsulation key and ciphertext alike
inline constexpr size_t kPqMaxFragment = 1024;
inline constexpr size_t kPqMaxFragments = 4;
inline constexpr size_t kPqCollectorSize = 2048;
inline constexpr uint8_t kPqVersion = 1;
// The frame limit a tunnel starts with, and the smallest one that keeps a key within four
// fragments.
inline constexpr size_t kPqDefaultFrameLimit = 1284;
inline constexpr size_t kPqMinFrameLimit = 408;

enum PqFrameKind : uint8_t { kPqKey = 1, kPqAnswer = 2, kPqRefusal = 3 };
enum PqRefusalReason : uint8_t { kPqBusy = 1, kPqUnsupportedVersion = 2, kPqMismatch = 3 };

struct PqHeader {
  uint8_t kind = 0;
  uint8_t version = kPqVersion;
  uint8_t reason = 0;
  uint8_t index = 0;  // 0..15
  uint8_t count = 0;  // 0..15
  uint32_t exchange_id = 0;
  uint16_t total = 0;
  uint16_t offset = 0;
};

// The header of a frame body; nothing when the body is shorter than 12 bytes.
std::optional<PqHeader> parse_pq_header(std::span<const uint8_t> body);
// Writes the 12-byte header; index and count must be at most 15 (the caller checks).
void write_pq_header(const PqHeader& h, std::span<uint8_t, kPqHeaderSize> out);

// Fragment size for a frame limit L: min(L - 16, 1024). A limit of 16 or less cannot carry a
// fragment at all: callers keep the limit at kPqMinFrameLimit or above.
size_t pq_fragment_size(size_t frame_limit);
// ceil(1568 / fragment size).
size_t pq_fragment_count(size_t fragment_size);

// Reassembles one key or ciphertext from up to four fragments.
class PqCollector {
 public:
  enum class Outcome : uint8_t {
    Partial,    // taken; more fragments are missing
    Complete,   // taken; the whole 1568 bytes are in data()
    Discarded,  // the fragment broke a rule: the whole collection was dropped
  };

  PqCollector() = default;
  ~PqCollector() { clear(); }
  PqCollector(const PqCollector&) = delete;
  PqCollector& operator=(const PqCollector&) = delete;

  // A fragment of kind 1 or 2 received on session `session_index`. A fragment of another
  // kind, session, exchange or count than the collection in progress starts a new one.
  Outcome collect(const PqHeader& h, std::span<const uint8_t> fragment, uint32_t session_index,
                  BootTime now);
  bool active() const { return active_; }
  uint32_t session_index() const { return session_index_; }
  BootTime started_at() const { return started_; }
  // The reassembled bytes (valid after Complete, until clear()).
  std::span<const uint8_t, kPqBlobSize> data() const {
    return std::span<const uint8_t, kPqBlobSize>(buffer_.data(), kPqBlobSize);
  }
  // Wipes the buffer and forgets the collection.
  void clear();

 private:
  struct Record {
    bool present = false;
    uint16_t offset = 0;
    uint16_t length = 0;
  };
  bool active_ = false;
  std::array<Record, kPqMaxFragments> records_{};
  std::array<uint8_t, kPqCollectorSize> buffer_{};
  BootTime started_{};
  uint32_t session_index_ = 0;
  uint32_t exchange_id_ = 0;
  uint8_t kind_ = 0;
  uint8_t count_ = 0;
};

}  // namespace zq::tunnel
