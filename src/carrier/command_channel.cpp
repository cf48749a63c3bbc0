/*
 * Every sender and the receiver share one ChannelCore. Its mutex guards the queue, the live-sender
 * count and the receiver's flag, and its condition variable wakes the receiver when a command
 * arrives or the count falls to zero. Senders raise the count when built or copied and lower it in
 * `release`. The receiver's `release` marks it gone and empties the queue, so later sends fail.
 */
#include "carrier/command_channel.h"

namespace zq::carrier {

// A moved sender keeps its count through the defaulted move constructor, which leaves the source
// empty.
CommandSender::CommandSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  std::lock_guard g(core_->mu);
  ++core_->senders;
}

CommandSender::CommandSender(const CommandSender& o) : core_(o.core_) {
  if (!core_) return;
  std::lock_guard g(core_->mu);
  ++core_->senders;
}

CommandSender& CommandSender::operator=(const CommandSender& o) {
  // The copy is built first and raises the count before the old core is released, so self-equal
  // cores never drop to zero in between.
  if (this != &o) *this = CommandSender(o);
  return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
  if (!core_) return;
  {
    // Only the count change needs the lock; the wake is sent after it is released.
    std::lock_guard g(core_->mu);
    --core_->senders;
  }
  // The last sender gone: a receiver waiting on an empty queue learns it at once.
  core_->ready.notify_all();
  core_.reset();
}

bool CommandSender::send(DriverCommand command) const {
  if (!core_) return false;
  {
    std::lock_guard g(core_->mu);
    // The check and the push share one lock, so no command can land after the receiver's `release`
    // has swapped the queue out.
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(command));
  }
  core_->ready.notify_one();
  return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
  if (!core_) return;
  std::deque<DriverCommand> left;
  {
    std::lock_guard g(core_->mu);
    core_->receiver_alive = false;
    // The commands left are swapped out under the lock and destroyed after it.
    left.swap(core_->queue);
  }
  // `left` (road handles among it) is released outside the lock.
  core_.reset();
}

Received CommandReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(core_->mu);
  // The predicate is checked before any wait, so a deadline already past (as in `try_recv`) still
  // returns a queued command.
  core_->ready.wait_until(l, deadline,
                          [&] { return !core_->queue.empty() || core_->senders == 0; });
  if (!core_->queue.empty()) {
    Received r{RecvStatus::Command, std::move(core_->queue.front())};
    core_->queue.pop_front();
    return r;
  }
  // An empty queue is Disconnected only when no sender is left; otherwise the deadline passed.
  return {core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::TimedOut, std::nullopt};
}

// The clock's epoch is always in the past, so this never blocks.
Received CommandReceiver::try_recv() { return recv_until(std::chrono::steady_clock::time_point{}); }

CommandChannel CommandChannel::make() {
  auto core = std::make_shared<detail::ChannelCore>();
  return CommandChannel{CommandSender(core), CommandReceiver(core)};
}

}  // namespace zq::carrier
