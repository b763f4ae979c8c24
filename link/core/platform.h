// Operating-system services the link and the adapters need, behind one small interface so that
// the rest of the code never calls the platform directly.
#pragma once

#include <cstdint>

namespace quellor::platform {

// Milliseconds since boot, 64-bit (the system tick count).
std::uint64_t tickCountMs() noexcept;

// The steady clock (monotonic, never set back) since its fixed origin, in whole nanoseconds; the
// one clock for the timers and time stamps that are compared only within this process.
std::int64_t steadyNs() noexcept;
// The same clock truncated to whole microseconds and whole milliseconds.
inline std::int64_t steadyUs() noexcept {
  return steadyNs() / 1000;
}
inline std::int64_t steadyMs() noexcept {
  return steadyNs() / 1000000;
}

// Eight bytes from the operating system's cryptographic random generator.
// Returns false when the generator fails; out is then unspecified.
bool cryptoRandom8(std::uint8_t out[8]) noexcept;

// Asks the scheduler to favour the calling thread a little (an above-normal priority).
// Best effort: returns false when the system refuses, which callers may ignore.
bool raiseCurrentThreadPriority() noexcept;

// Sizes the driver's receive and transmit queues of an open serial port. Linux tty buffers are
// sized by the kernel, so this only checks the handle; returns false for an invalid one.
bool sizeDriverQueues(int fd, std::uint32_t rx_bytes, std::uint32_t tx_bytes) noexcept;

}  // namespace quellor::platform
