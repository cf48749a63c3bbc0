// Real name servers for the resolver tests, each a child process stopped when its value goes:
// dnsmasq as the plain DNS server (optionally logging every query it is asked), and dnsdist in
// front of it serving DNS-over-HTTPS (RFC 8484 over HTTP/1.1) with a certificate of the wire
// tests' CA.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "engine_host/dns_message.h"
#include "engine_host/dns_udp.h"
#include "wire/tls_test_util.h"

namespace zq::engine_host::testing {

// A fresh temporary directory, removed with its contents.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/zq-dns-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
};

inline pid_t spawn_quiet(std::vector<std::string> args, const std::string& output = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// dnsmasq on <address>:<port> with the given record options ("--host-record=...",
// "--cname=...", "--address=/name/" for NXDOMAIN). With a log path, every query it is asked
// lands there as "query[A] name from ...".
struct Dnsmasq {
  pid_t pid = -1;
  std::string address;
  uint16_t port = 0;
  std::string log;

  Dnsmasq(std::string listen, uint16_t at, const std::vector<std::string>& records,
          std::string log_path = "")
      : address(std::move(listen)), port(at), log(std::move(log_path)) {
    std::vector<std::string> args{
        "dnsmasq",           "--no-daemon", "--conf-file=/dev/null",
        "--no-resolv",       "--no-hosts",  "--listen-address=" + address,
        "--bind-interfaces", "--pid-file=", "--port=" + std::to_string(port),
    };
    if (!log.empty()) {
      args.push_back("--log-queries");
      args.push_back("--log-facility=" + log);
    }
    args.insert(args.end(), records.begin(), records.end());
    pid = spawn_quiet(std::move(args));
  }
  ~Dnsmasq() { stop_child(pid); }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Waits until the server answers a query for `name`.
  bool ready(const std::string& name) const {
    UdpResolverConfig c;
    c.server_port = port;
    c.timeout_ms = 100;
    for (int i = 0; i < 100; ++i) {
      if (udp_exchange(0, *IpAddress::parse(address), name, kDnsTypeA, c)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The queries logged so far, each as "<TYPE> <name>" ("A svc.test", "AAAA svc.test").
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("query[");
      if (at == std::string::npos) continue;
      const size_t close = line.find("] ", at);
      const size_t from = line.find(" from ", close);
      if (close == std::string::npos || from == std::string::npos) continue;
      out.push_back(line.substr(at + 6, close - at - 6) + " " +
                    line.substr(close + 2, from - close - 2));
    }
    return out;
  }
  // Waits until `count` queries have been logged (dnsmasq writes its log a moment later than
  // it answers), then returns them.
  std::vector<std::string> queries_once(size_t count) const {
    for (int i = 0; i < 250; ++i) {
      auto q = queries();
      if (q.size() >= count) return q;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return queries();
  }
};

// dnsdist serving DNS-over-HTTPS on <address>:<port> for every address given (the path
// "/dns-query", the wire tests' leaf certificate for "test.zq.example"), forwarding to one
// dnsmasq. It asks nothing outside: no security poll, and the backend is declared up so no
// health-check queries reach it.
struct Dnsdist {
  pid_t pid = -1;
  ScratchDir dir;

  Dnsdist(const std::vector<std::string>& addresses, uint16_t port, const Dnsmasq& backend) {
    const auto& certs = wire::testing::Certs::get();
    std::ostringstream conf;
    conf << "setSecurityPollSuffix('')\n";
    // Plain DNS on a free port of its own, so that nothing claims port 53.
    conf << "setLocal('127.0.0.1:" << wire::testing::free_port() << "')\n";
    conf << "newServer({address='" << backend.address << ":" << backend.port << "'}):setUp()\n";
    for (const std::string& a : addresses) {
      const std::string at = a.find(':') == std::string::npos ? a : "[" + a + "]";
      conf << "addDOHLocal('" << at << ":" << port << "', '" << certs.path("leaf.pem") << "', '"
           << certs.path("leaf.key") << "', '/dns-query')\n";
    }
    const std::string file = dir.write("dnsdist.conf", conf.str());
    pid = spawn_quiet({"dnsdist", "--supervised", "--disable-syslog", "-C", file},
                      dir.path + "/dnsdist.out");
    for (const std::string& a : addresses) listening_ = listening_ && wait_listening(a, port);
  }
  ~Dnsdist() { stop_child(pid); }
  Dnsdist(const Dnsdist&) = delete;
  Dnsdist& operator=(const Dnsdist&) = delete;

  bool ready() const { return pid > 0 && listening_; }
  std::string output() const {
    std::ifstream in(dir.path + "/dnsdist.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static bool wait_listening(const std::string& address, uint16_t port) {
    const SocketAddr at(*IpAddress::parse(address), port);
    for (int i = 0; i < 250; ++i) {
      UniqueFd fd(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), at.raw(), at.length()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool listening_ = true;
};

}  // namespace zq::engine_host::testing
