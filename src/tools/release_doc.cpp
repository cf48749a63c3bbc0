/*
 * Turns the release document's JSON text into a Release and checks the tokens and digests of its
 * builds. read_release parses the text, then walks it from the top: structure refuses a non-object
 * or a repeated member, required fetches a member or names the missing one, and text_of demands a
 * string. read_packages, read_entry and read_build then descend through architectures, formats and
 * builds. Each reader returns the first failure it meets, with a dotted path such as
 * "packages.x86_64.deb.current.version" in its text, so the order of the checks decides which
 * error is reported. is_release_token and validate_build are separate checks on a Build that has
 * already been read.
 */
#include "tools/release_doc.h"

#include <fmt/format.h>

#include "base/json.h"

namespace zq::tools {
namespace {

using json::Json;
using Fail = tl::unexpected<std::string>;

// A release, row or build object: every member at most once.
tl::expected<const Json*, std::string> structure(const Json& v, std::string_view where) {
  // Only this object's own members are counted; each nested object gets its own call from its
  // reader. The returned pointer is the argument itself.
  if (!v.is_object()) return Fail(fmt::format("{}: expected an object", where));
  for (const auto& [name, value] : v.get_ref<const Json::object_t&>()) {
    (void)value;
    if (json::member_count(v, name) > 1)
      return Fail(fmt::format("{}: duplicate field `{}`", where, name));
  }
  return &v;
}

tl::expected<const Json*, std::string> required(const Json& obj, std::string_view name,
                                                std::string_view where) {
  // first_member would take the first of a repeated name, but every object passed here has already
  // been through structure.
  const Json* v = json::first_member(obj, name);
  if (v == nullptr) return Fail(fmt::format("{}: missing field `{}`", where, name));
  return v;
}

tl::expected<std::string, std::string> text_of(const Json& v, std::string_view where) {
  if (!v.is_string()) return Fail(fmt::format("{}: expected a string", where));
  return v.get<std::string>();
}

tl::expected<Build, std::string> read_build(const Json& v, const std::string& where) {
  auto obj = structure(v, where);
  if (!obj) return Fail(obj.error());
  Build b;
  auto version = required(v, "version", where);
  if (!version) return Fail(version.error());
  auto version_text = text_of(**version, where + ".version");
  if (!version_text) return Fail(version_text.error());
  b.version = std::move(*version_text);
  auto files = required(v, "files", where);
  if (!files) return Fail(files.error());
  // Only the type is checked: "files" is a map that is never passed to structure, and its digests
  // need only be strings here; their form is left to validate_build.
  if (!(*files)->is_object()) return Fail(fmt::format("{}.files: expected an object", where));
  // Each repeated name is checked as written; the map keeps the later value.
  for (const auto& [name, digest] : (*files)->get_ref<const Json::object_t&>()) {
    auto d = text_of(digest, fmt::format("{}.files.{}", where, name));
    if (!d) return Fail(d.error());
    b.files[name] = std::move(*d);
  }
  return b;
}

tl::expected<Entry, std::string> read_entry(const Json& v, const std::string& where) {
  auto obj = structure(v, where);
  if (!obj) return Fail(obj.error());
  Entry e;
  auto current = required(v, "current", where);
  if (!current) return Fail(current.error());
  auto cur = read_build(**current, where + ".current");
  if (!cur) return Fail(cur.error());
  e.current = std::move(*cur);
  // A null "previous" reads as absent; any other value that is not a build fails.
  if (const Json* prev = json::first_member(v, "previous"); prev != nullptr && !prev->is_null()) {
    auto p = read_build(*prev, where + ".previous");
    if (!p) return Fail(p.error());
    e.previous = std::move(*p);
  }
  return e;
}

tl::expected<void, std::string> read_packages(const Json& v, Release& r) {
  if (!v.is_object()) return Fail(std::string("packages: expected an object"));
  for (const auto& [arch, formats] : v.get_ref<const Json::object_t&>()) {
    const std::string where = "packages." + arch;
    if (!formats.is_object()) return Fail(where + ": expected an object");
    std::map<std::string, Entry> row;
    for (const auto& [format, entry] : formats.get_ref<const Json::object_t&>()) {
      auto e = read_entry(entry, where + "." + format);
      if (!e) return Fail(e.error());
      row[format] = std::move(*e);
    }
    // A repeated architecture replaces the row read earlier instead of merging with it.
    r.packages[arch] = std::move(row);
  }
  return {};
}

tl::expected<void, std::string> read_optional_fields(const Json& doc, Release& r) {
  if (const Json* keys = json::first_member(doc, "revoked_keys")) {
    // Unlike "cutover_notice", a null "revoked_keys" is refused rather than read as absent.
    if (!keys->is_array()) return Fail(std::string("revoked_keys: expected an array"));
    for (const Json& k : *keys) {
      auto t = text_of(k, "revoked_keys");
      if (!t) return Fail(t.error());
      r.revoked_keys.push_back(std::move(*t));
    }
  }
  if (const Json* notice = json::first_member(doc, "cutover_notice");
      notice != nullptr && !notice->is_null()) {
    auto t = text_of(*notice, "cutover_notice");
    if (!t) return Fail(t.error());
    r.cutover_notice = std::move(*t);
  }
  return {};
}

}  // namespace

tl::expected<Release, std::string> read_release(std::string_view text) {
  auto doc = json::parse(text, {.literal = true});
  if (!doc) return Fail(doc.error());
  auto obj = structure(*doc, "release");
  if (!obj) return Fail(obj.error());
  Release r;
  // The fields are checked in the order seq, issued_at, latest, min_safe, the optional fields,
  // packages; when there are several faults, the first in this order is reported. Members not read
  // here are not checked.
  auto seq = required(*doc, "seq", "release");
  if (!seq) return Fail(seq.error());
  auto seq_value = json::as_uint64(**seq);
  if (!seq_value) return Fail(std::string("seq: expected an unsigned 64-bit integer"));
  r.seq = *seq_value;
  auto issued = required(*doc, "issued_at", "release");
  if (!issued) return Fail(issued.error());
  auto issued_value = json::as_int64(**issued);
  if (!issued_value) return Fail(std::string("issued_at: expected a signed 64-bit integer"));
  r.issued_at = *issued_value;
  // A missing one reads "release: missing field `min_safe`"; a wrong type reads only "min_safe:
  // expected a string".
  for (auto [name, out] : {std::pair{"latest", &r.latest}, std::pair{"min_safe", &r.min_safe}}) {
    auto v = required(*doc, name, "release");
    if (!v) return Fail(v.error());
    auto t = text_of(**v, name);
    if (!t) return Fail(t.error());
    *out = std::move(*t);
  }
  if (auto opt = read_optional_fields(*doc, r); !opt) return Fail(opt.error());
  auto packages = required(*doc, "packages", "release");
  if (!packages) return Fail(packages.error());
  if (auto p = read_packages(**packages, r); !p) return Fail(p.error());
  return r;
}

bool is_release_token(std::string_view text) {
  // For example, "1.2.3-rc_1~x" passes; ".hidden", "a/b" and an empty text fail, and a 129-byte
  // text fails before any of its characters is looked at.
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (char c : text)
    if (!alnum(c) && c != '.' && c != '-' && c != '_' && c != '~') return false;
  return true;
}

tl::expected<void, std::string> validate_build(std::string_view label, const Build& build) {
  if (!is_release_token(build.version))
    return Fail(fmt::format("{}: bad version {}", label, build.version));
  // A build without files fails even when its version is good.
  if (build.files.empty()) return Fail(fmt::format("{}: no files", label));
  for (const auto& [name, digest] : build.files) {
    if (!is_release_token(name)) return Fail(fmt::format("{}: bad file name {}", label, name));
    // Uppercase hex, or a digest of 63 or 65 characters, fails as a bad sha256.
    const bool hex =
        digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return Fail(fmt::format("{}: bad sha256 for {}", label, name));
  }
  return {};
}

}  // namespace zq::tools
