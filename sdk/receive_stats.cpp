#include "sdk/receive_stats.h"

#include <cmath>

#include "link/core/platform.h"

namespace tavrel {

namespace {

// Whole microseconds of a non-negative double, saturating instead of overflowing.
std::uint64_t toWholeUs(double us) noexcept {
  if (!(us > 0.0)) return 0;
  if (us >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(us);
}

}  // namespace

std::int64_t nowUs() noexcept {
  static const std::int64_t base_ns = quellor::platform::steadyNs();
  // Starts at 1 so that a reading taken in the first microsecond is not mistaken for "none".
  return (quellor::platform::steadyNs() - base_ns) / 1000 + 1;
}

void ReceiveStats::update(std::uint64_t echo_us, std::uint64_t now_us) noexcept {
  last_arrival_us = now_us;
  if (previous_arrival_us != 0) {
    intervals_us[next_index] = now_us - previous_arrival_us;
    next_index = (next_index + 1) % kWindow;
    if (count < kWindow) ++count;
    if (count >= 4) {
      double sum = 0.0;
      for (int i = 0; i < count; ++i) sum += static_cast<double>(intervals_us[i]);
      const double mean = sum / count;
      double squares = 0.0;
      for (int i = 0; i < count; ++i) {
        const double d = static_cast<double>(intervals_us[i]) - mean;
        squares += d * d;
      }
      jitter_us = std::sqrt(squares / count);
    }
  }
  previous_arrival_us = now_us;
  if (echo_us != 0 && echo_us <= now_us) {
    const double sample_ms = static_cast<double>(now_us - echo_us) / 1000.0;
    if (!latency_initialised) {
      latency_ms = sample_ms;
      latency_initialised = true;
    } else {
      const float keep = 1.0f - smoothing;
      latency_ms =
          static_cast<double>(keep) * latency_ms + static_cast<double>(smoothing) * sample_ms;
    }
  }
}

double ReceiveStats::rateHz() const noexcept {
  if (count < 4) return 0.0;
  std::uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += intervals_us[i];
  const double mean = static_cast<double>(sum) / count;
  return mean > 0.0 ? 1000000.0 / mean : 0.0;
}

Duration ReceiveStats::estimatedLatency() const noexcept {
  return Duration{static_cast<double>(toWholeUs(latency_ms * 1000.0)) / 1000.0};
}

Duration ReceiveStats::stateAge(std::uint64_t now_us) const noexcept {
  // A reading older than the newest arrival (taken before it was stamped) is no age at all.
  if (last_arrival_us == 0 || now_us <= last_arrival_us) return Duration{};
  return Duration{static_cast<double>(now_us - last_arrival_us) / 1000.0};
}

}  // namespace tavrel
