// Keys, fixtures and a configuration reader that several of the command line's tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cli/config_file.h"
#include "support/read_file.h"

namespace zq::cli::test_util {

// The X25519 example of RFC 7748: Alice's private key, in base64 as a configuration file holds it
// and in hex as UAPI writes it, her public key and Bob's.
inline const std::string kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline const std::string kAlicePrivHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline const std::string kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
inline const std::string kBobPub = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// The path of a file under tests/fixtures/apply.
inline std::string apply_fixture(const std::string& name) {
  return std::string(ZQ_FIXTURES) + "/apply/" + name;
}

using test_support::read_file;

// A configuration the test expects to parse; an empty one, after a failed expectation, if not.
inline TunnelConfig config_of(const std::string& text) {
  const auto c = parse_config(text);
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return c ? *c : TunnelConfig{};
}

}  // namespace zq::cli::test_util
