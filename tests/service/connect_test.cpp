// The connect request against bytes computed by an independent script
// (tests/fixtures/service/make_connect_request.py: python3-cryptography's X25519, json.dumps with
// sorted keys, urlsafe base64), the answer reader over tables of broken answers, and the hop
// helpers and dial plan over tables of chains.
#include "service/connect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace zq::service {
namespace {

using json::Json;

// Nothing that holds a credential can be formatted, so none can reach a log line.
static_assert(!fmt::is_formattable<SecretText>::value);
// These checks run at compile time, so adding a formatter for any of these types breaks the build
// instead of failing a test run.
static_assert(!fmt::is_formattable<ConnectRequest>::value);
static_assert(!fmt::is_formattable<ConnectResponse>::value);

// Reads the whole fixture file under ZQ_FIXTURES/service/. A file that cannot be opened gives an
// empty string rather than an error, so the failure only shows up in what the caller does with the
// text, such as the parse assertion in the fixture test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZQ_FIXTURES) + "/service/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <size_t N>
std::array<uint8_t, N> bytes_of(const std::string& hex) {
  // Decodes the hex and insists on exactly N bytes, so the 32-character nonce and tag and the
  // 64-character keys must match their array sizes.
  auto b = hex_decode(hex);
  // This uses EXPECT rather than ASSERT because gtest's fatal assertions cannot return from a
  // function that returns a value. A bad string is recorded as a failure and the test goes on.
  EXPECT_TRUE(b && b->size() == N) << hex;
  std::array<uint8_t, N> a{};
  // The copy runs only on a correct length, so a malformed string leaves the zero-filled array and
  // does not overrun it.
  if (b && b->size() == N) std::copy(b->begin(), b->end(), a.begin());
  return a;
}

// Builds the voucher from one fixture case. The fixed-size fields go through bytes_of. The
// signature has no fixed size, so it is decoded into a SecretBytes of whatever length the hex
// gives.
Voucher voucher_of(const Json& c) {
  Voucher v;
  v.epoch_id = c["epoch_id"].get<std::string>();
  // The Json value converts implicitly to the std::string parameter; the other fields spell out
  // get<std::string>() for the same effect.
  v.nonce = bytes_of<16>(c["nonce"]);
  auto sig = hex_decode(c["sig"].get<std::string>());
  v.sig = SecretBytes(std::span<const uint8_t>(*sig));
  // The private key is wrapped in Secret<32> straight from the decoded array, like the meet secret
  // later on.
  v.sk_priv = Secret<32>(bytes_of<32>(c["sk_priv"]));
  v.sk_pub = bytes_of<32>(c["sk_pub"]);
  v.tag = bytes_of<16>(c["tag"]);
  v.budget_bytes = c["budget_bytes"].get<uint64_t>();
  return v;
}

// A JSON null in the fixture means no transit, which becomes nullopt. Any string, even an empty
// one, is passed through. The caps test shows that an empty transit still puts transit_cc into the
// body.
std::optional<std::string> transit_of(const Json& c) {
  if (c["transit_cc"].is_null()) return std::nullopt;
  return c["transit_cc"].get<std::string>();
}

// What every body must be: its own sorted compact form, no blank between tokens, and beginning
// with budget_bytes or caps.
void expect_canonical_body(const std::string& body) {
  // Refusing duplicates makes a body that repeats a key fail here, before the byte comparison
  // below could hide it.
  auto parsed = json::parse(body, {.refuse_duplicates = true});
  ASSERT_TRUE(parsed) << parsed.error();
  // Dumping the parsed value back in sorted compact form must give the exact same bytes. This
  // proves the keys are sorted and the number and escape spelling is canonical.
  EXPECT_EQ(json::dump_sorted_line(*parsed), body);
  // This scan tracks whether it is inside a string literal, so that blanks inside values such as
  // "a b" are allowed. Any space, tab, CR or LF between tokens fails. For example, {"k": 1} fails
  // on the blank after the colon.
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      // The escaped flag makes a backslash skip the next character, so \" inside a value does not
      // end the literal early.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else {
      EXPECT_FALSE(c == ' ' || c == '\n' || c == '\t' || c == '\r') << body;
    }
  }
  // With sorted keys, "budget_bytes" sorts before "caps". So a tagged body starts with
  // budget_bytes and an untagged one starts with caps; any other first key means an unexpected
  // member sorted ahead of them.
  EXPECT_TRUE(body.starts_with("{\"budget_bytes\":") || body.starts_with("{\"caps\":")) << body;
}

// Each fixture case must reproduce both the body and the authorization text byte for byte, and the
// body must also pass the canonical-form checks.
TEST(ConnectRequest, MatchesTheIndependentFixture) {
  auto cases = json::parse(fixture("connect_request.json"));
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_FALSE(cases->empty());
  for (const Json& c : *cases) {
    // The case name labels every failure inside the loop, so a failing fixture entry can be
    // identified.
    SCOPED_TRACE(c["name"].get<std::string>());
    const Voucher v = voucher_of(c);
    // The caps array converts implicitly from Json to a vector of strings.
    const std::vector<std::string> caps = c["caps"];
    const ConnectRequest req =
        build_connect_request(v, c["location"].get<std::string>(), c["hops"].get<uint8_t>(),
                              transit_of(c), caps, Secret<32>(bytes_of<32>(c["meet_secret"])));
    EXPECT_EQ(req.body, c["body"].get<std::string>());
    // view() exposes the secret text only for this comparison; the type itself cannot be
    // formatted.
    EXPECT_EQ(req.authorization.view(), c["authorization"].get<std::string>());
    expect_canonical_body(req.body);
  }
}

TEST(ConnectRequest, CapsTagAndTransitFollowTheirRules) {
  Voucher v;
  v.epoch_id = "ep";
  v.sig = SecretBytes(256);
  v.budget_bytes = 77;
  // The 64 '1' characters decode to 32 bytes of 0x11, so the meet secret is a fixed, non-empty
  // value.
  const Secret<32> meet(bytes_of<32>(std::string(64, '1')));
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    bool tagged;
    std::optional<std::string> transit;
    std::vector<std::string> want_caps;
  };
  // The table expects "qlink_v1" to be added at the end unless an exact copy is already there, and
  // the caller's order to be kept. The entry "qlink_v1 " with a trailing space is not a match, so
  // the real one is appended after it.
  const std::vector<Case> cases = {
      {"no caps", {}, false, std::nullopt, {"qlink_v1"}},
      {"qlink already first", {"qlink_v1", "x"}, false, std::nullopt, {"qlink_v1", "x"}},
      {"qlink already last", {"y", "qlink_v1"}, true, "AT", {"y", "qlink_v1"}},
      {"order kept, qlink appended", {"z", "a"}, true, std::nullopt, {"z", "a", "qlink_v1"}},
      {"look-alike is not qlink", {"qlink_v1 "}, false, "", {"qlink_v1 ", "qlink_v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The voucher is shared across cases, so the tag is reset every time; otherwise a tagged case
    // would leak its tag into the next one.
    v.tag = {};
    // Only tagged cases set a byte, at index 7, so the expected hex has "80" as its eighth byte
    // pair.
    if (c.tagged) v.tag[7] = 0x80;
    const ConnectRequest req = build_connect_request(v, "se-sto", 1, c.transit, c.caps, meet);
    expect_canonical_body(req.body);
    auto body = json::parse(req.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["caps"].get<std::vector<std::string>>(), c.want_caps);
    EXPECT_EQ(body->contains("tag"), c.tagged);
    EXPECT_EQ(body->contains("budget_bytes"), c.tagged);
    if (c.tagged) {
      // The 16-byte tag is 32 hex characters, split here into two 16-character halves of 8 bytes
      // each. Byte 7 is the last pair of the first half.
      EXPECT_EQ((*body)["tag"],
                "0000000000000080"
                "0000000000000000");
      EXPECT_EQ((*body)["budget_bytes"], 77);
    }
    // transit_cc appears whenever a transit is given. The "AT" and "" cases both produce it.
    EXPECT_EQ(body->contains("transit_cc"), c.transit.has_value());
    EXPECT_EQ((*body)["require"], Json::array());
    EXPECT_EQ((*body)["ipv6"], true);
    EXPECT_EQ((*body)["transport"], "wg");
    // Eight members appear in every body. tag and budget_bytes are added together when tagged, and
    // transit_cc when a transit is given. For example, the "qlink already last" case has 8 + 2 + 1
    // = 11 members.
    EXPECT_EQ(body->size(), 8u + (c.tagged ? 2 : 0) + (c.transit ? 1 : 0));
  }
}

TEST(ConnectRequest, CallerTextsAreEscapedNeverPasted) {
  Voucher v;
  v.epoch_id = "ep";
  v.sig = SecretBytes(4);
  // The string closes a JSON string, adds a "hops":200 member and opens another. It also carries a
  // newline and a backslash. If it were pasted unescaped, the body would gain a second hops key or
  // stop parsing.
  const std::string hostile = "x\",\"hops\":200,\"z\":\"\n\\";
  const ConnectRequest req = build_connect_request(v, hostile, 3, hostile, {hostile}, Secret<32>());
  expect_canonical_body(req.body);
  // Refusing duplicates here means an injected hops member would fail the parse instead of
  // silently overriding the real one.
  auto body = json::parse(req.body, {.refuse_duplicates = true});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ((*body)["location"], hostile);
  EXPECT_EQ((*body)["transit_cc"], hostile);
  // hops must still be the 3 passed in, not the 200 inside the caller's text.
  EXPECT_EQ((*body)["hops"], 3);
  EXPECT_EQ((*body)["caps"][0], hostile);
}

// ---- the answer ----

constexpr char kEntry[] =
    R"({"role":"entry","endpoint":"198.51.100.1:51820","pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
    R"("allowed_ips":["0.0.0.0/0"],"transport":"wg","psk_mode":"none","keepalive":25,)"
    R"("wide_dial":false,"alt_ports":[443,8443],"trailer_v2":true,"header_mask":false,)"
    R"("carrier":{"url":"https://c.example.invalid/r"},"via":{"cc":"DE","city":"Berlin"},)"
    R"("route_reason":"near","fwd":true})";
// The exit hop leaves out every field after wide_dial, so the reader has to fill alt_ports,
// trailer_v2, header_mask, carrier, via, route_reason and fwd with their defaults.
constexpr char kExit[] =
    R"({"role":"exit","endpoint":"[2001:db8::1]:51820","pubkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
    R"("allowed_ips":["0.0.0.0/0","::/0"],"transport":"wg","psk_mode":"pq","keepalive":0,)"
    R"("wide_dial":true})";

// The doubled braces are literal braces for fmt. The only two placeholders are the {} {} inside
// "hops":[{},{}], which kEntry and kExit fill in that order.
std::string base_answer() {
  return fmt::format(
      R"({{"session":"s-1","session_secret":"sec-ret","expires_at":1800000000,)"
      R"("overlay":{{"v4":"10.64.0.2/32","v6":"fd00::2/128"}},"dns":["10.64.0.1"],)"
      R"("budget_bytes":1000,"push":{{"ws":"wss://sess.example.invalid/push/s-1"}},)"
      R"("hops":[{},{}],"bind":"b","install":"i","carrier_alt":"alt","carrier_next":null,)"
      R"("carrier_refused":"r"}})",
      kEntry, kExit);
}

// This is the expected result of reading base_answer. Fields absent from the JSON keep their
// defaults, and carrier_next is left unset to match the null in the answer.
ConnectResponse base_response() {
  ConnectResponse r;
  r.session = "s-1";
  r.session_secret = SecretText("sec-ret");
  r.expires_at = 1800000000;
  r.overlay = {"10.64.0.2/32", "fd00::2/128"};
  r.dns = {"10.64.0.1"};
  r.budget_bytes = 1000;
  r.push = {"wss://sess.example.invalid/push/s-1"};
  Hop entry;
  entry.role = "entry";
  entry.endpoint = "198.51.100.1:51820";
  entry.pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  entry.allowed_ips = {"0.0.0.0/0"};
  entry.transport = "wg";
  entry.psk_mode = "none";
  entry.keepalive = 25;
  entry.alt_ports = {443, 8443};
  entry.trailer_v2 = true;
  entry.carrier = Carrier{"https://c.example.invalid/r"};
  entry.via = Via{"DE", "Berlin"};
  entry.route_reason = "near";
  entry.fwd = true;
  // The exit hop keeps a default keepalive, which must equal the 0 in kExit.
  Hop exit;
  exit.role = "exit";
  exit.endpoint = "[2001:db8::1]:51820";
  exit.pubkey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  exit.allowed_ips = {"0.0.0.0/0", "::/0"};
  exit.transport = "wg";
  exit.psk_mode = "pq";
  exit.wide_dial = true;
  r.hops = {entry, exit};
  r.bind = "b";
  r.install = "i";
  r.carrier_alt = "alt";
  r.carrier_refused = "r";
  return r;
}

// Dereferenced without a check because base_answer is a fixed text that ReadsEveryField shows to
// parse.
Json base_json() { return *json::parse(base_answer()); }

TEST(ConnectAnswer, ReadsEveryField) {
  // A 200 status is what makes parse_connect_answer read the body as an answer rather than as an
  // error.
  auto r = parse_connect_answer(200, base_answer());
  ASSERT_TRUE(r) << reason_code_str(r.error());
  EXPECT_EQ(*r, base_response());
}

// A record's object as the array of its field values in the listed order (absent fields as
// null up to the last one present).
Json as_array(const Json& obj, const std::vector<std::string>& fields) {
  // Turns a record object into its positional form. For example, {"v6":"x"} with fields v4, v6
  // gives [null,"x"], while {"v4":"y"} gives ["y"]. Trailing absent fields are dropped rather than
  // written as null.
  Json arr = Json::array();
  // last holds one past the index of the last present field, so zero fields present gives an empty
  // array.
  size_t last = 0;
  for (size_t i = 0; i < fields.size(); ++i)
    if (obj.contains(fields[i])) last = i + 1;
  for (size_t i = 0; i < last; ++i)
    arr.push_back(obj.contains(fields[i]) ? obj[fields[i]] : Json(nullptr));
  return arr;
}

// A positional array is read by index, so these lists must follow the order the reader assigns to
// each record's fields.
const std::vector<std::string> kResponseFields = {
    "session",      "session_secret", "expires_at",     "overlay", "dns",
    "budget_bytes", "push",           "hops",           "bind",    "install",
    "carrier_alt",  "carrier_next",   "carrier_refused"};
const std::vector<std::string> kHopFields = {
    "role",        "endpoint",  "pubkey",    "allowed_ips",  "transport",
    "psk_mode",    "keepalive", "wide_dial", "alt_ports",    "trailer_v2",
    "header_mask", "carrier",   "via",       "route_reason", "fwd"};

// Each record may independently come as an object or as a positional array. Every case must read
// back to the same response as the object form.
TEST(ConnectAnswer, EveryRecordReadsInArrayForm) {
  struct Case {
    const char* name;
    std::function<void(Json&)> to_array;
  };
  auto hop_arrays = [](Json& j) {
    // The entry hop has all 15 fields, so it becomes 15 values. The exit hop stops at wide_dial,
    // so it becomes 8 values.
    for (auto& h : j["hops"]) h = as_array(h, kHopFields);
  };
  const std::vector<Case> cases = {
      {"Overlay",
       [](Json& j) {
         // Overlay has both fields present, so it becomes a two-element array.
         j["overlay"] = as_array(j["overlay"], {"v4", "v6"});
       }},
      {"Push", [](Json& j) { j["push"] = as_array(j["push"], {"ws"}); }},
      {"Carrier",
       [](Json& j) { j["hops"][0]["carrier"] = as_array(j["hops"][0]["carrier"], {"url"}); }},
      {"Via",
       [](Json& j) {
         // Via is converted in place inside the entry hop; the rest of the hop stays an object.
         j["hops"][0]["via"] = as_array(j["hops"][0]["via"], {"cc", "city"});
       }},
      {"Hop", hop_arrays},
      {"ConnectResponse", [](Json& j) { j = as_array(j, kResponseFields); }},
      {"all of them",
       [&](Json& j) {
         j["overlay"] = as_array(j["overlay"], {"v4", "v6"});
         j["push"] = as_array(j["push"], {"ws"});
         j["hops"][0]["via"] = as_array(j["hops"][0]["via"], {"cc", "city"});
         j["hops"][0]["carrier"] = as_array(j["hops"][0]["carrier"], {"url"});
         hop_arrays(j);
         j = as_array(j, kResponseFields);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = base_json();
    c.to_array(j);
    auto r = parse_connect_answer(200, json::dump_line(j));
    ASSERT_TRUE(r) << json::dump_line(j);
    EXPECT_EQ(*r, base_response());
  }
  // One value more than the record has fields does not read.
  Json j = base_json();
  // Push has only one field, so a second value is refused, and the error text names Push.
  j["push"] = Json::array({"wss://x", "extra"});
  // decode_connect_response is used here because its error is text that names the record.
  // parse_connect_answer only gives a reason code.
  auto r = decode_connect_response(json::dump_line(j));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("struct Push"), std::string::npos) << r.error();
}

// One change to the base answer and whether it still reads; a refusal names the record.
struct Change {
  const char* pointer;  // JSON pointer of the member to set or remove
  const char* value;    // JSON text to set, or nullptr to remove the member
  const char* refusal;  // the record the error names, or nullptr when the answer reads
};

// Returns base_answer with one member set or removed, re-dumped as a single line.
std::string apply(const Change& c) {
  Json j = base_json();
  const Json::json_pointer p(c.pointer);
  if (c.value == nullptr) {
    // Removal goes through the parent pointer and the last token. For example, "/hops/0/role"
    // erases "role" from the object at "/hops/0".
    j[p.parent_pointer()].erase(p.back());
  } else {
    // An empty pointer addresses the root, so "" replaces the whole answer. The value text is
    // assumed to be valid JSON.
    j[p] = *json::parse(c.value);
  }
  return json::dump_line(j);
}

// Each change is checked through both entry points. The decoder must name the record in its error,
// and the status-aware reader must turn any such refusal into CpBadRequest.
void check_changes(const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    SCOPED_TRACE(fmt::format("{} = {}", c.pointer, c.value ? c.value : "(removed)"));
    const std::string text = apply(c);
    auto decoded = decode_connect_response(text);
    auto parsed = parse_connect_answer(200, text);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(decoded) << decoded.error();
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(decoded) << text;
      EXPECT_NE(decoded.error().find(fmt::format("struct {}", c.refusal)), std::string::npos)
          << decoded.error();
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), ReasonCode::CpBadRequest);
    }
  }
}

TEST(ConnectAnswer, MissingFields) {
  // A missing required field is reported against the innermost record that holds it. For example,
  // removing /hops/0/carrier/url names Carrier, not Hop or ConnectResponse.
  check_changes({
      {"/session", nullptr, "ConnectResponse"},
      {"/session_secret", nullptr, "ConnectResponse"},
      {"/expires_at", nullptr, "ConnectResponse"},
      {"/overlay", nullptr, "ConnectResponse"},
      {"/dns", nullptr, nullptr},
      {"/budget_bytes", nullptr, nullptr},
      {"/push", nullptr, "ConnectResponse"},
      {"/hops", nullptr, "ConnectResponse"},
      {"/bind", nullptr, "ConnectResponse"},
      {"/install", nullptr, "ConnectResponse"},
      {"/carrier_alt", nullptr, nullptr},
      {"/carrier_refused", nullptr, nullptr},
      {"/overlay/v4", nullptr, "Overlay"},
      {"/overlay/v6", nullptr, nullptr},
      {"/push/ws", nullptr, "Push"},
      {"/hops/0/role", nullptr, "Hop"},
      {"/hops/0/endpoint", nullptr, "Hop"},
      {"/hops/0/pubkey", nullptr, "Hop"},
      {"/hops/0/allowed_ips", nullptr, "Hop"},
      {"/hops/0/transport", nullptr, "Hop"},
      {"/hops/0/psk_mode", nullptr, "Hop"},
      {"/hops/0/keepalive", nullptr, "Hop"},
      {"/hops/0/wide_dial", nullptr, nullptr},
      {"/hops/0/alt_ports", nullptr, nullptr},
      {"/hops/0/trailer_v2", nullptr, nullptr},
      {"/hops/0/header_mask", nullptr, nullptr},
      {"/hops/0/carrier", nullptr, nullptr},
      {"/hops/0/via", nullptr, nullptr},
      {"/hops/0/route_reason", nullptr, nullptr},
      {"/hops/0/fwd", nullptr, nullptr},
      {"/hops/0/carrier/url", nullptr, "Carrier"},
      {"/hops/0/via/cc", nullptr, "Via"},
      {"/hops/0/via/city", nullptr, "Via"},
  });
}

TEST(ConnectAnswer, WrongTypesAndNulls) {
  // The table pins down ranges and how null is read. expires_at takes -1 but refuses 2^64-1, while
  // budget_bytes takes 2^64-1 but refuses 2^64 and -1. keepalive takes 0 to 65535. Null counts as
  // absent only for some optional fields; wide_dial, alt_ports and header_mask refuse null even
  // though they may be left out. Unknown members are ignored at any depth.
  check_changes({
      {"", "[]", "ConnectResponse"},  // an array form with every field missing
      {"", "\"s-1\"", "ConnectResponse"},
      {"/session", "5", "ConnectResponse"},
      {"/session", "null", "ConnectResponse"},
      {"/session_secret", "null", "ConnectResponse"},
      {"/expires_at", "\"1800000000\"", "ConnectResponse"},
      {"/expires_at", "1.5", "ConnectResponse"},
      {"/expires_at", "18446744073709551615", "ConnectResponse"},
      {"/expires_at", "-1", nullptr},
      {"/overlay", "\"10.0.0.2\"", "Overlay"},
      {"/overlay", "null", "Overlay"},
      {"/overlay/v4", "null", "Overlay"},
      {"/overlay/v6", "null", nullptr},
      {"/overlay/v6", "6", "Overlay"},
      {"/dns", "\"10.0.0.1\"", "ConnectResponse"},
      {"/dns", "null", "ConnectResponse"},
      {"/dns", "[1]", "ConnectResponse"},
      {"/budget_bytes", "null", nullptr},
      {"/budget_bytes", "-1", "ConnectResponse"},
      {"/budget_bytes", "\"1000\"", "ConnectResponse"},
      {"/budget_bytes", "18446744073709551615", nullptr},
      {"/budget_bytes", "18446744073709551616", "ConnectResponse"},
      {"/push", "null", "Push"},
      {"/push/ws", "1", "Push"},
      {"/hops", "{}", "ConnectResponse"},
      {"/hops", "null", "ConnectResponse"},
      {"/hops", "[]", nullptr},
      {"/hops/0", "\"exit\"", "Hop"},
      {"/bind", "null", "ConnectResponse"},
      {"/install", "1", "ConnectResponse"},
      {"/carrier_alt", "null", nullptr},
      {"/carrier_alt", "1", "ConnectResponse"},
      {"/carrier_next", "false", "ConnectResponse"},
      {"/carrier_refused", "{}", "ConnectResponse"},
      {"/hops/0/role", "1", "Hop"},
      {"/hops/0/endpoint", "null", "Hop"},
      {"/hops/0/pubkey", "[]", "Hop"},
      {"/hops/0/allowed_ips", "\"0.0.0.0/0\"", "Hop"},
      {"/hops/0/allowed_ips", "[null]", "Hop"},
      {"/hops/0/transport", "1", "Hop"},
      {"/hops/0/psk_mode", "null", "Hop"},
      {"/hops/0/keepalive", "65535", nullptr},
      {"/hops/0/keepalive", "65536", "Hop"},
      {"/hops/0/keepalive", "-1", "Hop"},
      {"/hops/0/keepalive", "25.0", "Hop"},
      {"/hops/0/keepalive", "null", "Hop"},
      {"/hops/0/wide_dial", "1", "Hop"},
      {"/hops/0/wide_dial", "null", "Hop"},
      {"/hops/0/alt_ports", "[65536]", "Hop"},
      {"/hops/0/alt_ports", "\"443\"", "Hop"},
      {"/hops/0/alt_ports", "null", "Hop"},
      {"/hops/0/alt_ports", "[0, 443]", nullptr},  // the reader keeps it; the plan refuses it
      {"/hops/0/trailer_v2", "\"true\"", "Hop"},
      {"/hops/0/header_mask", "null", "Hop"},
      {"/hops/0/carrier", "null", nullptr},
      {"/hops/0/carrier", "\"https://x\"", "Carrier"},
      {"/hops/0/carrier/url", "null", "Carrier"},
      {"/hops/0/via", "null", nullptr},
      {"/hops/0/via", "[]", "Via"},
      {"/hops/0/via", "[{\"cc\":\"DE\",\"city\":\"Berlin\"}]", "Via"},
      {"/hops/0/via/city", "1", "Via"},
      {"/hops/0/route_reason", "null", nullptr},
      {"/hops/0/route_reason", "7", "Hop"},
      {"/hops/0/fwd", "\"yes\"", "Hop"},
      {"/hops/1/extra", "{\"deep\":[1,2]}", nullptr},
      {"/extra", "null", nullptr},
  });
}

TEST(ConnectAnswer, ControlCharactersMakeItUnreadable) {
  check_changes({
      {"/hops/1/endpoint", "\"203.0.113.9:51820\\nEndpoint=6.6.6.6:1\"", "Hop"},
      {"/hops/0/allowed_ips", "[\"0.0.0.0/0\",\"::/0\\r\"]", "Hop"},
      {"/session_secret", "\"abc\\u007fdef\"", "ConnectResponse"},
      {"/session_secret", "\"abc\\u0000\"", "ConnectResponse"},
      {"/hops/1/pubkey", "\"AQ\\tE=\"", "Hop"},
      {"/overlay/v4", "\"10.0.0.2/32\\n\"", "Overlay"},
      {"/dns", "[\"1.1.1.1\\u001f\"]", "ConnectResponse"},
      {"/hops/0/via/city", "\"Ber\\u0001lin\"", "Via"},
      {"/install", "\"\\u001b[2J\"", "ConnectResponse"},
      {"/extra", "\"an unknown member may hold \\n\"", nullptr},
      {"/hops/0/via/city", "\"K\\u00f8benhavn \\u0080\"", nullptr},  // above 0x7f is text
  });
}

TEST(ConnectAnswer, RepeatedListedFieldsMakeItUnreadable) {
  struct Case {
    const char* field;  // the member text as written, e.g. "\"session\":"
    const char* first;  // a value inserted before the original member
    const char* record;
  };
  const std::vector<Case> cases = {
      {"\"session\":", "\"s-0\"", "ConnectResponse"},
      {"\"expires_at\":", "1", "ConnectResponse"},
      {"\"carrier_next\":", "null", "ConnectResponse"},
      {"\"hops\":", "[]", "ConnectResponse"},
      {"\"v6\":", "null", "Overlay"},
      {"\"ws\":", "\"wss://a\"", "Push"},
      {"\"endpoint\":", "\"192.0.2.1:1\"", "Hop"},
      {"\"keepalive\":", "25", "Hop"},
      {"\"fwd\":", "true", "Hop"},
      {"\"url\":", "\"https://a\"", "Carrier"},
      {"\"city\":", "\"Berlin\"", "Via"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string text = base_answer();
    // find gives the first occurrence. For "\"endpoint\":" that is the entry hop, because kEntry
    // comes first in the hops array.
    const size_t at = text.find(c.field);
    ASSERT_NE(at, std::string::npos);
    // The copy is inserted just before the original member, so, for example, the answer starts
    // {"session":"s-0","session":"s-1",... and only the repeat makes it unreadable.
    text.insert(at, fmt::format("{}{},", c.field, c.first));
    auto r = decode_connect_response(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(fmt::format("struct {}", c.record)), std::string::npos) << r.error();
    // error() is called directly; the decoder has already refused this text, so the reader is
    // expected to fail as well.
    EXPECT_EQ(parse_connect_answer(200, text).error(), ReasonCode::CpBadRequest);
  }
  // An unknown member given twice is still ignored.
  std::string text = base_answer();
  // Position 1 is just past the opening brace. This puts the repeated unknown member first in the
  // top-level object.
  text.insert(1, R"("x":1,"x":2,)");
  EXPECT_TRUE(decode_connect_response(text));
}

TEST(ConnectAnswer, StatusAndFraming) {
  struct Case {
    const char* name;
    uint16_t status;
    std::string body;
    std::optional<ReasonCode> want;  // none: read
  };
  // Only status 200 with exactly one JSON value, allowing surrounding whitespace, reads as an
  // answer. A 200 error body is CpBadRequest. Named errors under 400, 401 and 409 map to their
  // reason codes. A 201 with a good body and a 502 HTML page both give CpUnreachable.
  const std::vector<Case> cases = {
      {"trailing data", 200, base_answer() + "x", ReasonCode::CpBadRequest},
      {"a second value", 200, base_answer() + " {}", ReasonCode::CpBadRequest},
      {"trailing whitespace", 200, " " + base_answer() + " \r\n\t", std::nullopt},
      {"empty 200", 200, "", ReasonCode::CpBadRequest},
      {"an error body under 200", 200, R"({"error":"ticket_in_use"})", ReasonCode::CpBadRequest},
      {"401 ticket_expired", 401, R"({"error":"ticket_expired"})", ReasonCode::CpTicketExpired},
      {"409 ticket_in_use", 409, R"({"error":"ticket_in_use"})", ReasonCode::CpTicketInUse},
      {"400 epoch_unknown", 400, R"({"error":"epoch_unknown"})", ReasonCode::CpEpochUnknown},
      {"502 with HTML", 502, "<html><body>Bad Gateway</body></html>", ReasonCode::CpUnreachable},
      {"201 with a good answer", 201, base_answer(), ReasonCode::CpUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_connect_answer(c.status, c.body);
    if (!c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, base_response());
    } else {
      ASSERT_FALSE(r);
      // Comparing the reason code strings makes a mismatch print readable names instead of enum
      // values.
      EXPECT_EQ(reason_code_str(r.error()), reason_code_str(*c.want));
    }
  }
}

TEST(ConnectAnswer, ErrorTextsNeverQuoteTheSecret) {
  // These bodies are broken in four ways around the secret value: trailing junk, a missing closing
  // brace, a bad escape, and the wrong type. The error text must not echo the value in any of
  // them.
  const std::vector<std::string> bodies = {
      R"({"session_secret":"TOPSECRET" x})",
      R"({"session_secret":"TOPSECRET")",
      R"({"session_secret":"TOPSECRET\q"})",
      R"({"session_secret":["TOPSECRET"]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto r = decode_connect_response(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("TOPSECRET"), std::string::npos) << r.error();
  }
}

// ---- the hops ----

Hop hop(const char* role, const char* endpoint, bool wide_dial = false,
        std::vector<uint16_t> alt_ports = {}) {
  // Builds a hop with only the fields the hop helpers read. The rest keep their defaults.
  Hop h;
  h.role = role;
  h.endpoint = endpoint;
  h.wide_dial = wide_dial;
  h.alt_ports = std::move(alt_ports);
  return h;
}

TEST(Hops, ExitAndEntry) {
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    int want_exit;   // index, or -1
    int want_entry;  // index, or -1
  };
  // In this table, the exit is the first hop whose role is exactly "exit", or the last hop when
  // none matches. The entry is never the exit hop and never a hop whose role is exactly "exit", so
  // the two-exit chain has none.
  const std::vector<Case> cases = {
      {"empty", {}, -1, -1},
      {"only the exit", {hop("exit", "a:1")}, 0, -1},
      {"entry then exit", {hop("entry", "a:1"), hop("exit", "b:2")}, 1, 0},
      {"exit then entry", {hop("exit", "a:1"), hop("entry", "b:2")}, 0, 1},
      {"no exit role: the last", {hop("entry", "a:1"), hop("middle", "b:2")}, 1, 0},
      {"two exits: the first", {hop("exit", "a:1"), hop("exit", "b:2")}, 0, -1},
      {"three hops", {hop("entry", "a:1"), hop("middle", "b:2"), hop("exit", "c:3")}, 2, 0},
      {"role compared exactly", {hop("Exit", "a:1"), hop("exit ", "b:2")}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hop* e = exit_hop(c.hops);
    const Hop* n = entry_hop(c.hops);
    // A pointer difference from data() turns the returned pointer into an index. The expected
    // result is -1 when the helper returns null.
    EXPECT_EQ(e ? e - c.hops.data() : -1, c.want_exit);
    EXPECT_EQ(n ? n - c.hops.data() : -1, c.want_entry);
  }
}

TEST(Hops, EndpointPort) {
  // The expected results: the port follows the last colon only when the host has no other colon or
  // is bracketed. It is decimal digits only, with leading zeros allowed as in 00443. It must be 0
  // to 65535, and 0 is accepted. A sign, a blank or an empty port refuses the whole endpoint.
  const std::vector<std::pair<const char*, std::optional<uint16_t>>> cases = {
      {"198.51.100.1:51820", 51820},
      {"[2001:db8::1]:443", 443},
      {"host.example:65535", 65535},
      {"host.example:0", 0},
      {"host.example:00443", 443},
      {"host.example:65536", std::nullopt},
      {"host.example:123456", std::nullopt},
      {"host.example:", std::nullopt},
      {"host.example", std::nullopt},
      {"host.example:+443", std::nullopt},
      {"host.example:44 3", std::nullopt},
      {"2001:db8::1", std::nullopt},  // an unbracketed IPv6 address has no port
      {"[2001:db8::1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [endpoint, want] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(endpoint_port(endpoint), want);
  }
}

TEST(Hops, PortRotationSetting) {
  struct Case {
    std::optional<int64_t> interval;
    bool allowed, wide_dial, no_port_list;
    RotationSetting want;
  };
  // In this table, the first flag is set only when the interval is positive, rotation is allowed
  // and a port list exists. The interval is copied as given, -5 included, and is 0 without a
  // record. The third flag is set when rotation is not allowed, the exit is not wide, or there is
  // no port list.
  const std::vector<Case> cases = {
      {std::nullopt, true, true, false, {false, 0, false}},
      {std::nullopt, true, false, false, {false, 0, true}},
      {std::nullopt, false, true, false, {false, 0, true}},
      {std::nullopt, true, true, true, {false, 0, true}},
      {0, true, true, false, {false, 0, false}},
      {-5, true, true, false, {false, -5, false}},
      {300, true, true, false, {true, 300, false}},
      {300, true, true, true, {false, 300, true}},
      {300, true, false, false, {true, 300, true}},
      {300, true, false, true, {false, 300, true}},
      {300, false, true, false, {false, 300, true}},
      {300, false, false, true, {false, 300, true}},
  };
  for (const Case& c : cases) {
    // -999 only stands in for an absent interval in the trace label; it is never passed to the
    // code under test.
    SCOPED_TRACE(fmt::format("interval {} allowed {} wide {} no_list {}",
                             c.interval ? *c.interval : -999, c.allowed, c.wide_dial,
                             c.no_port_list));
    std::optional<RotationRecord> record;
    if (c.interval) record = RotationRecord{*c.interval};
    EXPECT_EQ(port_rotation_setting(record, c.allowed, c.wide_dial, c.no_port_list), c.want);
  }
}

TEST(Hops, PlanHopEndpoints) {
  using Ports = std::vector<uint16_t>;
  // Builds an entry-then-exit chain. The alternative ports sit on the entry hop and the wide_dial
  // flag on the exit hop, which matches where the plan reads each one.
  auto chain = [](bool wide, Ports alt, const char* entry_ep = "198.51.100.1:51820") {
    return std::vector<Hop>{hop("entry", entry_ep, false, std::move(alt)),
                            hop("exit", "203.0.113.9:51821", wide)};
  };
  // The single exit carries alternative ports, yet every single-hop case expects no port list,
  // because a chain with no entry hop always dials the exit.
  const std::vector<Hop> single = {hop("exit", "203.0.113.9:51821", true, {443})};
  const Ports good = {443, 8443};
  const std::optional<RotationRecord> rec = RotationRecord{600};
  const std::optional<RotationRecord> zero = RotationRecord{0};
  const std::optional<RotationRecord> none;
  constexpr char kExitEp[] = "203.0.113.9:51821";
  constexpr char kEntryEp[] = "198.51.100.1:51820";
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    uint32_t mode;
    std::optional<RotationRecord> record;
    bool allowed;
    HopPlan want;
  };
  // The cases expect the port list to be the entry endpoint's port followed by the alternatives,
  // in order. For example, 51820 then 443, 8443 gives "51820,443,8443". Any repeat, a zero port,
  // no alternatives, an unreadable entry port, a non-wide exit, or rotation not allowed leaves the
  // list empty and sets the third rotation flag.
  const std::vector<Case> cases = {
      // Mode 0 and chains without an entry hop dial the exit.
      {"single hop, mode 0", single, 0, rec, true, {kExitEp, {}, {}, {true, 600, false}, false}},
      {"single hop, mode 3", single, 3, rec, true, {kExitEp, {}, {}, {true, 600, false}, false}},
      {"single hop, mode 2, not allowed",
       single,
       2,
       rec,
       false,
       {kExitEp, {}, {}, {false, 600, true}, false}},
      {"chain, mode 0",
       chain(true, good),
       0,
       rec,
       true,
       {kExitEp, {}, {}, {true, 600, false}, false}},
      {"chain, mode 0, exit not wide",
       chain(false, good),
       0,
       none,
       true,
       {kExitEp, {}, {}, {false, 0, true}, false}},
      // Mode 1 relays through the entry hop and still dials the exit.
      {"chain, mode 1",
       chain(true, good),
       1,
       rec,
       true,
       {kExitEp, kEntryEp, {}, {true, 600, false}, false}},
      {"chain, mode 1, record 0",
       chain(true, good),
       1,
       zero,
       true,
       {kExitEp, kEntryEp, {}, {false, 0, false}, false}},
      // Modes 2 and 3 dial the entry hop.
      {"mode 3, 51820,443,8443",
       chain(true, good),
       3,
       rec,
       true,
       {kEntryEp, {}, "51820,443,8443", {true, 600, false}, true}},
      {"mode 2, 51820,443,8443",
       chain(true, good),
       2,
       rec,
       true,
       {kEntryEp, {}, "51820,443,8443", {true, 600, false}, true}},
      {"mode 3, list without a record",
       chain(true, good),
       3,
       none,
       true,
       {kEntryEp, {}, "51820,443,8443", {false, 0, false}, true}},
      {"mode 3, list with a zero interval",
       chain(true, good),
       3,
       zero,
       true,
       {kEntryEp, {}, "51820,443,8443", {false, 0, false}, true}},
      {"mode 3, repeat of the endpoint port",
       chain(true, {443, 51820, 8443}),
       3,
       rec,
       true,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 3, repeat among alternatives",
       chain(true, {443, 443}),
       3,
       rec,
       true,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 3, a zero port",
       chain(true, {443, 0}),
       3,
       rec,
       true,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 3, no alternatives",
       chain(true, {}),
       3,
       rec,
       true,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 3, endpoint without a port",
       chain(true, good, "relay.example"),
       3,
       rec,
       true,
       {"relay.example", {}, {}, {false, 600, true}, true}},
      {"mode 3, port not a number",
       chain(true, good, "relay.example:x443"),
       3,
       rec,
       true,
       {"relay.example:x443", {}, {}, {false, 600, true}, true}},
      {"mode 3, bracketed IPv6 entry",
       chain(true, good, "[2001:db8::7]:51820"),
       3,
       rec,
       true,
       {"[2001:db8::7]:51820", {}, "51820,443,8443", {true, 600, false}, true}},
      {"mode 3, unbracketed IPv6 entry",
       chain(true, good, "2001:db8::7"),
       3,
       rec,
       true,
       {"2001:db8::7", {}, {}, {false, 600, true}, true}},
      {"mode 3, exit not wide",
       chain(false, good),
       3,
       rec,
       true,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 2, rotation not allowed",
       chain(true, good),
       2,
       rec,
       false,
       {kEntryEp, {}, {}, {false, 600, true}, true}},
      {"mode 2, not allowed, no record",
       chain(true, good),
       2,
       none,
       false,
       {kEntryEp, {}, {}, {false, 0, true}, true}},
      {"mode 7 acts as always",
       chain(true, good),
       7,
       rec,
       true,
       {kEntryEp, {}, "51820,443,8443", {true, 600, false}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_hop_endpoints(c.hops, c.mode, c.record, c.allowed);
    // Every non-empty chain in the table yields a plan. Only the empty chain below is refused.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->endpoint, c.want.endpoint);
    EXPECT_EQ(plan->relay_endpoint, c.want.relay_endpoint);
    EXPECT_EQ(plan->ports, c.want.ports);
    EXPECT_EQ(plan->rotation, c.want.rotation);
    EXPECT_EQ(plan->via_entry, c.want.via_entry);
  }
  // An empty chain has neither an exit nor an entry hop, so every mode refuses it with
  // CpBadRequest rather than returning an empty plan.
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    auto empty = plan_hop_endpoints({}, mode, rec, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ReasonCode::CpBadRequest);
  }
}

TEST(Hops, RotationRecordComesFromTheMarket) {
  Market m;
  m.port_rotation_secs = 900;
  // The record copies the market's port_rotation_secs unchanged; 900 stays 900.
  EXPECT_EQ(RotationRecord::of(m).interval_secs, 900);
}

}  // namespace
}  // namespace zq::service
