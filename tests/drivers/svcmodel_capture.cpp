// Session trace and capture subcommands:
//   replay TRACE   steps a fresh engine with the trace's inputs; exit 0 when every output
//                  matches, 1 with the first step that differs and both outputs
//   capture TRACE --seed N --build B [--run-dir DIR]
//                  prints the capture a recorder would have made from the trace's inputs, or
//                  writes it as DIR/session.capture the way the agent does (the writing process
//                  of the crash tests)
#include <cstdio>
#include <string>

#include "drivers/svcmodel.h"
#include "session/capture_file.h"
#include "session/engine.h"
#include "session/trace.h"

namespace zq::svcmodel {
namespace {

std::optional<session::Trace> load_trace(const std::string& path) {
  auto text = read_input(path);
  if (!text) return std::nullopt;
  auto trace = session::read_trace(*text);
  if (!trace) {
    std::fprintf(stderr, "svcmodel: %s: %s\n", path.c_str(), trace.error().c_str());
    return std::nullopt;
  }
  return std::move(*trace);
}

int replay(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: svcmodel replay TRACE\n", stderr);
    return 2;
  }
  auto trace = load_trace(args[0]);
  if (!trace) return 1;
  auto r = session::replay_trace(*trace);
  if (!r) {
    std::fprintf(stderr, "svcmodel: %s\n", r.error().c_str());
    return 1;
  }
  if (r->differs) {
    std::printf("step %zu (line %zu) differs\nrecorded: %s\nreplayed: %s\n", *r->differs, r->line,
                r->recorded.c_str(), r->replayed.c_str());
    return 1;
  }
  std::printf("%zu steps replayed exactly\n", r->steps);
  return 0;
}

std::optional<uint64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || text.starts_with('-')) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

int capture(const Args& args) {
  const char* usage = "usage: svcmodel capture TRACE --seed N --build B [--run-dir DIR]\n";
  std::optional<uint64_t> seed, build;
  std::optional<std::string> run_dir;
  if (args.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::fputs(usage, stderr);
      return 2;
    }
    if (args[i] == "--seed") {
      seed = number(args[i + 1]);
    } else if (args[i] == "--build") {
      build = number(args[i + 1]);
    } else if (args[i] == "--run-dir") {
      run_dir = args[i + 1];
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (!seed || !build || *build > INT64_MAX) {
    std::fputs(usage, stderr);
    return 2;
  }
  auto trace = load_trace(args[0]);
  if (!trace) return 1;
  session::SessionCapture cap = session::new_capture_ring(static_cast<int64_t>(*build), *seed);
  session::SessionEngine engine;
  for (const auto& step : trace->steps) {
    session::capture_before_step(cap, step.input);
    session::capture_after_step(cap, session::session_step(engine, step.input));
  }
  if (run_dir) return session::write_session_capture(*run_dir, cap) ? 0 : 1;
  std::fputs(session::capture_text(cap).c_str(), stdout);
  return 0;
}

[[maybe_unused]] const bool capture_added = add_subcommands({
    {"replay", "replay TRACE", replay},
    {"capture", "capture TRACE --seed N --build B [--run-dir DIR]", capture},
});

}  // namespace
}  // namespace zq::svcmodel
