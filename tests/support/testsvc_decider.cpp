// Linked only into zq-testsvc: with ZQ_TEST_DECIDER_FILE set, route improvement asks that file
// instead of the strategy's decider. Each answer written there is taken once (the file is moved
// away before it is read), so a test scripts one decision at a time and the next tick finds no
// answer, which the step reads as the decider having nothing to say.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/improve.h"
#include "base/file_read.h"

namespace {

std::string g_answer_path;

std::optional<std::string> scripted_answer(std::string_view /*request*/) {
  const std::string taken = g_answer_path + ".taken";
  if (std::rename(g_answer_path.c_str(), taken.c_str()) != 0) return std::nullopt;
  auto text = zq::read_file_if_exists(taken);
  std::remove(taken.c_str());
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

const bool g_installed = [] {
  const char *path = std::getenv("ZQ_TEST_DECIDER_FILE");
  if (path == nullptr || *path == '\0') return false;
  g_answer_path = path;
  zq::agent::set_test_decider(scripted_answer);
  return true;
}();

}  // namespace
