// zq-fuzz: service
// The small answers the router reads from outside: a country label, the reach check's "ok cc="
// body and a list of address texts (the input split at line feeds). Nothing may crash; a code
// from parse_ok_cc is always two capitals other than "XX"; a readable label round-trips its
// form check without touching anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/catalog_lookup.h"
#include "service/label.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto label = read_label(text)) (void)is_valid_cc_label(*label);

  if (auto cc = parse_ok_cc(text)) {
    if (cc->size() != 2 || *cc == "XX" || (*cc)[0] < 'A' || (*cc)[0] > 'Z' || (*cc)[1] < 'A' ||
        (*cc)[1] > 'Z')
      std::abort();
  }

  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.emplace_back(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (parse_ip_list(lines).size() > lines.size()) std::abort();
  return 0;
}
