// mac1, mac2 and cookie replies: WireGuard's defence against handshake floods.
//
//   mac1 = keyed_mac(blake2s_hash("mac1----", receiver's public key), message[0..B-32])
//   mac2 = keyed_mac(cookie, message[0..B-16]), or 16 zero bytes without a cookie
// with B the base size (148 initiation, 92 response); a trailer or padding after B does not
// change them.
//
// The cookie binds the sender's address family, address and UDP port, so that an IPv4 sender
// and the IPv6 address that zero-extends it, or two senders behind one address, never share a
// cookie. Only the side that made a cookie checks it, so this choice is invisible to peers.
//
// Cookie reply, 64 bytes: type 3, three zero bytes, receiver index u32 LE, 24-byte nonce,
// XChaCha20-Poly1305(key = blake2s_hash("cookie--", public key of the side sending the reply),
// nonce, plaintext = cookie, ad = the mac1 of the message answered): 16 + 16 bytes.
//
// I/O contract: pure functions and a small value class; time comes from the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "tunnel/header_mask.h"
#include "tunnel/tunnel_error.h"

struct sockaddr;

namespace zq::tunnel {

using crypto::Key;
using crypto::Mac16;

// The source of a received datagram, as the cookie binds it.
struct SourceAddress {
  enum class Family : uint8_t { V4 = 4, V6 = 6 };
  Family family = Family::V4;
  // IPv6: the 16 address bytes; IPv4: the 4 address bytes, then 12 zero bytes.
  std::array<uint8_t, 16> address{};
  // Host byte order.
  uint16_t port = 0;

  static SourceAddress v4(const std::array<uint8_t, 4>& addr, uint16_t port);
  static SourceAddress v6(const std::array<uint8_t, 16>& addr, uint16_t port);
  // AF_INET or AF_INET6 socket address (an IPv4-mapped IPv6 address stays IPv6, as the socket
  // reported it); none for any other family.
  static std::optional<SourceAddress> from_sockaddr(const sockaddr* sa);
  bool operator==(const SourceAddress&) const = default;
};

// blake2s_hash("mac1----", public_key): the key of mac1 on messages sent to that key's owner.
Key mac1_key(const Key& public_key);
// blake2s_hash("cookie--", public_key): the key of cookie replies sent by that key's owner.
Key cookie_key(const Key& public_key);

// mac1 over message[0..base-32]. message.size() >= base_size (caller invariant).
Mac16 compute_mac1(const Key& mac1_key, std::span<const uint8_t> message, size_t base_size);
// mac2 over message[0..base-16].
Mac16 compute_mac2(const Mac16& cookie, std::span<const uint8_t> message, size_t base_size);
// Constant-time checks of the fields at base-32 and base-16; false when the message is shorter
// than base_size.
bool mac1_valid(const Key& mac1_key, std::span<const uint8_t> message, size_t base_size);
bool mac2_valid(const Mac16& cookie, std::span<const uint8_t> message, size_t base_size);
// Write mac1 (returned, for remembering) and mac2 (zero without a cookie) into a message whose
// bytes before them are final.
Mac16 write_mac1(const Key& mac1_key, std::span<uint8_t> message, size_t base_size);
void write_mac2(const std::optional<Mac16>& cookie, std::span<uint8_t> message, size_t base_size);

// The cookie time bucket: whole seconds since the limiter started, divided by 128.
inline constexpr int64_t kCookieBucketSeconds = 128;
uint64_t cookie_bucket(BootTime start, BootTime now);
// keyed_mac_pair(secret, bucket u64 LE, family byte || 16 address bytes || port u16 BE).
Mac16 make_cookie(std::span<const uint8_t, 16> secret, uint64_t bucket, const SourceAddress& src);

// Writes the 64-byte reply into out[0..64] (out.size() >= 64, caller invariant).
void write_cookie_reply(std::span<uint8_t> out, uint32_t receiver_index,
                        const crypto::XNonce& nonce, const Key& cookie_key, const Mac16& cookie,
                        const Mac16& answered_mac1);
// Opens a received reply (header unmasked; at least 64 bytes, a trailer or padding after 64 is
// ignored) with the peer's cookie key and the mac1 this side sent: the cookie, InvalidAeadTag
// when it does not open, InvalidPacket for a malformed reply.
tl::expected<Mac16, TunnelError> open_cookie_reply(const Key& peer_cookie_key,
                                                   std::span<const uint8_t> reply,
                                                   const Mac16& sent_mac1);

// The tunnel's side of cookies, kept under the peer's lock.
class CookieJar {
 public:
  // A cookie received this many whole seconds ago or more is dropped by expire().
  static constexpr int64_t kCookieLifetimeSeconds = 120;

  // After every handshake message sent: its sender index and mac1.
  void remember_sent(uint32_t sender_index, const Mac16& mac1);
  // A received cookie reply: no handshake message sent yet: UnexpectedPacket; receiver index not
  // the remembered one: WrongIndex; then open_cookie_reply's errors. On error the stored cookie
  // is unchanged; on success the cookie is stored with `now`.
  tl::expected<void, TunnelError> accept_reply(const Key& peer_cookie_key,
                                               std::span<const uint8_t> reply, BootTime now);
  // The cookie for mac2 of the next message, if any.
  const std::optional<Mac16>& cookie() const { return cookie_; }
  std::optional<BootTime> cookie_received() const;
  // Called by the timers: drops a cookie received 120 whole seconds ago or more.
  void expire(BootTime now);
  void clear();

 private:
  std::optional<uint32_t> index_;
  std::optional<Mac16> last_mac1_;
  std::optional<Mac16> cookie_;
  BootTime received_{};
};

}  // namespace zq::tunnel
