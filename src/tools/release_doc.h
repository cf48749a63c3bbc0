// The release document of a package feed, read only after its signature has passed: the
// sequence number, the versions, the revoked keys and, per architecture and package format, the
// current and previous builds with their files' SHA-256 digests. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace zq::tools {

struct Build {
  std::string version;
  std::map<std::string, std::string> files;  // name -> digest text, in byte order of the names
};

struct Entry {
  Build current;
  std::optional<Build> previous;
};

struct Release {
  uint64_t seq = 0;
  int64_t issued_at = 0;
  std::string latest;
  std::string min_safe;
  std::vector<std::string> revoked_keys;
  std::optional<std::string> cutover_notice;
  // architecture -> format -> row; a name given twice in the document keeps the later value.
  std::map<std::string, std::map<std::string, Entry>> packages;
};

// The document as a Release. The objects of its own structure (the release, a row, a build)
// refuse a member given twice and values of the wrong type; the maps ("packages", an
// architecture's formats, "files") take the later of a repeated name. The error names what was
// wrong and where.
tl::expected<Release, std::string> read_release(std::string_view text);

// 1 to 128 bytes of ASCII letters, digits, ".", "-", "_" and "~", beginning with a letter or
// a digit.
bool is_release_token(std::string_view text);

// Checks a build's version, file names and digests (64 lowercase hexadecimal digits); the error
// is the detail of the refusal, led by the label ("current" or "previous").
tl::expected<void, std::string> validate_build(std::string_view label, const Build& build);

}  // namespace zq::tools
