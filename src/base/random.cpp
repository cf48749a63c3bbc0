#include "base/random.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/fatal.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace zq {
namespace detail {
namespace {

long sys_getrandom(void* buf, size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }

bool sys_read_device(std::span<uint8_t> out) {
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // end of file on a random device is a broken device
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void refuse(int err) {
  // Nothing may go on with a weaker value: every key, nonce and token draws from here.
  fatal(fmt::format("the OS refused to supply entropy: {} (errno {})", os_error_text(err), err));
}

}  // namespace

RandomSource system_random_source() { return RandomSource{&sys_getrandom, &sys_read_device}; }

bool try_fill_random_from(const RandomSource& source, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    long n = source.getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // No progress without an error would spin for ever; the kernel never does this.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOSYS) return source.read_device(out.subspan(done));
    errno = err;
    return false;
  }
  return true;
}

void fill_random_from(const RandomSource& source, std::span<uint8_t> out) {
  if (!try_fill_random_from(source, out)) refuse(errno);
}

}  // namespace detail

void fill_random(std::span<uint8_t> out) {
  static const detail::RandomSource source = detail::system_random_source();
  detail::fill_random_from(source, out);
}

bool try_fill_random(std::span<uint8_t> out) {
  static const detail::RandomSource source = detail::system_random_source();
  return detail::try_fill_random_from(source, out);
}

uint64_t random_u64() {
  uint64_t v = 0;
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint32_t random_u32() {
  uint32_t v = 0;
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace zq
