// A bed test's fixture: a fresh bed per test (router namespace entered), a state directory with
// the machine key the agent would make there, and the agent's engine host started as zq up
// starts it (stored slots read back, marked lanes, the built-in web roots of the test profile,
// the agent's event and store callbacks, the two start events), with what its callbacks saw
// noted on the side.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/access_state.h"
#include "agent/bed/router_bed.h"
#include "agent/engine_stack.h"
#include "agent/machine_key.h"
#include "base/encoding.h"
#include "support/temp_dir.h"

namespace zq::agent::bed {

inline constexpr uint32_t kRouterMark = 51820;

// Polls `done` every 50 ms until it holds or `seconds` have passed.
inline bool wait_until(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline bool has_header(const json::Json& request, std::string_view lower_name) {
  for (const json::Json& h : request["headers"]) {
    std::string name = h[0].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lower_name) return true;
  }
  return false;
}
inline std::string header(const json::Json& request, std::string_view lower_name) {
  for (const json::Json& h : request["headers"]) {
    std::string name = h[0].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lower_name) return h[1].get<std::string>();
  }
  return {};
}

// One store write as the callback saw it, with the file's inode right after it was handled.
struct SeenStore {
  uint8_t slot = 0;
  uint8_t flag = 0;
  std::optional<engine::Bytes> bytes;
  std::optional<ino_t> inode;
};

// The agent's engine host with its callbacks' view.
// What a stack's callbacks record. The driver may still run a callback after it was shut down
// (a stream thread that ends late steps it once more), so the callbacks share this with the
// stack instead of pointing into it.
struct StackRecord {
  AgentEngineSlot slot;  // the stack's own, so that two stacks in one test never meet
  std::mutex mu;
  std::vector<engine::EngineEvent> events;
  std::vector<SeenStore> stores;
  std::vector<engine::EngineInput> inputs;
};

struct Stack {
  std::shared_ptr<StackRecord> record = std::make_shared<StackRecord>();
  AgentEngineSlot& slot = record->slot;
  std::mutex& mu = record->mu;
  std::vector<engine::EngineEvent>& events = record->events;
  std::vector<SeenStore>& stores = record->stores;
  std::vector<engine::EngineInput>& inputs = record->inputs;
  std::unique_ptr<engine_host::DriverHandle> handle;

  size_t count_events(size_t index) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.index() == index;
    return n;
  }
  std::vector<SeenStore> seen_stores() {
    std::lock_guard<std::mutex> lock(mu);
    return stores;
  }
  template <class T>
  size_t count_inputs() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& in : inputs) n += std::holds_alternative<T>(in);
    return n;
  }
  ~Stack() {
    if (handle) engine_host::shutdown_driver(*handle);
  }
};

class AgentBedTest : public ::testing::Test {
 protected:
  // A test that has not ended by then (a call stuck in the engine) takes its bed down and ends
  // the process, so that nothing the bed started is left running. ZQ_BED_BUDGET_S overrides it.
  static int test_budget_s() {
    const char* text = std::getenv("ZQ_BED_BUDGET_S");
    const int given = text != nullptr ? std::atoi(text) : 0;
    return given > 0 ? given : 300;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the bed needs root";
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(watch_mu_);
      const int budget = test_budget_s();
      if (watch_cv_.wait_for(lock, std::chrono::seconds(budget), [this] { return done_; })) return;
      std::fprintf(stderr, "bed test still running after %d s: taking the bed down\n", budget);
      bed_.force_down();
      std::error_code ec;
      std::filesystem::remove_all(dir_.path(), ec);
      std::_Exit(1);
    });
    static int beds = 0;
    ASSERT_EQ(bed_.up(bed_prefix() + std::to_string(++beds), scenario()), "");
    auto key = load_machine_key(dir_.path());
    ASSERT_TRUE(key) << key.error();
    key_ = std::make_shared<const service::DeviceKey>(*key);
  }
  void TearDown() override {
    bed_.down();
    if (watchdog_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(watch_mu_);
        done_ = true;
      }
      watch_cv_.notify_all();
      watchdog_.join();
    }
  }

  // The scenario the bed starts with; tests may change it before SetUp through this hook.
  virtual json::Json scenario() { return base_scenario(); }
  // The first letters of the bed's id (and so of its namespaces and interfaces).
  virtual std::string bed_prefix() const { return "a6"; }

  // The engine host as zq up builds it, over the state directory (the test's own unless given);
  // `key` none: the field tools' event callback, which never answers the engine's call for
  // access edges.
  std::unique_ptr<Stack> start_stack(std::shared_ptr<const service::DeviceKey> key,
                                     uint32_t mark = kRouterMark, std::string dir = {}) {
    if (dir.empty()) dir = dir_.path();
    auto stack = std::make_unique<Stack>();
    std::shared_ptr<StackRecord> s = stack->record;
    EngineStackSetup setup;
    setup.slots = load_access_state(dir);
    setup.mark = mark;
    EngineEventHooks hooks;
    hooks.key = std::move(key);
    hooks.slot = &s->slot;
    hooks.inner = [s](const engine::EngineEvent& ev) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->events.push_back(ev);
    };
    setup.on_event = engine_event_callback(system_agent_io(), std::move(hooks));
    setup.on_store = [s, dir](uint8_t slot, uint8_t flag, std::optional<engine::Bytes> bytes) {
      persist_access_state(dir, slot, flag, bytes);
      SeenStore seen{slot, flag, bytes, std::nullopt};
      struct stat st {};
      if (auto path = slot_file_path(dir, slot); path && ::lstat(path->c_str(), &st) == 0)
        seen.inode = st.st_ino;
      std::lock_guard<std::mutex> lock(s->mu);
      s->stores.push_back(std::move(seen));
    };
    setup.options.before_step = [s](engine_host::DriverOutput&, const engine::EngineInput& in) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->inputs.push_back(in);
    };
    stack->handle = start_engine_stack(system_agent_io(), std::move(setup));
    stack->slot.store_driver(stack->handle->driver);
    return stack;
  }

  std::vector<json::Json> requests_to(std::string_view method, std::string_view path) {
    std::vector<json::Json> out;
    for (const json::Json& r : bed_.requests())
      if (r["method"] == std::string(method) && r["path"] == std::string(path)) out.push_back(r);
    return out;
  }

  RouterBed bed_;
  std::thread watchdog_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool done_ = false;
  test_support::TempDir dir_{"zq-a6-bed"};
  std::shared_ptr<const service::DeviceKey> key_;
};

}  // namespace zq::agent::bed
