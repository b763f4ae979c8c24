// Time on the core's wrapping 32-bit millisecond clock. Time-outs (the call tables): every elapsed
// time is (now - since) modulo 2^32; a time-out of 0 means none and is the caller's test. Ticks
// (the endpoint's lease): points in time compared through their signed 32-bit difference.
#pragma once

#include <cstdint>

// True once timeout_ms have passed since `since`.
inline bool qrv_elapsed_reached(std::uint32_t now, std::uint32_t since, std::uint32_t timeout_ms) {
  return static_cast<std::uint32_t>(now - since) >= timeout_ms;
}

// Milliseconds left until timeout_ms have passed since `since`; 0 once they have.
inline std::uint32_t qrv_elapsed_remaining(std::uint32_t now, std::uint32_t since,
                                           std::uint32_t timeout_ms) {
  const std::uint32_t elapsed = now - since;
  return elapsed < timeout_ms ? timeout_ms - elapsed : 0;
}

// Farther than this a tick would read as already passed.
inline constexpr std::uint32_t QRV_TICK_MAX_DISTANCE = 0x7FFFFFFFu;

// True once `now` has reached `tick`.
inline bool qrv_tick_reached(std::int32_t tick, std::uint32_t now) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(tick) - now) <= 0;
}

// Milliseconds from `now` until `tick`, 0 when reached.
inline std::uint32_t qrv_tick_until(std::int32_t tick, std::uint32_t now) {
  const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(tick) - now);
  return d <= 0 ? 0u : static_cast<std::uint32_t>(d);
}

// The tick `delta` ms after `now`; distances beyond reach are clamped so that they stay ahead.
inline std::int32_t qrv_tick_after(std::uint32_t now, std::uint32_t delta) {
  return static_cast<std::int32_t>(now +
                                   (delta < QRV_TICK_MAX_DISTANCE ? delta : QRV_TICK_MAX_DISTANCE));
}
