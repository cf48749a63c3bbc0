// zq-fuzz: engine
// The route hint answer reader fed any body. It must either refuse the body or give an answer
// whose "net" is a text and a u32 and whose slice names only known roads and families; what it
// took must read back the same once written in the object form.
#include "engine/hint_answer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "engine/report_records.h"

using namespace zq;
using namespace zq::engine;

namespace {

constexpr const auto& kRoads = kReachRoadNames;

json::Json object_form(const HintAnswer& a) {
  json::Json o = json::Json::object();
  o["v"] = a.v;
  if (a.net) o["net"] = {{"cc", a.net->cc}, {"asn", a.net->asn}};
  if (a.slice) {
    json::Json s = {{"d", a.slice->d}, {"t0", a.slice->t0}, {"udp_policed", a.slice->udp_policed}};
    if (a.slice->fam_first) s["fam_first"] = *a.slice->fam_first;
    o["slice"] = std::move(s);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto answer = read_hint_answer(body);
  if (!answer) return 0;
  if (answer->slice) {
    for (const auto& road : answer->slice->t0)
      if (std::find(kRoads.begin(), kRoads.end(), road) == kRoads.end()) std::abort();
    if (answer->slice->fam_first && *answer->slice->fam_first != "v4" &&
        *answer->slice->fam_first != "v6")
      std::abort();
  }
  const auto again = read_hint_answer(json::dump_line(object_form(*answer)));
  if (!again || !(*again == *answer)) std::abort();
  return 0;
}
