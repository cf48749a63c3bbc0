#include "device/runtime/crypto_pool.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "crypto/crypto.h"

namespace zq::device {
namespace {

using tunnel::TunnelError;

crypto::Key test_key(uint8_t seed) {
  crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::shared_ptr<tunnel::KeyState> key_state(uint8_t seed) {
  return std::make_shared<tunnel::KeyState>(Secret<32>(test_key(seed)));
}

std::vector<uint8_t> plaintext(uint64_t tag, size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(tag * 131 + i);
  return p;
}

// A batch of sealing jobs: batch number b, messages of varying sizes, each written where the
// TUN read path writes them (header, then plaintext).
std::unique_ptr<JobBatch> seal_batch(uint64_t b, const std::shared_ptr<tunnel::KeyState>& key,
                                     size_t messages) {
  auto batch = std::make_unique<JobBatch>();
  batch->data.resize(messages * 2048);
  for (size_t m = 0; m < messages; ++m) {
    const size_t len = 40 + (b * 17 + m * 29) % 1300;
    const size_t off = m * 2048;
    auto p = plaintext(b * 100 + m, len);
    batch->data[off] = 4;
    std::memcpy(batch->data.data() + off + 16, p.data(), len);
    CryptoJob j;
    j.kind = CryptoJobKind::Seal;
    j.offset = static_cast<uint32_t>(off);
    j.seal.message.counter = b * 1000 + m;
    j.seal.message.plaintext_len = len;
    j.seal.key = key.get();
    j.key = batch->key_index(*key);
    batch->jobs.push_back(j);
  }
  return batch;
}

void check_sealed(const JobBatch& batch, uint64_t b, uint8_t key_seed) {
  ASSERT_TRUE(batch.ran);
  for (size_t m = 0; m < batch.jobs.size(); ++m) {
    const auto& j = batch.jobs[m];
    const size_t len = j.seal.message.plaintext_len;
    ASSERT_EQ(j.result_length, len + 32);
    auto body = std::span<const uint8_t>(batch.data).subspan(j.offset + 16, len + 16);
    auto opened = crypto::chacha20poly1305_open(test_key(key_seed), b * 1000 + m, {}, body);
    ASSERT_TRUE(opened) << "batch " << b << " message " << m;
    EXPECT_EQ(*opened, plaintext(b * 100 + m, len));
  }
}

// Single worker or no crypto helpers: nobody is idle, so every batch runs at submission.
TEST(DeviceCryptoPoolTest, WithoutIdleWorkersBatchesRunAtSubmission) {
  std::atomic<uint64_t> idle{0};
  std::atomic<bool> signalled{false};
  CryptoPool pool({&idle, -1, &signalled});
  CryptoSlot slot;
  auto key = key_state(1);
  for (uint64_t b = 0; b < 3; ++b) {
    pool.submit(slot, seal_batch(b, key, 4));
    ASSERT_TRUE(slot.batches.back());
    EXPECT_TRUE(slot.batches.back()->ran);
  }
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(slot.in_flight, 0u);
  auto out = pool.collect(slot);
  ASSERT_EQ(out.size(), 3u);
  for (uint64_t b = 0; b < 3; ++b) check_sealed(*out[b], b, 1);
  EXPECT_TRUE(slot.batches.empty());
}

TEST(DeviceCryptoPoolTest, ProducerRunsItsUnstartedBatchesInOrder) {
  std::atomic<uint64_t> idle{2};
  std::atomic<bool> signalled{false};
  CryptoPool pool({&idle, -1, &signalled});
  CryptoSlot slot, other;
  auto key = key_state(9);
  for (uint64_t b = 0; b < 3; ++b) pool.submit(slot, seal_batch(b, key, 3));
  pool.submit(other, seal_batch(7, key, 1));
  EXPECT_EQ(pool.queued(), 4u);
  EXPECT_EQ(slot.in_flight, 3u);
  auto out = pool.collect(slot);  // no worker ever ran: all three run here
  ASSERT_EQ(out.size(), 3u);
  for (uint64_t b = 0; b < 3; ++b) check_sealed(*out[b], b, 9);
  // The other producer's batch stays queued for the workers.
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(pool.drain(), 1u);
  auto rest = pool.collect(other);
  ASSERT_EQ(rest.size(), 1u);
  check_sealed(*rest[0], 7, 9);
}

TEST(DeviceCryptoPoolTest, OpeningJobs) {
  auto key = key_state(3);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;  // ciphertext and tag
    bool precheck_failed;
    TunnelError precheck_error;
    bool failed;
    TunnelError error;
  };
  auto good = *crypto::chacha20poly1305_seal(test_key(3), 42, {}, plaintext(5, 60));
  auto tampered = good;
  tampered[10] ^= 1;
  auto empty_packet = *crypto::chacha20poly1305_seal(test_key(3), 42, {}, {});
  const std::vector<Case> cases = {
      {"opens", good, false, {}, false, {}},
      {"keepalive: empty plaintext", empty_packet, false, {}, false, {}},
      {"tampered", tampered, false, {}, true, TunnelError::InvalidAeadTag},
      {"12 bytes: no decryption",
       std::vector<uint8_t>(12, 0),
       false,
       {},
       true,
       TunnelError::InvalidAeadTag},
      {"pre-check refused", good, true, TunnelError::DuplicateCounter, true,
       TunnelError::DuplicateCounter},
  };
  JobBatch batch;
  for (const auto& c : cases) {
    CryptoJob j;
    j.kind = CryptoJobKind::Open;
    j.offset = static_cast<uint32_t>(batch.data.size());
    j.length = static_cast<uint32_t>(c.body.size());
    j.key = batch.key_index(*key);
    j.counter = 42;
    j.precheck_failed = c.precheck_failed;
    j.precheck_error = c.precheck_error;
    batch.data.insert(batch.data.end(), c.body.begin(), c.body.end());
    batch.jobs.push_back(j);
  }
  crypto_batch_run(batch);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& j = batch.jobs[i];
    EXPECT_EQ(j.failed, cases[i].failed);
    if (j.failed) {
      EXPECT_EQ(j.error, cases[i].error);
    } else {
      EXPECT_EQ(j.result_length, cases[i].body.size() - 16);
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(batch.data.begin(), batch.data.begin() + 60), plaintext(5, 60));
}

// A thread's kept cipher contexts let go of a key once its session has retired it: a worker that
// runs no further batch must not hold a dropped key's schedule for as long as it lives. A key
// still in use stays, and the contexts are keyed again when it comes back.
TEST(DeviceCryptoPoolTest, KeptCipherContextsForgetRetiredKeys) {
  std::thread([] {
    EXPECT_EQ(forget_retired_cipher_keys(), 0u) << "a new thread holds no key";
    auto sealing = key_state(21);
    auto opening = key_state(22);
    auto seal = seal_batch(0, sealing, 2);
    crypto_batch_run(*seal);
    JobBatch open;
    open.data = *crypto::chacha20poly1305_seal(test_key(22), 5, {}, plaintext(2, 40));
    CryptoJob j;
    j.kind = CryptoJobKind::Open;
    j.length = static_cast<uint32_t>(open.data.size());
    j.key = open.key_index(*opening);
    j.counter = 5;
    open.jobs.push_back(std::move(j));
    crypto_batch_run(open);
    ASSERT_FALSE(open.jobs[0].failed);
    EXPECT_EQ(forget_retired_cipher_keys(), 2u) << "both keys are alive";

    // The sealing session retires: its batch let go of the key, and so does the table.
    seal.reset();
    sealing.reset();
    EXPECT_EQ(forget_retired_cipher_keys(), 1u);
    open.clear_jobs();
    opening.reset();
    EXPECT_EQ(forget_retired_cipher_keys(), 0u);

    // A later batch keys the thread's context afresh and seals correctly.
    auto again = key_state(23);
    auto batch = seal_batch(1, again, 2);
    crypto_batch_run(*batch);
    check_sealed(*batch, 1, 23);
    EXPECT_EQ(forget_retired_cipher_keys(), 1u);
  }).join();
}

// One thread runs batch after batch and keeps its keyed cipher contexts between them; every
// change of key must still reach the cipher, including a key made where a dropped one lived
// (the same address, so a cache by address would seal with the old key), and opening batches
// between sealing ones must not disturb either direction.
TEST(DeviceCryptoPoolTest, OneThreadFollowsEveryKeyChangeAcrossBatches) {
  struct Step {
    const char* name;
    uint8_t seed;
    bool fresh;  // a new key state (the previous one of this seed is dropped first)
    bool open_between;
  };
  const std::vector<Step> steps = {
      {"first key", 1, true, false},
      {"same key again", 1, false, false},
      {"other key", 2, true, false},
      {"back to the first", 1, false, true},
      {"first dropped, new key", 3, true, false},
      {"same bytes, new state", 3, true, true},
  };
  std::map<uint8_t, std::shared_ptr<tunnel::KeyState>> keys;
  uint64_t b = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.fresh) {
      // Drop every key first, so the allocator may hand the new state the old one's place.
      keys.clear();
      keys[s.seed] = key_state(s.seed);
    } else if (!keys.count(s.seed)) {
      keys[s.seed] = key_state(s.seed);
    }
    auto batch = seal_batch(b, keys[s.seed], 3);
    crypto_batch_run(*batch);
    check_sealed(*batch, b, s.seed);
    if (s.open_between) {
      // An opening batch under another key on the same thread.
      auto other = key_state(static_cast<uint8_t>(s.seed + 100));
      JobBatch open;
      open.data = *crypto::chacha20poly1305_seal(test_key(s.seed + 100), 9, {}, plaintext(1, 30));
      CryptoJob j;
      j.kind = CryptoJobKind::Open;
      j.length = static_cast<uint32_t>(open.data.size());
      j.key = open.key_index(*other);
      j.counter = 9;
      open.jobs.push_back(j);
      crypto_batch_run(open);
      EXPECT_FALSE(open.jobs[0].failed);
    }
    ++b;
  }
}

// Several workers drain while two producers submit and collect: each producer gets every
// batch back complete, in its submission order. With the idle count going to zero now and then,
// a batch is queued only because a worker is draining, and the others run at submission; the
// two kinds interleave within one producer's slot.
class DeviceCryptoPoolOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceCryptoPoolOrderTest, SeveralWorkersReturnBatchesInSubmissionOrder) {
  const bool idle_flips = GetParam();
  std::atomic<uint64_t> idle{3};
  std::atomic<bool> signalled{false};
  CryptoPool pool({&idle, -1, &signalled});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&] {
      while (!stop.load()) {
        if (pool.drain() == 0) std::this_thread::yield();
      }
    });
  if (idle_flips)
    workers.emplace_back([&] {
      for (uint64_t turn = 0; !stop.load(); ++turn) {
        idle.store(turn % 3 == 0 ? 1 : 0);
        std::this_thread::yield();
      }
    });
  auto producer = [&](uint8_t key_seed, uint64_t base) {
    auto key = key_state(key_seed);
    CryptoSlot slot;
    uint64_t next_expected = base;
    for (uint64_t b = base; b < base + 60; ++b) {
      pool.submit(slot, seal_batch(b, key, 1 + b % 5));
      if (b % 4 == 3) {
        auto out = pool.collect(slot);
        for (auto& batch : out) check_sealed(*batch, next_expected++, key_seed);
      }
    }
    for (auto& batch : pool.collect(slot)) check_sealed(*batch, next_expected++, key_seed);
    EXPECT_EQ(next_expected, base + 60);
  };
  std::thread p1(producer, 11, 0), p2(producer, 22, 1000);
  p1.join();
  p2.join();
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(pool.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(IdleWorkers, DeviceCryptoPoolOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Flipping" : "Three"; });

TEST(DeviceCryptoPoolTest, WakeUpIsWrittenOnceAndPassedOnWhileJobsRemain) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<uint64_t> idle{1};
  std::atomic<bool> signalled{false};
  CryptoPool pool({&idle, fd, &signalled});
  CryptoSlot slot;
  auto key = key_state(4);
  pool.submit(slot, seal_batch(0, key, 1));
  pool.submit(slot, seal_batch(1, key, 1));
  uint64_t v = 0;
  ASSERT_EQ(::read(fd, &v, sizeof v), 8);
  EXPECT_EQ(v, 1u);  // one write for two submissions: one wake-up pending at a time
  EXPECT_TRUE(signalled.load());
  // The drain handler consumed the wake-up; the drain passes it on while jobs remain, whether
  // or not anyone is idle now.
  signalled = false;
  idle = 0;
  EXPECT_EQ(pool.drain(std::chrono::nanoseconds(0)), 1u);  // budget spent after one batch
  EXPECT_TRUE(signalled.load());
  ASSERT_EQ(::read(fd, &v, sizeof v), 8);
  // Nobody idle and no drain running: a new batch runs at submission, behind the queued one.
  pool.submit(slot, seal_batch(2, key, 1));
  ASSERT_TRUE(slot.batches.back());
  EXPECT_TRUE(slot.batches.back()->ran);
  auto out = pool.collect(slot);
  ASSERT_EQ(out.size(), 3u);
  for (uint64_t b = 0; b < 3; ++b) check_sealed(*out[b], b, 4);
  // An empty queue: the drain runs nothing.
  EXPECT_EQ(pool.drain(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace zq::device
