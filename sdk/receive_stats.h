// Receive-timing statistics of one connection and the host microsecond clock they run on.
#pragma once

#include <cstdint>

#include "link/records/records.h"

namespace tavrel {

// Host microseconds since a process-wide steady-clock instant taken on the first call. Never 0,
// so that 0 can mean "no time recorded"; the same clock stamps the realtime commands, whose
// echo the statistics turn into a latency. Thread-safe. It reads the platform's steady clock; only
// the origin and the reserved 0 are its own.
std::int64_t nowUs() noexcept;

// Arrival intervals, jitter and smoothed latency of the state stream. Plain data: the owner
// guards it with its own lock and hands every time in as an argument.
struct ReceiveStats {
  static constexpr int kWindow = 64;

  std::uint64_t last_arrival_us = 0;      // newest arrival; 0 means none
  std::uint64_t previous_arrival_us = 0;  // kept for the next interval; 0 means none
  std::uint64_t intervals_us[kWindow]{};  // ring of arrival intervals
  std::int32_t next_index = 0;            // slot the next interval overwrites
  std::int32_t count = 0;                 // intervals stored, 0..64
  double latency_ms = 0.0;                // smoothed now-minus-echo
  double jitter_us = 0.0;                 // population standard deviation of the intervals
  bool latency_initialised = false;
  float smoothing = 0.1f;

  // One sample arrived at now_us carrying the echoed host timestamp echo_us (0: none). An echo
  // ahead of now (a stamp from another clock base) is not a latency and is ignored.
  void update(std::uint64_t echo_us, std::uint64_t now_us) noexcept;
  // Samples per second over the stored intervals; 0 with fewer than four.
  double rateHz() const noexcept;
  // The smoothed latency in whole microseconds, as milliseconds; 0 until the first echo.
  Duration estimatedLatency() const noexcept;
  // Time since the newest arrival; 0 before any, and 0 for a now_us before it.
  Duration stateAge(std::uint64_t now_us) const noexcept;
};

}  // namespace tavrel
