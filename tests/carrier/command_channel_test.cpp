// The runtime's command channel and the road event sink over it: many senders, a receiver with
// a deadline, what happens on either side's departure, and the road events of a real attach
// arriving as commands. The device gate test runs here because this executable runs under
// ThreadSanitizer.
#include "carrier/command_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "carrier/road_event_sink.h"
#include "support/road_adapter_device.h"

namespace zq::carrier {
namespace {

using namespace std::chrono_literals;
namespace roads = device::roads;

// Gives a deadline d from now for recv_until.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(CommandChannel, ManySendersOneReceiverInOrderPerSender) {
  auto ch = CommandChannel::make();
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([sender = ch.sender, t] {
      // Each id has the thread index in its high 32 bits and a running count in its low 32 bits;
      // thread 2's fifth send, for example, is 2 << 32 | 4.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(RoadReady{uint64_t(t) << 32 | i}));
    });
  }
  // Replacing the original sender drops it. The channel then disconnects once every thread has
  // finished and dropped its copy, and that ends the loop below.
  ch.sender = CommandSender();  // only the threads' copies are left
  std::vector<uint64_t> next(kSenders, 0);
  size_t got = 0;
  for (;;) {
    // 5 s only caps a stuck test; commands normally arrive well before it.
    Received r = ch.receiver.recv_until(in(5000ms));
    if (r.status == RecvStatus::Disconnected) break;
    ASSERT_EQ(r.status, RecvStatus::Command);
    const uint64_t id = std::get<RoadReady>(*r.command).road_id;
    // Senders may interleave, but each sender's low halves must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(id & 0xffffffff, next[id >> 32]++);
    ++got;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, size_t(kSenders * kEach));
}

TEST(CommandChannel, DeadlinesAndDepartures) {
  auto ch = CommandChannel::make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receiver.recv_until(in(30ms)).status, RecvStatus::TimedOut);
  // recv_until waits out the whole deadline before it reports TimedOut.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // try_recv on an empty queue also reports TimedOut, without waiting.
  EXPECT_EQ(ch.receiver.try_recv().status, RecvStatus::TimedOut);

  // A road handle in flight is released with the queue when the receiver goes.
  CommandSender keep = ch.sender;
  ASSERT_TRUE(keep.send(RoadOpened{3, IoError{IoErrorKind::ConnectionRefused, "refused"}}));
  ASSERT_TRUE(keep.send(Stop{}));
  auto first = ch.receiver.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Command);
  const auto& opened = std::get<RoadOpened>(*first.command);
  EXPECT_EQ(opened.road_id, 3u);
  EXPECT_EQ(std::get<IoError>(opened.result).kind, IoErrorKind::ConnectionRefused);
  { CommandReceiver gone = std::move(ch.receiver); }
  // Once the receiver is destroyed, send returns false.
  EXPECT_FALSE(keep.send(Stop{})) << "nobody receives any more";
}

TEST(CommandChannel, TheLastSenderLeavingWakesTheReceiver) {
  auto ch = CommandChannel::make();
  // The only sender moves into the thread, and the thread drops it after 20 ms.
  std::thread leaver([s = std::move(ch.sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    s = CommandSender();
  });
  // The 10 s deadline is only a cap: the departure of the last sender must end the wait first with
  // Disconnected.
  EXPECT_EQ(ch.receiver.recv_until(in(10000ms)).status, RecvStatus::Disconnected);
  leaver.join();
}

TEST(RoadEventSink, AnEventAfterTheDriverIsGoneIsDropped) {
  auto ch = CommandChannel::make();
  ChannelRoadEventSink sink(ch.sender);
  // The event arrives as a RoadEventCommand with the same value.
  sink.post_road_event({0, 0, 0, 5, 0});
  auto r = ch.receiver.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Command);
  EXPECT_EQ(std::get<RoadEventCommand>(*r.command).event.value, 5u);
  { CommandReceiver gone = std::move(ch.receiver); }
  sink.post_road_event({1, 0, 0, 5, 0});  // nothing to see, nothing thrown
}

TEST(RoadEventSink, JudgedBytesReadLowestFirst) {
  roads::RoadEvent e;
  e.kind = kRoadEventJudged;
  // The four bytes come out lowest first, so 0x04030201 gives 1, 2, 3, 4.
  e.extra = 0x04030201;
  EXPECT_EQ(judged_bytes(e), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

class CarrierOnDevice : public device::testing::RoadAdapterUnit {};

TEST_F(CarrierOnDevice, TheAttachsFirstOpenArrivesWithTheEndpointIndex) {
  auto ch = CommandChannel::make();
  auto sink = std::make_shared<ChannelRoadEventSink>(ch.sender);
  // Row 0 has an unknown wire and row 1 is TCP; the Open that arrives names index 1.
  const std::vector<roads::HopEndpoint> rows{
      {roads::UnknownWire{"ftp"}},
      device::testing::tcp_row(device::testing::adapter_addr("192.0.2.5:443"))};
  // attach_roads posts the first Open into the channel before it returns, so try_recv finds it
  // without waiting.
  ASSERT_TRUE(adapter.attach_roads(rows, {}, sink));
  Received r = ch.receiver.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Command);
  const auto& e = std::get<RoadEventCommand>(*r.command).event;
  EXPECT_EQ(e.kind, static_cast<uint8_t>(roads::RoadEventKind::Open));
  EXPECT_EQ(e.value, 1u) << "the road id is the row's index, placeholder counted";
}

TEST_F(CarrierOnDevice, AnAdapterOperationWaitsAtTheGateForAWriter) {
  ASSERT_TRUE(adapter.attach_roads(std::vector<roads::HopEndpoint>{device::testing::tcp_row(
                                       device::testing::adapter_addr("192.0.2.5:443"))},
                                   {}, nullptr));
  std::atomic<bool> done{false};
  std::thread op;
  {
    device::ReadSide r(d.lock);
    // While this exclusive section is open, the snapshot call started on the other thread must not
    // finish.
    d.begin_exclusive();
    op = std::thread([&] {
      (void)adapter.adapter_road_snapshot();
      done = true;
    });
    // 50 ms gives the thread time to get past the gate if the gate did not hold it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << "the operation went past a writer";
    // Ending the section lets the call through, and after the join done must be set.
    d.end_exclusive();
  }
  op.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zq::carrier
