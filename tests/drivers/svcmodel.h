// svcmodel: the developer driver that runs the service model's readers on files and prints what
// they made, for tests and for looking at documents by hand. Never installed.
//
// Each group of subcommands lives in its own file tests/tools/svcmodel_<group>.cpp and adds its
// rows to the table at start-up:
//
//   namespace {
//   [[maybe_unused]] const bool added = zq::svcmodel::add_subcommands({
//       {"catalog", "catalog FILE", run_catalog},
//   });
//   }
//
// A subcommand gets the arguments after its name, writes its result to standard output and
// returns the exit status.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::svcmodel {

using Args = std::vector<std::string>;

struct Subcommand {
  std::string_view name;
  std::string_view usage;  // the subcommand's line in the usage text, from its name on
  int (*run)(const Args& args);
};

// Adds rows to the table; a name given twice ends the program at start-up. Returns true so
// that a group file can call it in a static initialiser.
bool add_subcommands(std::initializer_list<Subcommand> rows);

// The whole file, or none (with a message on standard error) when it cannot be read.
std::optional<std::string> read_input(const std::string& path);

}  // namespace zq::svcmodel
