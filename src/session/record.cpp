/*
 * Turns a SessionRecord into one compact JSON line and reads such a line back. The writer builds
 * the text by hand with fmt and emits each optional group only when it is present. It pastes the
 * choice and boot texts between quotes unescaped, and the checks in is_plain_id and is_hex16 are
 * what keep the result valid JSON. The reader refuses duplicate keys and requires v, at and want.
 * It then reads each group on its own: a group with any required member missing is dropped, and
 * the rest of the record is kept.
 */
#include "session/record.h"

#include <fmt/format.h>

#include <limits>

namespace zq::session {
namespace {

void add_code(std::string& out, ReasonCode code) {
  // Code texts are plain dotted words; dump escapes whatever a future code might hold.
  out += json::dump_line(json::Json(std::string(service::reason_code_str(code))));
}

std::string_view bool_word(bool b) { return b ? "true" : "false"; }

}  // namespace

// Any uppercase letter, dot or space fails the id, and so does an empty text or one of 65 bytes.
bool is_plain_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The switch is on the raw byte, so a value outside the named tiers still gets a name; for example
// 7 shows as premium.
std::string_view fmt_tier(Tier tier) {
  switch (static_cast<uint8_t>(tier)) {
    case 0:
      return "free";
    case 1:
      return "pro";
    default:
      return "premium";
  }
}

// Members are appended in a fixed order with no spaces. "at" comes from now, not from record.at,
// so a record read back carries the time of its last write. Each doubled brace in the formats is
// fmt's literal brace.
std::string write_session_record(const SessionRecord& r, int64_t now) {
  std::string out;
  out.reserve(256);
  out += fmt::format("{{\"v\":{}", static_cast<unsigned>(r.v));
  // Only texts that pass these checks are pasted between quotes, and their characters never need
  // JSON escaping. An empty boot fails is_hex16 and is simply left out.
  if (is_hex16(r.boot)) out += fmt::format(",\"boot\":\"{}\"", r.boot);
  out += fmt::format(",\"at\":{},\"want\":{}", now, bool_word(r.want));
  if (r.choice && is_plain_id(*r.choice)) out += fmt::format(",\"choice\":\"{}\"", *r.choice);
  if (r.tier) out += fmt::format(",\"tier\":\"{}\"", fmt_tier(*r.tier));
  if (r.halt) {
    out += ",\"halt\":{\"code\":";
    add_code(out, r.halt->code);
    out += fmt::format(",\"n\":{},\"at\":{}", r.halt->n, r.halt->at);
    // hold is written only when true; the reader takes a missing hold as false, so both cases
    // round-trip.
    if (r.halt->hold) out += ",\"hold\":true";
    out += "}";
  }
  if (r.strike) {
    out += ",\"strike\":{\"code\":";
    add_code(out, r.strike->code);
    // "{}}}" is the value followed by one literal brace, which closes the strike object.
    out += fmt::format(",\"n\":{}}}", r.strike->n);
  }
  if (r.chain) {
    out += fmt::format(
        ",\"chain\":{{\"at\":{},\"smart\":{},\"tickets\":{},\"moves\":{},\"backstop\":{}}}",
        r.chain->at, bool_word(r.chain->smart), r.chain->tickets, r.chain->moves,
        r.chain->backstop);
  }
  if (r.wait) {
    out += ",\"wait\":{\"code\":";
    add_code(out, r.wait->code);
    out += fmt::format(",\"n\":{},\"at\":{}}}", r.wait->n, r.wait->at);
  }
  if (r.headless) {
    out += fmt::format(",\"headless\":{{\"n\":{},\"today\":{},\"day\":{},\"at\":{}}}",
                       r.headless->n, r.headless->today, r.headless->day, r.headless->at);
  }
  if (r.dwell) {
    out += fmt::format(",\"dwell\":{{\"carry_ms\":{},\"refill_ms\":{}}}", r.dwell->carry_ms,
                       r.dwell->refill_ms);
  }
  // Closes the top-level object opened by the first format.
  out += "}";
  return out;
}

// A missing "at" and a value that json::as_int64 refuses both give none, and callers cannot tell
// the two apart.
std::optional<int64_t> record_at(const json::Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("at");
  if (it == object.end()) return std::nullopt;
  return json::as_int64(*it);
}

// The result points into object, so it is valid only while that Json lives. A member that exists
// but is not an object counts as absent.
const json::Json* record_object(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The value is read as 64 bits first, so a number above the 32-bit range, such as 4294967296,
// gives none instead of being truncated.
std::optional<uint32_t> record_u32(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  auto v = json::as_uint64(*it);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

ReasonCode record_code(const json::Json& object) {
  if (!object.is_object()) return ReasonCode::None;
  auto it = object.find("code");
  if (it == object.end() || !it->is_string()) return ReasonCode::None;
  return service::reason_code_from_str(it->get_ref<const std::string&>());
}

std::optional<SessionRecord> parse_session_record(std::string_view text) {
  // Duplicate keys fail the parse, so one member can never carry two differing values.
  auto parsed = json::parse(text, {.refuse_duplicates = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& doc = *parsed;
  SessionRecord r;
  auto v = record_u32(doc, "v");
  auto at = record_at(doc);
  auto want = json::get_bool(doc, "want");
  // v is checked against 255 before the narrowing cast, so 256 is refused instead of wrapping to
  // 0.
  if (!v || *v > 255 || !at || !want) return std::nullopt;
  r.v = static_cast<uint8_t>(*v);
  r.at = *at;
  r.want = *want;
  if (auto boot = json::get_string(doc, "boot")) r.boot = *boot;
  // A choice that is not a plain id is dropped on read as well, so reading applies the same rule
  // the writer does.
  if (auto choice = json::get_string(doc, "choice"); choice && is_plain_id(*choice)) {
    r.choice = *choice;
  }
  if (auto tier = json::get_string(doc, "tier")) r.tier = service::parse_tier(*tier);
  if (const json::Json* h = record_object(doc, "halt")) {
    ReasonCode code = record_code(*h);
    auto n = record_u32(*h, "n");
    auto hat = record_at(*h);
    // A missing hold means false, matching the writer. A hold that get_bool does not accept leaves
    // this empty and drops the whole halt group.
    auto hold = h->contains("hold") ? json::get_bool(*h, "hold") : std::optional<bool>(false);
    // Each group is all or nothing. For example, a halt with a code and n but no "at" leaves
    // r.halt empty, while the rest of the record still parses.
    if (code != ReasonCode::None && n && hat && hold) r.halt = RecordHalt{code, *n, *hat, *hold};
  }
  if (const json::Json* s = record_object(doc, "strike")) {
    ReasonCode code = record_code(*s);
    auto n = record_u32(*s, "n");
    if (code != ReasonCode::None && n) r.strike = RecordStrike{code, *n};
  }
  if (const json::Json* c = record_object(doc, "chain")) {
    auto cat = record_at(*c);
    auto smart = json::get_bool(*c, "smart");
    auto tickets = record_u32(*c, "tickets");
    auto moves = record_u32(*c, "moves");
    auto backstop = record_u32(*c, "backstop");
    if (cat && smart && tickets && moves && backstop) {
      r.chain = RecordChain{*cat, *smart, *tickets, *moves, *backstop};
    }
  }
  if (const json::Json* w = record_object(doc, "wait")) {
    ReasonCode code = record_code(*w);
    auto n = record_u32(*w, "n");
    auto wat = record_at(*w);
    if (code != ReasonCode::None && n && wat) r.wait = RecordWait{code, *n, *wat};
  }
  if (const json::Json* h = record_object(doc, "headless")) {
    auto n = record_u32(*h, "n");
    auto today = record_u32(*h, "today");
    auto day = record_u32(*h, "day");
    auto hat = record_at(*h);
    if (n && today && day && hat) r.headless = RecordHeadless{*n, *today, *day, *hat};
  }
  if (const json::Json* d = record_object(doc, "dwell")) {
    auto carry = record_u32(*d, "carry_ms");
    auto refill = record_u32(*d, "refill_ms");
    if (carry && refill) r.dwell = RecordDwell{*carry, *refill};
  }
  return r;
}

}  // namespace zq::session
