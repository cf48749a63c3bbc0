/*
 * Computes and checks the mac1 and mac2 fields of handshake messages, makes cookies bound to a
 * sender and a 128-second time bucket, and seals and opens 64-byte cookie replies. mac2 covers the
 * bytes up to and including mac1, so a sender must call write_mac1 before write_mac2. CookieJar
 * ties the two directions together: remember_sent stores the index and mac1 of the latest
 * handshake message sent. accept_reply accepts only a reply to that message, opening it with the
 * stored mac1 as associated data. The stored cookie feeds mac2 until expire or clear drops it.
 */
#include "tunnel/cookie.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"
#include "tunnel/labels.h"

namespace zq::tunnel {
namespace {

// Keyed BLAKE2s with a 16-byte output, used for mac1, mac2 and cookies.
Mac16 message_mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac16 out;
  crypto::blake2s_keyed(key, {data}, out);
  return out;
}

}  // namespace

// The 12 bytes after the IPv4 address stay zero from the default initialiser.
SourceAddress SourceAddress::v4(const std::array<uint8_t, 4>& addr, uint16_t port) {
  SourceAddress s;
  s.family = Family::V4;
  std::copy(addr.begin(), addr.end(), s.address.begin());
  s.port = port;
  return s;
}

SourceAddress SourceAddress::v6(const std::array<uint8_t, 16>& addr, uint16_t port) {
  SourceAddress s;
  s.family = Family::V6;
  s.address = addr;
  s.port = port;
  return s;
}

// The copies need the full sockaddr_in or sockaddr_in6 to be readable behind sa. The port is
// converted to host order.
std::optional<SourceAddress> SourceAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &in.sin_addr, 4);
    return v4(a, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return v6(a, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

Key mac1_key(const Key& public_key) {
  return crypto::blake2s_256({labels::bytes(labels::kMac1), public_key});
}

Key cookie_key(const Key& public_key) {
  return crypto::blake2s_256({labels::bytes(labels::kCookie), public_key});
}

// For base 148, mac1 covers bytes 0..116 and sits at 116..132; for base 92, it covers 0..60 and
// sits at 60..76.
Mac16 compute_mac1(const Key& key, std::span<const uint8_t> message, size_t base_size) {
  return message_mac(key, message.first(base_size - 32));
}

// mac2 covers everything before it, mac1 included: for base 148 that is bytes 0..132, with the
// field at 132..148.
Mac16 compute_mac2(const Mac16& cookie, std::span<const uint8_t> message, size_t base_size) {
  return message_mac(cookie, message.first(base_size - 16));
}

bool mac1_valid(const Key& key, std::span<const uint8_t> message, size_t base_size) {
  // These length checks run before compute_mac1 or compute_mac2, so their size precondition holds
  // for any input.
  if (base_size < 32 || message.size() < base_size) return false;
  const Mac16 mac = compute_mac1(key, message, base_size);
  return crypto::ct_equal(mac, message.subspan(base_size - 32, 16));
}

bool mac2_valid(const Mac16& cookie, std::span<const uint8_t> message, size_t base_size) {
  if (base_size < 32 || message.size() < base_size) return false;
  const Mac16 mac = compute_mac2(cookie, message, base_size);
  return crypto::ct_equal(mac, message.subspan(base_size - 16, 16));
}

// The returned mac1 is what CookieJar::remember_sent needs to match a later cookie reply.
Mac16 write_mac1(const Key& key, std::span<uint8_t> message, size_t base_size) {
  const Mac16 mac = compute_mac1(key, message, base_size);
  std::copy(mac.begin(), mac.end(), message.begin() + static_cast<ptrdiff_t>(base_size - 32));
  return mac;
}

void write_mac2(const std::optional<Mac16>& cookie, std::span<uint8_t> message, size_t base_size) {
  // Without a cookie the field is written as 16 zero bytes.
  Mac16 mac{};
  if (cookie) mac = compute_mac2(*cookie, message, base_size);
  std::copy(mac.begin(), mac.end(), message.begin() + static_cast<ptrdiff_t>(base_size - 16));
}

// BootTime differences are in nanoseconds. A now before start gives bucket 0; for example 300
// seconds gives 300 / 128 = bucket 2.
uint64_t cookie_bucket(BootTime start, BootTime now) {
  const int64_t secs = now > start ? (now - start).count() / 1'000'000'000 : 0;
  return static_cast<uint64_t>(secs / kCookieBucketSeconds);
}

Mac16 make_cookie(std::span<const uint8_t, 16> secret, uint64_t bucket, const SourceAddress& src) {
  std::array<uint8_t, 8> b{};
  // The bucket is mixed in so a cookie changes every 128 seconds.
  ByteWriter(b).u64le(bucket);
  // Family, address and port: an IPv4 sender never shares a cookie with the IPv6 address that
  // zero-extends it, nor with another sender behind the same address.
  std::array<uint8_t, 19> where{};
  where[0] = static_cast<uint8_t>(src.family);
  // Layout of where: byte 0 is the family (4 or 6), bytes 1..16 the address, bytes 17..18 the port
  // in big-endian order.
  std::copy(src.address.begin(), src.address.end(), where.begin() + 1);
  ByteWriter(where).at(17).u16be(src.port);
  Mac16 out;
  crypto::blake2s_keyed(secret, {b, where}, out);
  return out;
}

void write_cookie_reply(std::span<uint8_t> out, uint32_t receiver_index,
                        const crypto::XNonce& nonce, const Key& key, const Mac16& cookie,
                        const Mac16& answered_mac1) {
  // Bytes 0..32 are the type, three zero bytes, the receiver index at 4..8 and the nonce at 8..32.
  out[0] = 3;
  out[1] = out[2] = out[3] = 0;
  ByteWriter(out).at(4).u32le(receiver_index);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  // The answered message's mac1 is the associated data, so the reply opens only for the side
  // holding that mac1.
  auto sealed = crypto::xchacha20poly1305_seal(key, nonce, answered_mac1, cookie);
  // Sealing 16 bytes under a 32-byte key and a 24-byte nonce has no failure the inputs can
  // cause; anything else is a broken library.
  if (!sealed || sealed->size() != 32) fatal("sealing a cookie reply did not give 32 bytes");
  std::copy(sealed->begin(), sealed->end(), out.begin() + 32);
}

tl::expected<Mac16, TunnelError> open_cookie_reply(const Key& peer_cookie_key,
                                                   std::span<const uint8_t> reply,
                                                   const Mac16& sent_mac1) {
  // The size is checked before the nonce at 8..32 and the sealed cookie at 32..64 are read.
  if (reply.size() < kCookieReplySize) return tl::unexpected(TunnelError::InvalidPacket);
  crypto::XNonce nonce;
  std::copy_n(reply.begin() + 8, nonce.size(), nonce.begin());
  auto plain =
      crypto::xchacha20poly1305_open(peer_cookie_key, nonce, sent_mac1, reply.subspan(32, 32));
  if (!plain) return tl::unexpected(TunnelError::InvalidAeadTag);
  if (plain->size() != 16) return tl::unexpected(TunnelError::InvalidPacket);
  Mac16 cookie;
  std::copy(plain->begin(), plain->end(), cookie.begin());
  // The plaintext copy is wiped once the cookie has been taken out of it.
  crypto::wipe(plain->data(), plain->size());
  return cookie;
}

// Each message sent overwrites the last, so only a reply to the most recent message can be
// accepted.
void CookieJar::remember_sent(uint32_t sender_index, const Mac16& mac1) {
  index_ = sender_index;
  last_mac1_ = mac1;
}

tl::expected<void, TunnelError> CookieJar::accept_reply(const Key& peer_cookie_key,
                                                        std::span<const uint8_t> reply,
                                                        BootTime now) {
  // The size is checked before the index at offset 4 is read; on any error the stored cookie stays
  // as it was.
  if (!last_mac1_ || !index_) return tl::unexpected(TunnelError::UnexpectedPacket);
  if (reply.size() < kCookieReplySize) return tl::unexpected(TunnelError::InvalidPacket);
  if (ByteReader(reply).at(4).u32le() != *index_) return tl::unexpected(TunnelError::WrongIndex);
  auto cookie = open_cookie_reply(peer_cookie_key, reply, *last_mac1_);
  if (!cookie) return tl::unexpected(cookie.error());
  cookie_ = *cookie;
  received_ = now;
  return {};
}

std::optional<BootTime> CookieJar::cookie_received() const {
  if (!cookie_) return std::nullopt;
  return received_;
}

// A now earlier than received_ keeps the cookie. For example, received at 10 s, a now of 130 s
// gives 120 and drops it, while 129.9 s gives 119 and keeps it.
void CookieJar::expire(BootTime now) {
  if (cookie_ && now >= received_ &&
      (now - received_).count() / 1'000'000'000 >= kCookieLifetimeSeconds) {
    cookie_.reset();
  }
}

// received_ is left set, but cookie_received ignores it once cookie_ is empty.
void CookieJar::clear() {
  index_.reset();
  last_mac1_.reset();
  cookie_.reset();
}

}  // namespace zq::tunnel
