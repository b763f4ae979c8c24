// Lease ticks: values of the engine's wrapping 32-bit millisecond clock, compared through their
// signed 32-bit difference. Internal to the endpoint.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quellor::ticks {

// Farther than this a tick would read as already passed.
inline constexpr std::uint32_t kMaxDistance = 0x7FFFFFFFu;

// True once `now` has reached `tick`.
inline bool reached(std::int32_t tick, std::uint32_t now) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(tick) - now) <= 0;
}

// Milliseconds from `now` until `tick`, 0 when reached.
inline std::uint32_t until(std::int32_t tick, std::uint32_t now) {
  const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(tick) - now);
  return d <= 0 ? 0u : static_cast<std::uint32_t>(d);
}

// The tick `delta` ms after `now`; distances beyond reach are clamped so that they stay ahead.
inline std::int32_t after(std::uint32_t now, std::uint32_t delta) {
  return static_cast<std::int32_t>(now + std::min(delta, kMaxDistance));
}

}  // namespace quellor::ticks
