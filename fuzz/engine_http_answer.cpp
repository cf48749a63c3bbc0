// zq-fuzz: engine_host
// The engine connection's HTTP/1.1 answer reader fed whatever a server sends, split in two at
// the first byte's offset, then the end of the stream. It must give at most one answer, within
// the body cap, with lower-case header names and valid UTF-8, or fail with 6, 7 or 8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/encoding.h"
#include "engine_host/engine_conn.h"

using namespace zq;
using namespace zq::engine_host;

namespace {

constexpr uint32_t kCap = 4096;

void check(const HttpAnswer& a) {
  if (a.body.size() > kCap) std::abort();
  if (a.status >= 100 && a.status < 200 && a.status != 101) std::abort();
  for (const auto& [name, value] : a.headers) {
    for (const char ch : name)
      if (ch >= 'A' && ch <= 'Z') std::abort();
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
  }
}

bool allowed(FailureCode code) {
  return code == FailureCode::Closed || code == FailureCode::Protocol ||
         code == FailureCode::TooLarge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0] * 64u, in.size());
  auto reader = http_answer_reader(kCap);
  int answers = 0;
  for (const auto piece : {in.first(cut), in.subspan(cut)}) {
    auto got = http_answer_feed(*reader, piece);
    if (!got) {
      if (!allowed(got.error())) std::abort();
      return 0;
    }
    if (*got) {
      check(**got);
      ++answers;
    }
  }
  auto end = http_answer_eof(*reader);
  if (!end) {
    if (!allowed(end.error()) || answers != 0) std::abort();
    return 0;
  }
  if (*end) {
    check(**end);
    ++answers;
  }
  if (answers != 1 || !http_answer_complete(*reader)) std::abort();
  return 0;
}
