/*
 * Converts the agent's State to and from its JSON document and keeps it in the state file. Reading
 * runs read_stored, then parse_state and state_from_json, then voucher_from_json and the read_*
 * helpers; each returns a text error that is passed up unchanged or prefixed, and load_state turns
 * any failure into the default State. Writing runs state_to_json, render_with and voucher_to_json,
 * then write_if_changed. Every JSON tree and text that held voucher secrets is wiped with
 * secure_wipe once used, on success and failure paths alike.
 */
#include "agent/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "agent/log_targets.h"
#include "agent/state_files.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/secret.h"

namespace zq::agent {
namespace {

using json::Json;
using service::Presented;
using service::Voucher;

// The members whose text carries a secret: wiped in every tree that held them.
constexpr std::array<std::string_view, 2> kSecretMembers{"sig", "sk_priv"};

// A tl::unexpected of std::string converts into any tl::expected whose error is std::string, so
// every reader below can return this whatever its value type.
tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// Decodes a base64 member into `out` (exactly `want` bytes when `want` is set). The decoded
// copy is wiped before it is dropped, as the members it serves may be secrets.
tl::expected<void, std::string> read_b64(const Json& obj, std::string_view key,
                                         std::optional<size_t> want, std::span<uint8_t> out,
                                         SecretBytes* any_length) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("`{}`: not a string", key));
  auto bytes = base64_decode(it->get_ref<const std::string&>());
  if (!bytes) return fail(fmt::format("`{}`: base64", key));
  // With `want` unset any length fits; that is how the variable-length signature reads. With
  // `want` 16, a 24-character base64 text decoding to 16 bytes is copied, while one decoding to 12
  // bytes fails as "length". When `any_length` is given, `out` is not used, which is why the
  // signature call passes an empty span.
  const bool fits = !want || bytes->size() == *want;
  if (fits) {
    if (any_length != nullptr) {
      *any_length = SecretBytes(*bytes);
    } else {
      std::copy(bytes->begin(), bytes->end(), out.begin());
    }
  }
  // The decoded copy is wiped on the mismatch path too, which is why the length error is returned
  // only after this line.
  secure_wipe(bytes->data(), bytes->size());
  if (!fits) return fail(fmt::format("`{}`: length", key));
  return {};
}

// Required: unlike read_opt_text, null or absence is an error here.
tl::expected<std::string, std::string> read_text(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("`{}`: not a string", key));
  return it->get<std::string>();
}

// A signed 64-bit member: `fallback` when absent (nullopt: required).
tl::expected<int64_t, std::string> read_i64(const Json& obj, std::string_view key,
                                            std::optional<int64_t> fallback) {
  const auto it = obj.find(key);
  // The fallback applies only to absence; a member that is present but does not convert through
  // json::as_int64 fails even when a fallback is given.
  if (it == obj.end()) {
    if (fallback) return *fallback;
    return fail(fmt::format("missing field `{}`", key));
  }
  auto v = json::as_int64(*it);
  if (!v) return fail(fmt::format("`{}`: not a signed 64-bit integer", key));
  return *v;
}

// An optional text: absent and null are none.
tl::expected<std::optional<std::string>, std::string> read_opt_text(const Json& obj,
                                                                    std::string_view key) {
  const auto it = obj.find(key);
  // Null reads as none because opt_text writes none as null, so a rendered document reads back to
  // the same State.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("`{}`: not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

tl::expected<std::optional<Presented>, std::string> read_presented(const Json& obj) {
  const auto it = obj.find("presented");
  if (it == obj.end() || it->is_null()) return std::optional<Presented>();
  if (it->is_string() && it->get_ref<const std::string&>() == "Never")
    return std::optional<Presented>(Presented::never());
  // Only a single-member object is accepted, so {"At": "k", "SiblingAt": "k"} or {"At": 5} falls
  // through to the error below.
  if (it->is_object() && it->size() == 1) {
    const std::string& name = it->begin().key();
    const Json& value = it->begin().value();
    if (value.is_string()) {
      if (name == "At") return std::optional<Presented>(Presented::at(value.get<std::string>()));
      if (name == "SiblingAt")
        return std::optional<Presented>(Presented::sibling_at(value.get<std::string>()));
    }
  }
  return fail("`presented`: not \"Never\", {\"At\": text} or {\"SiblingAt\": text}");
}

// The inverse of read_presented: At and SiblingAt become one-member objects; Never, and any kind
// the switch does not name, becomes the string "Never".
Json presented_json(const Presented& p) {
  switch (p.kind) {
    case Presented::Kind::At:
      return Json{{"At", p.key}};
    case Presented::Kind::SiblingAt:
      return Json{{"SiblingAt", p.key}};
    case Presented::Kind::Never:
      break;
  }
  return "Never";
}

Json opt_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Overwrites the secret members' texts of every voucher object in a "vouchers" list or a
// voucher itself, before the tree that holds them is dropped.
void wipe_voucher_texts(Json& voucher) {
  // Items that are not objects, and secret members that are not strings, are left alone; only text
  // buffers are overwritten in place.
  if (!voucher.is_object()) return;
  for (std::string_view key : kSecretMembers) {
    auto it = voucher.find(key);
    if (it != voucher.end() && it->is_string()) {
      auto& text = it->get_ref<std::string&>();
      secure_wipe(text.data(), text.size());
    }
  }
}

// Used on both the rendered tree and the parsed tree; anything outside the "vouchers" array
// carries no secret members.
void wipe_state_texts(Json& doc) {
  if (!doc.is_object()) return;
  auto it = doc.find("vouchers");
  if (it == doc.end() || !it->is_array()) return;
  for (Json& v : *it) wipe_voucher_texts(v);
}

tl::expected<State, std::string> state_from_json(const Json& doc) {
  if (!doc.is_object()) return fail("not a JSON object");
  State s;
  auto tier = read_opt_text(doc, "confirmed_tier");
  if (!tier) return fail(tier.error());
  s.confirmed_tier = std::move(*tier);
  // Top-level numbers default to 0 and texts to none, so an empty object {} reads as the default
  // State.
  auto confirmed_at = read_i64(doc, "confirmed_at", 0);
  if (!confirmed_at) return fail(confirmed_at.error());
  s.confirmed_at = *confirmed_at;
  auto location = read_opt_text(doc, "location");
  if (!location) return fail(location.error());
  s.location = std::move(*location);
  if (const auto it = doc.find("vouchers"); it != doc.end()) {
    if (!it->is_array()) return fail("`vouchers`: not a list");
    for (const Json& item : *it) {
      auto v = voucher_from_json(item);
      // The index is the count already read, so a bad third voucher reports "voucher 2: …", and
      // the whole document fails.
      if (!v) return fail(fmt::format("voucher {}: {}", s.vouchers.size(), v.error()));
      s.vouchers.push_back(std::move(*v));
    }
  }
  auto expires = read_i64(doc, "session_expires", 0);
  if (!expires) return fail(expires.error());
  s.session_expires = *expires;
  auto seen = read_i64(doc, "desired_seen_at", 0);
  if (!seen) return fail(seen.error());
  s.desired_seen_at = *seen;
  return s;
}

}  // namespace

// "tag" and "budget_bytes" are always written, while "presented" is written only when set;
// voucher_from_json reads its absence back as unset.
Json voucher_to_json(const Voucher& v) {
  Json out = Json::object();
  out["epoch_id"] = v.epoch_id;
  out["nonce"] = base64_encode(v.nonce);
  out["sig"] = base64_encode(v.sig.span());
  out["sk_priv"] = base64_encode(v.sk_priv.span());
  out["sk_pub"] = base64_encode(v.sk_pub);
  out["tier"] = service::tier_name(v.tier);
  out["minted_at"] = v.minted_at;
  out["ttl_secs"] = v.ttl_secs;
  out["tag"] = base64_encode(v.tag);
  out["budget_bytes"] = v.budget_bytes;
  if (v.presented) out["presented"] = presented_json(*v.presented);
  return out;
}

tl::expected<Voucher, std::string> voucher_from_json(const Json& value) {
  if (!value.is_object()) return fail("not a JSON object");
  Voucher v;
  // Members are read in a fixed order and the first failure is the one reported.
  auto epoch = read_text(value, "epoch_id");
  if (!epoch) return fail(epoch.error());
  v.epoch_id = std::move(*epoch);
  if (auto r = read_b64(value, "nonce", 16, v.nonce, nullptr); !r) return fail(r.error());
  // The signature is length-free and goes into a SecretBytes; the private key is copied straight
  // into the voucher's own buffer through mut_span.
  if (auto r = read_b64(value, "sig", std::nullopt, {}, &v.sig); !r) return fail(r.error());
  if (auto r = read_b64(value, "sk_priv", 32, v.sk_priv.mut_span(), nullptr); !r)
    return fail(r.error());
  if (auto r = read_b64(value, "sk_pub", 32, v.sk_pub, nullptr); !r) return fail(r.error());
  auto tier_word = read_text(value, "tier");
  if (!tier_word) return fail(tier_word.error());
  const auto tier = service::parse_tier(*tier_word);
  if (!tier) return fail(fmt::format("`tier`: unknown word \"{}\"", *tier_word));
  v.tier = *tier;
  auto minted = read_i64(value, "minted_at", std::nullopt);
  if (!minted) return fail(minted.error());
  v.minted_at = *minted;
  auto ttl = read_i64(value, "ttl_secs", std::nullopt);
  if (!ttl) return fail(ttl.error());
  v.ttl_secs = *ttl;
  // An absent "tag" keeps the Voucher's default, but a present null fails as "not a string" inside
  // read_b64.
  if (value.contains("tag")) {
    if (auto r = read_b64(value, "tag", 16, v.tag, nullptr); !r) return fail(r.error());
  }
  if (const auto it = value.find("budget_bytes"); it != value.end()) {
    // A negative or fractional number is refused here instead of being cast.
    const auto budget = json::as_uint64(*it);
    if (!budget) return fail("`budget_bytes`: not an unsigned 64-bit integer");
    v.budget_bytes = *budget;
  }
  auto presented = read_presented(value);
  if (!presented) return fail(presented.error());
  v.presented = std::move(*presented);
  return v;
}

namespace {

// The confirmation time is a parameter so that state_to_json can substitute the stored time
// without altering the caller's State.
std::string render_with(const State& state, int64_t confirmed_at) {
  Json doc = Json::object();
  doc["confirmed_tier"] = opt_text(state.confirmed_tier);
  doc["confirmed_at"] = confirmed_at;
  doc["location"] = opt_text(state.location);
  Json list = Json::array();
  for (const Voucher& v : state.vouchers) list.push_back(voucher_to_json(v));
  doc["vouchers"] = std::move(list);
  doc["session_expires"] = state.session_expires;
  doc["desired_seen_at"] = state.desired_seen_at;
  // Texts that are not UTF-8 cannot be written as JSON; they are replaced rather than thrown.
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  // The returned text still holds the secrets; its callers wipe it once it is written.
  wipe_state_texts(doc);
  return text;
}

}  // namespace

std::string render_state(const State& state) { return render_with(state, state.confirmed_at); }

tl::expected<State, std::string> parse_state(std::string_view text) {
  // The UTF-8 check comes before parsing; with refuse_duplicates, a key given twice fails the
  // parse instead of one value silently winning.
  if (!is_valid_utf8(text)) return fail("not valid UTF-8");
  auto doc = json::parse(text, {.refuse_duplicates = true});
  if (!doc) return fail(doc.error());
  auto state = state_from_json(*doc);
  // Wiped whether or not conversion succeeded; the State keeps its own copies.
  wipe_state_texts(*doc);
  return state;
}

namespace {

std::string state_path(const std::string& dir) { return dir + "/" + kStateFile; }

// The stored state, or none when there is none that reads.
std::optional<State> read_stored(const std::string& dir) {
  auto text = read_file_if_exists(state_path(dir));
  // An I/O error and a missing file both end here as none, and a parse failure does the same
  // below, without a log line.
  if (!text || !text->has_value()) return std::nullopt;
  auto state = parse_state(**text);
  secure_wipe((*text)->data(), (*text)->size());
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace

State load_state(const std::string& dir) {
  auto stored = read_stored(dir);
  if (!stored) return State{};
  return std::move(*stored);
}

tl::expected<bool, std::string> state_to_json(const State& state, const std::string& dir) {
  int64_t confirmed_at = state.confirmed_at;
  // An unreadable stored file, or a different tier, keeps the new time.
  if (auto stored = read_stored(dir); stored && stored->confirmed_tier == state.confirmed_tier) {
    // Unsigned: a clock stepped back gives a huge difference, so the new time is written.
    const uint64_t since =
        static_cast<uint64_t>(state.confirmed_at) - static_cast<uint64_t>(stored->confirmed_at);
    // Stored 1000 and new 4600: since is 3600, below 21600, so 1000 is kept. New 999: since wraps
    // to 2^64−1 and 999 is written.
    if (since < kConfirmKeepSecs) confirmed_at = stored->confirmed_at;
  }
  std::string text = render_with(state, confirmed_at);
  auto wrote = write_if_changed(state_path(dir), text);
  // The text holds voucher secrets, so it is wiped whatever the write returned.
  secure_wipe(text.data(), text.size());
  return wrote;
}

void persist_state(const State& state, const std::string& dir) {
  auto wrote = state_to_json(state, dir);
  if (!wrote) ZQ_LOG(Warn, kStateLog, "could not persist state", {"error", wrote.error()});
}

service::Tier fresh_within_week(const State& state, int64_t now) {
  if (!state.confirmed_tier) return service::Tier::Free;
  const auto tier = service::parse_tier(*state.confirmed_tier);
  if (!tier) return service::Tier::Free;
  // Distance either way, without overflow for any pair of 64-bit times.
  const uint64_t a = static_cast<uint64_t>(now);
  const uint64_t b = static_cast<uint64_t>(state.confirmed_at);
  // With now 0 and confirmed_at 604800, distance is 604800 and the tier holds, since the bound is
  // inclusive. For INT64_MIN and INT64_MAX the signed difference would overflow, but the unsigned
  // one gives 2^64−1.
  const uint64_t distance = now >= state.confirmed_at ? a - b : b - a;
  return distance <= kTierFreshSecs ? *tier : service::Tier::Free;
}

}  // namespace zq::agent
