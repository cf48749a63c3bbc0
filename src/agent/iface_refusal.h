// Keeps what arrives through the tunnel off a listener. The status page listens on every
// address, and Linux takes a packet for any local address on any interface, so a source address
// cannot tell the LAN from the tunnel's far end, which may send from any address it likes. The
// kernel knows where a packet arrived, though: a classic socket filter on the listener drops
// every packet whose interface is one of the refused ones, so no connection through it is ever
// made (the connections a listener accepts inherit its filter).
//
// The filter holds interface indexes, and an interface made anew under its name gets a new
// index. So whoever brings the tunnel interface up has the names looked up again first
// (`refresh`), and brings up nothing the filter does not refuse: an interface can carry traffic
// only once it is up.
//
// Threads: one at a time (the agent's main thread: start-up, then its loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/unique_fd.h"

namespace zq::agent {

// Has the kernel drop, on `listener`, every packet that arrives on one of the named interfaces,
// in place of any filter it had (the kernel swaps them at once). A name that names no interface
// is skipped; when none does, nothing is attached and the answer is an error, since a filter
// that refuses nothing would let everything through. Answers the refused indexes.
tl::expected<std::vector<uint32_t>, std::string> refuse_interfaces(
    int listener, const std::vector<std::string>& names);

class InterfaceRefusal {
 public:
  // The filter on `listener` for the named interfaces (refuse_interfaces); a duplicate of the
  // descriptor is kept for the refreshes.
  static tl::expected<std::shared_ptr<InterfaceRefusal>, std::string> attach(
      int listener, std::vector<std::string> names);

  // The names looked up again and the filter replaced when an index changed. When none of them
  // names an interface now, or the filter cannot be replaced, the filter in place stays (an
  // interface that does not exist carries nothing, and the LAN keeps its page) and the error
  // says why: the caller must not bring the interface up then.
  tl::expected<void, std::string> refresh();

  const std::vector<uint32_t>& refused() const { return refused_; }

 private:
  InterfaceRefusal(UniqueFd listener, std::vector<std::string> names, std::vector<uint32_t> refused)
      : listener_(std::move(listener)), names_(std::move(names)), refused_(std::move(refused)) {}

  UniqueFd listener_;
  std::vector<std::string> names_;
  std::vector<uint32_t> refused_;
};

}  // namespace zq::agent
