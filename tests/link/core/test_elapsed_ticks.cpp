// Lease ticks on the wrapping 32-bit millisecond clock, with the time as an argument.
#include <gtest/gtest.h>

#include "link/core/qrv_elapsed.h"

namespace {

// Each case grants delta ms at now. The deadline is not reached at now or one ms before now +
// delta, is reached from now + delta onward, and the time left starts at exactly delta. With now
// 0xFFFFFF00 and delta 0x200, the clock value now + delta wraps past zero to 0x100.
TEST(LeaseTicks, RenewalAndExpiryAcrossTheClockWrap) {
  struct Case {
    std::uint32_t now;
    std::uint32_t delta;
  };
  const Case cases[] = {{1000, 1000}, {0xFFFFFF00u, 0x200}, {0xFFFFFFFFu, 1}, {0x7FFFFFF0u, 0x20}};
  for (const auto& c : cases) {
    const std::int32_t tick = qrv_tick_after(c.now, c.delta);
    EXPECT_FALSE(qrv_tick_reached(tick, c.now)) << c.now;
    EXPECT_FALSE(qrv_tick_reached(tick, c.now + c.delta - 1)) << c.now;
    EXPECT_TRUE(qrv_tick_reached(tick, c.now + c.delta)) << c.now;
    EXPECT_TRUE(qrv_tick_reached(tick, c.now + c.delta + 5)) << c.now;
    EXPECT_EQ(qrv_tick_until(tick, c.now), c.delta) << c.now;
    EXPECT_EQ(qrv_tick_until(tick, c.now + c.delta + 5), 0u) << c.now;
  }
}

// Grants from 0x7FFFFFFF upward must not read as already expired, even 0x7FFFFFFE ms later. Their
// time left is reported as QRV_TICK_MAX_DISTANCE instead of the full grant.
TEST(LeaseTicks, GrantsBeyondReachAreClampedNotExpired) {
  const std::uint32_t now = 0xFFFF0000u;
  for (std::uint32_t grant : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    const std::int32_t tick = qrv_tick_after(now, grant);
    EXPECT_FALSE(qrv_tick_reached(tick, now)) << grant;
    EXPECT_FALSE(qrv_tick_reached(tick, now + 0x7FFFFFFEu)) << grant;
    EXPECT_EQ(qrv_tick_until(tick, now), QRV_TICK_MAX_DISTANCE) << grant;
  }
}

}  // namespace
