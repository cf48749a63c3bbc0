// The driver's entry: finds the subcommand in the table that the group files filled and runs it.
#include "drivers/svcmodel.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/file_read.h"

namespace zq::svcmodel {
namespace {

// A function-local table, so that group files may add to it from their static initialisers in
// any order.
std::map<std::string_view, Subcommand>& table() {
  static std::map<std::string_view, Subcommand> rows;
  return rows;
}

int usage() {
  std::fputs("usage: svcmodel <subcommand> [args]\n", stderr);
  for (const auto& [name, row] : table())
    std::fprintf(stderr, "  svcmodel %.*s\n", static_cast<int>(row.usage.size()), row.usage.data());
  return 2;
}

}  // namespace

bool add_subcommands(std::initializer_list<Subcommand> rows) {
  for (const auto& row : rows) {
    if (!table().emplace(row.name, row).second) {
      std::fprintf(stderr, "svcmodel: subcommand %.*s added twice\n",
                   static_cast<int>(row.name.size()), row.name.data());
      std::abort();
    }
  }
  return true;
}

std::optional<std::string> read_input(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) std::fprintf(stderr, "svcmodel: cannot read %s\n", path.c_str());
  return text;
}

}  // namespace zq::svcmodel

int main(int argc, char** argv) {
  using zq::svcmodel::table;
  if (argc < 2) return zq::svcmodel::usage();
  auto it = table().find(argv[1]);
  if (it == table().end()) {
    std::fprintf(stderr, "svcmodel: unknown subcommand %s\n", argv[1]);
    return zq::svcmodel::usage();
  }
  zq::svcmodel::Args args(argv + 2, argv + argc);
  return it->second.run(args);
}
