/*
 * Writes the exact session trace, reads it back and replays it. TraceRecorder pairs the input held
 * by before_step with the output given to after_step, and appends one sorted JSON line per step
 * after the header. read_trace checks the header, then parses each step line into a TraceStep and
 * stops at the first bad line with its number. replay_trace feeds those inputs to a fresh
 * SessionEngine and compares each output, dumped sorted, with the recorded one.
 */
#include "session/trace.h"

#include <fmt/format.h>

#include "session/capture_event.h"
#include "session/capture_redact.h"
#include "session/engine.h"

namespace zq::session {
namespace {

using json::Json;

tl::expected<Json, std::string> parse_line(std::string_view line, size_t number) {
  // The length test comes first, so an oversized line is refused without being parsed.
  if (line.size() > kTraceMaxLine) {
    return tl::unexpected(fmt::format("line {}: longer than {} bytes", number, kTraceMaxLine));
  }
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  auto v = json::parse(line, opts);
  if (!v) return tl::unexpected(fmt::format("line {}: {}", number, v.error()));
  if (!v->is_object()) return tl::unexpected(fmt::format("line {}: not a JSON object", number));
  return v;
}

// The three numbers are checked before the event is read, and nothing is stored until all have
// passed. The first failing member gives the error message.
tl::expected<SessionInput, std::string> read_input(const Json& in) {
  if (!in.is_object()) return tl::unexpected(std::string("\"in\" is not an object"));
  SessionInput input;
  auto wall = in.find("wall_ms");
  auto mono = in.find("mono_ms");
  auto entropy = in.find("entropy");
  auto ev = in.find("ev");
  if (wall == in.end() || !json::as_int64(*wall)) {
    return tl::unexpected(std::string("\"wall_ms\" is not a signed 64-bit integer"));
  }
  if (mono == in.end() || !json::as_uint64(*mono)) {
    return tl::unexpected(std::string("\"mono_ms\" is not an unsigned 64-bit integer"));
  }
  if (entropy == in.end() || !json::as_uint64(*entropy)) {
    return tl::unexpected(std::string("\"entropy\" is not an unsigned 64-bit integer"));
  }
  if (ev == in.end()) return tl::unexpected(std::string("\"ev\" is missing"));
  auto event = read_event_object(*ev);
  if (!event) return tl::unexpected(event.error());
  input.wall_ms = *json::as_int64(*wall);
  input.mono_ms = *json::as_uint64(*mono);
  input.entropy = *json::as_uint64(*entropy);
  input.event = std::move(*event);
  return input;
}

}  // namespace

Json trace_header(int64_t build) {
  return Json{{"fmt", kTraceFormat}, {"build", build}, {"profile", kCaptureProfile}};
}

Json trace_input(const SessionInput& input) {
  return Json{{"wall_ms", input.wall_ms},
              {"mono_ms", input.mono_ms},
              {"entropy", input.entropy},
              {"ev", event_object(input.event, EventForm::Trace)}};
}

std::string trace_line(const SessionInput& input, const SessionOutput& output) {
  // Sorted key order makes the line's bytes depend only on its values, which is what lets
  // replay_trace compare outputs as strings.
  return json::dump_sorted_line(Json{{"in", trace_input(input)}, {"out", output_object(output)}});
}

TraceRecorder::TraceRecorder(int64_t build) {
  text_ = json::dump_sorted_line(trace_header(build));
  text_ += '\n';
}

// A second before_step with no after_step in between replaces the held input, so only the later
// one is recorded.
void TraceRecorder::before_step(const SessionInput& input) { input_ = input; }

void TraceRecorder::after_step(const SessionOutput& output) {
  // An output with no pending input is dropped. Resetting afterwards means each input is written
  // at most once.
  if (!input_) return;
  text_ += trace_line(*input_, output);
  text_ += '\n';
  input_.reset();
  ++steps_;
}

tl::expected<Trace, std::string> read_trace(std::string_view text) {
  Trace trace;
  size_t number = 0;
  size_t pos = 0;
  bool header = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line with no line feed, pos passes text.size(), which also ends the loop.
    pos = end + 1;
    ++number;
    if (!header) {
      auto v = parse_line(line, number);
      if (!v) return tl::unexpected(v.error());
      auto fmt_it = v->find("fmt");
      std::string format =
          fmt_it != v->end() && fmt_it->is_string() ? fmt_it->get<std::string>() : std::string();
      // This is a prefix test, placed before the general format check so that a capture gets its
      // own explanation instead of the plain mismatch error.
      if (format.rfind("quor-session-capture/", 0) == 0) {
        return tl::unexpected(std::string(
            "this is a session capture, not a trace: a capture is redacted and cannot be "
            "replayed exactly (it holds no locations, memory or absolute times); record a "
            "session trace instead"));
      }
      if (format != kTraceFormat) {
        return tl::unexpected(fmt::format("line {}: not a session trace (\"fmt\" is not \"{}\")",
                                          number, kTraceFormat));
      }
      auto build = v->find("build");
      auto profile = v->find("profile");
      if (build == v->end() || !json::as_int64(*build)) {
        return tl::unexpected(fmt::format("line {}: \"build\" is not an integer", number));
      }
      if (profile == v->end() || !profile->is_string()) {
        return tl::unexpected(fmt::format("line {}: \"profile\" is not a text", number));
      }
      trace.build = *json::as_int64(*build);
      trace.profile = profile->get<std::string>();
      header = true;
      continue;
    }
    // Only a blank final line is skipped, as in "H\nS\n\n". A text ending in a single line feed
    // never produces an empty line, and a blank line in the middle goes to parse_line like any
    // other line.
    if (line.empty() && pos >= text.size()) break;
    auto v = parse_line(line, number);
    if (!v) return tl::unexpected(v.error());
    auto in = v->find("in");
    auto out = v->find("out");
    // The size test rejects any member beside "in" and "out".
    if (in == v->end() || out == v->end() || v->size() != 2) {
      return tl::unexpected(
          fmt::format("line {}: a step holds exactly \"in\" and \"out\"", number));
    }
    auto input = read_input(*in);
    if (!input) return tl::unexpected(fmt::format("line {}: {}", number, input.error()));
    if (!out->is_object()) {
      return tl::unexpected(fmt::format("line {}: \"out\" is not an object", number));
    }
    trace.steps.push_back({number, std::move(*input), std::move(*out)});
  }
  // An empty text never enters the loop. A header alone is accepted and gives a trace with no
  // steps.
  if (!header) return tl::unexpected(std::string("line 1: the trace is empty"));
  return trace;
}

tl::expected<ReplayResult, std::string> replay_trace(const Trace& trace) {
  if (trace.profile != kCaptureProfile) {
    return tl::unexpected(
        fmt::format("the trace was made with the profile \"{}\", this program has only \"{}\"",
                    trace.profile, kCaptureProfile));
  }
  SessionEngine engine;
  ReplayResult r;
  // Steps run in order on one engine, so each output depends on every earlier input. Stopping at
  // the first difference keeps later steps, which have already diverged, from being reported.
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& s = trace.steps[i];
    // Both sides are dumped sorted, so the key order of the recorded line in the file does not
    // affect the comparison.
    const std::string again = json::dump_sorted_line(output_object(session_step(engine, s.input)));
    const std::string was = json::dump_sorted_line(s.output);
    r.steps = i + 1;
    if (again != was) {
      r.differs = i;
      r.line = s.line;
      r.recorded = was;
      r.replayed = again;
      return r;
    }
  }
  // An empty differs means every recorded step matched.
  return r;
}

}  // namespace zq::session
