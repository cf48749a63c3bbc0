#include "cli/setconf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/os_error.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "cli/config_file.h"
#include "uapi/client.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

// The file text, wiped when dropped: it holds the private key.
struct WipedText {
  std::string text;
  ~WipedText() { secure_wipe(text.data(), text.size()); }
};

}  // namespace

tl::expected<std::string, std::string> read_config_text(const std::string& path) {
  // Non-blocking so that a FIFO or a device at the path cannot hold the command before the
  // type check below refuses it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error(fmt::format("reading {}: {}", path, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error(fmt::format("reading {}: {}", path, os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("reading {}: not a regular file", path));
  auto too_large = [&] {
    return Error(fmt::format("reading {}: larger than {} MiB", path, kConfigFileCap >> 20));
  };
  if (static_cast<uint64_t>(st.st_size) > kConfigFileCap) return too_large();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > kConfigFileCap) {
      // A file that grows past the cap while it is read is refused like one that started there.
      const int err = errno;
      secure_wipe(text.data(), text.size());
      secure_wipe(buf, sizeof buf);
      if (n >= 0) return too_large();
      return Error(fmt::format("reading {}: {}", path, os_error_text(err)));
    }
    if (n == 0) break;
    // Grow by hand so that no copy of the key text is left behind in a freed buffer.
    if (text.size() + static_cast<size_t>(n) > text.capacity()) {
      std::string bigger;
      bigger.reserve((text.size() + static_cast<size_t>(n)) * 2);
      bigger = text;
      secure_wipe(text.data(), text.size());
      text.swap(bigger);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  secure_wipe(buf, sizeof buf);
  return text;
}

tl::expected<void, std::string> run_setconf(const SetconfCommand& command,
                                            const ApplyOptions& options) {
  auto read = read_config_text(command.config);
  if (!read) return Error(read.error());
  WipedText file{std::move(*read)};
  const auto config = parse_config(file.text);
  if (!config) {
    return Error(fmt::format("parsing {}: {}", command.config, config.error().to_string()));
  }
  return apply_config_over_uapi(command.iface, *config, options);
}

tl::expected<void, std::string> run_setconf(const SetconfCommand& command) {
  return run_setconf(command, ApplyOptions::defaults());
}

tl::expected<void, std::string> run_set(const SetCommand& command, const std::string& socket_dir) {
  for (const auto& pair : command.pairs) {
    if (pair.find_first_of("\r\n") != std::string::npos) {
      return Error(fmt::format("setting {}: an argument holds a line break", command.iface));
    }
  }
  const auto sent = uapi::uapi_set(socket_dir, command.iface, command.pairs);
  if (!sent) return Error(fmt::format("setting {}: {}", command.iface, sent.error().to_string()));
  return {};
}

tl::expected<void, std::string> run_set(const SetCommand& command) {
  return run_set(command, uapi::uapi_socket_dir());
}

}  // namespace zq::cli
