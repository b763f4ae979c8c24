// Receive statistics on a fake clock, the microsecond clock, and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sdk/arm_impl.h"
#include "sdk/receive_stats.h"

namespace {

using tavrel::ReceiveStats;

// Feeds arrivals spaced by the given intervals, starting at t0, without echoes.
ReceiveStats arrivals(const std::vector<std::uint64_t>& intervals, std::uint64_t t0 = 1000) {
  ReceiveStats s;
  std::uint64_t t = t0;
  s.update(0, t);
  for (std::uint64_t i : intervals) {
    t += i;
    s.update(0, t);
  }
  return s;
}

TEST(ReceiveStats, JitterAndRateOverTheStoredIntervals) {
  struct Case {
    std::vector<std::uint64_t> intervals;
    double jitter_us;
    double rate_hz;
  };
  const Case cases[] = {
      {{}, 0.0, 0.0},                  // first sample: no interval
      {{1000, 1000, 2000}, 0.0, 0.0},  // three intervals: nothing computed yet
      {{1000, 1000, 1000, 2000}, 433.0127018922193, 800.0},
      {{1000, 1000, 1000, 1000}, 0.0, 1000.0},
      {std::vector<std::uint64_t>(64, 500), 0.0, 2000.0},
  };
  for (const Case& c : cases) {
    const ReceiveStats s = arrivals(c.intervals);
    EXPECT_EQ(s.jitter_us, c.jitter_us) << c.intervals.size() << " intervals";
    EXPECT_EQ(s.rateHz(), c.rate_hz) << c.intervals.size() << " intervals";
  }
}

TEST(ReceiveStats, RingKeepsTheNewest64Intervals) {
  // 65 intervals: the first (of 10,000 us) is overwritten by the 65th.
  std::vector<std::uint64_t> intervals{10000};
  intervals.resize(65, 1000);
  const ReceiveStats s = arrivals(intervals);
  EXPECT_EQ(s.count, 64);
  EXPECT_EQ(s.next_index, 1);
  EXPECT_EQ(s.rateHz(), 1000.0);
  EXPECT_EQ(s.jitter_us, 0.0);
}

TEST(ReceiveStats, JitterRecomputedOverEveryStoredInterval) {
  ReceiveStats s = arrivals({1000, 1000, 1000, 2000});
  s.update(0, s.last_arrival_us + 1000);
  EXPECT_EQ(s.count, 5);
  EXPECT_NEAR(s.jitter_us, 400.0, 1e-9);
}

TEST(ReceiveStats, LatencySmoothingInSinglePrecisionFactors) {
  ReceiveStats s;
  s.update(0, 5000);  // no echo: latency untouched
  EXPECT_FALSE(s.latency_initialised);
  s.update(9000, 10000);  // 1.0 ms: the first echo sets it as it is
  EXPECT_TRUE(s.latency_initialised);
  EXPECT_EQ(s.latency_ms, 1.0);
  s.update(18000, 20000);  // 2.0 ms, one tenth of the way
  EXPECT_EQ(s.latency_ms, 1.0999999791383743);
  EXPECT_EQ(s.estimatedLatency().toMsec(), 1.099);
  s.update(0, 21000);  // an echo of 0 leaves it alone
  EXPECT_EQ(s.latency_ms, 1.0999999791383743);
}

TEST(ReceiveStats, EchoAheadOfNowIsNoLatency) {
  ReceiveStats s;
  s.update(50000, 10000);  // a stamp from a later clock base
  EXPECT_FALSE(s.latency_initialised);
  EXPECT_EQ(s.estimatedLatency().toMsec(), 0.0);
  s.update(19000, 20000);
  s.update(~std::uint64_t{0}, 30000);
  EXPECT_EQ(s.latency_ms, 1.0);
  EXPECT_EQ(s.last_arrival_us, 30000u);
}

TEST(ReceiveStats, EstimatedLatencyClampsBeforeConverting) {
  ReceiveStats s;
  s.latency_ms = 1e300;
  EXPECT_EQ(s.estimatedLatency().toMsec(), static_cast<double>(UINT64_MAX) / 1000.0);
  s.latency_ms = -5.0;
  EXPECT_EQ(s.estimatedLatency().toMsec(), 0.0);
  s.latency_ms = std::nan("");
  EXPECT_EQ(s.estimatedLatency().toMsec(), 0.0);
}

TEST(ReceiveStats, StateAge) {
  ReceiveStats s;
  EXPECT_EQ(s.stateAge(123456).toMsec(), 0.0);  // nothing arrived
  s.update(0, 100000);
  EXPECT_EQ(s.stateAge(102500).toMsec(), 2.5);
  EXPECT_EQ(s.stateAge(100000).toMsec(), 0.0);
  EXPECT_EQ(s.stateAge(99999).toMsec(), 0.0);  // read before the arrival was stamped
}

TEST(NowUs, NeverZeroAndMonotonic) {
  std::int64_t previous = tavrel::nowUs();
  EXPECT_GT(previous, 0);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = tavrel::nowUs();
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(DescribeFailure, Shapes) {
  using quellor::EndpointStatus;
  quellor::RequestResult r{};
  r.device_status = 0;
  r.link_error = -31;
  EXPECT_EQ(tavrel::describeFailure("Enable", EndpointStatus::Busy), "Enable failed (endpoint=2)");
  EXPECT_EQ(tavrel::describeFailure("Enable", EndpointStatus::TimedOut, &r),
            "Enable failed (endpoint=10, domain=0, link=-31)");
  r.device_status = -2147483647 - 1;
  r.link_error = 2147483647;
  EXPECT_EQ(tavrel::describeFailure("SetArmMode(Pc)", EndpointStatus::DeviceRefused, &r),
            "SetArmMode(Pc) failed (endpoint=12, domain=-2147483648, link=2147483647)");
}

}  // namespace
