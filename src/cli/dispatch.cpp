/*
 * The `zq` command driver. run_main sends "qlink" and "ctl" straight to their drivers and turns
 * away mesh words before any parsing. Every other command is parsed and visited, and each result
 * becomes an exit status: 0 for success, 1 for a failure, 2 for a command-line error, 3 for a
 * probe that printed no verdict, and up_failure_status for `up`. prepare_process and
 * install_logger prepare the process before dispatch. Output to standard output goes through
 * write_out, so that a failed write or flush fails the command.
 */
#include "cli/dispatch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/secret.h"
#include "base/text.h"
#include "cli/setconf.h"
#include "cli/usage.h"
#include "crypto/crypto.h"
#include "tunnel/key_text.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

Error command_fail(std::string message) { return tl::make_unexpected(std::move(message)); }

// A key is at most 64 characters; anything far beyond that is not a key, and reading it whole
// would only grow memory.
constexpr size_t kMaxKeyInput = 64 * 1024;

// Writes all of `text` and flushes; a failure (a closed pipe, a full disk) is reported rather
// than lost, so that a command whose output went nowhere never claims success.
tl::expected<void, std::string> write_out(std::FILE* out, std::string_view text) {
  // A short fwrite counts as a failure; empty text skips the write but is still flushed.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    const int e = errno;
    // Clears the stream's sticky error flag so that later writes are not reported as failing
    // because of this one.
    std::clearerr(out);
    return command_fail(fmt::format("writing standard output: {}", os_error_text(e)));
  }
  if (std::fflush(out) != 0) {
    const int e = errno;
    std::clearerr(out);
    return command_fail(fmt::format("writing standard output: {}", os_error_text(e)));
  }
  return {};
}

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const uint8_t> s) {
  // For example C3 A9 gives n = 1 and cp = (0x03 << 6) | 0x29 = 0xE9, which passes. E0 80 80 gives
  // cp 0, below 0x800, so it is rejected as overlong. Lead bytes C0, C1 and F5 to FF are refused
  // by the ranges below.
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The n continuation bytes sit at i+1 to i+n, so i+n must be a valid index.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

int command_line_error(const Streams& io, std::string_view error) {
  // Command-line errors print the usage text and exit with 2, apart from driver failures, which
  // exit with 1.
  std::fputs(fmt::format("zq: {}\n\n{}\n", error, usage_text()).c_str(), io.err);
  std::fflush(io.err);
  return 2;
}

// Prints a driver's failure and answers 1.
int failed(const Streams& io, const tl::expected<void, std::string>& r) {
  if (r) return 0;
  print_error(io, r.error());
  return 1;
}

int print_text(const Streams& io, const tl::expected<std::string, std::string>& r) {
  if (!r) {
    print_error(io, r.error());
    return 1;
  }
  return failed(io, write_out(io.out, *r));
}

bool is_mesh_word(std::string_view w) {
  return w == "mesh" || w == "exit" || w == "exits" || w == "name" || w == "share";
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor that is open, or whose check fails for a reason other than EBADF, is left
    // alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is usually fd itself and is then kept open;
    // otherwise it is duplicated onto fd.
    const int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
  // With SIGPIPE ignored, writing to a closed pipe returns EPIPE to write_out instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool logs_to_stderr(std::span<const std::string> args) {
  // Only the probe command logs to standard error; every other command logs to standard output.
  return args.size() >= 2 && args[1] == "probe";
}

void install_logger(std::span<const std::string> args) {
  // Colour depends only on whether standard output is a terminal, even when the log goes to
  // standard error.
  const bool colour = isatty(STDOUT_FILENO) == 1;
  log::init(logs_to_stderr(args) ? stderr : stdout, colour,
            log::Filter::from_env(std::getenv("ZQ_LOG")));
}

void print_error(const Streams& io, std::string_view text) {
  std::fputs(fmt::format("zq: {}\n", text).c_str(), io.err);
  std::fflush(io.err);
}

int up_failure_status(std::string_view error) {
  // Errors starting with "ne.host_unsupported " exit with 78; every other `up` failure exits with
  // 1.
  return error.starts_with("ne.host_unsupported ") ? 78 : 1;
}

tl::expected<void, std::string> set_keys(const SetCommand& command, const std::string& socket_dir) {
  return run_set(command, socket_dir);
}

tl::expected<void, std::string> genkey(const Streams& io) {
  Secret<32> key;
  fill_random(key.mut_span());
  std::string text = tunnel::key_to_base64(key.array());
  text.push_back('\n');
  auto r = write_out(io.out, text);
  // The text is wiped whether or not the write succeeded; the key itself lives in a Secret.
  secure_wipe(text.data(), text.size());
  return r;
}

tl::expected<void, std::string> pubkey(const Streams& io) {
  // One buffer sized up front so that no reallocation leaves copies of the key behind.
  SecretBytes buf(kMaxKeyInput + 1);
  size_t len = 0;
  // Reads up to one byte more than the limit, so that input longer than kMaxKeyInput can be told
  // apart from input exactly that long.
  while (len < buf.size()) {
    const size_t n = std::fread(buf.data() + len, 1, buf.size() - len, io.in);
    len += n;
    // A read of zero bytes is either an error, which is reported, or end of input, which ends the
    // loop.
    if (n == 0) {
      if (std::ferror(io.in)) {
        const int e = errno;
        std::clearerr(io.in);
        return command_fail(fmt::format("reading stdin: {}", os_error_text(e)));
      }
      break;
    }
  }
  if (len > kMaxKeyInput) return command_fail("reading stdin: the input is too long to be a key");
  const std::span<const uint8_t> input(buf.data(), len);
  if (!is_utf8(input)) return command_fail("reading stdin: the input is not valid UTF-8");
  // Surrounding whitespace, such as the newline that genkey writes, is trimmed before parsing.
  auto parsed =
      tunnel::parse_key(trim(std::string_view(reinterpret_cast<const char*>(buf.data()), len)));
  if (!parsed) return command_fail(fmt::format("bad private key: {}", parsed.error()));
  const Secret<32> private_key(*parsed);
  // The key is copied into a Secret first, so the parsed copy can be wiped at once.
  secure_wipe(parsed->data(), parsed->size());
  const crypto::Key public_key = crypto::x25519_public_key(private_key.array());
  return write_out(io.out, tunnel::key_to_base64(public_key) + "\n");
}

int run_main(std::span<const std::string> args, const Streams& io, const Drivers& d) {
  if (args.size() >= 2) {
    const std::string& first = args[1];
    // qlink and ctl receive the arguments after their own word and bypass parse_command_line
    // entirely.
    if (first == "qlink") {
      const auto r = d.qlink(args.subspan(2));
      if (r) return 0;
      print_error(io, fmt::format("qlink: {}", r.error()));
      return 1;
    }
    if (first == "ctl") {
      const int status = d.ctl(args.subspan(2), io);
      // A status outside 0 to 255 cannot be an exit status, so it becomes 1.
      return status < 0 || status > 255 ? 1 : status;
    }
    if (is_mesh_word(first)) {
      print_error(io, "this build has no mesh: rebuild with --features mesh");
      return 1;
    }
  }

  auto parsed = parse_command_line(args);
  if (!parsed) return command_line_error(io, parsed.error());

  struct Visitor {
    const Streams& io;
    const Drivers& d;
    int operator()(const RunCommand& c) const { return failed(io, d.run(c)); }
    int operator()(const ShowCommand& c) const { return print_text(io, d.show(c)); }
    int operator()(const DiagCommand& c) const { return print_text(io, d.diag(c)); }
    int operator()(const SetconfCommand& c) const { return failed(io, d.setconf(c)); }
    int operator()(const SetCommand& c) const { return failed(io, d.set(c)); }
    int operator()(const UpCommand& c) const {
      const auto r = d.up(c);
      if (r) return 0;
      print_error(io, r.error());
      return up_failure_status(r.error());
    }
    int operator()(const AskCommand& c) const { return failed(io, d.ask(c)); }
    int operator()(const VerifyReleaseCommand& c) const {
      const auto r = d.verify_release(c);
      // A failed verification is printed as an error; a successful one has a newline appended to
      // its text.
      if (!r) return print_text(io, r);
      return print_text(io, *r + "\n");
    }
    int operator()(const ProbeCommand& c) const {
      const auto r = d.probe(c);
      if (!r) {
        std::fputs(fmt::format("zq: probe: {}\n", r.error()).c_str(), io.err);
        std::fflush(io.err);
        return 1;
      }
      // A probe that ran without error but printed no verdict exits with 3.
      if (*r == ProbeStatus::VerdictPrinted) return 0;
      std::fputs("zq: probe: the exit does not offer that road in that family\n", io.err);
      std::fflush(io.err);
      return 3;
    }
    int operator()(const VantageCommand& c) const {
      const auto r = d.vantage(c);
      if (r) return 0;
      std::fputs(fmt::format("zq: vantage: {}\n", r.error()).c_str(), io.err);
      std::fflush(io.err);
      return 1;
    }
    int operator()(const GenkeyCommand&) const { return failed(io, genkey(io)); }
    int operator()(const PubkeyCommand&) const { return failed(io, pubkey(io)); }
    int operator()(const HelpCommand&) const { return failed(io, write_out(io.out, usage_text())); }
  };
  return std::visit(Visitor{io, d}, *parsed);
}

}  // namespace zq::cli
