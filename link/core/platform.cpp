/*
 * Linux versions of the platform calls: clocks, the kernel's random bytes, a per-thread nice value
 * and a serial handle check.
 */
#include "link/core/platform.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quellor::platform {

std::uint64_t tickCountMs() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::int64_t steadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool cryptoRandom8(std::uint8_t out[8]) noexcept {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted; the loop asks again until all 8
  // are filled, retrying on EINTR and failing on any other error.
  while (got < 8) {
    const ssize_t n = getrandom(out + got, 8 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool raiseCurrentThreadPriority() noexcept {
  // A slightly lower nice value for this thread only; unprivileged processes may be refused.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, tid, -2) == 0;
}

bool sizeDriverQueues(int fd, std::uint32_t, std::uint32_t) noexcept {
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

}  // namespace quellor::platform
