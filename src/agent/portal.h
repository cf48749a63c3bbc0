// The local status page server: a minimal HTTP/1.1 server on the router's LAN, one request per
// connection, for owners without the phone app. It shows the status record, changes the router
// settings and the exit location, and hands out the page and the RouterOS routing script.
//
// The page is unauthenticated and shows the linking code, a credential, so only LAN peers are
// served: loopback, the private ranges and link-local (IPv4-mapped peers judged by their IPv4
// address); 100.64.0.0/10 is an ISP's shared range and the tunnel's own, never a LAN. The Host
// header must be an IP literal and a POST must be same-origin JSON: together they keep other
// sites (cross-site requests, DNS rebinding) from driving it through a LAN browser.
//
// Threads: "zq-portal" accepts; one "zq-portal-conn" per connection, at most kMaxConnections at
// once. They take only the status record's lock and the state-files lock, never the contract's,
// and never wake the main loop: it sees the new desired location and settings on its next turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/contract.h"
#include "agent/settings.h"
#include "base/ip_address.h"
#include "base/unique_fd.h"

namespace zq::agent {

// Limits of one request. The head's lines and the whole request are bounded so that a slow or
// endless client cannot hold a thread.
inline constexpr size_t kMaxLine = 8192;       // bytes of a line without its "\r\n"
inline constexpr size_t kMaxHeaderLines = 64;  // header lines after the request line
inline constexpr size_t kMaxBody = 1024;       // the largest body read
inline constexpr size_t kMaxConnections = 32;  // connection threads at once
inline constexpr std::chrono::milliseconds kReadWait{10'000};         // one read
inline constexpr std::chrono::milliseconds kRequestDeadline{15'000};  // the whole request

// What every connection thread shares. The settings flags come from the command line, so the
// settings routes work whether or not the agent has a contract.
struct PortalContext {
  std::shared_ptr<StatusRecord> status;
  std::string state_dir;
  SettingsFlags flags;
  // Tests shorten these; the agent keeps the defaults.
  std::chrono::milliseconds read_wait = kReadWait;
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::atomic<size_t> connections{0};  // connection threads running
};

// Whether a peer may use the page (see the top of this file).
bool portal_peer_admitted(const IpAddress& peer);

// Accepts until the listener is shut down or closed (the agent never does; tests do), one
// detached "zq-portal-conn" thread per connection. A connection past kMaxConnections, or one
// whose thread cannot start, is closed at once. Other accept failures are retried.
void portal_accept_loop(int listener, std::shared_ptr<PortalContext> context);

// Serves one request and closes the connection; an error is logged at DEBUG
// "status page: {}".
void portal_handle_connection(UniqueFd connection, const IpAddress& peer,
                              const std::shared_ptr<PortalContext>& context);

// Reads one request from `connection`, answers it and leaves the descriptor open. An error is a
// connection that got no answer: the request line or body unreadable, the deadline passed, the
// status lock unusable, desired-location not written, or a write failure.
tl::expected<void, std::string> serve_status_page(int connection, const IpAddress& peer,
                                                  PortalContext& context);

// "HTTP/1.1 {code} " with Content-Type, Content-Length, Cache-Control: no-store and
// Connection: close, then the body.
tl::expected<void, std::string> write_http_response(int connection, int code,
                                                    std::string_view content_type,
                                                    std::string_view body);
// {"ok":false,"error":"<word>"} as application/json.
tl::expected<void, std::string> write_error_json(int connection, int code, std::string_view word);

// "[v6]" with its brackets for text that begins with "["; otherwise the text before the first
// ":".
std::string_view host_without_port(std::string_view text);

// An IPv4 literal or a bracketed IPv6 literal, optionally followed by ":" and a decimal port of
// at most 65535.
bool valid_host_header(std::string_view host);

// The status document of GET /status, from the record's facts.
std::string status_document(const StatusFacts& facts);

// The POST /settings body as a patch; none for anything that is not exactly a JSON object of
// the patch's members with their types or null.
std::optional<Patch> read_settings_patch(std::string_view body);

// The "location" member of a POST /exit body when it is text; else the empty text.
std::string read_exit_location(std::string_view body);

}  // namespace zq::agent
