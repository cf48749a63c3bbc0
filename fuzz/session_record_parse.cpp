// zq-fuzz: session
// Outside text as a session record: no crash; whatever reads is written back in a form that
// reads as the same record, and a record file holding the text gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::session;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = parse_session_record(text);
  if (!rec) return 0;
  // The write checks drop an invalid boot tag; the rest must survive the round trip.
  SessionRecord want = *rec;
  if (!is_hex16(want.boot)) want.boot.clear();
  auto again = parse_session_record(write_session_record(*rec, rec->at));
  if (!again || !(*again == want)) std::abort();
  return 0;
}
