// The catalog fetch, its acceptance and the access state through the agent's engine host against
// the fake in the bed. They need the engine's fetch jobs, its tick and its streams end to end,
// and stay disabled until those are in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "agent/bed/agent_bed_fixture.h"
#include "agent/catalog.h"
#include "base/clock.h"
#include "service/api_route.h"
#include "support/log_capture.h"

namespace zq::agent::bed {
namespace {

const size_t kEdgesDue = engine::EngineEvent(engine::event::EdgesDue{}).index();

class CatalogBed : public AgentBedTest {
 protected:
  static int64_t now() { return WallTime::now().sec; }
  std::string catalog_host() const {
    return std::string(service::service_host(service::HostRole::Catalog).host);
  }
  // Replaces the fake's catalog with the base one, changed by `change`.
  void serve_catalog(const std::function<void(json::Json&)>& change) {
    json::Json catalog = base_scenario()["catalog"];
    change(catalog);
    ASSERT_EQ(bed_.control(json::Json{{"set", {{"catalog", catalog}}}}),
              (json::Json{{"ok", true}}));
  }
};

TEST_F(CatalogBed, TheServedPairIsKeptHandedOverAndPublished) {
  auto stack = start_stack(key_);
  testing::LogCapture logs;
  const CatalogFetch fetched = fetch_catalog(*stack->handle, std::nullopt, now());
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_TRUE(fetched->has_value()) << "none acceptable";
  StatusRecord status;
  accept_catalog(dir_.path(), *stack->handle->driver, status, **fetched);

  const std::string doc = bed_.served(catalog_host(), "/v3/catalog.json");
  const std::string sig = bed_.served(catalog_host(), "/v3/catalog.json.sig");
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(test::slurp(dir_.file("access_catalog.json")), doc);
  EXPECT_EQ(test::slurp(dir_.file("access_catalog.sig")), sig);
  EXPECT_EQ(logs.count("catalog verified locations=3"), 1u) << logs.text();
  EXPECT_EQ(status.facts.rows.size(), 3u);
  EXPECT_EQ(stack->count_inputs<engine::input::Catalog>(), 1u);
}

TEST_F(CatalogBed, ACatalogSignedWithTheSecondKeyIsAccepted) {
  serve_catalog([](json::Json& c) { c["sign_with"] = "catalog_2"; });
  auto stack = start_stack(key_);
  const CatalogFetch fetched = fetch_catalog(*stack->handle, std::nullopt, now());
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_TRUE(fetched->has_value());
  EXPECT_EQ((*fetched)->signature, bed_.served(catalog_host(), "/v3/catalog.json.sig"));
}

TEST_F(CatalogBed, ABrokenSignatureIsRefusedAndTheEngineHandedNothing) {
  serve_catalog([](json::Json& c) {
    c["alter_after_signing"] = json::Json{{"replace", {"Frankfurt", "Frankfurx"}}};
  });
  auto stack = start_stack(key_);
  const CatalogFetch fetched = fetch_catalog(*stack->handle, std::nullopt, now());
  ASSERT_FALSE(fetched);
  // The engine's own fetch job checks the pair as well; whichever side refuses it, the reason is
  // the signature's.
  EXPECT_EQ(fetched.error(), "catalog rejected: cp.catalog_unsigned");
  EXPECT_EQ(stack->count_inputs<engine::input::Catalog>(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("access_catalog.json")));
}

TEST_F(CatalogBed, OldCatalogsAreNoneAcceptable) {
  serve_catalog([](json::Json& c) { c["json"]["generated_at"] = service::kCatalogFloor - 1; });
  auto stack = start_stack(key_);
  const CatalogFetch below_floor = fetch_catalog(*stack->handle, std::nullopt, now());
  ASSERT_TRUE(below_floor) << below_floor.error();
  EXPECT_FALSE(below_floor->has_value());

  // Older than the last accepted one, which is less than a day ahead of now.
  const int64_t t = now();
  serve_catalog([&](json::Json& c) { c["json"]["generated_at"] = t - 1000; });
  const CatalogFetch older = fetch_catalog(*stack->handle, t + 3600, t);
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->has_value());
  EXPECT_EQ(stack->count_inputs<engine::input::Catalog>(), 0u);
}

TEST_F(CatalogBed, AnUnreachableServiceGivesADottedReason) {
  auto stack = start_stack(key_);
  ASSERT_TRUE(bed_.stop_fake());
  const CatalogFetch fetched = fetch_catalog(*stack->handle, std::nullopt, now());
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(std::regex_match(fetched.error(), std::regex("catalog: cp\\.[a-z_]+")))
      << fetched.error();
}

TEST_F(CatalogBed, TheOneShotStackGivesADriverAndACatalog) {
  auto once = fetch_catalog_once(system_agent_io(), kRouterMark, now());
  ASSERT_TRUE(once) << once.error();
  ASSERT_NE(once->driver, nullptr);
  EXPECT_EQ(once->catalog.locations.size(), 3u);
}

// The first EdgesDue comes 60 to 75 s after the engine starts.
TEST_F(CatalogBed, EdgesDueIsAnsweredSignedOnlyWithAKeyAndTheSlotsAreFiles) {
  ASSERT_EQ(
      bed_.control(json::Json{{"set",
                               {{"devices", json::Json::array({hex_encode(key_->public_key())})},
                                {"access_edges", {{"edges", {"edge1.zq.test"}}}}}}}),
      (json::Json{{"ok", true}}));
  test_support::TempDir keyless_dir;
  auto with_key = start_stack(key_);
  auto keyless = start_stack(nullptr, kRouterMark, keyless_dir.path());
  ASSERT_TRUE(wait_until(
      [&] {
        return with_key->count_events(kEdgesDue) >= 1 && keyless->count_events(kEdgesDue) >= 1 &&
               !requests_to("GET", "/v1/access/edges").empty();
      },
      120));
  // Both engines asked; only the one with a key sent a request, signed by that key.
  ASSERT_TRUE(
      wait_until([&] { return std::filesystem::exists(dir_.file("access_edges.json")); }, 30));
  const auto edges = requests_to("GET", "/v1/access/edges");
  EXPECT_EQ(edges.size(), with_key->count_events(kEdgesDue));
  for (const json::Json& r : edges) {
    EXPECT_EQ(header(r, "x-zq-device"), service::device_id(*key_));
    EXPECT_EQ(r["auth"], "ok");
    EXPECT_EQ(r["status"], 200);
  }

  // The slot files mirror the engine's last unflagged writes.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("reach.json")); }, 30));
  for (const char* name : {"reach.json", "access_edges.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  std::map<uint8_t, std::vector<SeenStore>> by_slot;
  for (const SeenStore& s : with_key->seen_stores())
    if (s.flag == 0) by_slot[s.slot].push_back(s);
  for (uint8_t slot = 0; slot < 7; ++slot) {
    SCOPED_TRACE(int(slot));
    const std::string path = *slot_file_path(dir_.path(), slot);
    const auto& writes = by_slot[slot];
    if (writes.empty() || !writes.back().bytes) {
      // Never written unflagged (the two outboxes), or emptied last: no file.
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    const std::string want(writes.back().bytes->begin(), writes.back().bytes->end());
    EXPECT_EQ(test::slurp(path), want);
    // Every rewrite is a new file moved into place.
    for (size_t i = 1; i < writes.size(); ++i) {
      if (writes[i].inode && writes[i - 1].inode) {
        EXPECT_NE(*writes[i].inode, *writes[i - 1].inode);
      }
    }
  }
}

}  // namespace
}  // namespace zq::agent::bed
