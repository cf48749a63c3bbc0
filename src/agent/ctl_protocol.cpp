/*
 * Turns control requests to and from JSON text and checks them. Text reaches parse_ctl_object
 * either from parse_ctl_invocation (the client's argument text) or from check_ctl_line in the
 * server. parse_ctl_request then finds the verb's index in kCtlVerbs, reads that verb's fields
 * with Fields in read_fields and applies check_verb. Each stage stops at the first error word it
 * finds. write_ctl_request and ctl_reply_json go the other way and produce single lines. A
 * Request's variant index and its verb's position in kCtlVerbs are the same number, and ctl_verb,
 * read_fields and kBare rely on that.
 */
#include "agent/ctl_protocol.h"

#include <initializer_list>
#include <limits>

#include "agent/settings.h"
#include "base/encoding.h"

namespace zq::agent {

namespace {

constexpr const char* kBadRequest = "bad_request";

// Reads the fields of one verb out of the request object; any failure is "bad_request".
class Fields {
 public:
  // A value that is not an object leaves rest_ null, so every later lookup finds nothing and ok()
  // stays false. Each key must appear in `allowed`, so one stray key fails the whole request with
  // bad_request, for instance a misspelt field or a "cmd" member in the client's argument text.
  Fields(const json::Json& rest, std::initializer_list<std::string_view> allowed) {
    if (!rest.is_object()) {
      ok_ = false;
      return;
    }
    rest_ = &rest;
    for (const auto& [key, value] : rest.items()) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key == a;
      ok_ = ok_ && known;
    }
  }
  bool ok() const { return ok_; }

  // Absent or null gives nullopt, and that counts as a failure only when `required`; a present
  // value of another type fails. Failure is sticky, so callers read every field and check ok()
  // once at the end.
  std::optional<std::string> text(std::string_view key, bool required) {
    const json::Json* v = find(key, required);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  std::optional<bool> boolean(std::string_view key, bool required) {
    const json::Json* v = find(key, required);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  // Only JSON integers are taken, so 60.0 or "60" fails. So does any integer as_uint64 gives no
  // value for, or one above 4294967295.
  std::optional<uint32_t> u32(std::string_view key) {
    const json::Json* v = find(key, false);
    if (!v) return std::nullopt;
    const std::optional<uint64_t> n = v->is_number_integer() ? json::as_uint64(*v) : std::nullopt;
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return fail<uint32_t>();
    return static_cast<uint32_t>(*n);
  }

 private:
  // A JSON null is handled exactly like a missing key.
  const json::Json* find(std::string_view key, bool required) {
    if (!rest_) return nullptr;
    auto it = rest_->find(std::string(key));
    if (it == rest_->end() || it->is_null()) {
      ok_ = ok_ && !required;
      return nullptr;
    }
    return &*it;
  }
  template <typename T>
  std::optional<T> fail() {
    ok_ = false;
    return std::nullopt;
  }

  const json::Json* rest_ = nullptr;
  bool ok_ = true;
};

// Accepts both upper and lower case.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts 1 to 32 bytes of lower-case letters, digits and '-'. An upper-case letter, an underscore
// or a space is refused.
bool location_word_ok(std::string_view loc) {
  if (loc.empty() || loc.size() > 32) return false;
  for (char c : loc)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Requires exactly 64 hex digits in either case, with no separators, unlike an account number.
bool release_device_ok(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!is_hex(c)) return false;
  return true;
}

// The verb's fields, read; the verb's own checks follow in parse_ctl_request.
tl::expected<Request, std::string> read_fields(size_t index, const json::Json& rest) {
  // ok() is checked only after every value has been read, so a request built from value_or
  // defaults is thrown away whenever any read failed.
  auto done = [](Fields& f, Request r) -> tl::expected<Request, std::string> {
    if (!f.ok()) return tl::make_unexpected(std::string(kBadRequest));
    return r;
  };
  // The cases are indexes into kCtlVerbs: 2 location_set, 4 pause, 6 remote_location, 9
  // link_preview, 10 link_commit, 15 settings_set.
  switch (index) {
    case 2: {
      Fields f(rest, {"loc"});
      auto loc = f.text("loc", true);
      return done(f, ctl::LocationSet{loc.value_or("")});
    }
    case 4: {
      Fields f(rest, {"secs", "until_resume"});
      auto secs = f.u32("secs");
      auto until = f.boolean("until_resume", false);
      return done(f, ctl::Pause{secs, until.value_or(false)});
    }
    case 6: {
      Fields f(rest, {"allow"});
      auto allow = f.boolean("allow", true);
      return done(f, ctl::RemoteLocation{allow.value_or(false)});
    }
    case 9: {
      Fields f(rest, {"account"});
      auto account = f.text("account", true);
      // The account goes into SecretText first. The plain std::string copy is then passed to
      // secure_wipe, even when the request fails below.
      LinkPreview request{SecretText(account.value_or(""))};
      if (account) secure_wipe(account->data(), account->size());
      return done(f, std::move(request));
    }
    case 10: {
      Fields f(rest, {"account", "release_device"});
      auto account = f.text("account", true);
      auto release = f.text("release_device", false);
      LinkCommit request{SecretText(account.value_or("")), release};
      if (account) secure_wipe(account->data(), account->size());
      return done(f, std::move(request));
    }
    case 15: {
      Fields f(rest, {"hops", "rotation", "network_aware", "dns"});
      ctl::SettingsSet s;
      s.hops = f.text("hops", false);
      s.rotation = f.text("rotation", false);
      s.network_aware = f.boolean("network_aware", false);
      s.dns = f.text("dns", false);
      return done(f, s);
    }
    default:
      break;
  }
  // A verb without fields: an object with "cmd" alone.
  Fields f(rest, {});
  // Indexed by verb numbers 0 to 14. The {} slots hold a default Status at indexes the switch
  // above already returns for, so they are never picked. Index 15, settings_set, is also handled
  // above, so no sixteenth entry is needed.
  static const Request kBare[] = {ctl::Status{},
                                  ctl::Locations{},
                                  {},
                                  ctl::Reconnect{},
                                  {},
                                  ctl::Resume{},
                                  {},
                                  ctl::PairBegin{},
                                  ctl::PairEnd{},
                                  {},
                                  {},
                                  Signout{},
                                  IdentityReplace{},
                                  AccountCreate{},
                                  ctl::Settings{}};
  return done(f, kBare[index]);
}

tl::expected<void, std::string> check_verb(const Request& r) {
  auto fail = [](const char* w) { return tl::make_unexpected(std::string(w)); };
  if (auto* s = std::get_if<ctl::LocationSet>(&r)) {
    if (!location_word_ok(s->loc)) return fail("bad_location");
  } else if (auto* p = std::get_if<ctl::Pause>(&r)) {
    // secs and until_resume exclude each other and one of them is required; secs must lie in
    // 60..604800, one minute to seven days. E.g. {"secs":30}, {} and
    // {"secs":3600,"until_resume":true} all give bad_pause, while {"secs":3600} passes.
    const bool ok =
        p->secs ? (!p->until_resume && *p->secs >= 60 && *p->secs <= 604800) : p->until_resume;
    if (!ok) return fail("bad_pause");
  } else if (auto* lp = std::get_if<LinkPreview>(&r)) {
    if (!check_account_number(lp->account.view())) return fail("bad_account");
  } else if (auto* lc = std::get_if<LinkCommit>(&r)) {
    if (!check_account_number(lc->account.view())) return fail("bad_account");
    if (lc->release_device && !release_device_ok(*lc->release_device)) return fail("bad_release");
  } else if (auto* ss = std::get_if<ctl::SettingsSet>(&r)) {
    // Runs the settings code's own conversion on the patch, so a value it cannot turn into setting
    // lines is refused at parse time.
    if (!patch_to_setting_lines(settings_patch(*ss))) return fail(kBadRequest);
  }
  return {};
}

}  // namespace

Patch settings_patch(const ctl::SettingsSet& request) {
  Patch patch;
  patch.hops = request.hops;
  patch.rotation = request.rotation;
  patch.network_aware = request.network_aware;
  patch.dns = request.dns;
  return patch;
}

// Relies on the variant's alternatives being declared in kCtlVerbs order.
std::string_view ctl_verb(const Request& request) { return kCtlVerbs[request.index()]; }

tl::expected<Request, std::string> parse_ctl_request(std::string_view verb,
                                                     const json::Json& rest) {
  // The index starts one past the end so that "no match" can be told apart from a match. Verbs are
  // unique, so at most one i matches.
  size_t index = kCtlVerbs.size();
  for (size_t i = 0; i < kCtlVerbs.size(); ++i)
    if (kCtlVerbs[i] == verb) index = i;
  if (index == kCtlVerbs.size()) return tl::make_unexpected(std::string("unknown_cmd"));
  // Field errors come before the verb's own checks, so a pause with a string secs gives
  // bad_request, not bad_pause.
  auto request = read_fields(index, rest);
  if (!request) return request;
  if (auto checked = check_verb(*request); !checked) return tl::make_unexpected(checked.error());
  return request;
}

tl::expected<json::Json, std::string> parse_ctl_object(std::string_view text) {
  // The text is parsed twice. The loose parse decides bad_json for text that is not JSON or not an
  // object, such as [1] or 5. Only text that passes it reaches the duplicate-refusing parse, whose
  // failure gives bad_request.
  auto loose = json::parse(text);
  if (!loose || !loose->is_object()) return tl::make_unexpected(std::string("bad_json"));
  auto strict = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!strict) return tl::make_unexpected(std::string(kBadRequest));
  return std::move(*strict);
}

tl::expected<Request, std::string> parse_ctl_invocation(std::string_view verb,
                                                        std::string_view text, bool rpcd) {
  // The limit applies to the raw text, surrounding white space included, before any trimming.
  if (text.size() > kCtlMaxRequest) return tl::make_unexpected(std::string("too_large"));
  if (!is_valid_utf8(text)) return tl::make_unexpected(std::string("bad_encoding"));
  // Empty or all-white-space text becomes {}, so a verb without fields needs no argument text.
  // Text with padding is cut back to its first and last non-space bytes.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string_view::npos
          ? std::string_view("{}")
          : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  auto object = parse_ctl_object(trimmed);
  if (!object) return tl::make_unexpected(object.error());
  if (rpcd) {
    // Only a string value is dropped. A ubus_rpc_session of any other type stays and then fails as
    // an unknown key.
    auto it = object->find("ubus_rpc_session");
    if (it != object->end() && it->is_string()) object->erase(it);
  }
  return parse_ctl_request(verb, *object);
}

bool check_account_number(std::string_view text) {
  // E.g. 32 digits in eight groups of four joined by spaces make 39 bytes and pass. 31 or 33
  // digits fail whatever the separators.
  if (text.size() > 64) return false;
  size_t digits = 0;
  for (char c : text) {
    if (is_hex(c)) {
      ++digits;
    } else if (c != ' ' && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return digits == 32;
}

std::string ctl_reply_json(const Reply& reply) {
  try {
    // The line is built by hand so the keys come out in ok, error, data order. Only the error
    // string and the data go through the JSON library. Either may throw on text that is not UTF-8,
    // and the catch turns that into the fixed internal reply.
    std::string out = reply.ok ? R"({"ok":true)" : R"({"ok":false)";
    if (reply.error) out += ",\"error\":" + json::Json(*reply.error).dump();
    if (!reply.data.is_null()) out += ",\"data\":" + json::dump_sorted_line(reply.data);
    out += "}";
    return out;
  } catch (const json::Json::exception&) {
    return R"({"ok":false,"error":"internal"})";
  }
}

tl::expected<std::string, std::string> write_ctl_request(const Request& request) {
  json::Json o = json::Json::object();
  o["cmd"] = std::string(ctl_verb(request));
  // Writes a key only when the optional holds a value, so absent fields are left out rather than
  // written as null.
  auto put = [&o](const char* key, const auto& value) {
    if (value) o[key] = *value;
  };
  if (auto* s = std::get_if<ctl::LocationSet>(&request)) o["loc"] = s->loc;
  if (auto* p = std::get_if<ctl::Pause>(&request)) {
    put("secs", p->secs);
    if (p->until_resume) o["until_resume"] = true;
  }
  // allow is written even when false, because read_fields requires it for remote_location.
  if (auto* r = std::get_if<ctl::RemoteLocation>(&request)) o["allow"] = r->allow;
  if (auto* lp = std::get_if<LinkPreview>(&request)) o["account"] = std::string(lp->account.view());
  if (auto* lc = std::get_if<LinkCommit>(&request)) {
    o["account"] = std::string(lc->account.view());
    put("release_device", lc->release_device);
  }
  if (auto* ss = std::get_if<ctl::SettingsSet>(&request)) {
    put("hops", ss->hops);
    put("rotation", ss->rotation);
    put("network_aware", ss->network_aware);
    put("dns", ss->dns);
  }
  try {
    return json::dump_line(o);
  } catch (const json::Json::exception&) {
    return tl::make_unexpected(std::string("internal"));
  }
}

std::string ctl_socket_path(std::string_view iface, std::string_view dir) {
  return device::socket_file_path(iface, dir, kCtlSuffix);
}

}  // namespace zq::agent
