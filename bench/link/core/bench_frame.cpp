// Frame build and parse in stream form with a 256-byte payload, beside a plain copy of the
// same payload bytes (argument: CRC mode, 0 none, 1 CRC-16, 2 CRC-32C); and the two stream steps
// of the control rate beside their floors: building the frame of a joint MIT command, and the
// COBS decode of an arm-state frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"
#include "link/messages/qrv_messages.h"
#include "bench/link/bench_floor.h"
#include "bench/link/bench_messages.h"

namespace {

// Every stream-frame benchmark carries this many payload bytes, and their byte rates count only
// these bytes, not the header, CRC or COBS overhead.
constexpr std::size_t kPayload = 256;

std::vector<std::uint8_t> make_payload() {
  // A fixed seed gives the same bytes on every run, so results compare across runs; the cast keeps
  // the low eight bits of each draw.
  std::mt19937 rng(1);
  std::vector<std::uint8_t> p(kPayload);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());  // random bytes, zeros included
  return p;
}

QrvFrameDesc make_desc(const std::vector<std::uint8_t>& payload, std::uint32_t crc) {
  // Aggregate initialization binds these values to QrvFrameDesc's members by position, so their
  // order here has to follow the struct's declaration.
  return QrvFrameDesc{QRV_FRAME_KIND_DATA, crc,           1, 0x6001, 0x1122334455667788ull, 7,
                      payload.data(),      payload.size()};
}

void BM_Memcpy256(benchmark::State& state) {
  const auto payload = make_payload();
  std::vector<std::uint8_t> dst(kPayload);
  for (auto _ : state) {
    // Hiding the source pointer and clobbering memory keep the compiler from hoisting the copy out
    // of the loop or dropping it as dead.
    benchmark::DoNotOptimize(payload.data());
    std::memcpy(dst.data(), payload.data(), kPayload);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_BuildStream256(benchmark::State& state) {
  const auto payload = make_payload();
  // The argument picks the CRC mode and goes to both the build and the size bound, so the buffer
  // is sized for the largest frame of that mode.
  const auto crc = static_cast<std::uint32_t>(state.range(0));
  const QrvFrameDesc desc = make_desc(payload, crc);
  std::vector<std::uint8_t> wire(qrv_cobs_max_encoded(qrv_frame_max_size(kPayload, crc)) + 1);
  for (auto _ : state) {
    std::size_t n = 0;
    int rc = qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, wire.data(), wire.size(), &n);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Each pass first copies the wire bytes into a receive buffer and decodes them there in place.
void BM_ParseStream256(benchmark::State& state) {
  const auto payload = make_payload();
  const auto crc = static_cast<std::uint32_t>(state.range(0));
  const QrvFrameDesc desc = make_desc(payload, crc);
  std::vector<std::uint8_t> wire(qrv_cobs_max_encoded(qrv_frame_max_size(kPayload, crc)) + 1);
  std::size_t wire_len = 0;
  if (qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, wire.data(), wire.size(), &wire_len) != QRV_OK) {
    state.SkipWithError("build failed");
    return;
  }
  std::vector<std::uint8_t> rx(wire.size());
  {
    std::memcpy(rx.data(), wire.data(), wire_len - 1);
    std::size_t n = 0;
    QrvFrameHeader h;
    if (qrv_cobs_decode(rx.data(), wire_len - 1, &n) != QRV_OK ||
        qrv_frame_parse(rx.data(), n, crc, &h) != QRV_OK || h.payload_length != kPayload) {
      state.SkipWithError("parse failed");
      return;
    }
  }
  for (auto _ : state) {
    // The decode rewrites rx in place, so without this copy every pass after the first would
    // decode already-decoded bytes; the copy's cost is part of each timed pass.
    std::memcpy(rx.data(), wire.data(), wire_len - 1);  // without the delimiter
    std::size_t n = 0;
    QrvFrameHeader h;
    int rc = qrv_cobs_decode(rx.data(), wire_len - 1, &n);
    rc |= qrv_frame_parse(rx.data(), n, crc, &h);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(h);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// ---- control-rate steps and their floors -------------------------------------------------------

std::vector<std::uint8_t> command_payload() {
  return bench_messages::encoded(bench_messages::sample_command(),
                                 &qrv_msg_joint_mit_command_descriptor);
}

std::vector<std::uint8_t> state_payload() {
  return bench_messages::encoded(bench_messages::sample_state(), &qrv_msg_arm_state_descriptor);
}

QrvFrameDesc unreliable(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  return QrvFrameDesc{QRV_FRAME_KIND_DATA, QRV_CRC_NONE,  0, type, 0, 0,
                      payload.data(),      payload.size()};
}

// The floor of a stream frame build: header then payload through a one-pass COBS byte loop.
struct LoopEncoder {
  // code_at is the slot reserved for the current group's code byte, out is the next data position,
  // and code counts one plus the data bytes in the group.
  std::uint8_t* code_at;
  std::uint8_t* out;
  std::uint8_t code = 1;
  void feed(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p[i];
      // A zero byte closes the group: its count goes into the reserved slot and a new slot is
      // reserved at out, so the zero itself is never written.
      if (b == 0) {
        *code_at = code;
        code_at = out++;
        code = 1;
        continue;
      }
      *out++ = b;
      // After 254 non-zero bytes code reaches 0xFF and the group closes with no zero implied, as
      // COBS requires.
      if (++code == 0xFF) {
        *code_at = code;
        code_at = out++;
        code = 1;
      }
    }
  }
};

std::size_t loop_build(std::uint16_t type, const std::uint8_t* payload, std::size_t n,
                       std::uint8_t* dst) {
  // These four header bytes, type high byte first, have to equal what qrv_frame_build writes for a
  // frame from unreliable(type, ...); the check in BM_FloorBuildCommandFrame catches any
  // difference.
  const std::uint8_t head[4] = {0xA4, 0, static_cast<std::uint8_t>(type >> 8),
                                static_cast<std::uint8_t>(type)};
  // The first byte of dst is the first group's code slot, so data starts one byte later.
  LoopEncoder e{dst, dst + 1};
  e.feed(head, sizeof head);
  e.feed(payload, n);
  *e.code_at = e.code;
  *e.out++ = 0;
  // The length includes the last group's code and the zero delimiter just written, matching the n
  // of qrv_frame_build it is compared with.
  return static_cast<std::size_t>(e.out - dst);
}

// The floor of a COBS decode: a plain byte loop from the wire into a separate buffer.
std::size_t loop_decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0, o = 0;
  while (i < n) {
    const std::uint8_t code = in[i++];
    // Returns 0 on a zero code or on one that asks for more bytes than remain, that is code - 1 >
    // n - i.
    if (code == 0 || code > n - i + 1) return 0;
    for (std::uint8_t k = 1; k < code; ++k) out[o++] = in[i++];
    // A zero follows each group except the last and any 0xFF group. Example: 03 11 22 02 33 with n
    // = 5 gives 11 22 00 33, length 4.
    if (i < n && code != 0xFF) out[o++] = 0;
  }
  return o;
}

void BM_BuildCommandFrame(benchmark::State& state) {
  const auto payload = command_payload();
  const QrvFrameDesc desc = unreliable(0x6301, payload);
  std::vector<std::uint8_t> wire(512);
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    std::size_t n = 0;
    benchmark::DoNotOptimize(
        qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, wire.data(), wire.size(), &n));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_FloorBuildCommandFrame(benchmark::State& state) {
  const auto payload = command_payload();
  const QrvFrameDesc desc = unreliable(0x6301, payload);
  std::vector<std::uint8_t> wire(512), check(512);
  std::size_t n = 0;
  // Before timing, the byte loop must give the same length and bytes as qrv_frame_build; otherwise
  // the run ends with an error, bench_floor's reporter ignores errored runs, and this ratio row is
  // not printed.
  if (qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, check.data(), check.size(), &n) != QRV_OK ||
      loop_build(0x6301, payload.data(), payload.size(), wire.data()) != n ||
      std::memcmp(wire.data(), check.data(), n) != 0) {
    state.SkipWithError("the byte loop writes other bytes");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    benchmark::DoNotOptimize(loop_build(0x6301, payload.data(), payload.size(), wire.data()));
    benchmark::ClobberMemory();
  }
}

std::vector<std::uint8_t> state_wire() {
  const auto payload = state_payload();
  const QrvFrameDesc desc = unreliable(0x6001, payload);
  std::vector<std::uint8_t> wire(512);
  std::size_t n = 0;
  qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, wire.data(), wire.size(), &n);
  // Dropping the last byte leaves the COBS body alone, which is the input both decoders take.
  wire.resize(n - 1);  // without the delimiter
  return wire;
}

void BM_CobsDecodeStateFrame(benchmark::State& state) {
  const auto wire = state_wire();
  // A decoded frame is never longer than its COBS form, so a buffer of the wire's size holds the
  // output.
  std::vector<std::uint8_t> rx(wire.size());
  for (auto _ : state) {
    std::size_t n = 0;
    benchmark::DoNotOptimize(
        qrv_cobs_decode_copy(wire.data(), wire.size(), nullptr, 0, rx.data(), rx.size(), &n));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

// In place (frames too long for the scratch buffer); each pass restores the wire bytes.
void BM_CobsDecodeInPlaceStateFrame(benchmark::State& state) {
  const auto wire = state_wire();
  std::vector<std::uint8_t> rx(wire.size());
  for (auto _ : state) {
    // Unlike the floor, each timed pass includes this restoring copy, since the in-place decode
    // overwrites rx.
    std::memcpy(rx.data(), wire.data(), wire.size());
    std::size_t n = 0;
    benchmark::DoNotOptimize(qrv_cobs_decode(rx.data(), wire.size(), &n));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_FloorCobsDecodeStateFrame(benchmark::State& state) {
  const auto wire = state_wire();
  std::vector<std::uint8_t> rx(wire.size()), check(wire.size());
  // The reference decode runs on a copy so wire stays intact for the timed loop; its length and
  // bytes must match the byte loop's before timing.
  std::memcpy(check.data(), wire.data(), wire.size());
  std::size_t n = 0;
  if (qrv_cobs_decode(check.data(), check.size(), &n) != QRV_OK ||
      loop_decode(wire.data(), wire.size(), rx.data()) != n ||
      std::memcmp(rx.data(), check.data(), n) != 0) {
    state.SkipWithError("the byte loop decodes other bytes");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire.data());
    benchmark::DoNotOptimize(loop_decode(wire.data(), wire.size(), rx.data()));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_Memcpy256);
BENCHMARK(BM_BuildStream256)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParseStream256)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BuildCommandFrame);
BENCHMARK(BM_FloorBuildCommandFrame);
BENCHMARK(BM_CobsDecodeStateFrame);
BENCHMARK(BM_CobsDecodeInPlaceStateFrame);
BENCHMARK(BM_FloorCobsDecodeStateFrame);

int main(int argc, char** argv) {
  // Rows name runs that have no argument suffix; both decode rows share one floor, and a goal is
  // only printed beside its ratio, never enforced in the exit code.
  return bench_floor::run(
      argc, argv,
      {{"qrv_frame_build of the JointMitCommand frame", "BM_BuildCommandFrame",
        "BM_FloorBuildCommandFrame", 1.5},
       {"COBS decode of an arm-state frame", "BM_CobsDecodeStateFrame",
        "BM_FloorCobsDecodeStateFrame", 1.5},
       {"COBS decode in place (qrv_cobs_decode)", "BM_CobsDecodeInPlaceStateFrame",
        "BM_FloorCobsDecodeStateFrame", 1.5}});
}
