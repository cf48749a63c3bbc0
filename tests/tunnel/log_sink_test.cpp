// A tunnel's log lines go to the sink it was made with: a test sink sees that tunnel's events
// alone, a null sink silences the tunnel, and nothing reaches the process logger meanwhile.
#include "tunnel/log_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::key_pair;
using testing::make_config;
using testing::Options;
using testing::seeded_random;

class RecordingSink final : public LogSink {
 public:
  explicit RecordingSink(log::Level least) : least_(least) {}
  bool enabled(log::Level level, std::string_view) const override { return level >= least_; }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    std::string line = std::string(log::level_text(level)) + " " + std::string(target) + " " +
                       std::string(message);
    for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(line);
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;

 private:
  log::Level least_;
};

TEST(TunnelLogSink, EachTunnelWritesToItsOwnSink) {
  // The process logger lets everything through, so a line that leaked there would show.
  zq::testing::LogCapture process(*log::Filter::parse("trace"));
  const BootTime now = BootTime::from_s(1000);
  const auto ka = key_pair(1), kb = key_pair(2);
  auto sink_a = std::make_shared<RecordingSink>(log::Level::Trace);
  TunnelConfig ca = make_config(ka, kb.pub, 1, Options{}, now);
  ca.log = sink_a;
  TunnelConfig cb = make_config(kb, ka.pub, 2, Options{}, now);
  cb.log = nullptr;
  Tunnel a(ca, seeded_random(11));
  Tunnel b(cb, seeded_random(22));

  std::vector<uint8_t> out(2048), back(2048);
  auto init = a.send_handshake_initiation(out, now, {.force = true});
  ASSERT_TRUE(init.is_send());
  std::vector<uint8_t> msg(init.data.begin(), init.data.end());
  auto resp = b.receive(msg, back, false, now);
  ASSERT_TRUE(resp.is_send());
  std::vector<uint8_t> answer(resp.data.begin(), resp.data.end());
  ASSERT_TRUE(a.receive(answer, out, false, now).is_send());
  // A's timers, long after: the session and then the connection expire, each logged.
  a.update_timers(out, now + std::chrono::seconds(200));
  a.update_timers(out, now + std::chrono::seconds(600));

  EXPECT_EQ(sink_a->count(a.log_name() + " - Handshake complete"), 1u);
  EXPECT_EQ(sink_a->count(a.log_name() + " - Session expired"), 1u);
  EXPECT_EQ(sink_a->count("Connection expired"), 1u);
  for (const auto& line : sink_a->lines) EXPECT_NE(line.find(a.log_name()), std::string::npos);
  EXPECT_EQ(process.text(), "");
}

TEST(TunnelLogSink, TheSinkChoosesWhatIsBuilt) {
  const BootTime now = BootTime::from_s(1000);
  const auto ka = key_pair(1), kb = key_pair(2);
  auto errors_only = std::make_shared<RecordingSink>(log::Level::Error);
  TunnelConfig ca = make_config(ka, kb.pub, 1, Options{}, now);
  ca.log = errors_only;
  Tunnel a(ca, seeded_random(11));
  std::vector<uint8_t> out(2048);
  ASSERT_TRUE(a.send_handshake_initiation(out, now, {.force = true}).is_send());
  // Retries are debug lines; the end of the attempt after 90 s is an error.
  for (int s = 1; s <= 95; ++s) a.update_timers(out, now + std::chrono::seconds(s));
  ASSERT_EQ(errors_only->lines.size(), 1u);
  EXPECT_NE(errors_only->lines[0].find("handshake retries exhausted"), std::string::npos);
}

}  // namespace
}  // namespace zq::tunnel
