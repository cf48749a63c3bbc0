// Whether this build runs under ThreadSanitizer, which gives every thread it starts a stack of
// its own choosing (at least the size asked for), so a test can only bound a stack from below.
#pragma once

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

}  // namespace zq::testing
