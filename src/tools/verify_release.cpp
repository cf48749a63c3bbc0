/*
 * Checks a signed release feed offline and answers one JSON line for the requested architecture
 * and package format, or the first refusal. verify_release first checks that the state directory
 * exists. It reads the release and its detached signature with size caps, then reads the accepted
 * sequence number and verifies the Ed25519 signature over the raw release bytes. Only after that
 * does it parse the release and apply check_release's rules. The higher sequence number is written
 * to release_seq only once every check has passed, so a refusal leaves that file as it was. Every
 * failure is a ReleaseRefusal whose kind names the step that refused.
 */
#include "tools/verify_release.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "crypto/crypto.h"
#include "service/signed_doc.h"
#include "tools/release_doc.h"

namespace zq::tools {
namespace {

using Kind = ReleaseRefusalKind;
using Refused = tl::unexpected<ReleaseRefusal>;

Refused refuse(Kind kind, std::string detail) {
  return Refused(ReleaseRefusal{kind, std::move(detail)});
}

// Maps each kind to the token printed after "release." in line(); "unknown" is reached only for a
// value outside the nine enumerators.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoKey:
      return "no_key";
    case Kind::SigMalformed:
      return "sig_malformed";
    case Kind::SigInvalid:
      return "sig_invalid";
    case Kind::Malformed:
      return "malformed";
    case Kind::SeqRollback:
      return "seq_rollback";
    case Kind::UnknownArch:
      return "unknown_arch";
    case Kind::UnknownFormat:
      return "unknown_format";
    case Kind::State:
      return "state";
    case Kind::Io:
      return "io";
  }
  return "unknown";
}

// Adds a slash only when dir lacks one: "/var/zq/" and "/var/zq" both give "/var/zq/release_seq",
// and an empty dir gives "/release_seq".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The whole text must be an unsigned decimal: "", "12 ", "-1" and values above
// 18446744073709551615 all give none.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The accepted sequence number: 0 when nothing has been accepted yet.
tl::expected<uint64_t, ReleaseRefusal> read_accepted_seq(const std::string& path) {
  // The outer error is a read failure and becomes a State refusal; an inner empty optional means
  // the file does not exist, so nothing has been accepted yet.
  auto text = read_file_if_exists(path);
  if (!text) return refuse(Kind::State, fmt::format("{}: {}", path, text.error()));
  if (!text->has_value()) return 0;
  // Trimming lets the trailing newline that store_seq writes parse back.
  auto seq = parse_u64(trim(**text));
  // Damaged content is refused instead of being read as 0, because a 0 would let any older release
  // pass the rollback check.
  if (!seq)
    return refuse(Kind::State, fmt::format("{} is damaged; remove it only if you accept "
                                           "resetting rollback protection",
                                           path));
  return *seq;
}

tl::expected<void, ReleaseRefusal> store_seq(const std::string& path, uint64_t seq) {
  // The file holds one decimal line, for example "42\n", with owner-only permissions.
  const std::string text = fmt::format("{}\n", seq);
  auto r = write_state_file(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
  if (r) return {};
  // The writer names the step and the file it failed on; the refusal names release_seq and
  // keeps only the system's reason, whichever of the temporary, the rename or the directory
  // failed.
  const std::string& e = r.error();
  // Keeps only the text after the last ": "; for example a writer error "rename x.tmp: Permission
  // denied" becomes "<path>: Permission denied", and an error with no ": " is kept whole.
  const size_t colon = e.rfind(": ");
  return refuse(Kind::State,
                fmt::format("{}: {}", path, colon == std::string::npos ? e : e.substr(colon + 2)));
}

// Clamps now to the int64 range before the saturating subtraction; an issued_at in the future
// gives a negative age.
int64_t saturating_age(uint64_t now_secs, int64_t issued_at) {
  const int64_t now = now_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(now_secs);
  return sat_sub(now, issued_at);
}

json::Json build_json(const Build& b) {
  json::Json files = json::Json::object();
  for (const auto& [name, digest] : b.files) files[name] = digest;
  return json::Json{{"version", b.version}, {"files", std::move(files)}};
}

// Any format other than Apk is named "opkg", both for the row lookup and in the record.
std::string_view format_name(cli::PackageFormat f) {
  return f == cli::PackageFormat::Apk ? "apk" : "opkg";
}

// Steps after the signature: the release's own rules and the row asked for.
tl::expected<const Entry*, ReleaseRefusal> check_release(const Release& r,
                                                         const cli::VerifyReleaseCommand& o,
                                                         uint64_t accepted) {
  // An equal sequence number passes, so the same release can be checked again: with 7 accepted,
  // seq 7 passes and seq 6 is refused.
  if (r.seq < accepted)
    return refuse(Kind::SeqRollback,
                  fmt::format("seq {} is lower than the accepted {}", r.seq, accepted));
  if (!is_release_token(r.latest) || !is_release_token(r.min_safe))
    return refuse(Kind::Malformed, "latest or min_safe is not a version");
  for (const std::string& k : r.revoked_keys)
    if (!is_release_token(k)) return refuse(Kind::Malformed, "bad revoked key id " + k);
  // The row is found by architecture first and then by format name, so the two refusals tell which
  // of the two keys was missing.
  const auto arch = r.packages.find(o.arch);
  if (arch == r.packages.end())
    return refuse(Kind::UnknownArch, "no row for architecture " + o.arch);
  const auto row = arch->second.find(std::string(format_name(o.format)));
  if (row == arch->second.end())
    return refuse(Kind::UnknownFormat, fmt::format("no row for format {}", format_name(o.format)));
  // current must always validate; previous is checked only when the row has one.
  if (auto v = validate_build("current", row->second.current); !v)
    return refuse(Kind::Malformed, v.error());
  if (row->second.previous)
    if (auto v = validate_build("previous", *row->second.previous); !v)
      return refuse(Kind::Malformed, v.error());
  // The pointer points into r.packages and is valid only while r lives.
  return &row->second;
}

std::string record(const Release& r, const Entry& e, const cli::VerifyReleaseCommand& o,
                   uint64_t now_secs) {
  const int64_t age = saturating_age(now_secs, r.issued_at);
  json::Json out = json::Json::object();
  out["arch"] = o.arch;
  out["format"] = format_name(o.format);
  out["seq"] = r.seq;
  out["issued_at"] = r.issued_at;
  // A negative age counts as 0 days. stale needs the age to be strictly greater than 5,184,000
  // seconds, so an age of exactly 5,184,000 is not stale.
  out["age_days"] = std::max<int64_t>(age, 0) / kDaySeconds;
  out["stale"] = age > kStaleAfterSecs;
  out["latest"] = r.latest;
  out["min_safe"] = r.min_safe;
  out["revoked_keys"] = r.revoked_keys;
  // Absent optionals are written as null, so every record has the same set of keys.
  out["cutover_notice"] = r.cutover_notice ? json::Json(*r.cutover_notice) : json::Json(nullptr);
  out["current"] = build_json(e.current);
  out["previous"] = e.previous ? build_json(*e.previous) : json::Json(nullptr);
  return json::dump_line(out);
}

}  // namespace

std::string ReleaseRefusal::line() const {
  return fmt::format("release.{}: {}", kind_name(kind), detail);
}

tl::expected<std::string, ReleaseRefusal> read_capped(const std::string& path, size_t cap) {
  // UniqueFd closes the descriptor on every return path.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return refuse(Kind::Io, fmt::format("{}: {}", path, os_error_text(errno)));
  std::string out;
  // Reading one byte past cap detects an oversized file without a stat: with cap 4096, a file of
  // 4097 bytes or more fills the buffer and is refused, while a 4096-byte file ends on a zero
  // read.
  out.resize(cap + 1);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    // A read interrupted by a signal is retried rather than treated as an I/O failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(Kind::Io, fmt::format("{}: {}", path, os_error_text(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return refuse(Kind::Malformed, fmt::format("{}: larger than {} bytes", path, cap));
  out.resize(got);
  return out;
}

tl::expected<std::string, ReleaseRefusal> verify_release(const cli::VerifyReleaseCommand& o,
                                                         std::string_view release_key,
                                                         uint64_t now_secs) {
  // Checked before any file is read, so an unmounted state directory refuses even a valid release;
  // stat follows symlinks.
  struct stat st {};
  if (::stat(o.state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse(Kind::State, fmt::format("{} is not a directory (the state directory must be "
                                           "mounted)",
                                           o.state));
  auto release = read_capped(o.release, kReleaseCap);
  if (!release) return Refused(release.error());
  // With no signature path given, the signature is read from the release path plus ".sig".
  auto sig_text = read_capped(o.sig ? *o.sig : o.release + ".sig", kSignatureCap);
  if (!sig_text) return Refused(sig_text.error());
  const auto sig_malformed = [] {
    return refuse(Kind::SigMalformed, "the signature file is not a signature");
  };
  if (!is_valid_utf8(*sig_text)) return sig_malformed();
  const std::string seq_path = join(o.state, "release_seq");
  // Read before the signature is verified, so damaged state refuses even a correctly signed
  // release.
  auto accepted = read_accepted_seq(seq_path);
  if (!accepted) return Refused(accepted.error());

  // A release signature document is an object; the catalog's one-element array form is not one.
  if (auto doc = json::parse(*sig_text, {.literal = true}); !doc || !doc->is_object())
    return sig_malformed();
  auto sig = service::read_sig_doc(*sig_text);
  if (!sig) return sig_malformed();
  // A key text that does not decode refuses as NoKey, before any cryptography runs.
  auto key = service::decode_trusted_key(release_key);
  if (!key) return refuse(Kind::NoKey, "this build pins no router-release key");
  const auto* bytes = reinterpret_cast<const uint8_t*>(release->data());
  // The signature covers the exact bytes read, and it is checked before read_release parses them.
  if (!crypto::ed25519_verify(*key, crypto::Bytes(bytes, release->size()), *sig))
    return refuse(Kind::SigInvalid, "the signature does not match the pinned key");

  auto doc = read_release(*release);
  if (!doc) return refuse(Kind::Malformed, doc.error());
  auto entry = check_release(*doc, o, *accepted);
  if (!entry) return Refused(entry.error());
  // An equal sequence number is not rewritten. This is the only write, and it happens after all
  // checks, so the promise that a refusal leaves release_seq unchanged holds.
  if (doc->seq > *accepted)
    if (auto stored = store_seq(seq_path, doc->seq); !stored) return Refused(stored.error());
  // entry points into doc, which is still in scope here.
  return record(*doc, **entry, o, now_secs);
}

tl::expected<std::string, ReleaseRefusal> verify_release(const cli::VerifyReleaseCommand& opts,
                                                         std::string_view release_key) {
  return verify_release(opts, release_key, wall_clock_secs());
}

}  // namespace zq::tools
