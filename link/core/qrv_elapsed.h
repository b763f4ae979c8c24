// Time-outs on the core's wrapping 32-bit millisecond clock, shared by the call tables. Every
// elapsed time is (now - since) modulo 2^32; a time-out of 0 means none and is the caller's test.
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
