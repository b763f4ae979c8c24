// sim_arm: runs the simulated arm over UDP on 127.0.0.1 until SIGINT or SIGTERM.
//
//   sim_arm [--host-port N | --host-pid PID] [--arm-port N] [--state-rate HZ] [--diag-rate HZ]
//           [--serial TEXT] [--name TEXT] [--protocol X.Y.Z] [--capabilities BITS]
//
// Prints one line "ready arm_port=<port> host_port=<port>" once the arm runs. The arm speaks
// first until a host answers, so it may start before the host binds its port, and it serves a
// host that reconnects with a new link session. With --host-pid the host is the first UDP
// socket on 127.0.0.1 that process PID opens after the ready line (host_port=0 there): a host
// that binds port 0 needs no port picked for it beforehand, which another program could take.
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sim_arm.h"

namespace {

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--host-port N | --host-pid PID] [--arm-port N] [--state-rate HZ]\n"
               "          [--diag-rate HZ] [--serial TEXT] [--name TEXT] [--protocol X.Y.Z]\n"
               "          [--capabilities BITS]\n",
               program);
}

bool parseUnsigned(const char* text, std::uint64_t max, std::uint64_t* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parseRate(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !(v >= 0.0) || v > 100000.0) return false;
  *out = v;
  return true;
}

bool parseVersion(const char* text, tavrel::Version* out) {
  unsigned major = 0, minor = 0, patch = 0;
  int used = 0;
  if (text == nullptr || std::sscanf(text, "%u.%u.%u%n", &major, &minor, &patch, &used) != 3 ||
      text[used] != '\0') {
    return false;
  }
  *out = {major, minor, patch};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tavrel::sim::SimArmConfig config;
  config.host_port = 5080;
  config.state_rate_hz = 500.0;
  config.diag_rate_hz = 10.0;
  int host_pid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    bool ok = value != nullptr;
    if (opt == "--host-port" && ok && parseUnsigned(value, 65535, &n) && n != 0) {
      config.host_port = static_cast<std::uint16_t>(n);
    } else if (opt == "--host-pid" && ok && parseUnsigned(value, INT32_MAX, &n) && n != 0) {
      host_pid = static_cast<int>(n);
    } else if (opt == "--arm-port" && ok && parseUnsigned(value, 65535, &n)) {
      config.arm_port = static_cast<std::uint16_t>(n);
    } else if (opt == "--state-rate" && ok && parseRate(value, &config.state_rate_hz)) {
    } else if (opt == "--diag-rate" && ok && parseRate(value, &config.diag_rate_hz)) {
    } else if (opt == "--serial" && ok && std::strlen(value) <= 31) {
      config.serial_number = value;
    } else if (opt == "--name" && ok && std::strlen(value) <= 31) {
      config.custom_name = value;
    } else if (opt == "--protocol" && ok && parseVersion(value, &config.protocol_version)) {
    } else if (opt == "--capabilities" && ok && parseUnsigned(value, UINT64_MAX, &n)) {
      config.capabilities = n;
    } else {
      usage(argv[0]);
      return 2;
    }
    ++i;
  }

  // The arm's thread inherits the blocked signals, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (host_pid != 0) config.host_port = 0;
  tavrel::sim::SimArm arm(config);
  if (!arm.start()) {
    std::fprintf(stderr, "sim_arm: cannot open a UDP socket on 127.0.0.1:%u\n",
                 static_cast<unsigned>(config.arm_port));
    return 1;
  }
  if (host_pid != 0 && !arm.serveNextHost(60000, host_pid)) {
    std::fprintf(stderr, "sim_arm: cannot read the sockets of process %d\n", host_pid);
    return 1;
  }
  std::printf("ready arm_port=%u host_port=%u\n", static_cast<unsigned>(arm.armPort()),
              static_cast<unsigned>(config.host_port));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  arm.stop();
  return 0;
}
