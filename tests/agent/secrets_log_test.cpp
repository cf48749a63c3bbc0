// No key the agent holds (the device seed, a voucher's session key or signature) reaches a log
// line, even at the most verbose level, on success or on failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/machine_key.h"
#include "agent/state.h"
#include "agent/state_util.h"
#include "base/encoding.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

TEST(AgentSecrets, NoKeyReachesTheLogAtTraceLevel) {
  auto trace = log::Filter::parse("trace");
  ASSERT_TRUE(trace.has_value());
  zq::testing::LogCapture logs(*trace);
  test_support::TempDir dir;

  auto minted = load_machine_key(dir.path());
  ASSERT_TRUE(minted.has_value());
  auto loaded = load_machine_key(dir.path());
  ASSERT_TRUE(loaded.has_value());

  const State state = test::sample_state();
  persist_state(state, dir.path());
  (void)load_state(dir.path());
  // A failing write logs its error; the error must not carry the document.
  ASSERT_EQ(::symlink("/nonexistent", dir.file(".state.json.tmp").c_str()), 0);
  State changed = state;
  changed.location = "elsewhere";
  persist_state(changed, dir.path());

  const std::string text = logs.text();
  EXPECT_NE(text.find("could not persist state"), std::string::npos);
  EXPECT_NE(text.find("machine key loaded from"), std::string::npos);
  std::vector<std::string> secrets = {hex_encode(minted->seed().span()),
                                      base64_encode(minted->seed().span())};
  for (const service::Voucher& v : state.vouchers) {
    secrets.push_back(base64_encode(v.sk_priv.span()));
    secrets.push_back(hex_encode(v.sk_priv.span()));
    secrets.push_back(base64_encode(v.sig.span()));
    secrets.push_back(hex_encode(v.sig.span()));
  }
  for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace zq::agent
