/*
 * Builds and sends the exit's periodic chain ledgers. The timer handler assembles a ChainWorkspace
 * from the worker's buffers and I/O and runs one round at the I/O clock's now. The round asks the
 * exit ledger table for due reports and keeps only those whose chain is known, has two or more
 * hops and ends at this node's public key. Each kept report is encoded as a chain ledger, wrapped
 * in a forwarding frame, then sealed and sent to the frame's next hop under that peer's lock.
 */
#include "device/exit_ledger_tick.h"

#include <mutex>

#include "device/datapath/chain_forwarding.h"
#include "device/datapath/chain_frame.h"
#include "device/datapath/send_path.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/runtime/device_io.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

void exit_ledger_round(ChainWorkspace& ws, BootTime now) {
  Device& d = *ws.device;
  // Without a session private key the round returns at once, before the ledger table's tick runs,
  // so nothing is trimmed either.
  if (!d.peers.session_keys.private_key) return;
  const auto reports = d.chains.exit_ledgers.tick(now, d.chains.random_state, d.chains.random_lock,
                                                  d.chains.idle.egress_ok());
  if (reports.empty()) return;
  // The chain and peer tables are loaded once, after the empty check, and every report of the
  // round uses them.
  const auto chains = d.chains.table.load();
  const auto peers = d.peers.session.load();
  for (const ExitLedgerReport& rep : reports) {
    auto it = chains->find(rep.key.chain_id);
    if (it == chains->end()) continue;
    const Chain& chain = it->second;
    // A report for an unknown chain, a one-hop chain or a chain whose last hop has another key is
    // dropped without being sent.
    if (chain.hops.size() < 2 || chain.hops.back().public_key != d.peers.session_keys.public_key)
      continue;
    ChainLedger cl;
    cl.client = rep.key.client;
    // In the ledger's own order: what was sent to the client first, then what came from it.
    cl.ledger.packets_sent_to_us = rep.entry.packets_to_client;
    cl.ledger.bytes_sent_to_us = rep.entry.bytes_to_client;
    cl.ledger.packets_received_from_us = rep.entry.packets_from_client;
    cl.ledger.bytes_received_from_us = rep.entry.bytes_from_client;
    cl.ledger.flags = rep.flags;
    const auto bytes = encode_chain_ledger(cl);
    auto framed =
        write_forwarding_frame(chain, d.peers.session_keys.public_key, bytes, ws.chain_buffer);
    if (!framed) continue;
    auto p = peers->find(framed->next_hop);
    if (p == peers->end()) continue;
    Peer& next = *p->second;
    // Only the next hop's lock is held, and only around sealing and sending, so no two peer locks
    // are ever held together.
    std::lock_guard g(next.lock);
    tunnel::TunnelResult r = next.tunnel->encapsulate(framed->frame, ws.seal_buffer, now);
    // Any encapsulation result other than a send is discarded, and the report is not retried.
    if (r.is_send()) send_to_peer(d, next, r.data, class_of_last_sent(next), *ws.io);
  }
}

LoopAction handle_exit_ledger_tick(WorkerContext& ctx) {
  if (!ctx.device) return LoopAction::Continue;
  ChainWorkspace ws;
  ws.device = ctx.device;
  ws.chain_buffer = ctx.chain_buffer;
  ws.seal_buffer = ctx.encap_buffer;
  ws.io = ctx.io;
  ws.tun = TunSink{.io = ctx.io};
  exit_ledger_round(ws, ctx.io->now());
  return LoopAction::Continue;
}

}  // namespace zq::device
