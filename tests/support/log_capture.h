// Captures the log lines written while it lives (at the default "info" filter unless given).
#pragma once

#include <cstdio>
#include <string>

#include "base/log.h"

namespace zq::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Filter filter = log::Filter()) : file_(std::tmpfile()) {
    log::init(file_, false, filter);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    // Restores logging to stderr with the default filter, not to whatever target was active before
    // this capture.
    log::init(stderr, false, log::Filter());
    std::fclose(file_);
  }
  std::string text() {
    // Flushes first so buffered lines reach the file, then rewinds, so the text always holds
    // everything logged since construction.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
  size_t count(const std::string& needle) {
    const std::string t = text();
    size_t c = 0;
    // Advancing by one counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++c;
    return c;
  }

 private:
  std::FILE* file_;
};

}  // namespace zq::testing
