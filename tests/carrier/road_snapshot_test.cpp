// The carrier's names for the device's road status, and the attach settings as the road set
// takes them.
#include "carrier/road_snapshot.h"

#include <gtest/gtest.h>

#include "carrier/attach_settings.h"

namespace zq::carrier {
namespace {

namespace roads = device::roads;
using namespace std::chrono_literals;

TEST(RoadSnapshotReading, FlagsRowsAndTunnelFields) {
  roads::RoadStatus st;
  // A row with an rtt reads rtt_tag 1 and carries the value, while a row without one reads tag 0.
  // Tcp reads as kind 1 and Cdn as kind 3.
  st.rows.push_back({std::optional<uint32_t>(12), "current", 3, roads::RoadKind::Tcp});
  st.rows.push_back({std::nullopt, "opening", 5, roads::RoadKind::Cdn});
  st.exhausted = true;
  st.idle = true;
  st.hold_stale = true;
  st.handshake_known = true;
  st.tunnel_state = 2;
  st.current_kind = roads::RoadKind::Tcp;
  const RoadSnapshot s = read_road_snapshot(st);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].rtt_tag, 1u);
  EXPECT_EQ(s.rows[0].rtt_ms, 12u);
  EXPECT_EQ(s.rows[0].state, "current");
  EXPECT_EQ(s.rows[0].road_id, 3u);
  EXPECT_EQ(s.rows[0].kind, 1);
  EXPECT_EQ(s.rows[1].rtt_tag, 0u);
  EXPECT_EQ(s.rows[1].kind, 3);
  // The eight flag bytes are compared as one array, so a failure shows every byte side by side.
  EXPECT_EQ((std::array<uint8_t, 8>{s.held, s.alert, s.quiet, s.handshaken, s.recent, s.long_silent,
                                    s.current_kind, s.pq_state}),
            (std::array<uint8_t, 8>{1, 0, 1, 1, 0, 1, 1, 2}));
  // A default status reads 255 for both the current kind and pq_state.
  EXPECT_EQ(read_road_snapshot(roads::RoadStatus{}).current_kind, 255);
  EXPECT_EQ(read_road_snapshot(roads::RoadStatus{}).pq_state, 255);
}

TEST(AttachSettingsOptions, PolicingAndRepeatWindowOnTheSetsClock) {
  AttachSettings a;
  a.seed = 9;
  // Without udp_policed neither until value is set, even when a seed is given.
  EXPECT_FALSE(road_set_options(a).policed_until);
  EXPECT_FALSE(road_set_options(a).policed_repeat_until);
  EXPECT_TRUE(road_set_options(a).challenge_capable);
  a.udp_policed = true;
  a.policed_secs = 120;
  a.repeat_window_secs = 600;
  const auto o = road_set_options(a);
  // Both until values are the configured seconds as nanoseconds on the set's clock: 120 s and 600
  // s.
  EXPECT_EQ(o.policed_until, std::optional<roads::Nanos>(120s));
  EXPECT_EQ(o.policed_repeat_until, std::optional<roads::Nanos>(600s));
  EXPECT_EQ(o.seed, 9u);
  // UINT64_MAX seconds can't be held in nanoseconds, and the result must still come out positive.
  a.policed_secs = UINT64_MAX;
  EXPECT_GT(*road_set_options(a).policed_until, roads::Nanos(0)) << "no overflow";
}

}  // namespace
}  // namespace zq::carrier
