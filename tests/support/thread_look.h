// What a test reads of the thread it runs on: its name and its stack size as pthread_getattr_np
// reports them, and the check of that size against the size the code asked for.
//
// glibc may hand a new thread a cached stack up to four times the size asked for, and
// ThreadSanitizer gives every thread a stack of its own choosing (at least the size asked), so
// the size is bounded from below always and from above only outside ThreadSanitizer, where a
// thread left on the default 8 MiB still fails.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <string>

namespace zq::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

struct ThreadLook {
  std::string name;
  size_t stack = 0;
};

inline ThreadLook current_thread_look() {
  ThreadLook look;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &look.stack);
    ::pthread_attr_destroy(&attr);
  }
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  look.name = name;
  return look;
}

inline void expect_thread(const ThreadLook& look, const std::string& name, size_t asked) {
  EXPECT_EQ(look.name, name);
  EXPECT_GE(look.stack, asked);
  if (!kThreadSanitizer) {
    EXPECT_LE(look.stack, 4 * asked);
  }
}

}  // namespace zq::testing
