// Decider subcommands:
//   decide                 an ImproveIn on standard input, the ImproveOut on standard output;
//                          exit 1 and no output when the request is invalid
//   rank FILE MEMORY [NOW] a place document (as the decider reads it; "-" for standard input)
//                          and a memory line; the ranked places as JSON lines, best first. NOW
//                          (Unix seconds) defaults to the start of the document's day.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "drivers/svcmodel.h"
#include "strategy/decider.h"
#include "strategy/ranking.h"

namespace zq::svcmodel {
namespace {

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int decide(const Args& args) {
  if (!args.empty()) {
    std::fputs("usage: svcmodel decide < REQUEST\n", stderr);
    return 2;
  }
  auto out = strategy::strategy_call(read_stdin());
  if (!out) return 1;
  std::printf("%s\n", out->c_str());
  return 0;
}

int rank(const Args& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fputs("usage: svcmodel rank FILE MEMORY [NOW]\n", stderr);
    return 2;
  }
  std::optional<std::string> text = args[0] == "-" ? read_stdin() : read_input(args[0]);
  if (!text) return 1;
  auto doc = json::parse(*text, {.refuse_duplicates = true});
  auto place = doc ? strategy::read_place_in(*doc) : std::nullopt;
  if (!place) {
    std::fprintf(stderr, "svcmodel: %s is not a place document\n", args[0].c_str());
    return 1;
  }
  uint64_t now = uint64_t{place->today} * strategy::kDaySeconds;
  if (args.size() == 3) {
    const std::string& n = args[2];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), now);
    if (ec != std::errc() || end != n.data() + n.size()) {
      std::fprintf(stderr, "svcmodel: NOW must be Unix seconds, not %s\n", n.c_str());
      return 2;
    }
  }
  strategy::BookLine line = strategy::parse_book_line(args[1]);
  strategy::RankInput in;
  in.tier = place->tier;
  in.today = place->today;
  in.now = now;
  in.placement_cc = place->placement_cc;
  in.censored = place->censored;
  in.line = &line;
  in.avoid_cc = place->catalog.smart_avoid_cc;
  auto ranking = strategy::rank_places(place->catalog.locations, in);
  for (const auto& r : ranking.rows) {
    json::Json row = {{"id", r.id},
                      {"step", r.step},
                      {"level", r.level},
                      {"base", r.base},
                      {"far", r.far},
                      {"avoided", r.avoided},
                      {"has_sample", r.has_sample},
                      {"load_bucket", r.load_bucket},
                      {"estimate", r.estimate}};
    std::printf("%s\n", json::dump_line(row).c_str());
  }
  return 0;
}

const bool decider_added = add_subcommands({
    {"decide", "decide < REQUEST", decide},
    {"rank", "rank FILE MEMORY [NOW]", rank},
});

}  // namespace
}  // namespace zq::svcmodel
