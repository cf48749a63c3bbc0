// Small helpers of the tests that drive real `zq run` processes: shell commands, background
// processes, fresh keys from `zq genkey`, file checks, socket paths and waiting for a condition
// with a bound that only keeps a broken build from hanging.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_signals.h"
#include "support/stand_in_devices.h"

namespace zq::test_support {

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string socket_path(const std::string& iface) {
  return "/var/run/quorvelle/" + iface + ".sock";
}

template <typename F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

struct ShResult {
  int status = -1;
  std::string out;
};

// Test-made command lines only: every name in them is one this file chose. Standard output and
// error are kept apart so a command's stdout can be checked on its own.
inline ShResult sh(const std::string& command, std::string* err = nullptr) {
  ShResult r;
  std::string full = command;
  std::string err_file;
  if (err != nullptr) {
    char tmpl[] = "/tmp/zq-show-live-err-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    err_file = tmpl;
    full += " 2>" + err_file;
  } else {
    full += " 2>&1";
  }
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  if (err != nullptr) {
    std::ifstream in(err_file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    *err = s.str();
    ::unlink(err_file.c_str());
  }
  return r;
}

// A background process with standard output and error in one log file. Unless it has already
// been waited for, it is stopped when the value goes: SIGTERM, then SIGKILL after 10 s.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setpgid(0, 0);
      unblock_signals_for_exec();
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    int st;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_); }
  void signal(int signo) const { ::kill(pid_, signo); }

  // The exit status, or nothing while it runs past the bound.
  std::optional<int> wait_exit(std::chrono::seconds bound = std::chrono::seconds(30)) {
    eventually(
        [&] {
          if (status_) return true;
          int st;
          if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
          return status_.has_value();
        },
        bound);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

struct KeyPair {
  std::string priv;
  std::string pub;
};

inline std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline KeyPair new_keys() {
  KeyPair k;
  k.priv = chomp(sh(std::string(ZQ_BINARY) + " genkey").out);
  k.pub = chomp(sh("echo " + k.priv + " | " + ZQ_BINARY + " pubkey").out);
  return k;
}

// Whether a `zq run` says its tunnel is up within the usual bound.
inline bool comes_up(const Child& zq) {
  return eventually([&] { return zq.log().find("quantum is up") != std::string::npos; });
}

}  // namespace zq::test_support
