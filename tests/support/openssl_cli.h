// The openssl command as an independent party in tests: keys it makes, signatures it computes
// or checks, in a temporary directory removed at the end.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zq::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zq-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }

  // Runs a shell command in this directory, its output discarded; true on exit status 0.
  bool run(const std::string& command) const {
    const std::string full = "cd '" + path_ + "' && " + command + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

 private:
  std::string path_;
};

}  // namespace zq::testing
