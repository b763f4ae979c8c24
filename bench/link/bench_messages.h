// The two control-rate messages the link benchmarks measure, with fixed values: an arm-state
// sample with every field present, and a joint MIT command.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "link/messages/qrv_messages.h"

namespace bench_messages {

inline QrvArmState sample_state() {
  QrvArmState s;
  std::memset(&s, 0, sizeof s);
  const QrvMessageDescriptor* d = &qrv_msg_arm_state_descriptor;
  for (std::uint64_t i = 0; i < d->field_count; ++i)
    reinterpret_cast<std::uint8_t*>(&s)[d->fields[i].presence_offset] = 1;
  s.mode = 2;
  s.seq = 123456;
  s.source_timestamp_us = 0x0123456789ABull;
  for (int j = 0; j < 6; ++j) s.q[j] = 0.1f * static_cast<float>(j);
  s.host_timestamp_us = 42;
  return s;
}

inline QrvJointMitCommand sample_command() {
  QrvJointMitCommand c;
  qrv_msg_joint_mit_command_init(&c);
  c.has_q = c.has_dq = c.has_tau = c.has_kp = c.has_kd = 1;
  c.has_period_us = c.has_command_seq = c.has_firmware_gravity = 1;
  c.has_host_timestamp_us = c.has_lease_id = 1;
  for (int j = 0; j < 6; ++j) {
    c.q[j] = 0.25f * static_cast<float>(j) - 0.5f;
    c.kp[j] = 30.0f;
    c.kd[j] = 1.5f;
  }
  c.period_us = 1000;
  c.command_seq = 77;
  c.host_timestamp_us = 0x0001020304050607ull;
  c.lease_id = 0x1122334455667788ull;
  return c;
}

// A record encoded by the table codec, the reference every faster path must match.
template <class Record>
std::vector<std::uint8_t> encoded(const Record& r, const QrvMessageDescriptor* d) {
  std::vector<std::uint8_t> out(512);
  size_t n = 0;
  qrv_msg_encode(d, &r, out.data(), out.size(), &n);
  out.resize(n);
  return out;
}

}  // namespace bench_messages
