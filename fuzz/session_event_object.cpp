// zq-fuzz: session
// Outside JSON as a session event object: no crash; an event that reads is written and read back
// equal, and its redacted capture line is written without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/capture_event.h"
#include "session/capture_redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::session;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = zq::json::parse(text);
  if (!value) return 0;
  auto event = read_event_object(*value);
  if (!event) return 0;
  auto written = zq::json::dump_sorted_line(event_object(*event, EventForm::Trace));
  auto reparsed = zq::json::parse(written);
  if (!reparsed) std::abort();
  auto back = read_event_object(*reparsed);
  if (!back || !(*back == *event)) std::abort();
  SessionInput in;
  in.event = *event;
  in.wall_ms = 1'800'000'000'000;
  RedactionState state = new_redaction_state(in.wall_ms, 0, 7);
  (void)zq::json::dump_sorted_line(redact_input(state, in).second);
  return 0;
}
