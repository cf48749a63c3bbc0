// Connect answers shaped as the fake control plane answers them, for the tests of the session
// files and of applying a session.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/files_util.h"
#include "base/json.h"
#include "service/connect.h"

namespace zq::agent::test {

// The fake control plane's "hops" for a connect shape ("one_exit", "two_hops", "carrier_via"),
// taken from the fake itself so the tests follow its answers.
inline std::string fake_connect_hops(const std::string& shape) {
  const std::string command = "cd '" + std::string(ZQ_SOURCE_DIR) +
                              "/tests/support' && /usr/bin/python3 -c 'import json, "
                              "fake_control_plane as f; print(json.dumps(f.connect_hops(\"" +
                              shape + "\")))'";
  std::string out = command_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A whole answer around `hops_json`, with the fake's overlay, DNS and push members.
inline std::string connect_answer_text(const std::string& hops_json) {
  return R"({"session":"s-0123456789ab","session_secret":"c2VjcmV0","expires_at":1900000000,)"
         R"("overlay":{"v4":"10.64.0.2/32","v6":"fd00:64::2/128"},"dns":["10.64.0.1"],)"
         R"("push":{"ws":"wss://sess.zq.test/v1/session/s-0123456789ab/push"},"hops":)" +
         hops_json + R"(,"bind":"udp","install":"full","carrier_alt":null})";
}

inline service::ConnectResponse connect_answer(const std::string& hops_json) {
  auto answer = service::decode_connect_response(connect_answer_text(hops_json));
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error()) << " " << hops_json;
  return answer ? *answer : service::ConnectResponse{};
}

}  // namespace zq::agent::test
