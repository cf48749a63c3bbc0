#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "crypto/mlkem1024.h"
#include "crypto/stack_wipe.h"

namespace zq::crypto {
namespace {

std::vector<uint8_t> decode_hex(const std::string& s) {
  auto v = hex_decode(s);
  if (!v) throw std::runtime_error("bad hex in the ML-KEM fixture");
  return *v;
}

template <typename T>
std::string hex_of(const T& bytes) {
  return hex_encode(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

const json::Json& fixture() {
  static const json::Json doc = [] {
    std::ifstream f(std::string(ZQ_FIXTURES) + "/mlkem/mlkem1024_kat.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = json::parse(ss.str());
    if (!parsed) throw std::runtime_error("ML-KEM fixture: " + parsed.error());
    return *parsed;
  }();
  return doc;
}

// Sets the 12-bit coefficient `index` (0..1023) of an encoded encapsulation key.
void set_coefficient(std::vector<uint8_t>& ek, size_t index, uint16_t value) {
  const size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    ek[at] = static_cast<uint8_t>(value);
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0xF0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0x0F) | ((value & 0x0F) << 4));
    ek[at + 2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(Mlkem1024, KnownAnswersFromIndependentImplementations) {
  const auto& cases = fixture().at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const auto seed = decode_hex(c.at("seed").get<std::string>());
    const auto m = decode_hex(c.at("m").get<std::string>());

    auto kp = mlkem1024_keygen(seed);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(hex_of(kp->ek), c.at("ek").get<std::string>());
    EXPECT_EQ(hex_of(kp->dk.array()), c.at("dk").get<std::string>());

    auto enc = mlkem1024_encaps(kp->ek, m);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(hex_of(enc->ct), c.at("ct").get<std::string>());
    EXPECT_EQ(hex_of(enc->shared.array()), c.at("shared").get<std::string>());

    auto dec = mlkem1024_decaps(kp->dk.span(), enc->ct);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(hex_of(dec->array()), c.at("shared").get<std::string>());

    // Tampered ciphertexts: the implicit-rejection secret J(z || c'), not an error.
    for (const auto& t : c.at("tampered")) {
      auto ct = enc->ct;
      const size_t at = t.at("byte").get<size_t>();
      ct[at] = static_cast<uint8_t>(ct[at] ^ t.at("xor").get<uint8_t>());
      auto rej = mlkem1024_decaps(kp->dk.span(), ct);
      ASSERT_TRUE(rej.has_value()) << "byte " << at;
      EXPECT_EQ(hex_of(rej->array()), t.at("shared").get<std::string>()) << "byte " << at;
    }
  }
}

TEST(Mlkem1024, EncapsulationKeyModulusCheck) {
  // The fixture's keys were refused by both reference implementations.
  const auto m = std::vector<uint8_t>(32, 7);
  for (const auto& bad : fixture().at("invalid_ek")) {
    const auto ek = decode_hex(bad.at("ek").get<std::string>());
    auto r = mlkem1024_encaps(ek, m);
    ASSERT_FALSE(r.has_value()) << "coefficient " << bad.at("coefficient");
    EXPECT_EQ(r.error(), MlkemError::InvalidEncapsKey);
    auto r2 = mlkem1024_encaps(ek);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), MlkemError::InvalidEncapsKey);
  }

  // The boundary, in every polynomial and at both positions of a 3-byte pair.
  const auto kp = mlkem1024_keygen();
  struct Case {
    size_t index;
    uint16_t value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0, 3328, true},    {0, 3329, false},    {1, 3328, true}, {1, 3329, false},
      {256, 4095, false}, {511, 3330, false},  {767, 0, true},  {768, 3329, false},
      {1023, 3328, true}, {1023, 4095, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> ek(kp.ek.begin(), kp.ek.end());
    set_coefficient(ek, c.index, c.value);
    auto r = mlkem1024_encaps(ek, m);
    EXPECT_EQ(r.has_value(), c.valid) << "coefficient " << c.index << " = " << c.value;
    if (!r) {
      EXPECT_EQ(r.error(), MlkemError::InvalidEncapsKey);
    }
  }
}

TEST(Mlkem1024, WrongLengthsRefused) {
  const auto kp = mlkem1024_keygen();
  const auto enc = mlkem1024_encaps(kp.ek);
  ASSERT_TRUE(enc.has_value());
  const std::vector<uint8_t> ek(kp.ek.begin(), kp.ek.end());
  const std::vector<uint8_t> dk(kp.dk.array().begin(), kp.dk.array().end());
  const std::vector<uint8_t> ct(enc->ct.begin(), enc->ct.end());
  auto cut = [](std::vector<uint8_t> v, long delta) {
    v.resize(static_cast<size_t>(static_cast<long>(v.size()) + delta), 0);
    return v;
  };

  for (size_t n : {0, 32, 63, 65, 128}) {
    auto r = mlkem1024_keygen(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(r.has_value()) << "seed of " << n;
    EXPECT_EQ(r.error(), MlkemError::InvalidLength);
  }
  struct EncCase {
    std::vector<uint8_t> ek;
    size_t m_len;
  };
  for (const auto& c : std::vector<EncCase>{
           {cut(ek, -1), 32}, {cut(ek, 1), 32}, {{}, 32}, {ek, 31}, {ek, 33}, {ek, 0}}) {
    auto r = mlkem1024_encaps(c.ek, std::vector<uint8_t>(c.m_len, 2));
    ASSERT_FALSE(r.has_value()) << "ek " << c.ek.size() << " m " << c.m_len;
    EXPECT_EQ(r.error(), MlkemError::InvalidLength);
    if (c.m_len == 32) {
      auto r2 = mlkem1024_encaps(c.ek);
      ASSERT_FALSE(r2.has_value());
      EXPECT_EQ(r2.error(), MlkemError::InvalidLength);
    }
  }
  struct DecCase {
    std::vector<uint8_t> dk;
    std::vector<uint8_t> ct;
  };
  for (const auto& c : std::vector<DecCase>{{cut(dk, -1), ct},
                                            {cut(dk, 1), ct},
                                            {{}, ct},
                                            {dk, cut(ct, -1)},
                                            {dk, cut(ct, 1)},
                                            {dk, {}},
                                            {ek, ct}}) {
    auto r = mlkem1024_decaps(c.dk, c.ct);
    ASSERT_FALSE(r.has_value()) << "dk " << c.dk.size() << " ct " << c.ct.size();
    EXPECT_EQ(r.error(), MlkemError::InvalidLength);
  }
}

TEST(Mlkem1024, DecapsulationKeyChecks) {
  // dk = s (1536) || ek (1568) || H(ek) (32) || z (32). A change to the stored ek or its hash
  // is refused; a change to s or z is not detectable by the check and only changes the secret.
  const auto kp = mlkem1024_keygen();
  const auto enc = mlkem1024_encaps(kp.ek);
  ASSERT_TRUE(enc.has_value());
  enum class Want { Refused, SameSecret, OtherSecret };
  struct Case {
    const char* what;
    size_t byte;
    Want want;
  };
  const std::vector<Case> cases = {
      {"first byte of s", 0, Want::OtherSecret},
      {"first byte of the stored ek", 1536, Want::Refused},
      {"rho of the stored ek", 3103, Want::Refused},
      {"first byte of H(ek)", 3104, Want::Refused},
      {"last byte of H(ek)", 3135, Want::Refused},
      {"z", 3140, Want::SameSecret},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dk(kp.dk.array().begin(), kp.dk.array().end());
    dk[c.byte] ^= 0x01;
    auto r = mlkem1024_decaps(dk, enc->ct);
    switch (c.want) {
      case Want::Refused:
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), MlkemError::InvalidDecapsKey) << c.what;
        break;
      case Want::SameSecret:
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_TRUE(*r == enc->shared) << c.what;
        break;
      case Want::OtherSecret:
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(*r == enc->shared) << c.what;
        break;
    }
    std::fill(dk.begin(), dk.end(), 0);
  }
}

TEST(Mlkem1024, RandomRoundTrips) {
  for (int i = 0; i < 12; ++i) {
    const auto kp = mlkem1024_keygen();
    const auto other = mlkem1024_keygen();
    ASSERT_NE(hex_of(kp.ek), hex_of(other.ek));
    const auto enc = mlkem1024_encaps(kp.ek);
    ASSERT_TRUE(enc.has_value());
    const auto dec = mlkem1024_decaps(kp.dk.span(), enc->ct);
    ASSERT_TRUE(dec.has_value());
    EXPECT_TRUE(*dec == enc->shared);
    EXPECT_FALSE(enc->shared.is_zero());
    // The wrong key yields some other secret, not an error.
    const auto wrong = mlkem1024_decaps(other.dk.span(), enc->ct);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(*wrong == enc->shared);
    // The same seed gives the same keys.
    std::array<uint8_t, 64> seed;
    fill_random(seed);
    const auto a = mlkem1024_keygen(seed);
    const auto b = mlkem1024_keygen(seed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex_of(a->ek), hex_of(b->ek));
    EXPECT_TRUE(a->dk == b->dk);
  }
}

TEST(Mlkem1024, ArbitraryPeerInputsAreHandled) {
  // What a peer sends: any ciphertext of the right length decapsulates (to the rejection
  // secret), and any key whose coefficients are in range encapsulates.
  const auto kp = mlkem1024_keygen();
  for (int i = 0; i < 20; ++i) {
    MlkemCiphertext ct;
    fill_random(ct);
    const auto r = mlkem1024_decaps(kp.dk.span(), ct);
    ASSERT_TRUE(r.has_value());

    std::vector<uint8_t> ek(kMlkemEncapsKeyBytes);
    fill_random(ek);
    for (size_t c = 0; c < 1024; ++c)
      set_coefficient(ek, c, static_cast<uint16_t>((i * 977 + c * 31) % 3329));
    const auto e = mlkem1024_encaps(ek);
    ASSERT_TRUE(e.has_value());
  }
  // The all-0xFF ciphertext (every compressed value at its maximum).
  MlkemCiphertext ones;
  ones.fill(0xFF);
  EXPECT_TRUE(mlkem1024_decaps(kp.dk.span(), ones).has_value());
}

// ---- The stack is left clean ----
//
// Each operation runs on a thread whose stack we allocated and painted, so the memory it used
// can be read afterwards: below the calling frame, no copy of the secrets may remain, and the
// operation may not have reached deeper than the region scrub_stack clears.

constexpr size_t kThreadStack = 1024 * 1024;
constexpr uint8_t kPaint = 0xA5;

struct StackRun {
  int op = 0;  // 0 keygen, 1 encaps, 2 decaps
  const MlkemKeyPair* kp = nullptr;
  const MlkemEncapsulation* enc = nullptr;
  std::array<uint8_t, 64> seed{};
  std::array<uint8_t, 32> m{};
  uintptr_t frame = 0;  // the lowest address of the calling frame's locals
  std::vector<uint8_t> result;
};

__attribute__((noinline)) void* stack_run(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  volatile uint8_t marker = 0;
  run->frame = reinterpret_cast<uintptr_t>(&marker);
  // The result lives in this frame; only what lies below it belongs to the operation.
  auto note = [run](const void* p) {
    run->frame = std::min(run->frame, reinterpret_cast<uintptr_t>(p));
  };
  switch (run->op) {
    case 0: {
      auto r = mlkem1024_keygen(run->seed);
      note(&r);
      if (r) run->result.assign(r->dk.array().begin(), r->dk.array().end());
      break;
    }
    case 1: {
      auto r = mlkem1024_encaps(run->kp->ek, run->m);
      note(&r);
      if (r) run->result.assign(r->shared.array().begin(), r->shared.array().end());
      break;
    }
    case 2: {
      auto r = mlkem1024_decaps(run->kp->dk.span(), run->enc->ct);
      note(&r);
      if (r) run->result.assign(r->array().begin(), r->array().end());
      break;
    }
  }
  return nullptr;
}

bool contains(const uint8_t* begin, const uint8_t* end, std::span<const uint8_t> needle) {
  return std::search(begin, end, needle.begin(), needle.end()) != end;
}

TEST(Mlkem1024, KeyOperationsLeaveNoSecretsOnTheStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer moves stack frames and adds its own; checked in plain builds";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer moves stack frames and adds its own; checked in plain builds";
#endif
#endif
  const auto kp = mlkem1024_keygen();
  const auto enc = mlkem1024_encaps(kp.ek);
  ASSERT_TRUE(enc.has_value());

  void* mem =
      mmap(nullptr, kThreadStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mem);

  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op == 0 ? "keygen" : op == 1 ? "encaps" : "decaps");
    StackRun run;
    run.op = op;
    run.kp = &kp;
    run.enc = &*enc;
    fill_random(run.seed);
    fill_random(run.m);
    std::memset(base, kPaint, kThreadStack);

    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, mem, kThreadStack), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, &stack_run, &run), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    pthread_attr_destroy(&attr);
    ASSERT_FALSE(run.result.empty());

    // The stack grows down: everything the operation used lies below the calling frame.
    ASSERT_GT(run.frame, reinterpret_cast<uintptr_t>(base) + 2 * kScrubStackBytes);
    const uint8_t* below_end = reinterpret_cast<const uint8_t*>(run.frame) - 256;
    const uint8_t* below_begin = base;

    // Depth: the scrubbed block is the long run of zeros (calls made after the operation, such
    // as the thread's exit, reuse a little of its top); below it only scrub_stack's own callee
    // may have left anything. Work deeper than that escaped the scrub.
    const uint8_t* first_touched =
        std::find_if(below_begin, below_end, [](uint8_t b) { return b != kPaint; });
    const uint8_t* run_start = below_end;
    size_t longest = 0;
    for (const uint8_t* p = first_touched; p < below_end;) {
      const uint8_t* q = std::find_if(p, below_end, [](uint8_t b) { return b != 0; });
      if (static_cast<size_t>(q - p) > longest) {
        longest = static_cast<size_t>(q - p);
        run_start = p;
      }
      p = std::find(q, below_end, uint8_t{0});
    }
    EXPECT_GE(longest, kScrubStackBytes - 4096) << "no scrubbed block found";
    EXPECT_LE(run_start - first_touched, 2048)
        << "stack used " << (run_start - first_touched) << " bytes beyond the scrubbed block";

    // Secrets: the secret inputs and outputs of each operation must not remain below the frame.
    std::vector<std::vector<uint8_t>> secrets;
    if (op == 0) {
      secrets.push_back({run.seed.begin(), run.seed.begin() + 32});      // d
      secrets.push_back({run.result.begin(), run.result.begin() + 64});  // start of the encoded s
      secrets.push_back({run.result.end() - 32, run.result.end()});      // z
    } else if (op == 1) {
      secrets.push_back({run.m.begin(), run.m.end()});
      secrets.push_back(run.result);  // the shared secret
    } else {
      secrets.push_back(run.result);  // the shared secret
      secrets.push_back({kp.dk.array().begin(), kp.dk.array().begin() + 64});
    }
    for (size_t i = 0; i < secrets.size(); ++i) {
      EXPECT_FALSE(contains(below_begin, below_end, secrets[i])) << "secret " << i;
    }
  }
  munmap(mem, kThreadStack);
}

}  // namespace
}  // namespace zq::crypto
