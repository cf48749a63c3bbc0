/*
 * Turns what crosses between engine and host into one-line log texts: each describe visits its
 * variant with an Overloaded set of lambdas, one per alternative, and the helpers above render
 * connect plans, stream events and byte counts. Payloads such as stream bytes, catalog and
 * signature texts and slot documents appear only as sizes, while tokens, keys and report headers
 * appear as "<redacted>" or as counts. The header's fmt formatters route through these functions,
 * so formatting an EngineInput or HostCommand gives the same text.
 */
#include "engine/engine_format.h"

#include <type_traits>

#include "service/reason_code.h"

namespace zq::engine {
namespace {

// Inherits every lambda passed in and brings all their call operators into one overload set, so
// std::visit calls the lambda whose parameter matches the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide: lets Overloaded{...} deduce its base types from the lambdas, which cannot be
// named.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Shows a size instead of content, e.g. n = 42 gives "<42 bytes>".
std::string bytes_text(size_t n) { return fmt::format("<{} bytes>", n); }

std::string plan_text(const ConnectPlan& plan) {
  // Every lambda must return the same type for std::visit; fmt::format returns std::string, which
  // sets that type.
  return std::visit(Overloaded{
                        [](const PlanDirect& p) {
                          // ech_wanted prints as fmt's form of a bool.
                          return fmt::format("direct({}, ech={})", p.host, p.ech_wanted);
                        },
                        [](const PlanFront& p) { return fmt::format("front({})", p.front_host); },
                        [](const PlanRelay& p) {
                          // A relay names its address and port and the target it connects through
                          // to.
                          return fmt::format("relay({}:{}, {})", p.address, p.port,
                                             p.connect_target);
                        },
                        [](const PlanEdge& p) {
                          // Host and path are printed back to back with no separator.
                          return fmt::format("edge({}{}, {})", p.host, p.path, p.connect_target);
                        },
                    },
                    plan);
}

// Names the kind of stream event and, for a response or data, only the body or byte size.
std::string stream_text(const StreamEventBody& e) {
  return std::visit(
      Overloaded{
          [](const stream::Connected& c) { return fmt::format("connected {}", c.peer); },
          [](const stream::Written&) { return std::string("written"); },
          [](const stream::Response& r) {
            // e.g. status 200 with a 1500-byte body gives "response 200 body=<1500 bytes>".
            return fmt::format("response {} body={}", r.response.status,
                               bytes_text(r.response.body.size()));
          },
          [](const stream::Data& d) { return fmt::format("data {}", bytes_text(d.bytes.size())); },
          [](const stream::Closed& c) {
            // Cast to unsigned so the close code prints as a number.
            return fmt::format("closed {}", static_cast<unsigned>(c.code));
          },
      },
      e);
}

}  // namespace

// Only counts and ids are shown for the catalog, stream sends and report tokens; a Queue also
// drops the path's query from the first '?' on.
std::string describe(const EngineInput& input) {
  return std::visit(
      Overloaded{
          [](const input::Request& r) {
            return fmt::format("Request id={} deadline={} {}", r.id, r.deadline, r.request);
          },
          [](const input::Catalog& c) {
            return fmt::format("Catalog catalog={} signature={} market=\"{}\"",
                               bytes_text(c.catalog.size()), bytes_text(c.signature.size()),
                               c.market);
          },
          [](const input::PlanRequest& p) { return fmt::format("PlanRequest id={}", p.id); },
          [](const input::PlanOutcome& p) {
            return fmt::format("PlanOutcome key={} outcome={} index={}", p.plan_key, p.outcome,
                               p.plan_index);
          },
          [](const input::CountryQuery& q) {
            return fmt::format("CountryQuery id={} default=\"{}\"", q.id, q.default_text);
          },
          [](const input::Fetch& f) { return fmt::format("Fetch id={} kind={}", f.id, f.kind); },
          [](const input::Queue& q) {
            // A support report's headers and body are the user's: counted, never shown.
            return fmt::format(
                "Queue id={} code=\"{}\" expiry={} {} {}{} headers=<{} redacted> "
                "body=<redacted> ({} bytes)",
                q.id, q.report_code, q.expiry, q.request.method, q.request.host,
                q.request.path.substr(0, q.request.path.find('?')), q.request.headers.size(),
                q.request.body.size());
          },
          [](const input::Cancel& c) { return fmt::format("Cancel id={}", c.id); },
          [](const input::StreamSend& s) {
            return fmt::format("StreamSend request={} {}", s.request_id,
                               bytes_text(s.bytes.size()));
          },
          [](const input::Reporting& r) { return fmt::format("Reporting on={}", r.on); },
          [](const input::ReportAuth& a) {
            // Without has_time the time prints as 0; the token only shows whether one is present.
            return fmt::format("ReportAuth time={} token={}", a.has_time ? a.time : 0,
                               a.token ? "<redacted>" : "none");
          },
          [](const input::RouteHints& h) { return fmt::format("RouteHints on={}", h.on); },
          [](const input::ReportTokens& t) {
            return fmt::format("ReportTokens signatures=<{} redacted> key={}", t.signatures.size(),
                               t.report_key ? "<redacted>" : "none");
          },
          [](const HostEvent& e) {
            // Kind prints as its integer; a missing text prints as empty quotes.
            return fmt::format("HostEvent kind={} flag={} value={} text=\"{}\"",
                               static_cast<int>(e.kind), e.flag, e.value, e.text.value_or(""));
          },
          [](const input::Tick&) { return std::string("Tick"); },
          [](const input::StreamEvent& s) {
            return fmt::format("StreamEvent stream={} {}", s.stream_id, stream_text(s.event));
          },
          [](const input::EchGateUpdate& u) {
            return fmt::format("EchGateUpdate until={} count={}", u.gate.until, u.gate.count);
          },
      },
      input);
}

std::string describe(const HostCommand& command) {
  return std::visit(
      Overloaded{
          [](const command::StoreWrite& w) {
            // A write without bytes deletes the slot and prints "delete".
            return fmt::format("StoreWrite slot={} flag={} {}", w.slot, w.flag,
                               w.bytes ? bytes_text(w.bytes->size()) : "delete");
          },
          [](const command::OpenStream& o) {
            // With no reused stream "reuse=none", else the reused value as text.
            return fmt::format("OpenStream stream={} reuse={} plan={} route={} timeout={}ms {}",
                               o.stream_id, o.reuse ? fmt::to_string(*o.reuse) : "none",
                               plan_text(o.plan), o.route, o.connect_timeout_ms, o.request);
          },
          [](const command::SendBytes& s) {
            return fmt::format("SendBytes stream={} {}", s.stream_id, bytes_text(s.bytes.size()));
          },
          [](const command::CloseStream& c) {
            return fmt::format("CloseStream stream={}", c.stream_id);
          },
      },
      command);
}

// Event kinds without their own lambda fall to the generic one, which builds an EngineEvent from
// the alternative and prints its variant index, e.g. "event 3".
std::string describe(const EngineEvent& event) {
  return std::visit(
      Overloaded{
          [](const event::Response& r) {
            // The outcome is a tl::expected: success prints status and body size, failure the
            // ReasonCode as a number.
            if (r.outcome)
              return fmt::format("Response id={} status={} body={}", r.id, r.outcome->status,
                                 bytes_text(r.outcome->body.size()));
            return fmt::format("Response id={} reason={}", r.id,
                               static_cast<unsigned>(r.outcome.error()));
          },
          [](const event::FetchReply& f) {
            return fmt::format("FetchReply id={} {}", f.id, f.outcome ? "result" : "failed");
          },
          [](const event::Status& s) { return fmt::format("Status {} {}", s.state, s.detail); },
          [](const auto& e) { return fmt::format("event {}", EngineEvent(e).index()); },
      },
      event);
}

}  // namespace zq::engine
