// machine.key: loaded when it is a key, minted when it is missing, never minted over.
#include "agent/machine_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/files_util.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test::put;
using test::slurp;

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string sha256_hex(const std::string& bytes) {
  return hex_encode(
      crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

TEST(MachineKey, LoadsSixtyFourHexDigitsWithTheirLineEnd) {
  const char* const forms[] = {"", "\n", "  \t", "\r\n"};
  for (const char* end : forms) {
    test_support::TempDir dir;
    put(dir.file("machine.key"), std::string(kSeedHex) + end);
    zq::testing::LogCapture logs;
    auto key = load_machine_key(dir.path());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_encode(key->seed().span()), kSeedHex);
    // The RFC 8032 test 1 key pair.
    EXPECT_EQ(hex_encode(key->public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(
        logs.count(" INFO zq::agent::state: machine key loaded from " + dir.file("machine.key")),
        1u);
  }
  // Upper-case digits are digits too.
  test_support::TempDir dir;
  std::string upper = kSeedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  put(dir.file("machine.key"), upper);
  auto key = load_machine_key(dir.path());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_encode(key->seed().span()), kSeedHex);
}

TEST(MachineKey, AnythingButAKeyIsRefusedAndLeftAlone) {
  const std::string hex = kSeedHex;
  const std::string cases[] = {
      hex.substr(0, 63),
      hex + "0",
      "g" + hex.substr(1),
      hex.substr(0, 32) + " " + hex.substr(32),
      "",
      "\n",
      "0x" + hex.substr(2),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    test_support::TempDir dir;
    const std::string path = dir.file("machine.key");
    put(path, text);
    const std::string before = sha256_hex(slurp(path));
    auto key = load_machine_key(dir.path());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "machine key at " + path + " is not 64 hex characters; refusing to mint over it");
    EXPECT_EQ(sha256_hex(slurp(path)), before);
  }
}

TEST(MachineKey, AMissingKeyIsMintedPrivateAndMatchesTheShellsDeviceId) {
  test_support::TempDir dir;
  const std::string path = dir.file("machine.key");
  zq::testing::LogCapture logs;
  auto key = load_machine_key(dir.path());
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(logs.count(" INFO zq::agent::state: new machine key written to " + path), 1u);

  const std::string stored = slurp(path);
  EXPECT_EQ(stored, hex_encode(key->seed().span()));  // lowercase, no line end
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // openssl derives the public key from a PKCS#8 wrapping of the seed; sha256sum hashes its 32
  // raw bytes (the tail of the public key's DER form).
  auto der = hex_decode("302e020100300506032b657004220420" + stored);
  ASSERT_TRUE(der.has_value());
  put(dir.file("seed.der"), std::string(der->begin(), der->end()));
  const std::string shell =
      test::command_output("openssl pkey -inform DER -in '" + dir.file("seed.der") +
                           "' -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-64");
  EXPECT_EQ(shell, service::device_id(*key) + "\n");

  // The next start loads the same key.
  auto again = load_machine_key(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(service::device_id(*again), service::device_id(*key));
}

TEST(MachineKey, ARefusingRandomSourceOrAnUnwritableDirectoryIsAnError) {
  test_support::TempDir dir;
  auto refused = load_machine_key(dir.path(), [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "generating a machine key: CpInternal");

  // A directory where the temporary must go makes the write fail.
  ASSERT_EQ(::mkdir(dir.file(".machine.key.tmp").c_str(), 0700), 0);
  auto unwritable = load_machine_key(dir.path());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().rfind("writing " + dir.file("machine.key") + ": ", 0), 0u)
      << unwritable.error();

  // A key file that cannot be read is not "missing": no key is minted over it.
  test_support::TempDir other;
  ASSERT_EQ(::mkdir(other.file("machine.key").c_str(), 0700), 0);
  auto unreadable = load_machine_key(other.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(),
            "reading machine key at " + other.file("machine.key") + ": Is a directory");
}

}  // namespace
}  // namespace zq::agent
