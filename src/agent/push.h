// The session push channel: while a session runs, the session service pushes news about it (a
// low budget, a revoked session) over a WebSocket on the session host, which the control-plane
// engine carries as an ordinary request whose answer, stream data and close come back as events
// for its id (queue_session_socket_event files them into the SessionSocketQueue).
//
// I/O contract. Main-loop thread only; the queue is shared with the engine's callback thread
// under its mutex, which is held only while the queue is updated, never across a submission.
// The engine is reached only through a SocketSubmitter, so a test counts what would have been
// sent. The bearer token stays in a wiped buffer until the request is built, is never logged and
// goes only to the session host of this build (the push URL's own host is never contacted).
// Nothing here fails loudly: a refused or dropped channel is a Closed event for the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent_io.h"
#include "agent/startup.h"
#include "base/secret.h"
#include "engine/engine_types.h"
#include "service/connect.h"
#include "service/reason_code.h"

namespace zq::engine_host {
struct DriverHandle;
}

namespace zq::agent {

inline constexpr int64_t kSessionSocketDeadlineMs = 20'000;
inline constexpr std::string_view kSessionSocketPathPattern = "/v1/session/{}/ws";

// How the channel reaches the engine: a fresh request id, a submission, a cancel.
struct SocketSubmitter {
  std::function<uint64_t()> fresh_id;
  std::function<void(engine::EngineInput)> submit;
  std::function<void(uint64_t id)> cancel;
};

// The engine driver's own id counter, submit_driver_command and submit_cancel. The handle must
// outlive the submitter.
SocketSubmitter driver_submitter(engine_host::DriverHandle& handle);

struct SessionSocket {
  std::optional<std::string> target;  // the path; none: no channel
  std::string session_id;
  SecretText bearer;
  std::shared_ptr<SessionSocketQueue> queue;
};

// What the session's channel lives in; exists only while the agent runs with a state hook or a
// control socket.
struct PushChannel {
  SessionSocket socket;
  SocketSubmitter submitter;
};

// The path an answer's channel is opened at: the "wss://" push URL's path when GET of it on the
// session host is the session WebSocket's route, else "/v1/session/{}/ws" with the session id.
std::string session_socket_path(const service::ConnectResponse& answer);

// The target, session id and bearer token of an answer.
void set_session_socket_target(SessionSocket& socket, const service::ConnectResponse& answer);

// Nothing without a target. Else a fresh id; the queue made active for it and emptied (a request
// it still held active is cancelled); then a Request {GET, the session host, the path,
// "Authorization: Bearer ...", no body} due 20 s after `io`'s wall clock.
void open_session_socket(const AgentIo& io, SessionSocket& socket,
                         const SocketSubmitter& submitter);

// The queue emptied and made inactive; a cancel only when it was active; the target forgotten.
void close_session_socket(SessionSocket& socket, const SocketSubmitter& submitter);

// A pushed frame: the push code of a revocation (42 for "quota_exceeded", 43 for
// "billing_chargeback", else 41), or none for anything else. A frame that is not one JSON object
// whose members "t", "reason" and "remaining" (each optional) have their types is ignored with
// one DEBUG line.
std::optional<service::ReasonCode> pushed_revocation(std::span<const uint8_t> frame);

}  // namespace zq::agent
