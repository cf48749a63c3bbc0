/*
 * Runs the account verbs of the control socket (link preview, link commit, sign-out, identity
 * replacement, account creation) and reads the service's /v1/me answer into account facts. Each
 * verb builds a body and sends it with cp_call; account_call then turns the signed reply into an
 * AccountAnswer. A failed call or a non-2xx status becomes a failure Reply through cp_request, and
 * a 2xx body goes to a reader that parses it with Fields and passes on only checked members.
 * Account numbers travel as SecretText, and plain string copies of them are wiped after use.
 * apply_me folds a /v1/me answer into State and AccountFacts and reports what changed.
 */
#include "agent/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "agent/ctl_protocol.h"
#include "agent/log_targets.h"
#include "agent/machine_key.h"
#include "agent/util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "service/reason_code.h"
#include "service/tier.h"

namespace zq::agent {
namespace {

using json::Json;

// The nickname limit counts kept code points, not bytes.
constexpr size_t kNicknameMax = 64;
// A platform longer than this many bytes is shown as "other".
constexpr size_t kPlatformMax = 16;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Overwrites the string's bytes through secure_wipe; used on plain copies of account numbers and
// request bodies.
void wipe(std::string& text) { secure_wipe(text.data(), text.size()); }

std::optional<Json> parse_object(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *std::move(doc);
}

// The members of one answer object. A member of the wrong type spoils the whole read (ok()
// turns false); a null one counts as absent.
class Fields {
 public:
  // obj_ is held by reference, so a Fields must not outlive the Json it reads.
  explicit Fields(const Json& obj) : obj_(obj) {}
  bool ok() const { return ok_; }

  // Absent and null members both come back as null, so optional readers treat JSON null as missing
  // and it never marks the read failed.
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::optional<std::string> opt_text(const char* key) {
    const Json* v = typed(key, v_is_string);
    return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
  }
  // An absent string gives "", and so does a wrongly typed one, but the latter also marks the read
  // failed.
  std::string text(const char* key) { return opt_text(key).value_or(""); }
  std::optional<bool> opt_flag(const char* key) {
    const Json* v = typed(key, v_is_bool);
    return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
  }
  bool flag(const char* key, bool otherwise) { return opt_flag(key).value_or(otherwise); }
  // A present member that json::as_int64 cannot give spoils the whole read, while an absent one
  // does not.
  std::optional<int64_t> opt_int(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    auto n = json::as_int64(*v);
    if (!n) ok_ = false;
    return n;
  }
  const Json* object(const char* key) { return typed(key, v_is_object); }
  const Json* array(const char* key) { return typed(key, v_is_array); }

 private:
  static bool v_is_string(const Json& v) { return v.is_string(); }
  static bool v_is_bool(const Json& v) { return v.is_boolean(); }
  static bool v_is_object(const Json& v) { return v.is_object(); }
  static bool v_is_array(const Json& v) { return v.is_array(); }
  // A wrongly typed member answers null, so the caller's default fills in, and it also flips ok_,
  // so read_fields still answers none.
  const Json* typed(const char* key, bool (*is)(const Json&)) {
    const Json* v = find(key);
    if (v != nullptr && !is(*v)) {
      ok_ = false;
      return nullptr;
    }
    return v;
  }

  const Json& obj_;
  bool ok_ = true;
};

// `obj` read into a T by `fill`; none when `fill` refuses (a required member is missing, a nested
// object does not read) or a member has the wrong type.
template <typename T, typename Fill>
std::optional<T> read_fields(const Json& obj, Fill fill) {
  // fill runs to its end even after a bad member; both fill's verdict and ok() must hold for a
  // result.
  Fields f(obj);
  T out{};
  if (!fill(f, out) || !f.ok()) return std::nullopt;
  return out;
}

template <typename T, typename Fill>
std::optional<T> read_body(std::string_view body, Fill fill) {
  auto doc = parse_object(body);
  return doc ? read_fields<T>(*doc, fill) : std::nullopt;
}

// A nested object's reader: an absent one leaves `into` as it is.
template <typename T, typename Fill>
bool read_nested(Fields& f, const char* key, T& into, Fill fill) {
  // An absent or null nested object keeps into's default and counts as read. A wrongly typed one
  // also answers true here but has already marked the outer Fields failed. A present object that
  // does not read returns false and fails the outer read.
  const Json* v = f.object(key);
  if (v == nullptr) return true;
  auto read = read_fields<T>(*v, fill);
  if (read) into = *std::move(read);
  return read.has_value();
}

// A candidate is kept only when it has a ref; platform falls back to "" and both flags to false.
bool fill_candidate(Fields& f, Candidate& c) {
  auto ref = f.opt_text("ref");
  c = Candidate{ref.value_or(""), f.text("platform"), f.opt_text("nickname"),
                f.flag("active_this_month", false), f.flag("pays_for_premium", false)};
  return ref.has_value();
}

// The code point at the front of `s` (not empty) and its length; length 0 when the bytes there
// are not UTF-8 (overlong forms and surrogates included).
std::pair<uint32_t, size_t> next_code_point(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  // One ASCII byte is its own code point.
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  // Lead byte 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four; a continuation byte or
  // a 11111xxx lead answers length 0.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut short by the end of the text is invalid.
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // E.g. C0 80 decodes to 0, below 0x80, so it is rejected as overlong; ED A0 80 decodes to
  // 0xD800, a surrogate, and is rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

std::string clean_nickname(std::string_view text) {
  std::string out;
  size_t kept = 0;
  // Invalid bytes are skipped one at a time, so a bad lead byte does not swallow the valid bytes
  // after it.
  while (!text.empty() && kept < kNicknameMax) {
    auto [cp, len] = next_code_point(text);
    if (len == 0) {
      text.remove_prefix(1);
      continue;
    }
    // Keeps code points from 32 upward except DEL (127) and 128..159; dropped ones do not count
    // toward the 64.
    if (cp >= 32 && (cp < 127 || cp > 159)) {
      out.append(text.substr(0, len));
      ++kept;
    }
    text.remove_prefix(len);
  }
  return out;
}

bool platform_ok(std::string_view p) {
  // Only lower-case ASCII letters, digits, "_" and "-" pass; e.g. "Linux" fails on its capital.
  return !p.empty() && p.size() <= kPlatformMax && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Json nickname_json(const std::optional<std::string>& nickname) {
  return nickname ? Json(*nickname) : Json(nullptr);
}

// Copies a short identifier of the service into `data` under `name`, when it is one.
void put_short_id(Json& data, const char* name, const std::optional<std::string>& text) {
  // Nothing is written when check_short_id answers none.
  if (auto id = check_short_id(text)) data[name] = *id;
}

// The number in eight groups of four joined by "-".
std::string grouped(std::string_view number) {
  std::string out;
  // A dash goes before every fourth character after the first: 32 characters give eight groups and
  // seven dashes, 39 characters in all.
  for (size_t i = 0; i < number.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(number[i]);
  }
  return out;
}

AccountAnswer link_call(CallContext& ctx, const SecretText& body, const AnswerReader& reader) {
  // Both link verbs post to kLinkPath; the reader passed in decides between preview and commit
  // handling.
  return account_call(cp_call(ctx, kLinkPath, body.view()), kLinkPath, reader);
}

}  // namespace

// ---- readers ----

std::optional<Me> read_me(std::string_view body) {
  // An absent tier reads as "", which apply_me treats as no tier to confirm.
  return read_body<Me>(body, [](Fields& f, Me& me) {
    me.tier = f.text("tier");
    me.blocked = f.opt_text("blocked");
    const bool account = read_nested(f, "account", me.account, [](Fields& af, MeAccount& a) {
      a = MeAccount{af.flag("linked", false), af.opt_text("account_id_last4"),
                    af.flag("removable", false)};
      return true;
    });
    me.desired_location = f.opt_text("desired_location");
    me.desired_at = f.opt_int("desired_at");
    const bool carrier = read_nested(f, "carrier", me.carrier, [](Fields& cf, auto& c) {
      c = MeCarrier{cf.opt_text("state")};
      return true;
    });
    me.max_hops = f.opt_int("max_hops");
    // The read fails when account or carrier is present but unreadable, or when any member has the
    // wrong type.
    return account && carrier;
  });
}

std::optional<PairCode> read_pair_code(std::string_view body) {
  return read_body<PairCode>(body, [](Fields& f, PairCode& p) {
    auto code = f.opt_text("code");
    auto expires_at = f.opt_int("expires_at");
    // code and expires_at are required; permanent falls back to true.
    p = PairCode{code.value_or(""), expires_at.value_or(0), f.flag("permanent", true)};
    return code && expires_at;
  });
}

std::optional<PreviewWire> read_preview(std::string_view body) {
  return read_body<PreviewWire>(body, [](Fields& f, PreviewWire& w) {
    w.outcome = f.text("outcome");
    w.account_id_last4 = f.opt_text("account_id_last4");
    w.current_account_id_last4 = f.opt_text("current_account_id_last4");
    w.permanent = f.flag("permanent", true);
    w.duplicate_subscription = f.flag("duplicate_subscription", false);
    w.seats_used = f.opt_int("seats_used");
    w.seats_max = f.opt_int("seats_max");
    w.seat_required = f.opt_flag("seat_required");
    // seat_candidates stays none when absent. A present list gives a possibly empty vector,
    // because entries that are not objects, or that fail to read (no ref, a wrongly typed member),
    // are skipped without failing the preview.
    if (const Json* list = f.array("seat_candidates")) {
      w.seat_candidates.emplace();
      for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        if (auto c = read_fields<Candidate>(entry, fill_candidate))
          w.seat_candidates->push_back(*std::move(c));
      }
    }
    return true;
  });
}

std::optional<CommitWire> read_commit(std::string_view body) {
  return read_body<CommitWire>(body, [](Fields& f, CommitWire& w) {
    w.linked = f.flag("linked", false);
    w.already_linked = f.flag("already_linked", false);
    w.account_id_last4 = f.opt_text("account_id_last4");
    w.permanent = f.flag("permanent", true);
    // A present but unreadable released_device fails the whole commit read.
    return read_nested(f, "released_device", w.released_device, [](Fields& rf, auto& r) {
      r = Released{rf.text("platform"), rf.opt_text("nickname")};
      return true;
    });
  });
}

std::optional<SignoutWire> read_signout(std::string_view body) {
  return read_body<SignoutWire>(body, [](Fields& f, SignoutWire& w) {
    // Every member is optional; signed_out falls back to false, which signout_answer treats as a
    // bad reply.
    w = SignoutWire{f.flag("signed_out", false), f.flag("keeps_premium", false),
                    f.opt_text("account_id_last4")};
    return true;
  });
}

std::optional<Made> read_made(std::string_view body) {
  auto doc = parse_object(body);
  if (!doc) return std::nullopt;
  // Read by hand rather than through Fields, so the parsed document's own copy of the number can
  // be wiped in place once SecretText is built from it.
  auto it = doc->find("account_number");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string& number = it->get_ref<std::string&>();
  Made made{SecretText(number)};
  wipe(number);
  return made;
}

std::optional<DeviceView> sanitize_device_view(std::string_view ref, std::string_view platform,
                                               const std::optional<std::string>& nickname) {
  // A device reference must be exactly 64 hex characters of either case; anything else drops the
  // device.
  if (ref.size() != 64 || !std::all_of(ref.begin(), ref.end(), is_hex)) return std::nullopt;
  DeviceView view{std::string(ref), platform_ok(platform) ? std::string(platform) : "other",
                  std::nullopt};
  // An absent nickname stays none; a present one is cleaned and may end up empty.
  if (nickname) view.nickname = clean_nickname(*nickname);
  return view;
}

// ---- requests ----

SecretText normalize_account_number(std::string_view text) {
  // Keeps hex digits only, lower-cased, and drops dashes, spaces and everything else; e.g.
  // "AB12-cd34" becomes "ab12cd34". The length is not checked here.
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (is_hex(c)) digits.push_back(ascii_lower(c));
  SecretText out(digits);
  wipe(digits);
  return out;
}

SecretText account_body(const SecretText& number, bool preview,
                        const std::optional<std::string>& release_device) {
  std::string text = R"({"account_number":")";
  text.append(number.view());
  text.push_back('"');
  // preview and release_device exclude each other: with preview set, release_device is ignored.
  if (preview) {
    text.append(R"(,"preview":true)");
  } else if (release_device) {
    text.append(R"(,"release_device":")");
    text.append(ascii_lower(*release_device));
    text.push_back('"');
  }
  text.push_back('}');
  SecretText out(text);
  // The plain text built here is wiped once SecretText holds the body.
  wipe(text);
  return out;
}

tl::expected<std::string, Reply> cp_request(const tl::expected<SignedReply, std::string>& result,
                                            std::string_view path) {
  if (!result) {
    // The transport error goes to the log only; the caller sees cp.unreachable.
    ZQ_LOG(Warn, kLinkLog, fmt::format("{} did not answer", path), {"error", result.error()});
    return tl::unexpected(Reply::failure("cp.unreachable"));
  }
  const SignedReply& answer = *result;
  if (answer.status >= 200 && answer.status <= 299) return answer.body;
  const std::optional<Json> doc = parse_object(answer.body);
  // A sign-out 404 whose body names no error is reported as not_available; a 404 with an error
  // member falls through to the reason code.
  if (answer.status == 404 && path == kSignoutPath && (!doc || !doc->contains("error")))
    return tl::unexpected(Reply::failure("not_available"));

  Reply reply = Reply::failure(
      std::string(service::reason_code_str(service::reason_of_error_body(answer.body))));
  if (doc) {
    Json details = Json::object();
    // Only integer retry_at, seats_used and seats_max, a reason of "cap" or "seniority", and short
    // ids accepted by check_short_id are copied; data stays unset when none of them pass.
    for (const char* name : {"retry_at", "seats_used", "seats_max"}) {
      auto it = doc->find(name);
      if (it != doc->end() && it->is_number_integer()) details[name] = *it;
    }
    auto reason = doc->find("reason");
    if (reason != doc->end() && (*reason == "cap" || *reason == "seniority"))
      details["reason"] = *reason;
    put_short_id(details, "account_last4", json::get_string(*doc, "account_id_last4"));
    put_short_id(details, "requested_account_last4",
                 json::get_string(*doc, "requested_account_id_last4"));
    if (!details.empty()) reply.data = std::move(details);
  }
  return tl::unexpected(std::move(reply));
}

AccountAnswer bad_reply() { return {Reply::failure("bad_reply"), account::Keep{}}; }

AccountAnswer account_call(const tl::expected<SignedReply, std::string>& result,
                           std::string_view path, const AnswerReader& reader) {
  auto body = cp_request(result, path);
  if (!body) return {std::move(body.error()), account::Keep{}};
  // A reader that refuses the body turns even a 2xx answer into bad_reply, with the account kept.
  auto answer = reader(*body);
  return answer ? *std::move(answer) : bad_reply();
}

std::optional<AccountAnswer> preview_answer(std::string_view body) {
  auto w = read_preview(body);
  if (!w) return std::nullopt;
  // An outcome outside these three makes the whole answer a bad reply.
  static constexpr std::array<std::string_view, 3> kOutcomes = {"link", "already_linked",
                                                                "linked_elsewhere"};
  if (std::find(kOutcomes.begin(), kOutcomes.end(), w->outcome) == kOutcomes.end())
    return std::nullopt;
  Json data = Json::object();
  data["outcome"] = w->outcome;
  data["permanent"] = w->permanent;
  data["duplicate_subscription"] = w->duplicate_subscription;
  put_short_id(data, "account_last4", w->account_id_last4);
  put_short_id(data, "current_account_last4", w->current_account_id_last4);
  if (w->seats_used) data["seats_used"] = *w->seats_used;
  if (w->seats_max) data["seats_max"] = *w->seats_max;
  if (w->seat_required) data["seat_required"] = *w->seat_required;
  if (w->seat_candidates) {
    Json list = Json::array();
    for (const Candidate& c : *w->seat_candidates) {
      // A candidate whose ref is not 64 hex characters is left out of the list.
      auto view = sanitize_device_view(c.ref, c.platform, c.nickname);
      if (!view) continue;
      list.push_back(Json{{"ref", view->ref},
                          {"platform", view->platform},
                          {"nickname", nickname_json(view->nickname)},
                          {"active_this_month", c.active_this_month},
                          {"pays_for_premium", c.pays_for_premium}});
    }
    data["seat_candidates"] = std::move(list);
  }
  return AccountAnswer{Reply::success(std::move(data)), account::Keep{}};
}

std::optional<AccountAnswer> commit_answer(std::string_view body) {
  auto w = read_commit(body);
  // A commit answer without linked true is a bad reply, even with a 2xx status.
  if (!w || !w->linked) return std::nullopt;
  Json data = Json::object();
  data["linked"] = true;
  data["already_linked"] = w->already_linked;
  data["permanent"] = w->permanent;
  put_short_id(data, "account_last4", w->account_id_last4);
  if (w->released_device) {
    // The released device has no reference of its own to check; it passes with a stand-in.
    const auto view = sanitize_device_view(std::string(64, '0'), w->released_device->platform,
                                           w->released_device->nickname);
    // The nickname is null when absent.
    data["released_device"] =
        Json{{"platform", view->platform}, {"nickname", nickname_json(view->nickname)}};
  }
  ZQ_LOG(Info, kLinkLog, "linked through the control socket", {"permanent", w->permanent});
  return AccountAnswer{Reply::success(std::move(data)), account::Linked{w->permanent}};
}

std::optional<AccountAnswer> signout_answer(std::string_view body) {
  auto w = read_signout(body);
  // An answer without signed_out true is a bad reply.
  if (!w || !w->signed_out) return std::nullopt;
  Json data = Json::object();
  data["signed_out"] = true;
  data["keeps_premium"] = w->keeps_premium;
  put_short_id(data, "account_last4", w->account_id_last4);
  ZQ_LOG(Info, kLinkLog, "signed out through the control socket");
  return AccountAnswer{Reply::success(std::move(data)), account::SignedOut{}};
}

// ---- the account verbs ----

AccountAnswer link_preview(CallContext& ctx, std::string_view account) {
  // A preview body carries preview true and never release_device.
  return link_call(ctx, account_body(normalize_account_number(account), true), preview_answer);
}

AccountAnswer link_commit(CallContext& ctx, std::string_view account,
                          const std::optional<std::string>& release_device) {
  return link_call(ctx, account_body(normalize_account_number(account), false, release_device),
                   commit_answer);
}

AccountAnswer sign_out(CallContext& ctx) {
  return account_call(cp_call(ctx, kSignoutPath, "{}"), kSignoutPath, signout_answer);
}

AccountAnswer replace_identity(CallContext& ctx) {
  // A new machine key is written only after the service confirmed the sign-out; any other outcome
  // is returned as it is.
  AccountAnswer answer = sign_out(ctx);
  if (!std::holds_alternative<account::SignedOut>(answer.outcome)) return answer;
  auto key = write_new_machine_key(ctx.io.state_dir, ctx.io.fill);
  if (!key) {
    ZQ_LOG(Warn, kLinkLog,
           "signed out, but the new machine key could not be written; the old key stays",
           {"error", key.error()});
    // The sign-out already took effect, so the outcome stays SignedOut although the reply reports
    // an io failure.
    return {Reply::failure("io"), account::SignedOut{}};
  }
  // reply.data is the object signout_answer built, so "replaced" is added beside signed_out.
  answer.reply.data["replaced"] = true;
  answer.outcome = account::IdentityReplaced{};
  return answer;
}

AccountAnswer create_account(CallContext& ctx) {
  auto created = cp_call(ctx, kCreatePath, "{}");
  auto body = cp_request(created, kCreatePath);
  // The reply's body and the extracted copy hold the new account number, so both are wiped once
  // read.
  if (created) wipe(created->body);
  if (!body) return {std::move(body.error()), account::Keep{}};
  const std::optional<Made> made = read_made(*body);
  wipe(*body);
  // The number must be 32 characters long and pass check_account_number before it is linked.
  if (!made || made->account_number.size() != 32 ||
      !check_account_number(made->account_number.view()))
    return bad_reply();

  const SecretText number = normalize_account_number(made->account_number.view());
  const SecretText link = account_body(number, false);
  // The new account is linked to this device straight away, with the same body used for both
  // tries.
  AccountAnswer answer = link_call(ctx, link, commit_answer);
  // The account exists now: one more try before its number is lost to an unanswered call.
  if (answer.reply.error == "cp.unreachable") answer = link_call(ctx, link, commit_answer);
  // The grouped number goes into the reply only when the link succeeded; otherwise the number is
  // never returned.
  if (std::holds_alternative<account::Linked>(answer.outcome) && answer.reply.data.is_object()) {
    std::string shown = grouped(number.view());
    answer.reply.data["account_number"] = shown;
    answer.reply.data["shown_once"] = true;
    wipe(shown);
  }
  return answer;
}

AccountAnswer run_account_request(CallContext& ctx, const PendingRequest& request) {
  return std::visit(
      [&](const auto& r) -> AccountAnswer {
        using T = std::decay_t<decltype(r)>;
        // Any request type not named above is handled as account creation.
        if constexpr (std::is_same_v<T, LinkPreview>) {
          return link_preview(ctx, r.account.view());
        } else if constexpr (std::is_same_v<T, LinkCommit>) {
          return link_commit(ctx, r.account.view(), r.release_device);
        } else if constexpr (std::is_same_v<T, Signout>) {
          return sign_out(ctx);
        } else if constexpr (std::is_same_v<T, IdentityReplace>) {
          return replace_identity(ctx);
        } else {
          return create_account(ctx);
        }
      },
      request);
}

// ---- /v1/me ----

std::string me_body(const std::optional<MeReport>& report) {
  // Without a report the body is {}; applied_code is added only when set.
  Json body = Json::object();
  if (report) {
    body["applied_at"] = report->applied_at;
    if (report->applied_code) body["applied_code"] = *report->applied_code;
  }
  return json::dump_line(body);
}

MeChanges apply_me(const std::optional<Me>& answer, int64_t now, bool remote_location_allowed,
                   State& state, AccountFacts& facts) {
  // A missing answer reads as an empty Me: no tier, not linked, no location, no carrier and no
  // max_hops.
  const Me me = answer.value_or(Me{});
  MeChanges changes;
  if (!me.tier.empty()) {
    // Unsigned: a clock stepped back confirms anew.
    const uint64_t since = static_cast<uint64_t>(now) - static_cast<uint64_t>(state.confirmed_at);
    // E.g. confirmed_at 1000 and now 900: 900 - 1000 wraps to a huge unsigned value at or above
    // kConfirmKeepSecs, so the tier is confirmed again.
    if (state.confirmed_tier != me.tier || since >= kConfirmKeepSecs) {
      state.confirmed_tier = me.tier;
      state.confirmed_at = now;
      changes.state_changed = true;
    }
  }
  // Derived after the update above, so a fresh confirmation is reflected at once.
  facts.tier_word = std::string(service::tier_name(fresh_within_week(state, now)));
  facts.blocked = me.blocked;

  const bool was_linked = facts.linked;
  facts.linked = me.account.linked;
  changes.became_linked = !was_linked && facts.linked;
  // facts.linked drops to false on a missing answer as well, but became_unlinked is set only when
  // the service answered.
  changes.became_unlinked = was_linked && !facts.linked && answer.has_value();
  facts.account_last4 = check_short_id(me.account.account_id_last4);
  facts.account_removable = me.account.removable;
  // A shown pair code is cleared once the device is linked or when the code expires.
  if (facts.pair_code && (facts.linked || now >= facts.pair_expires_at)) facts.pair_code.reset();

  // With remote location disallowed, the location is hidden from the facts, but the last
  // desired_at seen (0 when none) is still stored in State, and a change to it counts as a state
  // change.
  if (remote_location_allowed) {
    facts.desired_location = me.desired_location;
    facts.desired_at = me.desired_at;
  } else {
    facts.desired_location.reset();
    facts.desired_at.reset();
    const int64_t seen = me.desired_at.value_or(0);
    if (state.desired_seen_at != seen) {
      state.desired_seen_at = seen;
      changes.state_changed = true;
    }
  }
  facts.carrier_state = me.carrier ? me.carrier->state : std::nullopt;
  if (answer) {
    // max_hops changes only on a real answer; an absent value or one outside 0..255 sets none,
    // e.g. 300 gives none.
    facts.max_hops = me.max_hops && *me.max_hops >= 0 && *me.max_hops <= 255
                         ? std::optional<uint8_t>(static_cast<uint8_t>(*me.max_hops))
                         : std::nullopt;
  }
  return changes;
}

MeChanges apply_me_reply(const SignedReply& reply, int64_t now, bool remote_location_allowed,
                         State& state, AccountFacts& facts) {
  // Only status 200 is applied; any other status, including other 2xx codes, changes nothing and
  // reports no changes.
  if (reply.status != 200) return {};
  return apply_me(read_me(reply.body), now, remote_location_allowed, state, facts);
}

}  // namespace zq::agent
