/*
 * Keeps one process-wide logger. A filter made of comma-separated directives decides by level and
 * target, and each event it lets through becomes one escaped line that goes to the output stream
 * in a single write. `enabled` first compares the level with an atomic floor, taken from the
 * filter's most verbose directive, so a level below every directive is refused without the mutex.
 * Past that, it copies the shared filter pointer under the lock and matches the target. `init`
 * replaces the output, colour and filter together under the mutex, and `write` formats outside the
 * lock and holds it only for the write.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace zq::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

std::string_view level_word(Level l) {
  switch (l) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "";
}

// Only `a` is lowered, so `lower_word` must already be lower case: "INFO" and "Info" both match
// "info".
bool equals_lower(std::string_view a, std::string_view lower_word) {
  if (a.size() != lower_word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower_word[i]) return false;
  return true;
}

// A level word, any case; "off" is reported through `off`.
bool parse_level(std::string_view text, std::optional<Level>& level, bool& off) {
  // "off" is checked first and reported by setting `off`; `level` is then left as it was.
  if (equals_lower(text, "off")) {
    off = true;
    return true;
  }
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (equals_lower(text, level_word(l))) {
      level = l;
      return true;
    }
  }
  return false;
}

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A target is a module path: names of letters, digits, "_" and "-" joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
  // Each pass takes one non-empty segment and then requires "::": "a::b" passes, while "a::" fails
  // on the empty segment after the separator and "a:b" fails because ":b" is not "::".
  while (true) {
    size_t start = i;
    while (i < t.size() && segment_char(t[i])) ++i;
    if (i == start) return false;
    if (i == t.size()) return true;
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// A directive's target covers itself and its "::" children, never a longer sibling name.
bool covers(std::string_view directive_target, std::string_view target) {
  // Directive "quor::net" covers "quor::net" and "quor::net::noise" but not "quor::network",
  // because the bytes after the prefix are "wo" and not "::".
  if (target.size() < directive_target.size()) return false;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

// Control characters would split a line or drive the terminal; they are written escaped.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through as they are, so UTF-8 text is kept; every other control byte
    // but newline, return and tab is written as two hex digits, as ESC becomes "\x1b".
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
}

Filter info_filter() { return Filter(); }

struct Logger {
  std::mutex mu;
  std::FILE* out = stdout;
  bool colour = false;
  // Until `init` runs, lines go to stdout uncoloured under the default "info" filter.
  std::shared_ptr<const Filter> filter = std::make_shared<const Filter>(info_filter());
  // Levels below this are off for every target: the common case costs one atomic load.
  std::atomic<int> floor{static_cast<int>(Level::Info)};
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log while the process exits
  return *l;
}

int floor_of(const Filter& f) {
  auto v = f.most_verbose();
  // A filter with only "off" directives gives Error + 1, a floor above every level, so `enabled`
  // refuses everything on the atomic load alone.
  return v ? static_cast<int>(*v) : static_cast<int>(Level::Error) + 1;
}

void write_whole(std::FILE* out, const std::string& line) {
  int fd = ::fileno(out);
  if (fd < 0) {
    // A memory stream: stdio keeps it in one piece.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return;
  }
  // Whatever stdio still buffers for this stream goes first, then the line in one write, so
  // lines from several threads or processes sharing the descriptor never interleave.
  std::fflush(out);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?????";
}

// The default is one targetless directive at Info, so every target logs Info and above.
Filter::Filter() : directives_{Directive{"", Level::Info, false}} {}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // The default directive is dropped so that the parsed text alone decides; text with no
  // directives at all yields nullopt.
  f.directives_.clear();
  // "info," and "a,,b" leave nothing to misread: empty items are skipped.
  for (const std::string_view piece : split_list(text)) {
    Directive d;
    size_t eq = piece.find('=');
    // Without "=", a level word becomes the default for every target and anything else must be a
    // bare target that lets every level through. Level words win, so "info" is never read as a
    // target name.
    if (eq == std::string_view::npos) {
      if (!parse_level(piece, d.level, d.off)) {
        if (!valid_target(piece)) return std::nullopt;
        d.target = std::string(piece);
      }
    } else {
      std::string_view target = piece.substr(0, eq);
      std::string_view level = piece.substr(eq + 1);
      // Both halves must parse: "a=" fails on the empty level and "=info" fails on the empty
      // target.
      if (!valid_target(target) || !parse_level(level, d.level, d.off)) return std::nullopt;
      d.target = std::string(target);
    }
    f.directives_.push_back(std::move(d));
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::from_env(const char* value) {
  if (value == nullptr || *value == '\0') return info_filter();
  auto f = parse(value);
  return f ? *f : info_filter();
}

Filter Filter::from_environment() { return from_env(std::getenv(kFilterVariable)); }

// Example with "info,quor=off,quor::net=debug": a Debug event from "quor::net::noise" is decided
// by the longer "quor::net" and passes, one from "quor::x" meets "off", and one from "other" falls
// back to info.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      fallback = &d;  // the last default wins
    } else if (covers(d.target, target) &&
               (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;  // the longest prefix wins; among equals, the last
    }
  }
  if (best == nullptr) best = fallback;
  if (best == nullptr || best->off) return false;
  // A bare target has no level, so every level from it passes.
  return !best->level || level >= *best->level;
}

std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> v;
  for (const auto& d : directives_) {
    if (d.off) continue;
    // A bare target counts as Trace, the most verbose level, which lowers the floor to let all of
    // its events reach the full match.
    Level l = d.level.value_or(Level::Trace);
    if (!v || l < *v) v = l;
  }
  return v;
}

std::string Filter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out.push_back(',');
    out += d.target;
    // The default directive is written as its bare level word, and a bare target as its name
    // alone, so the text parses back to the same directives.
    if (!d.target.empty() && (d.level || d.off)) out.push_back('=');
    if (d.off)
      out += "off";
    else if (d.level)
      out += level_word(*d.level);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  using namespace std::chrono;
  auto us = floor<microseconds>(when.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  // Times before the epoch are floored to the earlier second: -1.5 s gives us = -1500000, secs =
  // -1 and frac = -500000, which becomes secs = -2 and frac = 500000.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string out;
  out.reserve(64 + target.size() + message.size());
  // The coloured line carries the same text as the plain one, with escape sequences around the
  // time, level, target and field names.
  if (colour) {
    out += kDim;
    out += time;
    out += kReset;
    out.push_back(' ');
    out += level_colour(level);
    out += level_text(level);
    out += kReset;
    out.push_back(' ');
    out += kDim;
    append_escaped(out, target);
    out.push_back(':');
    out += kReset;
  } else {
    out += time;
    out.push_back(' ');
    out += level_text(level);
    out.push_back(' ');
    append_escaped(out, target);
    out.push_back(':');
  }
  out.push_back(' ');
  append_escaped(out, message);
  for (const auto& f : fields) {
    out.push_back(' ');
    if (colour) {
      out += kItalic;
      append_escaped(out, f.name);
      out += kReset;
      out += kDim;
      out.push_back('=');
      out += kReset;
    } else {
      append_escaped(out, f.name);
      out.push_back('=');
    }
    append_escaped(out, f.value);
  }
  return out;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void init(std::FILE* out, bool colour, Filter filter) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.out = out;
  l.colour = colour;
  // The floor and the filter are replaced together under the mutex; `enabled` reads the floor
  // without it.
  l.floor.store(floor_of(filter), std::memory_order_relaxed);
  l.filter = std::make_shared<const Filter>(std::move(filter));
}

void set_output(std::FILE* out) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.out = out;
}

bool enabled(Level level, std::string_view target) {
  Logger& l = logger();
  if (static_cast<int>(level) < l.floor.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Filter> f;
  {
    std::lock_guard lock(l.mu);
    f = l.filter;
  }
  return f->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& l = logger();
  bool colour;
  {
    std::lock_guard lock(l.mu);
    colour = l.colour;
  }
  // Formatting runs outside the lock. The lock is taken again for the write, so `out` cannot
  // change mid-line and lines written through the logger never mix.
  std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, fields, colour);
  line.push_back('\n');
  std::lock_guard lock(l.mu);
  // With no output set, the line is dropped.
  if (l.out != nullptr) write_whole(l.out, line);
}

}  // namespace zq::log
