// Codec throughput on the messages that travel at the control rate: the arm-state stream
// (decoded on every sample) and the joint MIT command (encoded on every write).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "link/messages/qrv_messages.h"

namespace {

QrvArmState sample_state() {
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

std::vector<std::uint8_t> encoded_state() {
  QrvArmState s = sample_state();
  size_t size = 0;
  qrv_codec_encoded_size(&qrv_msg_arm_state_descriptor, &s, &size);
  std::vector<std::uint8_t> out(size);
  std::uint8_t* cursor = out.data();
  qrv_codec_encode(&qrv_msg_arm_state_descriptor, &s, &cursor);
  return out;
}

void BM_DecodeArmState(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = encoded_state();
  QrvArmState out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrv_msg_arm_state_decode(wire.data(), wire.size(), &out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeArmState);

void BM_EncodeJointMitCommand(benchmark::State& state) {
  QrvJointMitCommand c;
  qrv_msg_joint_mit_command_init(&c);
  c.has_q = c.has_dq = c.has_tau = c.has_kp = c.has_kd = 1;
  c.has_period_us = c.has_command_seq = c.has_firmware_gravity = 1;
  c.has_host_timestamp_us = c.has_lease_id = 1;
  c.kp[0] = 30.0f;
  std::uint8_t buf[256];
  size_t size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrv_msg_joint_mit_command_encode(&c, buf, sizeof buf, &size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeJointMitCommand);

}  // namespace

BENCHMARK_MAIN();
