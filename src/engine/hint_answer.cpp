/*
 * Parses the body of a route-hint answer into a HintAnswer, or returns text naming the first
 * problem found. read_hint_answer parses the JSON with duplicate keys refused and nesting limited
 * to 16 levels, then accepts either the three-value array or an object. Both forms end in
 * read_parts, which checks "v" and passes "net" and "slice" to read_net and read_slice. A null or
 * absent "net" or "slice" leaves that optional empty, while a present one must parse in full or
 * the whole answer fails.
 */
#include "engine/hint_answer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/json.h"
#include "engine/report_records.h"

namespace zq::engine {
namespace {

using Error = tl::unexpected<std::string>;

constexpr json::ParseOptions kHintJson{.refuse_duplicates = true, .max_depth = 16};
// Every entry of "t0" must be one of these known road names.
constexpr const auto& kReachRoads = kReachRoadNames;

std::optional<uint32_t> u32_of(const json::Json& v) {
  const auto n = json::as_uint64(v);
  // Values above 4,294,967,295 are refused rather than truncated.
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

tl::expected<HintNet, std::string> read_net(const json::Json& v) {
  if (!v.is_object()) return Error("net: not an object");
  HintNet net;
  bool cc = false;
  bool asn = false;
  // "net" allows only "cc" as text and "asn" as a u32. Any other member or type fails the whole
  // answer.
  for (const auto& [name, value] : v.items()) {
    if (name == "cc" && value.is_string()) {
      net.cc = value.get<std::string>();
      cc = true;
    } else if (name == "asn" && u32_of(value)) {
      net.asn = *u32_of(value);
      asn = true;
    } else {
      return Error("net: member \"" + name + "\" not allowed or of the wrong type");
    }
  }
  if (!cc || !asn) return Error("net: \"cc\" and \"asn\" are required");
  return net;
}

tl::expected<std::vector<std::string>, std::string> read_roads(const json::Json& v) {
  if (!v.is_array()) return Error("slice: \"t0\" is not an array");
  std::vector<std::string> out;
  // Order and repeats are kept as given, and an empty array is accepted.
  for (const auto& r : v) {
    if (!r.is_string() || std::find(kReachRoads.begin(), kReachRoads.end(),
                                    r.get_ref<const std::string&>()) == kReachRoads.end())
      return Error("slice: \"t0\" holds something other than a road name");
    out.push_back(r.get<std::string>());
  }
  return out;
}

tl::expected<HintSlice, std::string> read_slice(const json::Json& v) {
  if (!v.is_object()) return Error("slice: not an object");
  HintSlice slice;
  bool d = false;
  bool t0 = false;
  bool policed = false;
  // Unlike "net", unknown members of "slice" are skipped.
  for (const auto& [name, value] : v.items()) {
    if (name == "d") {
      const auto day = u32_of(value);
      if (!day) return Error("slice: \"d\" is not a day number");
      slice.d = *day;
      d = true;
    } else if (name == "t0") {
      auto roads = read_roads(value);
      if (!roads) return Error(roads.error());
      slice.t0 = std::move(*roads);
      t0 = true;
    } else if (name == "fam_first") {
      if (value.is_null()) continue;
      // A non-string value never equals "v4" or "v6", so it fails here too.
      if (value != "v4" && value != "v6") return Error("slice: \"fam_first\" is not v4 or v6");
      slice.fam_first = value.get<std::string>();
    } else if (name == "udp_policed") {
      if (!value.is_boolean()) return Error("slice: \"udp_policed\" is not a boolean");
      slice.udp_policed = value.get<bool>();
      policed = true;
    }
  }
  if (!d || !t0 || !policed) return Error("slice: \"d\", \"t0\" and \"udp_policed\" are required");
  return slice;
}

tl::expected<HintAnswer, std::string> read_parts(const json::Json& v, const json::Json* net,
                                                 const json::Json* slice) {
  HintAnswer out;
  const auto version = u32_of(v);
  // "v" must fit in one byte: 256 is refused.
  if (!version || *version > 255) return Error("\"v\" is not a number from 0 to 255");
  out.v = static_cast<uint8_t>(*version);
  if (net && !net->is_null()) {
    auto n = read_net(*net);
    if (!n) return Error(n.error());
    out.net = std::move(*n);
  }
  if (slice && !slice->is_null()) {
    auto s = read_slice(*slice);
    if (!s) return Error(s.error());
    out.slice = std::move(*s);
  }
  return out;
}

}  // namespace

tl::expected<HintAnswer, std::string> read_hint_answer(std::string_view body) {
  auto doc = json::parse(body, kHintJson);
  if (!doc) return Error(doc.error());
  if (doc->is_array()) {
    // Exactly three values. The net and slice positions may be null.
    if (doc->size() != 3) return Error("the array form has three values");
    return read_parts((*doc)[0], &(*doc)[1], &(*doc)[2]);
  }
  if (!doc->is_object()) return Error("not an object or array");
  // Only "v", "net" and "slice" are looked up, and other top-level members are ignored.
  const json::Json* v = json::first_member(*doc, "v");
  if (!v) return Error("\"v\" is required");
  return read_parts(*v, json::first_member(*doc, "net"), json::first_member(*doc, "slice"));
}

}  // namespace zq::engine
