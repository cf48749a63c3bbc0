/*
 * Checks the engine's replies to catalog fetches and carries out the acceptance of a catalog: the
 * signed pair is kept on disk, handed to the engine and published as status rows, and the
 * process-wide road-evidence flag is set from it. fetch_catalog sends the held version, waits for
 * the engine's reply and passes it to check_catalog_reply, which sorts it into a catalog, none, or
 * an error text. fetch_catalog_once builds its own engine stack for a single fetch and returns
 * that stack alive inside its result.
 */
#include "agent/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "agent/access_state.h"
#include "agent/engine_stack.h"
#include "agent/log_targets.h"
#include "agent/state_files.h"
#include "base/file_write.h"
#include "base/log.h"
#include "engine_host/driver.h"
#include "service/reason_code.h"

namespace zq::agent {

namespace {

// The roads whose evidence the carrier runtime gathers.
constexpr std::array<std::string_view, 6> kCatalogEvidenceRoads = {"udp",     "tcp",  "transit",
                                                                   "carrier", "meet", "peer"};

// A single flag for the whole process, written by evidence_lists_roads and read by
// road_evidence_listed; being atomic, it lets readers on other threads see whole values.
std::atomic<bool>& road_evidence_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string catalog_path(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

}  // namespace

CatalogFetch check_catalog_reply(const engine::event::FetchReply& reply,
                                 std::optional<int64_t> last_accepted, int64_t now,
                                 service::TrustedKeys keys) {
  // The engine checks the documents it fetches as well: one it found too old, or no newer than
  // the version held, is none acceptable here too, not a failed fetch.
  if (!reply.outcome && reply.outcome.error() == engine::kFetchNotNewer) return std::nullopt;
  // A signature the engine refused is the document's fault, as one refused here would be.
  if (!reply.outcome)
    return tl::unexpected(fmt::format(
        "{}: {}",
        reply.outcome.error() == service::ReasonCode::CpCatalogUnsigned ? "catalog rejected"
                                                                        : "catalog",
        service::reason_code_str(reply.outcome.error())));
  // A fetch that found nothing newer than the version held finishes without a document.
  const engine::FetchResult& result = *reply.outcome;
  if (result.document.empty()) return std::nullopt;
  auto generated = service::catalog_generated_at(
      result.document, result.signature, service::MainList::Locations, last_accepted, now, keys);
  if (!generated) {
    // A date check that fails with ReasonCode::None means nothing acceptable came, not a
    // rejection, so it gives none rather than an error.
    if (generated.error() == service::ReasonCode::None) return std::nullopt;
    return tl::unexpected(
        fmt::format("catalog rejected: {}", service::reason_code_str(generated.error())));
  }
  // Only a document that also passes the full load, which takes the signature again, becomes a
  // catalog.
  auto catalog = service::load_catalog(result.document, result.signature, keys);
  if (!catalog)
    return tl::unexpected(
        fmt::format("catalog rejected: {}", service::reason_code_str(catalog.error())));
  return FetchedCatalog{result.document, result.signature, *std::move(catalog)};
}

CatalogFetch fetch_catalog(engine_host::DriverHandle& handle, std::optional<int64_t> last_accepted,
                           int64_t now, service::TrustedKeys keys) {
  engine_host::FetchFields fields;
  // A negative last accepted time is sent as held version 0; with no last accepted time, no held
  // version is sent.
  if (last_accepted)
    fields.held_version = static_cast<uint64_t>(std::max<int64_t>(*last_accepted, 0));
  return check_catalog_reply(engine_host::fetch_blocking(handle, fields), last_accepted, now, keys);
}

tl::expected<void, std::string> replace_file_if_changed(const std::string& path,
                                                        std::string_view bytes) {
  if (file_holds_exactly(path, bytes)) return {};
  // Public documents: readable by the router's other services, but never written through a link.
  return write_file_exclusive(
      path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0644);
}

void keep_catalog_pair(const std::string& state_dir, std::string_view text,
                       std::string_view signature) {
  auto kept = replace_file_if_changed(catalog_path(state_dir, kCatalogFile), text);
  if (kept) kept = replace_file_if_changed(catalog_path(state_dir, kCatalogSigFile), signature);
  if (!kept)
    ZQ_LOG(Warn, kCatalogLog, "could not keep the catalog pair for the next start",
           {"error", kept.error()});
}

void hand_catalog_to_engine(engine_host::EngineDriver& driver, std::string text,
                            std::string signature) {
  engine_host::submit_catalog(driver, std::move(text), std::move(signature), std::string());
}

void publish_catalog_rows(StatusRecord& status, const service::Catalog& catalog) {
  std::vector<CatalogRow> rows;
  rows.reserve(catalog.locations.size());
  // A row counts as live only when the location's status is exactly "live".
  for (const service::Location& l : catalog.locations)
    rows.push_back(
        {l.id, l.city, l.country, std::string(service::tier_name(l.min_tier)), l.status == "live"});
  {
    std::lock_guard<std::mutex> lock(status.mu);
    // Swapping under the lock replaces the rows whole, so a reader never sees a partial list; the
    // old rows are freed when `rows` goes out of scope, after the lock is released.
    status.facts.rows.swap(rows);
  }
  ZQ_LOG(Info, kCatalogLog, "catalog verified", {"locations", catalog.locations.size()});
}

void evidence_lists_roads(const service::Catalog& catalog) {
  bool listed = false;
  if (catalog.evidence_policy) {
    const auto& roads = catalog.evidence_policy->roads;
    listed = std::any_of(roads.begin(), roads.end(), [](const std::string& road) {
      return std::find(kCatalogEvidenceRoads.begin(), kCatalogEvidenceRoads.end(), road) !=
             kCatalogEvidenceRoads.end();
    });
  }
  road_evidence_flag().exchange(listed);
}

bool road_evidence_listed() { return road_evidence_flag().load(); }

void accept_catalog(const std::string& state_dir, engine_host::EngineDriver& driver,
                    StatusRecord& status, const FetchedCatalog& fetched) {
  keep_catalog_pair(state_dir, fetched.text, fetched.signature);
  hand_catalog_to_engine(driver, fetched.text, fetched.signature);
  publish_catalog_rows(status, fetched.catalog);
  evidence_lists_roads(fetched.catalog);
}

int tier_rank(std::string_view tier) {
  if (tier == "premium") return 2;
  if (tier == "pro") return 1;
  return 0;
}

LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id) {
  // Only the first row with the id is looked at, and a row that is not live gives NotLive before
  // the tier is compared. Tier "pro" (1) against a "premium" row (2) gives NeedsHigherPlan; an
  // unknown tier word ranks 0.
  if (id == kSmartLocation) return LocationCheck::Ok;
  for (const CatalogRow& row : rows) {
    if (row.id != id) continue;
    if (!row.live) return LocationCheck::NotLive;
    return tier_rank(tier) < tier_rank(row.min_tier) ? LocationCheck::NeedsHigherPlan
                                                     : LocationCheck::Ok;
  }
  return LocationCheck::UnknownLocation;
}

std::unique_ptr<engine_host::DriverHandle> start_one_shot_engine_stack(const AgentIo& io,
                                                                       uint32_t mark) {
  EngineStackSetup setup;
  setup.mark = mark;
  // No event hooks are given, and the store callback ignores every slot write the engine makes.
  setup.on_event = engine_event_callback(io, EngineEventHooks{});
  setup.on_store = [](uint8_t, uint8_t, std::optional<engine::Bytes>) {};
  return start_engine_stack(io, std::move(setup));
}

tl::expected<OneShotCatalog, std::string> fetch_catalog_once(const AgentIo& io, uint32_t mark,
                                                             int64_t now) {
  std::unique_ptr<engine_host::DriverHandle> handle = start_one_shot_engine_stack(io, mark);
  // There is no last accepted time here, so the version check has no floor from earlier runs.
  auto fetched = fetch_catalog(*handle, std::nullopt, now);
  if (!fetched) return tl::unexpected(fetched.error());
  // Getting nothing acceptable is an error here, because the one-shot result must carry a catalog.
  if (!*fetched) return tl::unexpected(std::string("no acceptable catalog"));
  FetchedCatalog& got = **fetched;
  // The pair goes to the engine and the flag is set, but nothing is written to disk and no rows
  // are published.
  hand_catalog_to_engine(*handle->driver, got.text, got.signature);
  evidence_lists_roads(got.catalog);
  // The handle moves into the result, so the engine stack outlives this call.
  return OneShotCatalog{std::move(handle), std::move(got.catalog)};
}

}  // namespace zq::agent
