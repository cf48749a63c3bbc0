/*
 * Writes and reads back the route_outbox slot document: the record ring, the per-network day sums,
 * the country labels, the "up" pair and the token wallet. route_outbox_document builds one sorted
 * object with "v" 2 and the wallet nested as its own compact text. restore_route_outbox parses it
 * back section by section through the read_* helpers: a fault of shape refuses the whole document,
 * while an unreadable record or label is only dropped and a bad wallet reads as empty.
 * append_batch_record writes a record by hand for batch bodies. Token strings are wiped from every
 * parsed or built tree once used.
 */
#include "engine/report_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "engine/engine_internal.h"
#include "engine/road_knowledge.h"

namespace zq::engine {
namespace {

// Caps on what a restored document may hold: more sums or labels refuses it, and at most two
// wallet tokens are kept.
constexpr size_t kMaxSums = 8;
constexpr size_t kMaxLabels = 8;
constexpr size_t kMaxWalletTokens = 2;
constexpr size_t kTokenTextLimit = 500;
// The decoded length in bytes a wallet token must have.
constexpr size_t kTokenBytes = 354;
constexpr std::string_view kTokenPrefix = "PrivateToken token=";
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// In each table a word's index is the enum value a Record stores, so reading and writing map
// through the same positions.
constexpr const auto& kRoads = kReachRoadNames;
constexpr std::array<std::string_view, 2> kFams = {"v4", "v6"};
constexpr std::array<std::string_view, 4> kEchs = {"na", "accepted", "rejected", "unsupported"};
constexpr const auto& kOuts = kReachOutcomeNames;
constexpr std::array<std::string_view, 4> kDirs = {"unknown", "up", "down", "both"};

// Finds the word's position, e.g. "rejected" in kEchs gives 2; a non-string or unknown word gives
// none.
template <size_t N>
std::optional<uint8_t> word_index(const json::Json& v,
                                  const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (text == words[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

// Values above 2^32-1 are refused, not truncated.
std::optional<uint32_t> as_u32(const json::Json& v) {
  const auto n = json::as_uint64(v);
  if (!n || *n > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// [network key text, ...]: the key.
std::optional<uint64_t> key_of(const json::Json& v) {
  return v.is_string() ? is_network_key_text(v.get_ref<const std::string&>()) : std::nullopt;
}

// Each entry must be an object of exactly the members "n", "t" and "r"; a fault of shape refuses
// the ring, but an unreadable record is skipped and marks the outbox for rewriting.
bool read_ring(ReportState& r, const json::Json& ring, EngineTime now) {
  if (!ring.is_array() || ring.size() > kReportRingCapacity) return false;
  for (const auto& entry : ring) {
    if (!entry.is_object() || entry.size() != 3) return false;
    const json::Json* n = json::first_member(entry, "n");
    const json::Json* t = json::first_member(entry, "t");
    const json::Json* rec = json::first_member(entry, "r");
    const auto key = n ? key_of(*n) : std::nullopt;
    const auto time = t ? json::as_uint64(*t) : std::nullopt;
    if (!key || !time || !rec) return false;
    const auto record = read_report_record(*rec);
    if (!record) {
      r.outbox_changed = true;  // written again without it
      continue;
    }
    // A stored time later than now, or any time when now is negative, becomes now: now 5000 with t
    // 9000 gives 5000.
    const EngineTime at =
        now < 0 || *time > static_cast<uint64_t>(now) ? now : static_cast<EngineTime>(*time);
    // add_report_record always marks the outbox changed; the flag is put back so that reading a
    // record in does not cause a rewrite.
    const bool marked = r.outbox_changed;
    add_report_record(r, *key, *record, at);
    r.outbox_changed = marked;
  }
  return true;
}

// Pairs are kept in document order with no check for repeated networks.
bool read_sums(ReportState& r, const json::Json& sums) {
  if (!sums.is_array() || sums.size() > kMaxSums) return false;
  for (const auto& pair : sums) {
    if (!pair.is_array() || pair.size() != 2) return false;
    const auto key = key_of(pair[0]);
    const auto day = as_u32(pair[1]);
    if (!key || !day) return false;
    r.sums.push_back(DaySum{*key, *day});
  }
  return true;
}

// A label that fails country_label_ok is dropped without refusing the document; only a wrong shape
// or value type refuses.
bool read_labels(ReportState& r, const json::Json& labels) {
  if (!labels.is_array() || labels.size() > kMaxLabels) return false;
  for (const auto& triple : labels) {
    if (!triple.is_array() || triple.size() != 3 || !triple[1].is_string()) return false;
    const auto key = key_of(triple[0]);
    const auto asn = as_u32(triple[2]);
    if (!key || !asn) return false;
    const auto& cc = triple[1].get_ref<const std::string&>();
    if (country_label_ok(cc, *asn)) r.labels.push_back(NetLabel{*key, cc, *asn});
  }
  return true;
}

// A one-element array sets only the day and leaves the count as it was; a count must be below 25,
// and elements after the second are ignored.
bool read_up(ReportState& r, const json::Json& up) {
  if (!up.is_array() || up.empty()) return false;
  const auto day = as_u32(up[0]);
  if (!day) return false;
  r.up.day = *day;
  if (up.size() >= 2) {
    const auto count = json::as_uint64(up[1]);
    if (!count || *count >= 25) return false;
    r.up.count = static_cast<uint8_t>(*count);
  }
  return true;
}

// Wipes the token texts of a parsed wallet: the parse copied them out of the slot bytes.
void wipe_strings(json::Json& v) {
  if (v.is_string()) {
    auto& text = v.get_ref<std::string&>();
    secure_wipe(text.data(), text.size());
  } else if (v.is_structured()) {
    for (auto& item : v) wipe_strings(item);
  }
}

// The wallet; a content that does not read gives an empty wallet.
TokenWallet read_wallet(std::string_view text) {
  TokenWallet w;
  auto doc = json::parse(text, kSlotJsonOptions);
  if (!doc) return w;
  const json::Json* day = json::first_member(*doc, "day");
  const json::Json* tokens = json::first_member(*doc, "tokens");
  const json::Json* minted = json::first_member(*doc, "minted");
  const json::Json* filled = json::first_member(*doc, "filled");
  const auto day_value = day ? json::as_int64(*day) : std::nullopt;
  if (!doc->is_object() || !day_value || !tokens || !tokens->is_array() || !minted ||
      !minted->is_array() || !filled || !filled->is_boolean()) {
    wipe_strings(*doc);
    return w;
  }
  w.day = *day_value;
  w.filled = filled->get<bool>();
  for (size_t i = 0; i < tokens->size() && i < minted->size(); ++i) {
    if (w.tokens.size() == kMaxWalletTokens) break;
    const auto& t = (*tokens)[i];
    const auto at = json::as_uint64((*minted)[i]);
    if (!t.is_string() || !at) continue;
    // The answered view points into the parsed tree's string, so the token must be built from it
    // before the wipe below.
    if (const auto token = wallet_token_ok(t.get_ref<const std::string&>())) {
      w.tokens.emplace_back(*token);
      w.minted.push_back(*at);
    }
  }
  wipe_strings(*doc);
  return w;
}

// An out-of-range value falls back to the first word, e.g. dir 7 is written as "unknown".
template <size_t N>
std::string_view word_of(uint8_t value, const std::array<std::string_view, N>& words) {
  return value < N ? words[value] : words[0];
}

// A quoted JSON text; ids read back from a stored document may hold anything.
std::string quoted_text(std::string_view text) { return json::Json(std::string(text)).dump(); }

json::Json record_tree(const Record& r) {
  json::Json o = json::Json::object();
  o["bsb"] = r.bsb;
  o["d"] = r.d;
  o["dir"] = word_of(r.dir, kDirs);
  o["ech"] = word_of(r.ech, kEchs);
  // Masking with 1 maps any fam value to "v4" or "v6".
  o["fam"] = kFams[r.fam & 1];
  if (r.id) o["id"] = *r.id;
  o["out"] = word_of(r.out, kOuts);
  o["road"] = word_of(r.road, kRoads);
  return o;
}

// The tree and its token copies are wiped after the dump; only the returned text still holds the
// tokens.
std::string wallet_text(const TokenWallet& w) {
  json::Json o = json::Json::object();
  o["day"] = w.day;
  o["tokens"] = json::Json::array();
  for (const auto& t : w.tokens) o["tokens"].push_back(std::string(t.view()));
  o["minted"] = w.minted;
  o["filled"] = w.filled;
  std::string text = json::dump_line(o);
  wipe_strings(o);
  return text;
}

}  // namespace

std::optional<uint8_t> reach_road_named(std::string_view name) {
  for (size_t i = 0; i < kRoads.size(); ++i)
    if (name == kRoads[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

bool report_label_ok(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Only the id is escaped: every other word comes from the fixed tables and the numbers from
// to_string.
void append_batch_record(std::string& out, const Record& r) {
  out += "{\"d\":";
  out += std::to_string(r.d);
  out += ",\"road\":\"";
  out += word_of(r.road, kRoads);
  out += '"';
  if (r.id) {
    out += ",\"id\":";
    out += quoted_text(*r.id);
  }
  out += ",\"fam\":\"";
  out += kFams[r.fam & 1];
  out += "\",\"ech\":\"";
  out += word_of(r.ech, kEchs);
  out += "\",\"out\":\"";
  out += word_of(r.out, kOuts);
  out += "\",\"bsb\":";
  out += std::to_string(r.bsb);
  out += ",\"dir\":\"";
  out += word_of(r.dir, kDirs);
  out += "\"}";
}

// Always exactly six members, which is what restore_route_outbox requires to accept a document.
Bytes route_outbox_document(const ReportState& r) {
  json::Json doc = json::Json::object();
  json::Json lab = json::Json::array();
  for (const auto& l : r.labels) lab.push_back({network_key_text(l.network_key), l.cc, l.asn});
  json::Json ring = json::Json::array();
  for (const auto& e : r.ring) {
    json::Json entry = json::Json::object();
    entry["n"] = network_key_text(e.network_key);
    entry["r"] = record_tree(e.record);
    entry["t"] = e.time;
    ring.push_back(std::move(entry));
  }
  json::Json sum = json::Json::array();
  for (const auto& p : r.sums) sum.push_back({network_key_text(p.network_key), p.day});
  doc["lab"] = std::move(lab);
  doc["ring"] = std::move(ring);
  doc["sum"] = std::move(sum);
  doc["up"] = {r.up.day, r.up.count};
  doc["v"] = 2;
  doc["wal"] = wallet_text(r.wallet);
  // The tree and this text are both wiped once copied, so only the returned bytes keep the wallet.
  std::string text = json::dump_sorted_line(doc);
  wipe_strings(doc);
  Bytes bytes(text.begin(), text.end());
  secure_wipe(text.data(), text.size());
  return bytes;
}

// The duplicate check covers the whole ring for that network; when the ring is full, the oldest
// entry goes before the new one is appended with the next record_count.
void add_report_record(ReportState& r, uint64_t network_key, const Record& record, EngineTime now) {
  const bool held = std::any_of(r.ring.begin(), r.ring.end(), [&](const ReportEntry& e) {
    return e.network_key == network_key && e.record == record;
  });
  if (held) return;
  if (r.ring.size() >= kReportRingCapacity) r.ring.pop_front();
  r.ring.push_back(ReportEntry{record, ++r.record_count, network_key, now});
  r.outbox_changed = true;
}

bool is_country_code(std::string_view cc) {
  return cc.size() == 2 && cc[0] >= 'A' && cc[0] <= 'Z' && cc[1] >= 'A' && cc[1] <= 'Z' &&
         cc != "XX";
}

bool country_label_ok(std::string_view cc, uint32_t asn) { return is_country_code(cc) && asn != 0; }

std::optional<std::string_view> wallet_token_ok(std::string_view text) {
  // The length is checked before trimming, so trailing white space counts toward the limit; the
  // answer is a view into the caller's text.
  if (text.size() >= kTokenTextLimit) return std::nullopt;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  if (!text.starts_with(kTokenPrefix)) return std::nullopt;
  auto bytes = base64url_decode(text.substr(kTokenPrefix.size()));
  if (!bytes) return std::nullopt;
  const bool ok = bytes->size() == kTokenBytes;
  // The decoded bytes are wiped whether or not the length matched.
  secure_wipe(bytes->data(), bytes->size());
  return ok ? std::optional<std::string_view>(text) : std::nullopt;
}

// Every member except "id" is required; any name not listed here leaves the word empty and refuses
// the record at the check below.
std::optional<Record> read_report_record(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  Record r;
  bool d = false, road = false, fam = false, ech = false, out = false, bsb = false, dir = false;
  for (const auto& [name, value] : v.items()) {
    std::optional<uint8_t> word;
    if (name == "d") {
      const auto day = as_u32(value);
      if (!day) return std::nullopt;
      r.d = *day;
      d = true;
      continue;
    }
    if (name == "id") {
      if (!value.is_string()) return std::nullopt;
      r.id = value.get<std::string>();
      continue;
    }
    if (name == "bsb") {
      const auto n = json::as_uint64(value);
      if (!n || *n > 255) return std::nullopt;
      r.bsb = static_cast<uint8_t>(*n);
      bsb = true;
      continue;
    }
    if (name == "road") {
      word = word_index(value, kRoads);
      road = word.has_value();
      if (word) r.road = *word;
    } else if (name == "fam") {
      word = word_index(value, kFams);
      fam = word.has_value();
      if (word) r.fam = *word;
    } else if (name == "ech") {
      word = word_index(value, kEchs);
      ech = word.has_value();
      if (word) r.ech = *word;
    } else if (name == "out") {
      word = word_index(value, kOuts);
      out = word.has_value();
      if (word) r.out = *word;
    } else if (name == "dir") {
      word = word_index(value, kDirs);
      dir = word.has_value();
      if (word) r.dir = *word;
    }
    if (!word) return std::nullopt;
  }
  if (!(d && road && fam && ech && out && bsb && dir)) return std::nullopt;
  return r;
}

// The document must have exactly six members and "v" equal to 2; "wal" is reached through a
// non-const pointer so its string can be wiped after the wallet is read.
std::optional<ReportState> restore_route_outbox(std::string_view document, EngineTime now) {
  auto doc = json::parse(document, kSlotJsonOptions);
  if (!doc || !doc->is_object() || doc->size() != 6) return std::nullopt;
  const json::Json* v = json::first_member(*doc, "v");
  const json::Json* ring = json::first_member(*doc, "ring");
  const json::Json* sum = json::first_member(*doc, "sum");
  const json::Json* up = json::first_member(*doc, "up");
  json::Json* wal = doc->contains("wal") ? &(*doc)["wal"] : nullptr;
  const json::Json* lab = json::first_member(*doc, "lab");
  if (!v || json::as_uint64(*v) != std::optional<uint64_t>(2) || !ring || !sum || !up || !wal ||
      !wal->is_string() || !lab)
    return std::nullopt;
  ReportState r;
  if (!read_ring(r, *ring, now) || !read_sums(r, *sum) || !read_up(r, *up) || !read_labels(r, *lab))
    return std::nullopt;
  r.wallet = read_wallet(wal->get_ref<const std::string&>());
  wipe_strings(*wal);
  return r;
}

}  // namespace zq::engine
