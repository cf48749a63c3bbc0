/*
 * Checks TUN queue opening inside a throwaway namespace: adopting a descriptor passed by its
 * number, sharing or adding worker queues, the virtio-net header chosen by the ZQ_TUN_OFFLOAD
 * variable, and reading the MTU. Each body runs in the forked child of in_fresh_netns, so the
 * zqtun interfaces it creates disappear with that child's namespace.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "device/io/tun.h"
#include "device/netns/netns_util.h"

namespace zq::device {
namespace {

using testing::in_fresh_netns;
using testing::run_command;

TEST(TunNetns, WorkerOnAnInheritedDescriptorSharesTheMainQueue) {
  ZQ_REQUIRE_ROOT();
  in_fresh_netns([]() -> std::string {
    auto made = open_tun_queue("zqtun1");
    if (!made) return "open failed";
    // The process now holds an attached descriptor, as a parent would hand it over.
    const std::string name = std::to_string((*made)->fd.get());
    auto main = open_tun_queue(name);
    if (!main || (*main)->fd.get() != (*made)->fd.get() || !(*main)->vnet_hdr)
      return "adoption failed";
    if (tun_mtu(name).value_or(0) != 1500) return "descriptor MTU";
    if (open_worker_tun_queue(*main, 1) != *main) return "worker did not share the main queue";
    (void)(*main)->fd.release();  // owned by `made`
    return "";
  });
}

TEST(TunNetns, VirtioHeaderFollowsTheSwitch) {
  ZQ_REQUIRE_ROOT();
  struct Case {
    const char* env;
    bool header;
  };
  // An unset variable and "1" both expect the header on; only "0" turns it off.
  const Case cases[] = {{nullptr, true}, {"1", true}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    in_fresh_netns([&]() -> std::string {
      // The variable is changed in the forked child only, so neither the test process nor the next
      // case inherits it.
      if (c.env)
        ::setenv("ZQ_TUN_OFFLOAD", c.env, 1);
      else
        ::unsetenv("ZQ_TUN_OFFLOAD");
      auto q = open_tun_queue("zqtun0");
      if (!q) return "open failed: " + q.error().debug();
      if ((*q)->vnet_hdr != c.header) return "vnet_hdr flag differs";
      std::string link = run_command("ip -d link show zqtun0");
      const char* want = c.header ? "vnet_hdr on" : "vnet_hdr off";
      if (link.find(want) == std::string::npos)
        return "ip -d link lacks '" + std::string(want) + "': " + link;
      if (link.find("multi_queue") == std::string::npos) return "not multi-queue: " + link;
      // A worker's queue keeps the interface's setting.
      auto w = open_worker_tun_queue(*q, 1);
      if (!w) return "worker queue failed";
      if (w == *q || w->vnet_hdr != (*q)->vnet_hdr) return "worker queue is not its own";
      link = run_command("ip -d link show zqtun0");
      if (link.find(want) == std::string::npos) return "worker queue changed the header: " + link;
      // The main queue plus the one worker makes two queues on the interface.
      if (link.find("numqueues 2") == std::string::npos) return "expected two queues: " + link;
      auto mtu = tun_mtu("zqtun0");
      if (!mtu || *mtu != 1500) return "mtu not read";
      // The MTU is changed outside the process, and tun_mtu is expected to report the new value.
      if (std::system("ip link set zqtun0 mtu 9000") != 0) return "could not set mtu";
      if (tun_mtu("zqtun0").value_or(0) != 9000) return "mtu change not seen";
      return "";
    });
  }
}

}  // namespace
}  // namespace zq::device
