/*
 * Tests the log line formatter, the process-wide logger and the target filter. format_line is
 * checked byte for byte: a microsecond UTC timestamp, the level padded to five characters, then
 * target, message and key=value fields, with control characters escaped and colour adding only
 * escape sequences. LoggerTest points the installed logger at a temporary file through init and
 * restores stdout with the default filter in TearDown, so any test that calls init belongs in that
 * fixture. The filter tests cover parsing into a canonical text, the fallback to info for a bad
 * environment value, and which directive decides for a target.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <thread>

namespace zq::log {
namespace {

using std::chrono::system_clock;

// Negative counts give times before the epoch, as the -1 case in TimeEdges needs.
system_clock::time_point at_us(int64_t us) {
  return system_clock::time_point(std::chrono::microseconds(us));
}

// 2026-12-12T13:23:49.123456Z, with nanoseconds the format must drop, not round.
system_clock::time_point sample_time() {
  // The count ends in 789 nanoseconds while the expected text ends in .123456, so the formatter
  // must truncate; rounding would give .123457.
  return system_clock::time_point(std::chrono::nanoseconds(1'797'081'829'123'456'789));
}

// " INFO" and " WARN" carry a leading space so every level fills five columns; fields follow the
// message as key=value separated by spaces, with numbers and booleans unquoted and the string
// value written as given.
TEST(LogFormat, LinesByteForByte) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {Level::Trace, "quor::net::packet", "Received", "TRACE quor::net::packet: Received"},
      {Level::Debug, "quor::net::roam", "Endpoint changed",
       "DEBUG quor::net::roam: Endpoint changed"},
      {Level::Info, "zq::agent", "catalog verified", " INFO zq::agent: catalog verified"},
      {Level::Warn, "zq::agent", "ticket issue failed", " WARN zq::agent: ticket issue failed"},
      {Level::Error, "quor::net::tun", "Read failed", "ERROR quor::net::tun: Read failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(sample_time(), c.level, c.target, c.message, {}, false),
              "2026-12-12T13:23:49.123456Z " + c.line);
  }
  // Fields are key/value pairs of mixed types and must appear in the order they were passed.
  EXPECT_EQ(format_line(sample_time(), Level::Info, "quor::net::noise", "Device started",
                        {{"port", 51820}, {"peer", "peer(AbCd…WxYz)"}, {"ok", true}}, false),
            "2026-12-12T13:23:49.123456Z  INFO quor::net::noise: Device started port=51820 "
            "peer=peer(AbCd…WxYz) ok=true");
}

// The -1 case must borrow into the previous second, day and year and print .999999, not a negative
// fraction; the leap day and the all-nines fraction check the calendar and microsecond digits.
TEST(LogFormat, TimeEdges) {
  struct Case {
    int64_t us;
    std::string time;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951'782'400'000'001, "2000-02-29T00:00:00.000001Z"},
      {1'749'999'999'999'999, "2025-06-15T15:06:39.999999Z"},
  };
  for (const auto& c : cases) {
    // Two spaces before INFO: one separator plus the level's left padding.
    EXPECT_EQ(format_line(at_us(c.us), Level::Info, "t", "m", {}, false), c.time + "  INFO t: m");
  }
}

// A newline in the message and CR, ESC, TAB and DEL in a field value are written as backslash
// escapes, so one call yields one physical line; the printable "[31m" after the escape stays as it
// is.
TEST(LogFormat, ControlCharactersCannotBreakTheLine) {
  std::string line = format_line(sample_time(), Level::Warn, "zq::agent", "bad answer\nforged",
                                 {{"error", std::string("x\r\x1b[31m\ty\x7f")}}, false);
  EXPECT_EQ(line,
            "2026-12-12T13:23:49.123456Z  WARN zq::agent: bad answer\\nforged "
            "error=x\\r\\x1b[31m\\ty\\x7f");
}

TEST(LogFormat, ColourOnlyAddsEscapeSequences) {
  std::string plain = format_line(sample_time(), Level::Error, "quor::net::tun", "Read failed",
                                  {{"error", "IoError"}}, false);
  std::string coloured = format_line(sample_time(), Level::Error, "quor::net::tun", "Read failed",
                                     {{"error", "IoError"}}, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos) << coloured;
  std::string stripped = coloured;
  // Removing every sequence of ESC [ digits-or-semicolons m must give back the plain line exactly,
  // so colour changes no other byte.
  RE2::GlobalReplace(&stripped, "\x1b\\[[0-9;]*m", "");
  EXPECT_EQ(stripped, plain);
}

// Captures what the process-wide logger writes, and puts the default back afterwards.
class LoggerTest : public testing::Test {
 protected:
  // tmpfile gives an anonymous read-write file removed on close, which written() can rewind and
  // read back.
  void SetUp() override { out_ = std::tmpfile(); }
  // The default logger goes back in before the file is closed, so the global logger never holds a
  // closed FILE* into the next test.
  void TearDown() override {
    init(stdout, false, Filter::from_env(nullptr));
    std::fclose(out_);
  }
  // Flushing first makes buffered lines reach the file; every call reads the whole file from its
  // start.
  std::string written() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* out_ = nullptr;
};

// Only the shape of the timestamp is matched, since the real clock's value is unknown.
constexpr const char* kTimePattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// With an info filter the Debug line is dropped and the other two appear in call order, each
// ending in a newline.
TEST_F(LoggerTest, RealLoggerWritesTheFormat) {
  init(out_, false, *Filter::parse("info"));
  ZQ_LOG(Info, "quor::net::noise", "Device started", {"port", 51820});
  ZQ_LOG(Debug, "quor::net::noise", "not shown");
  ZQ_LOG(Warn, "zq::cli", "hook failed");
  std::string text = written();
  EXPECT_TRUE(RE2::FullMatch(text, std::string("") + kTimePattern +
                                       R"(  INFO quor::net::noise: Device started port=51820\n)" +
                                       kTimePattern + R"(  WARN zq::cli: hook failed\n)"))
      << text;
}

// Interleaved writes would either break the regex or give a filler of the wrong length or letter.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  init(out_, false, *Filter::parse("trace"));
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread t writes letter 'a'+t repeated 200+37t times; thread 3, for example, writes 311
      // 'd's, so the filler alone names its writer.
      std::string filler(200 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        ZQ_LOG(Debug, "zq::test", "line", {"thread", t}, {"i", i}, {"fill", filler});
    });
  }
  for (auto& th : threads) th.join();
  std::string text = written();
  RE2 line(std::string(kTimePattern) +
           R"( DEBUG zq::test: line thread=(\d) i=(\d+) fill=([a-h]+))");
  // next[t] is the index expected next from thread t: matching it proves per-thread order, and the
  // final loop proves no line was lost.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Every line must end in a newline; a trailing partial line fails here.
    ASSERT_NE(end, std::string::npos);
    std::string one = text.substr(start, end - start);
    int t = 0, i = 0;
    std::string fill;
    ASSERT_TRUE(RE2::FullMatch(one, line, &t, &i, &fill)) << one;
    EXPECT_EQ(fill, std::string(200 + 37 * t, static_cast<char>('a' + t)));
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
    start = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// Directives split on commas, spaces around them are trimmed, level names are case-insensitive and
// printed lower case, and an empty trailing directive is dropped; unknown levels, empty targets or
// levels, a second '=', single colons, empty segments, inner spaces, brackets and input with no
// directive are refused.
TEST(LogFilter, Parsing) {
  struct Case {
    const char* text;
    const char* result;  // nullptr: refused
  };
  const Case cases[] = {
      {"info", "info"},
      {"quor::net=debug,warn", "quor::net=debug,warn"},
      {"quor::net::noise=TRACE, zq::agent ,Error", "quor::net::noise=trace,zq::agent,error"},
      {"zq::cli=off,info,", "zq::cli=off,info"},
      {"quor-qlink", "quor-qlink"},
      {"quor::net=loud", nullptr},
      {"=debug", nullptr},
      {"quor::net=", nullptr},
      {"quor::net=debug=trace", nullptr},
      {"quor:net", nullptr},
      {"quor::", nullptr},
      {"::net", nullptr},
      {"quor net", nullptr},
      {"quor::net[span]=debug", nullptr},
      {"", nullptr},
      {" , ", nullptr},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    if (c.result == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is when f holds a
      // value, so f-> is never reached on an empty result.
      EXPECT_FALSE(f) << c.text << " gave " << f->to_string();
    } else {
      ASSERT_TRUE(f) << c.text;
      EXPECT_EQ(f->to_string(), c.result) << c.text;
    }
  }
}

// from_env takes the raw value, so null, empty and unparsable values can be tested without
// touching the environment; all of them yield the info filter.
TEST(LogFilter, FromEnvironmentValue) {
  struct Case {
    const char* value;
    const char* filter;
  };
  const Case cases[] = {
      {nullptr, "info"},
      {"", "info"},
      {"quor::net::noise=debug,warn", "quor::net::noise=debug,warn"},
      // One bad directive throws out the good ones with it.
      {"quor::net::noise=debug,quor::net::roam=chatty,warn", "info"},
      {"debug,???", "info"},
      {"\xff", "info"},
      {",", "info"},
  };
  EXPECT_EQ(Filter().to_string(), "info");
  for (const auto& c : cases)
    EXPECT_EQ(Filter::from_env(c.value).to_string(), c.filter) << (c.value ? c.value : "unset");

  ::setenv(kFilterVariable, "zq=trace", 1);
  // The variable is unset again at the end so no later test inherits it.
  EXPECT_EQ(Filter::from_environment().to_string(), "zq=trace");
  ::setenv(kFilterVariable, "", 1);
  EXPECT_EQ(Filter::from_environment().to_string(), "info");
  ::unsetenv(kFilterVariable);
  EXPECT_EQ(Filter::from_environment().to_string(), "info");
}

// Targets match by whole :: segments, so quor::net covers quor::net::noise but not quor::network.
// Among matching directives the most specific decides whatever its place in the text; a directive
// with no target applies only when no target matches, and without one an unmatched target logs
// nothing. A bare target enables every level, and "off" disables all.
TEST(LogFilter, MostSpecificTargetDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "anything::at::all", true},
      {"info", Level::Debug, "quor::net::noise", false},
      {"quor::net=debug,warn", Level::Debug, "quor::net::noise", true},
      {"quor::net=debug,warn", Level::Debug, "quor::net", true},
      {"quor::net=debug,warn", Level::Trace, "quor::net::noise", false},
      {"quor::net=debug,warn", Level::Debug, "quor::network", false},
      {"quor::net=debug,warn", Level::Info, "zq::agent", false},
      {"quor::net=debug,warn", Level::Warn, "zq::agent", true},
      {"quor=error,quor::net=trace,quor::net::noise=warn", Level::Trace, "quor::net::roam", true},
      {"quor=error,quor::net=trace,quor::net::noise=warn", Level::Info, "quor::net::noise", false},
      {"quor::net::noise=warn,quor=error,quor::net=trace", Level::Info, "quor::net::noise", false},
      {"quor=error,quor::net=trace,quor::net::noise=warn", Level::Warn, "quor::app::session",
       false},
      {"quor=error,quor::net=trace,quor::net::noise=warn", Level::Error, "quor::app::session",
       true},
      {"quor::net", Level::Trace, "quor::net::tun", true},
      // Naming only some targets names nothing for the others.
      {"quor::net", Level::Error, "zq::agent", false},
      {"info,quor::net::disco=off", Level::Error, "quor::net::disco", false},
      {"info,quor::net::disco=off", Level::Info, "quor::net::noise", true},
      {"off", Level::Error, "zq", false},
      {"debug,info", Level::Debug, "zq", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << level_text(c.level) << " " << c.target;
  }
}

// enabled() consults the installed filter, the same decision ZQ_LOG applies, so the Info line
// never reaches the file.
TEST_F(LoggerTest, InstalledFilterDecidesWhatIsWritten) {
  init(out_, false, *Filter::parse("quor::net::noise=trace,warn"));
  EXPECT_TRUE(enabled(Level::Trace, "quor::net::noise"));
  EXPECT_FALSE(enabled(Level::Info, "zq::agent"));
  ZQ_LOG(Trace, "quor::net::noise", "kept");
  ZQ_LOG(Info, "zq::agent", "dropped");
  ZQ_LOG(Error, "zq::agent", "kept too");
  std::string text = written();
  EXPECT_NE(text.find("TRACE quor::net::noise: kept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR zq::agent: kept too\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zq::log
