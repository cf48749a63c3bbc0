// The wire lab's nginx answering as the build's own service hosts: a certificate per host under
// the lab's CA, the names in the namespace's hosts file, GET /healthz answered "ok cc=DE", the
// session socket passed to the lab's WebSocket peer, and an access log per host with nginx's
// connection serial and request count ("<conn> <requests> <uri>" in <host>.access).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/wire_lab.h"

namespace zq::engine_host::testing {

inline constexpr const char* kApi = "api.zq.invalid";
inline constexpr const char* kSess = "sess.zq.invalid";

struct ServiceHost {
  std::string name;
  std::string keepalive;  // nginx's keepalive_timeout: "0" closes after every answer
};

inline std::string service_server_block(const test_support::WireLab& lab, const ServiceHost& h) {
  const std::string ws = test_support::WireLab::kWs;
  return "  server {\n    listen " + ws + ":443 ssl;\n    server_name " + h.name +
         ";\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + lab.path(h.name + ".pem") +
         ";\n    ssl_certificate_key " + lab.path(h.name + ".key") + ";\n    access_log " +
         lab.path(h.name + ".access") + " connlog;\n    keepalive_timeout " + h.keepalive +
         ";\n    location = /healthz {\n      default_type text/plain;\n" +
         "      return 200 \"ok cc=DE\";\n    }\n    location /v1/session/ {\n" +
         "      proxy_pass http://" + ws + ":8080;\n      proxy_http_version 1.1;\n" +
         "      proxy_set_header Upgrade $http_upgrade;\n" +
         "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
}

// After lab.enter(): certificates, hosts file and nginx for `hosts`. False when a step failed.
inline bool start_service_hosts(test_support::WireLab& lab, const std::vector<ServiceHost>& hosts) {
  std::string servers = "  log_format connlog \"$connection $connection_requests $request_uri\";\n";
  std::ofstream names(lab.path("hosts"), std::ios::app);  // the bind-mounted file itself
  for (const auto& h : hosts) {
    const std::string n = lab.path(h.name);
    const std::string make =
        "cd " + lab.dir_ + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " +
        "-subj /CN=" + h.name + " -keyout " + n + ".key -out " + n + ".csr 2>/dev/null && " +
        "printf 'subjectAltName=DNS:" + h.name + "\\nextendedKeyUsage=serverAuth\\n' > " + n +
        ".ext && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
        "-days 2 -extfile " + n + ".ext -out " + n + ".pem 2>/dev/null";
    if (test_support::sh(make).status != 0) return false;
    names << test_support::WireLab::kWs << " " << h.name << "\n";
    servers += service_server_block(lab, h);
  }
  names.close();
  lab.start_ws_server_behind_nginx("", servers);
  return true;
}

}  // namespace zq::engine_host::testing
