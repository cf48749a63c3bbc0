/*
 * Starts a pthread that names itself and runs a given function, behind a handle that joins the
 * thread on request or detaches it when the handle is dropped or overwritten. The name and body
 * reach the new thread in a heap block that `thread_main` takes ownership of; when creation fails,
 * the spawner deletes the block instead.
 */
#include "base/named_thread.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace zq {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // The block is freed when `body` returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // An empty name keeps the one the thread inherited.
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) {
    // The thread this handle held is detached before it takes `o`'s, and `o` is left not joinable
    // so its destructor leaves that thread alone.
    if (joinable_) ::pthread_detach(tid_);
    tid_ = o.tid_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) ::pthread_detach(tid_);
}

void NamedThread::join() {
  if (!joinable_) return;
  ::pthread_join(tid_, nullptr);
  joinable_ = false;
}

tl::expected<NamedThread, IoError> spawn_named_thread(std::string name, size_t stack_bytes,
                                                      std::function<void()> body) {
  // On Linux a thread name holds at most 16 bytes including the terminator, so longer names are
  // cut to 15 characters.
  if (name.size() > 15) name.resize(15);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (stack_bytes != 0) {
    const int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc != 0) {
      ::pthread_attr_destroy(&attr);
      return tl::make_unexpected(IoError::from_errno(rc, "setting the thread's stack size"));
    }
  }
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  NamedThread t;
  const int rc = ::pthread_create(&t.tid_, &attr, thread_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    // pthread_create returns the error number itself instead of setting errno.
    IoError e = IoError::from_errno(rc);
    e.message += fmt::format(" (os error {})", rc);
    return tl::make_unexpected(std::move(e));
  }
  t.joinable_ = true;
  return t;
}

}  // namespace zq
