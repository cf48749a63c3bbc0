/*
 * Exercises EventPoll, a descriptor poller that hands out one event at a time. Each case builds
 * its own poll, registers eventfds, notifiers or timers with handlers, and calls wait_one with a
 * zero or bounded timeout. It then runs the registration's handler itself and, where the kind
 * needs it, calls finish_event to drain or re-arm. The checks cover level versus one-shot
 * delivery, timer draining, clearing and replacing a registration while an event is already taken,
 * registrations the kernel refuses, and misuse that ends the process.
 */
#include "device/runtime/event_poll.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "device/runtime/worker_loop.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;

// Returns the created poll; a failed creation is recorded as a test failure through EXPECT_TRUE
// rather than stopping the case.
std::shared_ptr<EventPoll> make_poll() {
  auto p = EventPoll::create();
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Makes a nonblocking eventfd. A nonzero initial count is written as one 8-byte value so the
// descriptor starts readable: make_eventfd(1) gives a counter of 1, which stays readable while
// nothing reads it.
int make_eventfd(uint64_t initial) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (initial) {
    ssize_t w = ::write(fd, &initial, sizeof initial);
    EXPECT_EQ(w, 8);
  }
  return fd;
}

// Runs one wait with no blocking; returns the answer of the handler, or nothing when no event.
std::optional<LoopAction> poll_once(EventPoll& p, WorkerContext& ctx) {
  // A timeout of 0 makes wait_one return at once. An event without a registration counts as no
  // event. finish_event runs only after the handler, so the kind's drain or re-arm step follows
  // the handler's work.
  auto ev = p.wait_one(0);
  if (!ev) return std::nullopt;
  if (!ev->registration) return std::nullopt;
  LoopAction a = ev->registration->handler(ctx);
  p.finish_event(*ev);
  return a;
}

// A notifier triggered twice is still one pending level. It is delivered on every poll until
// reset_notification, so the handler runs exactly twice and the poll after the reset sees nothing.
TEST(EventNotifier, TriggerIsALevelUntilOneReset) {
  auto p = make_poll();
  WorkerContext ctx;
  int calls = 0;
  auto n = p->new_notifier([&](WorkerContext&) {
    ++calls;
    return LoopAction::Yield;
  });
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(poll_once(*p, ctx).has_value());
  p->trigger_notification(*n);
  p->trigger_notification(*n);  // second trigger before reset: still one pending level
  // A level: seen again and again until reset.
  EXPECT_EQ(poll_once(*p, ctx), LoopAction::Yield);
  EXPECT_EQ(poll_once(*p, ctx), LoopAction::Yield);
  p->reset_notification(*n);
  EXPECT_FALSE(poll_once(*p, ctx).has_value());
  EXPECT_EQ(calls, 2);
}

// Each row uses a fresh poll and an eventfd with count 1 that stays readable, because the handler
// never reads it. Whether a second zero-timeout wait returns an event shows the kind: Level
// repeats on its own, and OneShot stays silent until finish_event re-arms it.
TEST(EventPoll, KindsBehaveAsTheirTableSays) {
  struct Case {
    const char* name;
    RegistrationKind kind;
    bool finish;      // run the after-handler step (drain/re-arm)
    bool seen_again;  // still readable data: is a second event delivered?
  };
  const Case cases[] = {
      {"level without re-arm is seen again", RegistrationKind::Level, false, true},
      {"one-shot without re-arm is silent", RegistrationKind::OneShot, false, false},
      {"one-shot re-armed is seen again", RegistrationKind::OneShot, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_poll();
    WorkerContext ctx;
    int fd = make_eventfd(1);
    int calls = 0;
    ASSERT_TRUE(p->register_owned(fd, c.kind, [&](WorkerContext&) {
      ++calls;
      return LoopAction::Continue;
    }));
    auto ev = p->wait_one(0);
    ASSERT_TRUE(ev && ev->registration);
    ev->registration->handler(ctx);
    if (c.finish) p->finish_event(*ev);
    auto second = p->wait_one(0);
    EXPECT_EQ(second.has_value(), c.seen_again);
  }
}

// A 200 ms timer is waited on, up to 5 s each time, three times. After each handler, finish_event
// must have read the expiry count, so a direct read on the nonblocking timer descriptor fails
// instead of returning 8 bytes.
TEST(EventPoll, TimerFiresAndIsDrainedAndRearmed) {
  auto p = make_poll();
  WorkerContext ctx;
  int calls = 0;
  auto t = p->new_timer(
      [&](WorkerContext&) {
        ++calls;
        return LoopAction::Continue;
      },
      // Long enough that no new expiry lands between the drain and the check below, even on
      // a slow sanitizer build.
      200ms);
  ASSERT_TRUE(t.has_value());
  for (int i = 0; i < 3; ++i) {
    auto ev = p->wait_one(5000);
    ASSERT_TRUE(ev && ev->registration) << "timer did not fire";
    ev->registration->handler(ctx);
    p->finish_event(*ev);
    uint64_t v;
    EXPECT_LT(::read(*t, &v, sizeof v), 0) << "timer was not drained";
  }
  EXPECT_EQ(calls, 3);
}

// An event taken before clear_event is never handled here. The clear removes the registration, and
// the next zero-timeout wait returns nothing for the still-readable descriptor.
TEST(EventPoll, ClearedRegistrationIsNeverCalled) {
  auto p = make_poll();
  WorkerContext ctx;
  int fd = make_eventfd(1);
  bool called = false;
  ASSERT_TRUE(p->register_level(fd, [&](WorkerContext&) {
    called = true;
    return LoopAction::Continue;
  }));
  auto ev = p->wait_one(0);  // event taken before the clear
  ASSERT_TRUE(ev.has_value());
  p->clear_event(fd);
  EXPECT_FALSE(p->has_registration(fd));
  EXPECT_FALSE(p->wait_one(0).has_value());
  ::close(fd);
  EXPECT_FALSE(called);
}

// Re-registering the same descriptor must destroy the old handler at once, which watch.expired()
// detects through the shared_ptr that handler captured. The new registration carries a different
// generation, so an event taken earlier can be told apart from current ones.
TEST(EventPoll, ReplacingARegistrationDropsTheOldHandlerAndItsStaleEvents) {
  auto p = make_poll();
  WorkerContext ctx;
  int fd = make_eventfd(1);
  auto owner_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner_alive;
  ASSERT_TRUE(p->register_level(
      fd, [keep = std::move(owner_alive)](WorkerContext&) { return LoopAction::Exit; }));
  auto stale = p->wait_one(0);
  ASSERT_TRUE(stale && stale->registration);
  const uint32_t stale_gen = stale->registration->generation;
  // Empties the taken event before the replacement, so the expiry check below depends only on the
  // poll.
  stale = {};
  ASSERT_TRUE(p->register_level(fd, [](WorkerContext&) { return LoopAction::Continue; }));
  EXPECT_TRUE(watch.expired());
  auto ev = p->wait_one(0);
  ASSERT_TRUE(ev && ev->registration);
  EXPECT_NE(ev->registration->generation, stale_gen);
  EXPECT_EQ(ev->registration->handler(ctx), LoopAction::Continue);
  p->clear_event(fd);
  ::close(fd);
}

// Each refusal must leave no registration behind. An exclusive one-shot with rearm set is rejected
// as an EventQueue error, and a regular file, which epoll cannot watch, fails with EPERM.
TEST(EventPoll, RefusedRegistrationsAreNotUsed) {
  auto p = make_poll();
  int fd = make_eventfd(0);
  // The kernel refuses one-shot re-arming of an exclusive registration: never attempt it.
  auto reg = std::make_unique<EventRegistration>();
  reg->fd = fd;
  reg->events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT;
  reg->rearm = true;
  reg->handler = [](WorkerContext&) { return LoopAction::Continue; };
  auto r = p->register_handler(std::move(reg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::EventQueue);
  EXPECT_FALSE(p->has_registration(fd));
  // A descriptor the kernel cannot watch (a regular file) leaves nothing behind either.
  char path[] = "/tmp/zq-event-poll-XXXXXX";
  // mkstemp followed by unlink leaves an open descriptor to a nameless regular file, which is
  // closed at the end.
  int file = ::mkstemp(path);
  ::unlink(path);
  auto r2 = p->register_level(file, [](WorkerContext&) { return LoopAction::Continue; });
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().os_error(), EPERM);
  EXPECT_FALSE(p->has_registration(file));
  // The exclusive crypto wake-up itself is accepted.
  EXPECT_TRUE(
      p->register_crypto_notification(fd, [](WorkerContext&) { return LoopAction::Continue; }));
  p->clear_event(fd);
  ::close(fd);
  ::close(file);
}

// Three misuses must abort with their messages: triggering a plain level registration as a
// notifier, triggering a descriptor with no registration, and clearing a negative descriptor. The
// threadsafe style re-executes the binary for each death check.
TEST(EventPollDeathTest, MisusedNotificationsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto p = make_poll();
  int fd = make_eventfd(0);
  ASSERT_TRUE(p->register_level(fd, [](WorkerContext&) { return LoopAction::Continue; }));
  EXPECT_DEATH(p->trigger_notification(Notifier{fd}), "Can only trigger a notification event");
  // Descriptor 0 lies inside the table but holds no registration.
  EXPECT_DEATH(p->trigger_notification(Notifier{0}), "Expected an event");
  EXPECT_DEATH(p->clear_event(-1), "assertion failed: index >= 0");
  p->clear_event(fd);
  ::close(fd);
}

}  // namespace
}  // namespace zq::device
