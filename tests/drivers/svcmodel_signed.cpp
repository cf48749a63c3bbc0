// svcmodel catalog-check: acceptance of a signed catalog or token-epoch list under given keys.
// svcmodel sign: the signed headers of one request under a given device seed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "drivers/svcmodel.h"
#include "service/device_key.h"
#include "service/signed_doc.h"

namespace zq::svcmodel {
namespace {

using namespace zq::service;  // NOLINT: the operations are what this file drives

// "--name value" options and positional arguments; flags listed in `flags` take no value.
struct Parsed {
  // Options keep the order they were given in, and a repeated option is stored each time it
  // appears. Valueless flags are stored with an empty value, so has_value on get tests whether
  // they are present.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  // This is a linear scan in which the first occurrence wins. For example, "--now 5 --now 7"
  // yields "5".
  std::optional<std::string> get(const std::string& name) const {
    for (const auto& [n, v] : options)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Any argument starting with "--" is an option. An option not listed in flags takes the next
// argument as its value, even if that argument also starts with "--". A value option given last
// makes the whole parse fail. For example, {"--keys","a,b","doc","sig"} gives the option (--keys,
// a,b) and the positionals doc and sig.
std::optional<Parsed> parse_args(const Args& args, const std::vector<std::string>& flags) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      p.positional.push_back(a);
      continue;
    }
    bool is_flag = false;
    for (const auto& f : flags) is_flag = is_flag || f == a;
    if (is_flag) {
      p.options.emplace_back(a, "");
    } else if (i + 1 < args.size()) {
      p.options.emplace_back(a, args[++i]);
    } else {
      return std::nullopt;
    }
  }
  return p;
}

// The whole string must be a base-10 integer. Trailing characters, an empty string, or a value
// outside long long (strtoll sets errno) all give none. A sign is accepted.
std::optional<int64_t> int_of(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // Empty input is tested separately because strtoll on "" leaves end at the terminating null,
  // which would otherwise pass the check.
  if (s.empty() || *end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// Exits 2 on bad usage or an unreadable file, 1 with "refused <reason>" when the document is not
// accepted, and 0 after printing the document's generated-at value.
int run_catalog_check(const Args& args) {
  constexpr const char* kUsage =
      "usage: svcmodel catalog-check --keys K1,K2 DOC SIG --main locations|epochs [--last L] "
      "--now N\n";
  auto p = parse_args(args, {});
  auto keys_text = p ? p->get("--keys") : std::nullopt;
  auto main = p ? p->get("--main") : std::nullopt;
  auto now = p ? p->get("--now") : std::nullopt;
  if (!p || !keys_text || !main || !now || p->positional.size() != 2 ||
      (*main != "locations" && *main != "epochs") || !int_of(*now)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::optional<int64_t> last;
  if (auto l = p->get("--last")) {
    last = int_of(*l);
    if (!last) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::vector<std::string> key_texts;
  // Splits the key list on commas and keeps empty pieces: "K1,K2" gives K1 and K2, and "K1," gives
  // K1 and an empty key. On the last piece comma is npos, and substr clamps the length to the end
  // of the string.
  for (size_t start = 0;;) {
    size_t comma = keys_text->find(',', start);
    key_texts.push_back(keys_text->substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // These views point into key_texts, which must outlive the call that uses them.
  std::vector<std::string_view> keys(key_texts.begin(), key_texts.end());
  auto doc = read_input(p->positional[0]);
  auto sig = read_input(p->positional[1]);
  // Both files are read before this check, so each unreadable one gets its own message.
  if (!doc || !sig) return 2;
  auto g =
      catalog_generated_at(*doc, *sig, *main == "epochs" ? MainList::Epochs : MainList::Locations,
                           last, *int_of(*now), keys);
  if (!g) {
    std::string_view reason = reason_code_str(g.error());
    // An empty reason string is printed as "-" so that the line always has two words.
    std::printf("refused %s\n", reason.empty() ? "-" : std::string(reason).c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(*g));
  return 0;
}

int run_sign(const Args& args) {
  constexpr const char* kUsage =
      "usage: svcmodel sign --seed HEX --method M --path P --body-file F --time T [--device]\n";
  auto p = parse_args(args, {"--device"});
  auto seed_hex = p ? p->get("--seed") : std::nullopt;
  auto method = p ? p->get("--method") : std::nullopt;
  auto path = p ? p->get("--path") : std::nullopt;
  auto body_file = p ? p->get("--body-file") : std::nullopt;
  auto time = p ? p->get("--time") : std::nullopt;
  auto seed = seed_hex ? hex_decode(*seed_hex) : std::nullopt;
  // A missing or unparsable time becomes -1, so the single now < 0 test rejects it together with
  // negative times.
  const int64_t now = time ? int_of(*time).value_or(-1) : -1;
  // The seed must decode to exactly 32 bytes, which the fixed-size copy below depends on.
  // Positional arguments are refused.
  if (!p || !seed || seed->size() != 32 || !method || !path || !body_file || now < 0 ||
      !p->positional.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto body = read_input(*body_file);
  if (!body) return 2;
  std::array<uint8_t, 32> seed_bytes{};
  std::copy(seed->begin(), seed->end(), seed_bytes.begin());
  const DeviceKey key = device_key_from_secret(seed_bytes);
  auto headers = sign_request_headers(key, *method, *path, *body, static_cast<uint64_t>(now),
                                      p->get("--device").has_value());
  if (!headers) {
    std::printf("refused %s\n", std::string(reason_code_str(headers.error())).c_str());
    return 1;
  }
  // Headers print one per line as "name: value", in the order they are returned.
  for (const auto& [name, value] : *headers) std::printf("%s: %s\n", name.c_str(), value.c_str());
  return 0;
}

[[maybe_unused]] const bool signed_added = add_subcommands({
    {"catalog-check",
     "catalog-check --keys K1,K2 DOC SIG --main locations|epochs [--last L] --now N",
     run_catalog_check},
    {"sign", "sign --seed HEX --method M --path P --body-file F --time T [--device]", run_sign},
});

}  // namespace
}  // namespace zq::svcmodel
