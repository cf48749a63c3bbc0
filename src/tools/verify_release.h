// `zq verify-release`: the offline check of a signed release feed. The release document must
// carry a detached Ed25519 signature by the pinned router-release key, its sequence number must
// not go back behind the highest one accepted before (kept in the state directory as
// "release_seq"), and it must hold a well-formed row for the asked architecture and package
// format. Reads two files and the state directory, may write "release_seq"; no network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/command_line.h"

namespace zq::tools {

enum class ReleaseRefusalKind : uint8_t {
  NoKey,
  SigMalformed,
  SigInvalid,
  Malformed,
  SeqRollback,
  UnknownArch,
  UnknownFormat,
  State,
  Io,
};

struct ReleaseRefusal {
  ReleaseRefusalKind kind;
  std::string detail;  // the text after "release.<kind>: "
  // The one refusal line, "release.<kind>: <detail>".
  std::string line() const;
};

inline constexpr size_t kReleaseCap = 1'048'576;
inline constexpr size_t kSignatureCap = 4'096;
// A release older than this many seconds (60 days) is reported as stale.
inline constexpr int64_t kStaleAfterSecs = 5'184'000;

// The whole file when it holds at most `cap` bytes: io on an open or read failure, malformed
// when it is larger.
tl::expected<std::string, ReleaseRefusal> read_capped(const std::string& path, size_t cap);

// The check, with the pinned key as its 60-character base64 SubjectPublicKeyInfo text (empty when
// the build pins none) and the wall clock in whole seconds. Answers the one-line JSON record of
// the accepted row, or the first refusal; after a refusal "release_seq" is as it was.
tl::expected<std::string, ReleaseRefusal> verify_release(const cli::VerifyReleaseCommand& opts,
                                                         std::string_view release_key,
                                                         uint64_t now_secs);
// The same at the wall clock's time.
tl::expected<std::string, ReleaseRefusal> verify_release(const cli::VerifyReleaseCommand& opts,
                                                         std::string_view release_key);

}  // namespace zq::tools
