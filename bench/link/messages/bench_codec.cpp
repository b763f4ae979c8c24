// Codec cost on the messages that travel at the control rate: the arm-state stream (decoded on
// every sample) and the joint MIT command (encoded on every write), each beside its floor: a
// straight-line encoder writing the same bytes, and a memcpy of the decoded record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/link/bench_floor.h"
#include "bench/link/bench_messages.h"
#include "link/messages/qrv_messages.h"

namespace {

using bench_messages::sample_command;
using bench_messages::sample_state;

std::vector<std::uint8_t> encoded_state() {
  return bench_messages::encoded(sample_state(), &qrv_msg_arm_state_descriptor);
}

// The floor of the command encode: every field's bytes written in order with no checks.
std::uint8_t* put_be32(std::uint8_t* p, std::uint32_t v) {
  // On a little-endian host the swap puts the most significant byte first in memory.
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}
std::uint8_t* put_be64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}
std::uint8_t* put_floats6(std::uint8_t* p, std::uint8_t tag, const float* v) {
  *p++ = tag;
  *p++ = 24;
  // The length byte written above is 24 because six floats take four bytes each; each float's bit
  // pattern is copied into a word and written like put_be32.
  for (int i = 0; i < 6; ++i) {
    std::uint32_t w;
    std::memcpy(&w, &v[i], 4);
    p = put_be32(p, w);
  }
  return p;
}
size_t reference_encode(const QrvJointMitCommand& c, std::uint8_t* out) {
  // Every field is written whether or not its has_ flag is set; sample_command sets them all.
  // Size: five float groups of 26 bytes, two 5-byte words, a 2-byte flag and two 9-byte words, 130
  // + 10 + 2 + 18 = 160.
  std::uint8_t* p = out;
  p = put_floats6(p, 0x0A, c.q);
  p = put_floats6(p, 0x12, c.dq);
  p = put_floats6(p, 0x1A, c.tau);
  p = put_floats6(p, 0x22, c.kp);
  p = put_floats6(p, 0x2A, c.kd);
  *p++ = 0x35;
  p = put_be32(p, c.period_us);
  *p++ = 0x3D;
  p = put_be32(p, c.command_seq);
  *p++ = 0x40;
  *p++ = c.firmware_gravity;
  *p++ = 0x49;
  p = put_be64(p, c.host_timestamp_us);
  *p++ = 0x51;
  p = put_be64(p, c.lease_id);
  return static_cast<size_t>(p - out);
}

// Decodes the table codec's own encoding of sample_state, built once outside the loop; the table
// variant below calls qrv_codec_decode on the same bytes.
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

void BM_DecodeArmStateTable(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = encoded_state();
  QrvArmState out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrv_codec_decode(&qrv_msg_arm_state_descriptor, wire.data(), wire.size(), &out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeArmStateTable);

void BM_FloorCopyArmStateRecord(benchmark::State& state) {
  QrvArmState src = sample_state();
  QrvArmState out;
  QrvArmState* from = &src;
  QrvArmState* to = &out;
  for (auto _ : state) {
    // Passing both pointers through DoNotOptimize hides that they point at fixed locals, so the
    // compiler cannot fold or remove the copy.
    benchmark::DoNotOptimize(from);
    benchmark::DoNotOptimize(to);
    std::memcpy(to, from, sizeof out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorCopyArmStateRecord);

void BM_EncodeJointMitCommand(benchmark::State& state) {
  const QrvJointMitCommand c = sample_command();
  std::uint8_t buf[256];
  size_t size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(qrv_msg_joint_mit_command_encode(&c, buf, sizeof buf, &size));
    benchmark::ClobberMemory();
  }
  // size holds what the last encode wrote, so the byte rate counts the encoded message length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeJointMitCommand);

void BM_EncodeJointMitCommandTable(benchmark::State& state) {
  const QrvJointMitCommand c = sample_command();
  std::uint8_t buf[256];
  size_t size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(
        qrv_msg_encode(&qrv_msg_joint_mit_command_descriptor, &c, buf, sizeof buf, &size));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeJointMitCommandTable);

void BM_FloorEncodeJointMitCommand(benchmark::State& state) {
  const QrvJointMitCommand c = sample_command();
  std::uint8_t buf[256];
  std::uint8_t check[256];
  size_t size = 0;
  // The straight-line encoder must give the same length and bytes as qrv_msg_encode before timing,
  // else the run ends with an error and its ratio row is left out.
  if (qrv_msg_encode(&qrv_msg_joint_mit_command_descriptor, &c, check, sizeof check, &size) !=
          QRV_CODEC_OK ||
      reference_encode(c, buf) != size || std::memcmp(buf, check, size) != 0) {
    state.SkipWithError("the reference encoder writes other bytes");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(reference_encode(c, buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorEncodeJointMitCommand);

}  // namespace

// The decode is set against a memcpy of the decoded record, not against a byte-level decoder; the
// goals are only printed.
int main(int argc, char** argv) {
  return bench_floor::run(
      argc, argv,
      {{"encode JointMitCommand (160 bytes)", "BM_EncodeJointMitCommand",
        "BM_FloorEncodeJointMitCommand", 3.0},
       {"decode the arm-state message", "BM_DecodeArmState", "BM_FloorCopyArmStateRecord", 5.0}});
}
