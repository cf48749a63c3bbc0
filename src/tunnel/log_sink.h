// Where one tunnel's log lines go, handed in at creation: the device passes the process logger,
// a test passes its own sink and sees that tunnel's events alone, and no sink means no output.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/log.h"

namespace zq::tunnel {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether a line of this level and target would be kept: the line is built only then.
  virtual bool enabled(log::Level level, std::string_view target) const = 0;
  virtual void write(log::Level level, std::string_view target, std::string_view message,
                     std::initializer_list<log::Field> fields) = 0;
};

// The process logger (its filter and output as installed by log::init).
std::shared_ptr<LogSink> process_log_sink();

}  // namespace zq::tunnel

// ZQ_LOG_TO(log_, Debug, "quor::net::noise", "Session expired", {"session", 3}); a null sink
// drops the line unbuilt.
#define ZQ_LOG_TO(SINK, LEVEL, TARGET, MESSAGE, ...)                          \
  do {                                                                        \
    if ((SINK) && (SINK)->enabled(::zq::log::Level::LEVEL, TARGET))           \
      (SINK)->write(::zq::log::Level::LEVEL, TARGET, MESSAGE, {__VA_ARGS__}); \
  } while (0)
