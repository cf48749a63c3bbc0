// zq-fuzz: agent
// Outside text as every account answer of the service: no crash; whatever comes out of the
// readers for the control socket holds only what the filters let through (a reference of 64 hex
// digits, a platform of a-z, 0-9, "_" and "-" or "other", a nickname of at most 64 characters
// without control characters, last fours of 1 to 4 letters or digits), and a /v1/me answer
// never sets a hop limit outside 0 to 255.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/link.h"
#include "base/json.h"
#include "base/log.h"

namespace {

using zq::json::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_short_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool platform_shown(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// At most 64 characters, none of them a control character (the text is valid UTF-8 here, as
// the JSON value it came in).
bool nickname_shown(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) ++chars;
    if (b < 32 || b == 127) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) <= 0x9F) return false;
  }
  return chars <= 64;
}

void check_last_fours(const Json& data) {
  for (const char* name : {"account_last4", "current_account_last4", "requested_account_last4"})
    if (data.is_object() && data.contains(name)) check(is_short_id(data[name]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  // The answers' INFO lines would only slow the fuzzer down.
  static const bool quiet = [] {
    zq::log::init(stderr, false, zq::log::Filter::parse("off").value());
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)read_pair_code(text);
  (void)read_made(text);
  (void)read_commit(text);
  (void)read_signout(text);

  if (auto preview = preview_answer(text)) {
    const Json& d = preview->reply.data;
    check_last_fours(d);
    if (d.contains("seat_candidates"))
      for (const Json& c : d["seat_candidates"]) {
        const std::string ref = c["ref"].get<std::string>();
        check(ref.size() == 64 && ref.find_first_not_of("0123456789abcdefABCDEF") == ref.npos);
        check(platform_shown(c["platform"]) && nickname_shown(c["nickname"]));
      }
  }
  if (auto commit = commit_answer(text)) {
    const Json& d = commit->reply.data;
    check_last_fours(d);
    if (d.contains("released_device"))
      check(platform_shown(d["released_device"]["platform"]) &&
            nickname_shown(d["released_device"]["nickname"]));
  }
  if (auto signout = signout_answer(text)) check_last_fours(signout->reply.data);

  // The same text as a refusal of each status class.
  for (uint16_t status : {404, 409, 429}) {
    const tl::expected<SignedReply, std::string> refused =
        SignedReply{std::string(text), status, {}};
    auto mapped = cp_request(refused, kSignoutPath);
    check(!mapped && !mapped.error().ok);
    check_last_fours(mapped.error().data);
  }

  State state;
  AccountFacts facts;
  facts.max_hops = 7;
  const auto me = read_me(text);
  apply_me(me, 1'800'000'000, true, state, facts);
  if (me && me->max_hops && (*me->max_hops < 0 || *me->max_hops > 255)) check(!facts.max_hops);
  if (!me) check(facts.max_hops == 7);
  if (facts.account_last4) check(is_short_id(*facts.account_last4));
  return 0;
}
