// The executor's connect: the session engine asks for a session at a location,
// and this picks a ticket from the wallet, shows it to the service in POST
// /v1/connect and sorts the answer into the engine's `connected` or `refused`,
// deciding the ticket's fate on the way. An accepted answer is kept as an
// AnsweredConnect until the engine asks for it to be applied; the tunnel itself
// is never touched here.
//
// I/O contract. Main-loop thread, inside an executor turn. A connect costs at
// most one state.json write to mark the ticket shown (on disk before the
// request leaves, rolled back when it fails), one carrier-memory write, one
// request through the service transport (20 s at most) and one more state.json
// write for the ticket's fate. Every failure becomes a `refused` answer;
// nothing here throws. The ticket, the session key, the meeting secret and the
// authorization stay in wiped buffers and never reach a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/exec.h"
#include "service/catalog_policies.h"
#include "service/connect.h"
#include "service/voucher.h"
#include "session/types.h"

namespace zq::agent {

// The wallet entry a connect to `location` pays with at `now` (Unix seconds):
// of the unexpired vouchers, those shown at this location first, then those
// never shown, each newest minted first (equal times in wallet order); with
// `fresh_only` the first never shown. Vouchers without a mark, shown beside a
// sibling, or shown at another location are never chosen.
std::optional<size_t> choose_voucher(const std::vector<service::Voucher> &wallet,
                                     std::string_view location, int64_t now, bool fresh_only);

// The connected facts the engine is told of an accepted answer: its expiry in
// ms (saturating), install word, transit and carrier hops, whether the request
// carried "transit_cc", whether the answer has an exit hop for the carrier,
// whether post-quantum keys are wanted (the market asks for them and the exit
// offers "pq-v1") and the carrier hint.
session::AnswerOutcome connected_facts(const service::ConnectResponse &answer,
                                       std::string_view answer_body, std::string_view request_body,
                                       const service::Market *market);

// The executor's connect seam: the answer for the effect's ask. Adds at most
// one answered-connect row (the executor adds the ask-table row).
session::AnswerOutcome connect_effect(SessionExecutor &ex, ExecContext &ctx,
                                      const session::SessionEffect &effect);

}  // namespace zq::agent
