// The zq program: every command starts here.
#include <string>
#include <vector>

#include "cli/commands_stub.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  zq::cli::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  zq::cli::install_logger(args);
  return zq::cli::run_main(args, zq::cli::Streams{}, zq::cli::default_drivers());
}
