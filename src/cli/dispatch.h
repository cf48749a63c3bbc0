// The program's entry: what every `zq` process does before its command runs, the words handled
// before the command-line parser ("qlink", "ctl" and the mesh words this build refuses), and the
// dispatch of each parsed command to its driver, turning the outcome into the exit status:
//   0 success; 1 a failure while running ("zq: <error>" on standard error); 2 a command-line
//   error ("zq: <error>", an empty line and the usage text on standard error); 3 the probe's
//   exit does not offer the road; 78 `up` without a usable TUN device.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/command_line.h"

namespace zq::cli {

// The standard streams a command reads and writes (memory streams in tests).
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

enum class ProbeStatus : uint8_t {
  VerdictPrinted,  // exit 0
  NotOffered,      // the exit does not offer that road in that family: exit 3, that line on
                   // standard error
};

// The commands' drivers. Each command sits behind exactly one of these so that the subsystem
// that implements it replaces one function. Errors are one text without the "zq: " prefix.
struct Drivers {
  // The hidden lab mode, given the arguments after "qlink".
  std::function<tl::expected<void, std::string>(std::span<const std::string>)> qlink;
  // The control-socket client, given the arguments after "ctl"; answers the exit status itself.
  std::function<int(std::span<const std::string>, const Streams&)> ctl;
  std::function<tl::expected<void, std::string>(const RunCommand&)> run;
  // show and diag answer their whole text; it is written to standard output unchanged.
  std::function<tl::expected<std::string, std::string>(const ShowCommand&)> show;
  std::function<tl::expected<std::string, std::string>(const DiagCommand&)> diag;
  std::function<tl::expected<void, std::string>(const SetconfCommand&)> setconf;
  std::function<tl::expected<void, std::string>(const SetCommand&)> set;
  // An error beginning "ne.host_unsupported " means no usable TUN device (exit 78).
  std::function<tl::expected<void, std::string>(const UpCommand&)> up;
  std::function<tl::expected<void, std::string>(const AskCommand&)> ask;
  // The accepted release's record, written to standard output with a line feed; an error is
  // the refusal line.
  std::function<tl::expected<std::string, std::string>(const VerifyReleaseCommand&)> verify_release;
  // Failures are printed as "zq: probe: <error>".
  std::function<tl::expected<ProbeStatus, std::string>(const ProbeCommand&)> probe;
  // Runs until killed; an error means it could not start ("zq: vantage: <error>").
  std::function<tl::expected<void, std::string>(const VantageCommand&)> vantage;
};

// Process start-up shared by every command: descriptors 0, 1 and 2 reopened on "/dev/null" when
// they are closed (so that no file the command opens lands on them), and SIGPIPE ignored (a
// write to a closed pipe fails instead of ending the process).
void prepare_process();

// Where log lines go: standard error for `probe` (its standard output carries only the verdict
// line), standard output for everything else.
bool logs_to_stderr(std::span<const std::string> args);
// Installs the process-wide logger for this command line, with the filter from "ZQ_LOG" and
// colour only when standard output is a terminal.
void install_logger(std::span<const std::string> args);

// One line "zq: <text>" on the error stream.
void print_error(const Streams& io, std::string_view text);

// Everything after start-up: the pre-parser words, parsing, running the command; answers the
// exit status (0 to 255).
int run_main(std::span<const std::string> args, const Streams& io, const Drivers& drivers);

// The exit status of a failed `up`: 78 when the error begins "ne.host_unsupported " (with the
// blank), else 1.
int up_failure_status(std::string_view error);

// `zq set`: the key=value texts, unchanged and in order, as one UAPI "set" transaction to the
// interface's socket in `socket_dir`; the device decides what they mean.
tl::expected<void, std::string> set_keys(const SetCommand& command, const std::string& socket_dir);

// The offline key tools: a fresh private key, and the public key of one read from `io.in`.
tl::expected<void, std::string> genkey(const Streams& io);
tl::expected<void, std::string> pubkey(const Streams& io);

}  // namespace zq::cli
