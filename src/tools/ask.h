// `zq ask`: the support chat from the router's shell. One run is one step of the conversation:
// a question sent and its answer printed with the actions it offers, one of those actions
// carried out by its number, or the conversation forgotten. The router signs as its device
// (machine.key of the state directory), so the command runs as root only.
//
// Errors come back as the text the dispatcher prints after "zq: " (exit status 1); a refusal by
// the service is printed on the output stream and is not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/signed_call.h"
#include "service/transport.h"

namespace zq::tools {

inline constexpr uint32_t kAskDefaultMark = 51820;

struct AskOptions {
  std::optional<uint64_t> action;
  bool yes = false;
  bool reset = false;
  std::string state_dir = "/etc/quorvelle";
  uint32_t fwmark = kAskDefaultMark;
  std::string message;  // the words joined with single blanks; empty: none
};

// Every word after "ask". Errors: "{} needs a value", "--action wants a number", "--fwmark
// wants a number", a foreign "--base", "unknown flag {}".
tl::expected<AskOptions, std::string> parse_ask_options(std::span<const std::string> args);

// Whether the effective user id (the second number of the "Uid:" line) is 0.
bool running_as_root(const std::string& proc_status = "/proc/self/status");

struct Scrubbed {
  std::string text;
  bool removed = false;
};
// Every run of 32 hex digits, whole or in groups split by characters that are neither letters
// nor numbers of any script, becomes "[account number removed]".
Scrubbed scrub_account_numbers(std::string_view text);

// What a run reads, writes and dials; the defaults are the router's own.
struct AskEnv {
  std::string proc_status = "/proc/self/status";
  std::string os_release = "/proc/sys/kernel/osrelease";
  std::string ctx_dir = "/run/quorvelle";
  std::ostream* out = nullptr;  // standard output when null
  // Makes the transport of this run (called at most once, with the mark); the one-shot engine
  // stack when empty.
  std::function<std::unique_ptr<service::ServiceTransport>(uint32_t mark)> transport;
  // The tool's own clock and random source: the system's.
  const agent::AgentIo& io = agent::system_agent_io();
};

tl::expected<void, std::string> run_ask(std::span<const std::string> args, const AskEnv& env);

}  // namespace zq::tools
