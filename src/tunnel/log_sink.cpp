/*
 * Adapts the process-wide logger to the LogSink interface. ProcessLogSink forwards enabled and
 * write unchanged to the log functions, and process_log_sink hands out a single shared instance.
 */
#include "tunnel/log_sink.h"

namespace zq::tunnel {
namespace {

class ProcessLogSink final : public LogSink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return log::enabled(level, target);
  }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    log::write(level, target, message, fields);
  }
};

}  // namespace

std::shared_ptr<LogSink> process_log_sink() {
  // The function-local static is built once, on the first call, with thread-safe initialisation;
  // every caller gets the same object.
  static const std::shared_ptr<LogSink> sink = std::make_shared<ProcessLogSink>();
  return sink;
}

}  // namespace zq::tunnel
