#include "base/named_thread.h"

#include <pthread.h>

#include <memory>

namespace zq {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

bool spawn_named_thread(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{name.substr(0, 15), std::move(body)});
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != 0 && ::pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    ::pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, run, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

}  // namespace zq
