// The process-wide logger. One line per event:
//   2026-12-12T13:23:49.123456Z  INFO quor::net::noise: Device started port=51820
// UTC time with six fraction digits, the level right-aligned in five characters, the target and
// ":", the message, then name=value fields. Colour only when standard output is a terminal.
// The filter comes from ZQ_LOG: comma-separated directives, each a level, a target, or
// target=level; unset, empty, or any directive that does not parse gives exactly "info".
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The environment variable that holds the filter. An empty value counts as unset.
inline constexpr const char* kFilterVariable = "ZQ_LOG";

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level l);

struct Field {
  std::string_view name;
  std::string value;
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// One parsed filter: the most specific matching target prefix decides (a target covers itself and
// its "::" children); a directive without a target sets the default level. Levels are written in
// any case; "off" silences a target. Directives are trimmed and empty ones skipped.
class Filter {
 public:
  // "info".
  Filter();
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter the environment asks for ("info" on any doubt).
  static Filter from_env(const char* value);
  // from_env of the variable kFilterVariable.
  static Filter from_environment();
  // A target the filter names nothing for is not logged; "info" names every target.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nullopt when it lets nothing through.
  std::optional<Level> most_verbose() const;
  std::string to_string() const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt for a bare target: everything from it
    bool off = false;            // "off": nothing from it
  };
  std::vector<Directive> directives_;
};

// Formats a line (without the trailing newline) exactly as the logger writes it. Control
// characters in the target, message and fields are written escaped ("\n", "\x1b") so that text
// from outside can neither split a line nor drive a terminal.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Whether standard output is a terminal: the program's rule for colour.
bool stdout_is_terminal();

// Installs the logger: where lines go, whether they are coloured, and the filter.
void init(std::FILE* out, bool colour, Filter filter);
// Redirects the output (tests capture lines through a memory stream).
void set_output(std::FILE* out);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace zq::log

// ZQ_LOG(Info, "quor::net::noise", "Device started", {"port", 51820})
#define ZQ_LOG(LEVEL, TARGET, MESSAGE, ...)                                      \
  do {                                                                           \
    if (::zq::log::enabled(::zq::log::Level::LEVEL, TARGET))                     \
      ::zq::log::write(::zq::log::Level::LEVEL, TARGET, MESSAGE, {__VA_ARGS__}); \
  } while (0)
