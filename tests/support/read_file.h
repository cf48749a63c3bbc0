// The whole of a file as text, for tests that compare what a program wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace zq::test_support {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zq::test_support
