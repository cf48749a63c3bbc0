/*
 * Implements `zq ctl`. An optional leading --iface is taken first. The rpcd form reads its
 * arguments from standard input and refuses the guarded verbs unless the shadow file shows a root
 * password. The verb form takes its JSON from the argument or from standard input, and defaults to
 * "{}". Both forms build a Request with parse_ctl_invocation, send it through ctl_client and print
 * the reply as one JSON line. A parse or refusal error is printed as an error reply without
 * touching the socket. The rpcd form exits 0 whatever the reply holds, while the verb form exits 1
 * when the reply is not ok.
 */
#include "agent/ctl_command.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/ctl_client.h"
#include "base/encoding.h"

namespace zq::agent {

const std::string_view kCtlUsage =
    "zq ctl [--iface <name>] <verb> [<json> | -]   one request to a running `zq up --ctl`\n"
    "zq ctl [--iface <name>] rpcd <method>         the LuCI back end (arguments on standard "
    "input)\n"
    "verbs: status, locations, location_set {\"loc\"}, reconnect, pause "
    "{\"secs\"|\"until_resume\"}, resume,\n"
    "       remote_location {\"allow\"}, pair_begin, pair_end, signout, identity_replace,\n"
    "       account_create (makes an account and links this router; its number is printed "
    "once),\n"
    "       settings, settings_set {\"hops\"?, \"rotation\"?, \"network_aware\"?, \"dns\"?} (the "
    "router's settings),\n"
    "       link_preview {\"account\"} and link_commit {\"account\", \"release_device\"?} "
    "(standard input only);\n"
    "       `-` reads the JSON from standard input";

namespace {

constexpr std::string_view kDefaultIface = "quor0";

// The verbs that link, unlink or re-key the router: through rpcd only while root has a password.
bool guarded(std::string_view verb) {
  for (std::string_view v : {"pair_begin", "pair_end", "link_preview", "link_commit", "signout",
                             "identity_replace", "account_create"})
    if (v == verb) return true;
  return false;
}

// Standard input, at most one byte past the request limit so a longer text is told apart.
tl::expected<std::string, std::string> read_input(std::FILE* in) {
  // One byte over the request limit: with a limit N, reading N+1 bytes shows the text is too large
  // without reading the rest.
  std::string text(kCtlMaxRequest + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t n = std::fread(text.data() + got, 1, text.size() - got, in);
    got += n;
    // fread answers 0 only at end of input or on error; ferror below tells the two apart.
    if (n == 0) break;
  }
  if (std::ferror(in)) return tl::make_unexpected(std::string(std::strerror(errno)));
  text.resize(got);
  // A text over the limit is "too_large" whatever its last byte cut in two.
  if (got <= kCtlMaxRequest && !is_valid_utf8(text))
    return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::optional<std::string> read_shadow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable shadow file gives none, which the rpcd form treats as no root password.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

Reply exchange(std::string_view iface, const tl::expected<Request, std::string>& request,
               const CtlPlaces& places) {
  if (!request) return ctl_error(request.error());
  auto reply = ctl_client(iface, *request, places.socket_dir);
  return reply ? std::move(*reply) : ctl_error(reply.error());
}

void print_reply(const cli::Streams& io, const Reply& reply) {
  std::fputs((ctl_reply_json(reply) + "\n").c_str(), io.out);
  std::fflush(io.out);
}

}  // namespace

bool root_has_password(std::string_view shadow) {
  size_t pos = 0;
  while (pos <= shadow.size()) {
    size_t end = shadow.find('\n', pos);
    if (end == std::string_view::npos) end = shadow.size();
    const std::string_view line = shadow.substr(pos, end - pos);
    // The first "root:" line decides: an empty password field ("root::…") means none, and any
    // other field, including a marker such as "*", counts as a password.
    if (line.starts_with("root:")) {
      const std::string_view rest = line.substr(5);
      return !rest.empty() && rest.front() != ':';
    }
    // Past the last newline, pos exceeds the size and the loop ends; a final line without a
    // newline is still checked.
    pos = end + 1;
  }
  return false;
}

int ctl_command(std::span<const std::string> args, const cli::Streams& io,
                const CtlPlaces& places) {
  std::string_view iface = kDefaultIface;
  // --iface is recognised only as the first argument pair.
  if (args.size() >= 2 && args[0] == "--iface") {
    iface = args[1];
    args = args.subspan(2);
  }
  if (args.empty() || args.size() > 2) {
    cli::print_error(io, kCtlUsage);
    return 1;
  }
  if (args.size() == 2 && args[0] == "rpcd") {
    auto input = read_input(io.in);
    if (!input) {
      cli::print_error(io, fmt::format("reading standard input: {}", input.error()));
      return 1;
    }
    const std::optional<std::string> shadow = read_shadow(places.shadow);
    const std::string& method = args[1];
    auto request = parse_ctl_invocation(method, *input, true);
    // The guard applies only to a request that parsed; a missing shadow file refuses it like one
    // without a password.
    if (request && guarded(method) && !(shadow && root_has_password(*shadow)))
      request = tl::make_unexpected(std::string("no_root_password"));
    print_reply(io, exchange(iface, request, places));
    // The printed reply carries any failure, so the rpcd form always exits 0.
    return 0;
  }
  const std::string& verb = args[0];
  std::string text = "{}";
  const bool from_stdin = args.size() == 2 && args[1] == "-";
  if (from_stdin) {
    auto input = read_input(io.in);
    if (!input) {
      cli::print_error(io, fmt::format("reading standard input: {}", input.error()));
      return 1;
    }
    text = std::move(*input);
  } else if (args.size() == 2) {
    text = args[1];
  }
  auto request = parse_ctl_invocation(verb, text, false);
  // Account numbers never come from the command line, where other users can read them.
  if (request && !from_stdin &&
      (std::holds_alternative<LinkPreview>(*request) ||
       std::holds_alternative<LinkCommit>(*request)))
    request = tl::make_unexpected(std::string("secret_in_argv"));
  const Reply reply = exchange(iface, request, places);
  print_reply(io, reply);
  return reply.ok ? 0 : 1;
}

}  // namespace zq::agent
