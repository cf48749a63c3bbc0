// The signed catalog on the agent's side: one fetch through the engine with its three outcomes,
// the steps that accept a fetched catalog (in this order: the signed pair kept on disk for the
// next start, the pair handed to the engine, the rows published, the road-evidence flag), the
// location check the status page and the control socket make before a location is written to
// "desired-location", and the one-shot engine stack that fetches a catalog for the field tools.
//
// The engine hands over any document its fetch job took; only a pair that passes the signature,
// date and parse checks here ever reaches the engine as a Catalog input.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/contract.h"
#include "engine/engine_types.h"
#include "service/catalog.h"
#include "service/signed_doc.h"

namespace zq::engine_host {
class EngineDriver;
struct DriverHandle;
}  // namespace zq::engine_host

namespace zq::agent {

inline constexpr std::string_view kCatalogFile = "access_catalog.json";
inline constexpr std::string_view kCatalogSigFile = "access_catalog.sig";

// A catalog that passed every check: its text and detached signature as fetched, and the
// parsed document.
struct FetchedCatalog {
  std::string text;
  std::string signature;
  service::Catalog catalog;
};

// A fetched catalog; none when nothing acceptable came (no document, older than the floor, or
// not newer than the last accepted); or the error text "catalog: <reason>" (the engine's fetch
// failed) or "catalog rejected: <reason>" (a signature or parse refusal, here or by the engine),
// reasons dotted.
using CatalogFetch = tl::expected<std::optional<FetchedCatalog>, std::string>;

// What the engine's answer to a catalog fetch means, checked against the last accepted
// generated_at and now (Unix seconds).
CatalogFetch check_catalog_reply(const engine::event::FetchReply& reply,
                                 std::optional<int64_t> last_accepted, int64_t now,
                                 service::TrustedKeys keys = service::built_in_catalog_keys());

// One catalog fetch through the engine: blocks the caller until the engine answers (it does
// within its own fetch deadline). Never call it from the engine's callback thread.
CatalogFetch fetch_catalog(engine_host::DriverHandle& handle, std::optional<int64_t> last_accepted,
                           int64_t now,
                           service::TrustedKeys keys = service::built_in_catalog_keys());

// Replaces the file only when its bytes differ: equal bytes write nothing and make no temporary
// file. Otherwise "<path>.tmp" (exclusive, no-follow, mode 0644) is renamed over the path.
tl::expected<void, std::string> replace_file_if_changed(const std::string& path,
                                                        std::string_view bytes);

// Keeps the signed pair as "access_catalog.json" and "access_catalog.sig" in the state
// directory; the signature is written only after the catalog was. A failure only logs WARN "could
// not keep the catalog pair for the next start": the catalog stays accepted.
void keep_catalog_pair(const std::string& state_dir, std::string_view text,
                       std::string_view signature);

// The Catalog input with an empty third text.
void hand_catalog_to_engine(engine_host::EngineDriver& driver, std::string text,
                            std::string signature);

// One row per catalog location, in catalog order, swapped into the record whole under its lock;
// then INFO "catalog verified" with `locations`, after the lock is released.
void publish_catalog_rows(StatusRecord& status, const service::Catalog& catalog);

// The process-wide road-evidence flag, read by the carrier start: true when the catalog's
// evidence policy lists at least one of "udp", "tcp", "transit", "carrier", "meet" or "peer"
// among its roads (exact, case-sensitive words); false without a policy.
void evidence_lists_roads(const service::Catalog& catalog);
bool road_evidence_listed();

// The acceptance steps in their order: keep_catalog_pair, hand_catalog_to_engine,
// publish_catalog_rows, evidence_lists_roads. The caller then makes it its current catalog.
void accept_catalog(const std::string& state_dir, engine_host::EngineDriver& driver,
                    StatusRecord& status, const FetchedCatalog& fetched);

enum class LocationCheck : uint8_t { Ok, UnknownLocation, NotLive, NeedsHigherPlan };

// "premium" 2, "pro" 1, any other word 0.
int tier_rank(std::string_view tier);

// "smart" is always Ok; otherwise the first row with the id decides: none UnknownLocation, not live
// NotLive, a minimum tier that outranks `tier` NeedsHigherPlan.
LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id);

// The engine stack of a one-shot command with the catalog it fetched. The driver lives until
// the holder drops it.
struct OneShotCatalog {
  std::unique_ptr<engine_host::DriverHandle> driver;
  service::Catalog catalog;
};

// The field tools' engine stack: a seeded engine with no stored slots, lanes carrying `mark`,
// the built-in web roots, slot writes discarded, and the agent's event callback without a
// device key or an inner callback, the engine's clock and seed from `io` (which must outlive the
// stack). `zq ask` sends its calls through it as it is.
std::unique_ptr<engine_host::DriverHandle> start_one_shot_engine_stack(const AgentIo& io,
                                                                       uint32_t mark);

// The field tools' engine stack after one catalog fetch (no last accepted) the catalog is
// handed to the engine and its evidence flag applied. Errors are fetch_catalog's; none
// acceptable is "no acceptable catalog".
tl::expected<OneShotCatalog, std::string> fetch_catalog_once(const AgentIo& io, uint32_t mark,
                                                             int64_t now);

}  // namespace zq::agent
