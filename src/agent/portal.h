// The local status page server: a minimal HTTP/1.1 server on the router's LAN, one request per
// connection, for owners without the phone app. It shows the status record, changes the router
// settings and the exit location, and hands out the page and the RouterOS routing script.
//
// The page is unauthenticated and shows the linking code, a credential, so only LAN peers are
// served: loopback, the private ranges and link-local (IPv4-mapped peers judged by their IPv4
// address); 100.64.0.0/10 is an ISP's shared range and the tunnel's own, never a LAN. A source
// address proves nothing about where a connection came from, though: the tunnel's far end (the
// exit, or the next hop of a chain) may send from any private address, and Linux takes a packet
// for any local address on any interface. So the listener also refuses, in the kernel, every
// packet that arrives on an interface the agent brought up (agent/iface_refusal.h): such a
// connection is never accepted. The peer is judged at accept, before anything is read, and a
// refused one is closed at once; each peer holds at most kMaxPerPeer of the kMaxConnections
// slots. The Host header must be an IP literal and a POST must be same-origin JSON: together
// they keep other sites (cross-site requests, DNS rebinding) from driving it through a LAN
// browser.
//
// Threads: the page is one service of the agent's local server (base/local_server.h), whose one
// thread also serves the control socket. Answering takes only the status record's lock and the
// state-files lock, never the contract's, and never wakes the main loop: it sees the new
// desired location and settings on its next turn.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/contract.h"
#include "agent/settings.h"
#include "base/ip_address.h"
#include "base/local_server.h"
#include "base/unique_fd.h"

namespace zq::agent {

// Limits of one request. The head's lines and the whole request are bounded so that a slow or
// endless client cannot hold a slot.
inline constexpr size_t kMaxLine = 8192;       // bytes of a line without its "\r\n"
inline constexpr size_t kMaxHeaderLines = 64;  // header lines after the request line
inline constexpr size_t kMaxBody = 1024;       // the largest body read
inline constexpr size_t kMaxConnections = 32;  // connections at once
inline constexpr size_t kMaxPerPeer = 8;       // connections at once from one address
inline constexpr std::chrono::milliseconds kReadWait{10'000};         // one read
inline constexpr std::chrono::milliseconds kRequestDeadline{15'000};  // the whole request

// What every request shares. The settings flags come from the command line, so the
// settings routes work whether or not the agent has a contract.
struct PortalContext {
  std::shared_ptr<StatusRecord> status;
  std::string state_dir;
  SettingsFlags flags;
  // Tests shorten these; the agent keeps the defaults.
  std::chrono::milliseconds read_wait = kReadWait;
  std::chrono::milliseconds request_deadline = kRequestDeadline;
};

// Whether a peer may use the page (see the top of this file).
bool portal_peer_admitted(const IpAddress& peer);

// The judgement at accept: an admitted peer is served (its address is its share's key), any
// other connection is closed unread.
LocalAdmission portal_admit(const sockaddr_storage& peer);

// The page as a service of a local server: one request per connection, each answered whole.
LocalService portal_service(std::shared_ptr<PortalContext> context);

// One answer: "HTTP/1.1 {code} " with Content-Type, Content-Length, Cache-Control: no-store and
// Connection: close, then the body.
std::string http_response(int code, std::string_view content_type, std::string_view body);
// {"ok":false,"error":"<word>"} as application/json.
std::string error_json_response(int code, std::string_view word);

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
