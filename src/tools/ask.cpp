/*
 * Runs one zq ask invocation. It parses the flags, requires effective uid 0 from the process
 * status file and handles --reset before any key is touched. It then loads the machine key and the
 * saved conversation into an AskRun. From there it either carries out a numbered action from the
 * last reply or sends a new turn. The turn's text first passes through scrub_account_numbers,
 * which replaces any 32 hex digits split only by separators. A pending event saved by one run is
 * attached to the next turn and then cleared. The network transport is built only on the first
 * post.
 */
#include "tools/ask.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <vector>

#include "agent/catalog.h"
#include "agent/machine_key.h"
#include "agent/startup.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/service_profile.h"
#include "base/text.h"
#include "cli/command_line.h"
#include "tools/ask_chat.h"
#include "tools/stack_transport.h"

namespace zq::tools {

namespace {

constexpr std::string_view kUsage =
    R"(usage: zq ask "<text>" | zq ask --action <n> [--yes] | zq ask --reset)";
constexpr std::string_view kAccountMarker = "[account number removed]";

// Unsigned decimal, one leading "+" allowed.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // For example, "+42" parses as 42, while "+", "4x" and values beyond T's range give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One UTF-8 character at `at`: its code point and length; an invalid byte reads as one
// character that is no letter or number.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  // Continuation bytes, C0, C1 and F5 upward give length 0 and read as one invalid character. Lead
  // bytes below C2 would only encode overlong two-byte forms.
  size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
  // The lead byte keeps 5, 4 or 3 payload bits for lengths 2, 3 or 4. For example, C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool is_hex_code_point(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A letter or number of any script, by the C library's Unicode tables.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  // The locale is created once per process. If it cannot be made, every non-ASCII character counts
  // as a separator.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (c == 0xFFFD || utf8 == locale_t(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// One stretch of hex digits and separators, its account-number spans replaced.
void scrub_stretch(std::string_view stretch, std::string& out, bool& removed) {
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> runs;
  for (size_t i = 0; i < stretch.size();) {
    if (!is_hex_code_point(static_cast<unsigned char>(stretch[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < stretch.size() && is_hex_code_point(static_cast<unsigned char>(stretch[j]))) ++j;
    runs.push_back({i, j});
    i = j;
  }
  std::vector<Range> spans;
  for (size_t k = 0; k < runs.size(); ++k) {
    size_t sum = 0, m = k;
    while (m < runs.size() && sum < 32) sum += runs[m].end - runs[m].begin, ++m;
    if (sum != 32) continue;
    const Range span{runs[k].begin, runs[m - 1].end};
    // Spans that overlap are merged. For example, three runs of 16 give spans over runs 0 to 1 and
    // runs 1 to 2, which become one marker.
    if (!spans.empty() && span.begin < spans.back().end)
      spans.back().end = std::max(spans.back().end, span.end);
    else
      spans.push_back(span);
  }
  size_t at = 0;
  for (const Range& span : spans) {
    out.append(stretch.substr(at, span.begin - at));
    out.append(kAccountMarker);
    at = span.end;
  }
  out.append(stretch.substr(at));
  removed = removed || !spans.empty();
}

// What one run has at hand once the key and the conversation are loaded.
struct AskRun {
  const AskOptions& options;
  const AskEnv& env;
  std::ostream& out;
  service::DeviceKey key;
  AskState state;
  std::unique_ptr<service::ServiceTransport> transport;

  // Building the transport lazily means local actions such as open_help never start the engine
  // stack. env.transport, when set, replaces StackTransport.
  service::ServiceTransport& transport_once() {
    if (!transport)
      transport = env.transport ? env.transport(options.fwmark)
                                : std::make_unique<StackTransport>(
                                      agent::start_one_shot_engine_stack(env.io, options.fwmark));
    return *transport;
  }
  tl::expected<agent::SignedReply, std::string> post(std::string_view path,
                                                     const json::Json& body) {
    return post_ask(transport_once(), key, path, json::dump_sorted_line(body), env.io);
  }
};

std::string text_param(const ActionMin& action, const char* name) {
  const json::Json* v =
      action.params.is_object() ? json::first_member(action.params, name) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The first "outcome" block's result: "denied" and "failed" as written, anything else executed.
std::string confirm_outcome(const json::Json& reply) {
  const json::Json* blocks = reply.is_object() ? json::first_member(reply, "blocks") : nullptr;
  if (!blocks || !blocks->is_array()) return "executed";
  for (const json::Json& block : *blocks) {
    if (!block.is_object()) continue;
    const json::Json* type = json::first_member(block, "type");
    if (!type || *type != "outcome") continue;
    const json::Json* result = json::first_member(block, "result");
    // Only the first object block whose type is "outcome" decides the result, and a missing result
    // also counts as executed.
    if (result && (*result == "denied" || *result == "failed")) return result->get<std::string>();
    return "executed";
  }
  return "executed";
}

tl::expected<void, std::string> confirm_action(AskRun& run, const ActionMin& action) {
  const json::Json* token =
      action.params.is_object() ? json::first_member(action.params, "token") : nullptr;
  if (!token || !token->is_string())
    return tl::unexpected(std::string("confirm action is missing its token"));
  auto reply = run.post(kAskConfirmPath, json::Json{{"token", *token}});
  if (!reply) return tl::unexpected(reply.error());
  const std::string_view support = service_profile().support_address;
  // A non-200 reply is printed as text and the run still succeeds, leaving the conversation state
  // unchanged.
  if (reply->status != 200) {
    run.out << strip_control_chars(ask_error_text(reply->status, reply->body, support)) << "\n";
    return {};
  }
  auto doc = json::parse(reply->body);
  if (!doc) return tl::unexpected(fmt::format("bad response: {}", doc.error()));
  render_ask_reply(run.state, *doc, run.out);
  // The outcome is saved as the pending event, so the next turn reports it to the server.
  run.state.pending_event = ConfirmResult{confirm_outcome(*doc)};
  save_ask_state(run.state, run.env.ctx_dir);
  return {};
}

tl::expected<void, std::string> carry_out_action(AskRun& run, uint64_t n) {
  if (n == 0) return tl::unexpected(std::string("action numbers start at 1"));
  if (n > run.state.actions.size())
    return tl::unexpected(
        fmt::format("no action numbered {}; ask a question first to see the list", n));
  // Action numbers are 1-based positions in the list saved from the last reply.
  const auto [id, action] = run.state.actions[n - 1];
  const ServiceProfile& profile = service_profile();
  if (action.kind == "open_help") {
    run.out << profile.help_site << "/en/help/" << strip_control_chars(text_param(action, "slug"))
            << "/\n";
  } else if (action.kind == "email_support") {
    run.out << "Email " << profile.support_address;
    const json::Json* code =
        action.params.is_object() ? json::first_member(action.params, "handoff_code") : nullptr;
    if (code && code->is_string())
      run.out << ", subject: " << strip_control_chars(code->get<std::string>());
    run.out << "\n";
  } else if (action.kind == "confirm") {
    if (run.options.yes) return confirm_action(run, action);
    run.out << fmt::format(
        "action {0} is a confirm: it asks the server to execute a prepared change. Re-run as: zq "
        "ask --action {0} --yes\n",
        n);
    return {};
  } else {
    run.out << fmt::format("zq cannot do '{}' from the command line -- open the app or {}\n",
                           strip_control_chars(action.kind), profile.console_host);
    return {};
  }
  // Only open_help and email_support reach this point. A confirm without --yes and an unknown kind
  // return earlier and record nothing.
  run.state.pending_event = ActionResult{id, "applied"};
  save_ask_state(run.state, run.env.ctx_dir);
  return {};
}

tl::expected<void, std::string> send_turn(AskRun& run) {
  const Scrubbed scrubbed = scrub_account_numbers(run.options.message);
  if (scrubbed.removed)
    run.out << "note: an account number in your message was removed before it was sent\n";
  // The event is taken out of the state so that it is sent with this turn only.
  std::optional<PendingEvent> event = std::exchange(run.state.pending_event, std::nullopt);
  const std::string os_version = kernel_release(run.env.os_release);

  auto turn =
      [&](const std::optional<std::string>& ctx,
          const std::optional<PendingEvent>& ev) -> tl::expected<agent::SignedReply, std::string> {
    // Each attempt draws a new turn id, so the retry below is a separate turn.
    auto turn_id = new_turn_id(run.env.io.fill);
    if (!turn_id) return tl::unexpected(turn_id.error());
    return run.post(kAskTurnPath, ask_turn_body(*turn_id, ctx, scrubbed.text, ev, os_version));
  };
  auto reply = turn(run.state.ctx, event);
  if (!reply) return tl::unexpected(reply.error());
  if (reply->status == 400) {
    auto doc = json::parse(reply->body);
    const json::Json* reason =
        doc && doc->is_object() ? json::first_member(*doc, "reason") : nullptr;
    // A 400 reply with reason "size" is retried once with no saved context and no event. The reply
    // from that retry is the one handled.
    if (reason && *reason == "size") {
      reply = turn(std::nullopt, std::nullopt);
      if (!reply) return tl::unexpected(reply.error());
    }
  }
  return handle_ask_reply(run.state, reply->status, reply->body, run.out, run.env.ctx_dir,
                          service_profile().support_address);
}

}  // namespace

tl::expected<AskOptions, std::string> parse_ask_options(std::span<const std::string> args) {
  AskOptions o;
  std::vector<std::string_view> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> tl::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return tl::unexpected(fmt::format("{} needs a value", a));
      return std::string_view(args[++i]);
    };
    // These four flags consume the next argument, so a value that begins with "--" is still taken
    // as the value.
    if (a == "--action" || a == "--fwmark" || a == "--base" || a == "--state") {
      auto v = value();
      if (!v) return tl::unexpected(v.error());
      if (a == "--action") {
        o.action = parse_unsigned<uint64_t>(*v);
        if (!o.action) return tl::unexpected(std::string("--action wants a number"));
      } else if (a == "--fwmark") {
        auto mark = parse_unsigned<uint32_t>(*v);
        if (!mark) return tl::unexpected(std::string("--fwmark wants a number"));
        o.fwmark = *mark;
      } else if (a == "--base") {
        if (auto ok = cli::check_first_party_url(a, *v, cli::ServiceRole::Api); !ok)
          return tl::unexpected(ok.error());
      } else {
        o.state_dir = std::string(*v);
      }
    } else if (a == "--yes") {
      o.yes = true;
    } else if (a == "--reset") {
      o.reset = true;
    } else if (a.starts_with("--")) {
      return tl::unexpected(fmt::format("unknown flag {}", a));
    } else {
      words.push_back(a);
    }
  }
  // The remaining words are joined with single spaces, so `zq ask how do I` sends "how do I".
  o.message = fmt::format("{}", fmt::join(words, " "));
  return o;
}

bool running_as_root(const std::string& proc_status) {
  auto text = read_whole_file(proc_status);
  if (!text) return false;
  for (std::string_view line : split_list(*text, '\n')) {
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    int field = 0;
    while (true) {
      line = trim_start(line);
      if (line.empty()) return false;
      size_t end = 0;
      while (end < line.size() && !is_ascii_space(line[end])) ++end;
      // The Uid line lists real, effective, saved and filesystem ids, and the second field is the
      // effective uid. For example, "Uid:\t0\t1000\t0\t0" counts as root.
      if (++field == 2) {
        auto euid = parse_unsigned<uint32_t>(line.substr(0, end));
        return euid && *euid == 0;
      }
      line.remove_prefix(end);
    }
  }
  return false;
}

Scrubbed scrub_account_numbers(std::string_view text) {
  Scrubbed out;
  out.text.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [c, len] = decode_at(text, i);
    if (!is_hex_code_point(c)) {
      out.text.append(text.substr(i, len));
      i += len;
      continue;
    }
    size_t j = i;
    while (j < text.size()) {
      auto [d, dlen] = decode_at(text, j);
      // A stretch runs over hex characters and any separator, including invalid bytes, until a
      // letter or digit that is not hex. So the "d" of "id" can begin a stretch and count as a run
      // of one.
      if (!is_hex_code_point(d) && is_word_char(d)) break;
      j += dlen;
    }
    scrub_stretch(text.substr(i, j - i), out.text, out.removed);
    i = j;
  }
  return out;
}

tl::expected<void, std::string> run_ask(std::span<const std::string> args, const AskEnv& env) {
  auto options = parse_ask_options(args);
  if (!options) return tl::unexpected(options.error());
  if (!running_as_root(env.proc_status))
    return tl::unexpected(std::string(
        "zq ask must run as root: the machine key under the state directory is root-only"));
  std::ostream& out = env.out ? *env.out : std::cout;
  // --reset is handled before the fwmark check and key loading, and it ignores whether the state
  // file existed.
  if (options->reset) {
    (void)std::remove(ask_state_path(env.ctx_dir).c_str());
    out << "conversation reset\n";
    out.flush();
    return {};
  }
  // Zero is refused here, after --reset has had its chance to run without any network use.
  if (options->fwmark == 0)
    return tl::unexpected(std::string(
        "--fwmark 0 would send this call into the tunnel's own route; use a nonzero mark "
        "(default 51820)"));
  // It holds machine.key: only root may look inside.
  if (auto made = agent::create_dir(options->state_dir, 0700); !made)
    return tl::unexpected(made.error());
  auto key = agent::load_machine_key(options->state_dir, env.io.fill);
  if (!key) return tl::unexpected(key.error());
  // AskRun keeps references to options and env, which outlive it within this call. The transport
  // starts out empty.
  AskRun run{*options, env, out, std::move(*key), load_ask_state(env.ctx_dir), nullptr};

  tl::expected<void, std::string> result;
  // --action takes precedence over any message words, and a run with neither returns the usage
  // text as its error.
  if (options->action)
    result = carry_out_action(run, *options->action);
  else if (options->message.empty())
    result = tl::unexpected(std::string(kUsage));
  else
    result = send_turn(run);
  out.flush();
  return result;
}

}  // namespace zq::tools
