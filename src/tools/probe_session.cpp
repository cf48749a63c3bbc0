/*
 * Builds the probe's session either from an identity that `zq up` registered (machine key, catalog
 * fetch, a minted voucher, then a connect) or from lab files plus optional TCP road credentials
 * given on the command line. It also saves a session as one JSON line under a hold directory and
 * reads it back. `held_text` and `parse_held` are paired: every member the first writes is checked
 * by the second. Texts and documents that held key material sit in `WipedJson` or `WipedString`,
 * whose destructors wipe them on every exit, including the early returns.
 */
#include "tools/probe_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/catalog.h"
#include "agent/issue.h"
#include "agent/machine_key.h"
#include "agent/state.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/os_error.h"
#include "service/tier.h"
#include "tools/stack_transport.h"

namespace zq::tools {
namespace {

namespace fs = std::filesystem;

// Every text of the document, wiped before it is dropped: its strings held private keys.
void wipe_json(json::Json& value) {
  // Recurses through the document: each string is wiped in place, and arrays and objects are
  // walked member by member. Numbers, booleans and null are left as they are.
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    secure_wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json(member);
  }
}

// The destructor runs on every return from the owning scope, so `parse_held` can bail out anywhere
// and still wipe the parsed document.
struct WipedJson {
  json::Json value;
  ~WipedJson() { wipe_json(value); }
};

struct WipedString {
  std::string text;
  ~WipedString() { secure_wipe(text.data(), text.size()); }
};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Checks for the key file before loading it, so a missing key fails here and is never minted. The
// tier falls back to Free when no tier was confirmed or the stored text does not parse. The issue
// deadline is read from the clock at each post, not from `now_ms`.
tl::expected<ProbeSession, std::string> identity_session(const cli::ProbeCommand& options,
                                                         const TicketEnv& env) {
  const std::string& dir = *options.identity;
  std::error_code ec;
  // The probe only ever uses an identity `zq up` registered; a key minted here would be unknown
  // to the service and would turn the directory into a new identity.
  if (!fs::is_regular_file(fs::path(dir) / agent::kMachineKeyFile, ec))
    return tl::make_unexpected(
        fmt::format("{} holds no machine key: register the identity with `zq up` first", dir));
  auto key = agent::load_machine_key(dir, env.io.fill);
  if (!key) return tl::make_unexpected(key.error());
  const agent::State state = agent::load_state(dir);
  const service::Tier tier =
      state.confirmed_tier
          ? service::parse_tier(*state.confirmed_tier).value_or(service::Tier::Free)
          : service::Tier::Free;
  const int64_t now_ms = env.io.wall_ms();
  // Whole seconds, truncated: 12'345 ms gives 12.
  const int64_t now = now_ms / 1000;
  auto stack = env.fetch_catalog(options.fwmark, now);
  if (!stack) return tl::make_unexpected(stack.error());
  auto voucher = agent::mint_voucher(
      stack->catalog, tier, now, env.io.fill,
      [&](std::string_view body) {
        return agent::post_signed_json(*stack->transport, *key, agent::kIssuePath, body, true,
                                       env.io.wall_ms() + kProbeIssueWaitMs, env.io);
      },
      agent::engine_report_sink());
  if (!voucher) return tl::make_unexpected(fmt::format("a ticket: {}", voucher.error().text));
  // Marks the fresh voucher as never presented before it is handed to the connect.
  voucher->presented = service::Presented::never();
  return agent::connect_session(env.io, *stack->transport, options, *voucher, env.io.fill);
}

// `read_file_if_exists` separates a read error from an absent file; the absent case is reported as
// an ENOENT error, so a lab file must exist.
tl::expected<std::string, std::string> read_lab_file(const std::string& path) {
  auto text = read_file_if_exists(path);
  if (!text) return tl::make_unexpected(fmt::format("reading {}: {}", path, text.error()));
  if (!*text)
    return tl::make_unexpected(fmt::format("reading {}: {}", path, os_error_text(ENOENT)));
  return std::move(**text);
}

// The lab road carries no voucher and no meet ephemeral. TCP credentials are set only when both
// `--tcp-ticket` and `--tcp-sk-pub` are given; either one alone is ignored.
tl::expected<ProbeSession, std::string> lab_session(const cli::ProbeCommand& options) {
  auto conf_text = read_lab_file(*options.lab_conf);
  if (!conf_text) return tl::make_unexpected(conf_text.error());
  // The raw config text is wiped when `lab_session` returns, after the session has been built from
  // it.
  WipedString conf{std::move(*conf_text)};
  auto config = cli::parse_config(conf.text);
  if (!config)
    return tl::make_unexpected(
        fmt::format("parsing {}: {}", *options.lab_conf, config.error().to_string()));
  // Without `--lab-hop`, the reader is handed an empty path.
  auto hop_text = read_lab_file(options.lab_hop.value_or(""));
  if (!hop_text) return tl::make_unexpected(hop_text.error());
  auto hop = json::parse(*hop_text);
  if (!hop)
    return tl::make_unexpected(fmt::format("parsing {}: {}", *options.lab_hop, hop.error()));
  ProbeSession session{SecretText(conf.text), std::move(*config), std::move(*hop),
                       std::nullopt,          std::nullopt,       std::nullopt};
  if (options.tcp_ticket && options.tcp_sk_pub) {
    auto ticket = decode_base64url(*options.tcp_ticket);
    if (!ticket) return tl::make_unexpected(ticket.error());
    auto key = decode_base64url(*options.tcp_sk_pub);
    if (!key) return tl::make_unexpected(key.error());
    // The road key must decode to exactly 32 bytes, because it is copied into a fixed-size secret.
    if (key->size() != 32) return tl::make_unexpected(std::string("--tcp-sk-pub is not 32 bytes"));
    session.tcp = agent::TcpRoadCredentials{
        SecretBytes(*ticket), Secret<32>(std::span<const uint8_t, 32>(key->data(), 32))};
    // The decoded ticket is wiped once the `SecretBytes` has been built from it.
    secure_wipe(ticket->data(), ticket->size());
  }
  return session;
}

json::Json b64url_or_null(const std::optional<std::span<const uint8_t>>& bytes) {
  if (!bytes) return nullptr;
  return base64url_encode(*bytes);
}

// A JSON member that is absent or null is none; a text that decodes is its bytes; anything else
// makes the file unusable.
tl::expected<std::optional<SecretBytes>, bool> optional_b64url(const json::Json& doc,
                                                               std::string_view key) {
  // The `false` error carries no detail; callers only test whether a value came back. The decoded
  // vector is wiped after it has been moved into secret storage.
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<SecretBytes>();
  if (!it->is_string()) return tl::make_unexpected(false);
  auto bytes = decode_base64url(it->get_ref<const std::string&>());
  if (!bytes) return tl::make_unexpected(false);
  SecretBytes out(*bytes);
  secure_wipe(bytes->data(), bytes->size());
  return std::optional<SecretBytes>(std::move(out));
}

// Gives none unless the size is exactly 32, so a short or long key makes the held file unusable
// instead of being padded or cut.
std::optional<Secret<32>> secret32_of(const SecretBytes& bytes) {
  if (bytes.size() != 32) return std::nullopt;
  return Secret<32>(std::span<const uint8_t, 32>(bytes.data(), 32));
}

}  // namespace

// Performs a single catalog fetch through the system agent I/O and wraps the returned driver as
// the stack's transport.
tl::expected<ProbeStack, std::string> fetch_probe_stack(uint32_t mark, int64_t now) {
  auto once = agent::fetch_catalog_once(agent::system_agent_io(), mark, now);
  if (!once) return tl::make_unexpected(once.error());
  return ProbeStack{std::make_unique<StackTransport>(std::move(once->driver)),
                    std::move(once->catalog)};
}

tl::expected<ProbeSession, std::string> probe_ticket(const cli::ProbeCommand& options,
                                                     const TicketEnv& env) {
  // When both options are given, `--identity` takes precedence over `--lab-conf`.
  if (options.identity) return identity_session(options, env);
  if (options.lab_conf) return lab_session(options);
  return tl::make_unexpected(std::string("give --identity or --lab-conf"));
}

tl::expected<std::string, std::string> held_session_path(const std::string& hold,
                                                         std::string_view node) {
  // Only ASCII letters, digits and '-' are accepted, and the id must not be empty. So "a-1"
  // becomes "{hold}/a-1.json", while "../x" or "a/b" is rejected and cannot escape the hold
  // directory.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  if (node.empty() || !std::all_of(node.begin(), node.end(), plain))
    return tl::make_unexpected(std::string("--node is not a plain node id"));
  return fmt::format("{}/{}.json", hold, node);
}

SecretText held_text(const ProbeSession& session) {
  WipedJson doc;
  json::Json& held = doc.value;
  // Absent credentials are written as null and an absent voucher is left out; `parse_held` reads
  // both forms as none.
  held["v"] = kHeldVersion;
  held["conf"] = std::string(session.conf.view());
  held["hop"] = session.hop;
  held["ticket"] =
      b64url_or_null(session.tcp ? std::optional(session.tcp->ticket.span()) : std::nullopt);
  held["sk_pub"] =
      b64url_or_null(session.tcp ? std::optional(session.tcp->key.span()) : std::nullopt);
  held["meet_eph"] =
      b64url_or_null(session.meet_eph ? std::optional(session.meet_eph->span()) : std::nullopt);
  if (session.voucher) held["voucher"] = agent::voucher_to_json(*session.voucher);
  // The dumped line and the document are both wiped on return; only the returned `SecretText`
  // keeps the content.
  WipedString text{json::dump_line(held)};
  return SecretText(text.text);
}

std::optional<ProbeSession> parse_held(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  WipedJson doc{std::move(*parsed)};
  const json::Json& held = doc.value;
  // Any failure gives none without saying why: a wrong version, a non-string conf, a missing hop,
  // a bad base64url member, a wrong key size, an unreadable voucher or a conf that no longer
  // parses.
  if (!held.is_object() || json::get_uint(held, "v") != kHeldVersion) return std::nullopt;
  const auto conf = held.find("conf");
  const auto hop = held.find("hop");
  if (conf == held.end() || !conf->is_string() || hop == held.end()) return std::nullopt;
  auto ticket = optional_b64url(held, "ticket");
  auto sk_pub = optional_b64url(held, "sk_pub");
  auto meet = optional_b64url(held, "meet_eph");
  // A ticket without its road key, or a key without its ticket, makes the whole file unusable.
  if (!ticket || !sk_pub || !meet || ticket->has_value() != sk_pub->has_value())
    return std::nullopt;
  std::optional<Secret<32>> meet_eph;
  // The assignment inside the condition fills `meet_eph` and rejects a value that is not 32 bytes
  // in the same step.
  if (*meet && !(meet_eph = secret32_of(**meet))) return std::nullopt;
  std::optional<agent::TcpRoadCredentials> tcp;
  if (*ticket) {
    auto key = secret32_of(**sk_pub);
    if (!key) return std::nullopt;
    tcp = agent::TcpRoadCredentials{std::move(**ticket), *key};
  }
  std::optional<service::Voucher> voucher;
  if (const auto v = held.find("voucher"); v != held.end() && !v->is_null()) {
    auto read = agent::voucher_from_json(*v);
    if (!read) return std::nullopt;
    voucher = std::move(*read);
  }
  const std::string& conf_text = conf->get_ref<const std::string&>();
  auto config = cli::parse_config(conf_text);
  if (!config) return std::nullopt;
  return ProbeSession{SecretText(conf_text), std::move(*config), *hop,
                      std::move(voucher),    std::move(tcp),     meet_eph};
}

tl::expected<void, std::string> hold_files(const std::string& hold, std::string_view node,
                                           const ProbeSession& session) {
  auto path = held_session_path(hold, node);
  if (!path) return tl::make_unexpected(path.error());
  std::error_code ec;
  // The mode is forced to owner-only only when this call created the directory; a directory that
  // already existed keeps its mode.
  const bool existed = fs::exists(hold, ec);
  fs::create_directories(hold, ec);
  if (ec) return tl::make_unexpected(fmt::format("creating the hold directory: {}", ec.message()));
  if (!existed) {
    fs::permissions(hold, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return tl::make_unexpected(fmt::format("hold directory mode: {}", ec.message()));
  }
  // The session is written to `{node}.tmp` with mode 0600 and without a sync, then placed at the
  // final path by `write_file_exclusive`. A temporary older than `kHoldTmpStaleSecs` counts as
  // stale.
  ExclusiveWrite options;
  options.mode = 0600;
  options.sync = false;
  options.temporary = fmt::format("{}/{}.tmp", hold, node);
  options.stale_after_secs = kHoldTmpStaleSecs;
  const SecretText text = held_text(session);
  auto written = write_file_exclusive(*path, bytes_of(text.view()), options);
  if (!written)
    return tl::make_unexpected(fmt::format("saving the held session: {}", written.error()));
  return {};
}

std::optional<ProbeSession> read_held(const std::string& path) {
  auto text = read_whole_file(path);
  // An unreadable file returns none, the same result as a malformed one.
  if (!text) return std::nullopt;
  WipedString kept{std::move(*text)};
  return parse_held(kept.text);
}

tl::expected<std::vector<uint8_t>, std::string> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = base64url_decode(text);
  if (!bytes) return tl::make_unexpected(std::string("not base64url"));
  return std::move(*bytes);
}

}  // namespace zq::tools
