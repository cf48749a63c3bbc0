#include "agent/iface_refusal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/filter.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "agent/log_targets.h"
#include "base/log.h"
#include "base/os_error.h"

namespace zq::agent {

namespace {

std::vector<uint32_t> interface_indexes(const std::vector<std::string>& names) {
  std::vector<uint32_t> indexes;
  for (const std::string& name : names)
    if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0) indexes.push_back(index);
  return indexes;
}

std::string no_interface_text(const std::vector<std::string>& names) {
  return fmt::format("refusing the tunnel's interfaces: no interface named {}",
                     fmt::join(names, ", "));
}

tl::expected<void, std::string> attach_filter(int listener, const std::vector<uint32_t>& indexes) {
  // The arriving packet's interface against each refused one: a match drops the packet, anything
  // else passes whole. On a listening TCP socket this drops the SYN.
  std::vector<sock_filter> code;
  constexpr auto kIfindex = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX);
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIfindex));
  for (size_t i = 0; i < indexes.size(); ++i) {
    const auto to_drop = static_cast<uint8_t>(indexes.size() - i);
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, indexes[i], to_drop, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return tl::unexpected("refusing the tunnel's interfaces: " + os_error_text(errno));
  return {};
}

}  // namespace

tl::expected<std::vector<uint32_t>, std::string> refuse_interfaces(
    int listener, const std::vector<std::string>& names) {
  std::vector<uint32_t> indexes = interface_indexes(names);
  if (indexes.empty()) return tl::unexpected(no_interface_text(names));
  if (auto attached = attach_filter(listener, indexes); !attached)
    return tl::unexpected(attached.error());
  return indexes;
}

tl::expected<std::shared_ptr<InterfaceRefusal>, std::string> InterfaceRefusal::attach(
    int listener, std::vector<std::string> names) {
  auto refused = refuse_interfaces(listener, names);
  if (!refused) return tl::unexpected(refused.error());
  UniqueFd kept(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!kept) return tl::unexpected("keeping the status page's listener: " + os_error_text(errno));
  return std::shared_ptr<InterfaceRefusal>(
      new InterfaceRefusal(std::move(kept), std::move(names), std::move(*refused)));
}

tl::expected<void, std::string> InterfaceRefusal::refresh() {
  std::vector<uint32_t> indexes = interface_indexes(names_);
  if (indexes == refused_) return {};
  tl::expected<void, std::string> done = indexes.empty() ? tl::unexpected(no_interface_text(names_))
                                                         : attach_filter(listener_.get(), indexes);
  if (!done) {
    ZQ_LOG(Warn, kPortalTarget, "the status page keeps refusing the tunnel's last interface",
           {"error", done.error()});
    return done;
  }
  refused_ = std::move(indexes);
  return {};
}

}  // namespace zq::agent
