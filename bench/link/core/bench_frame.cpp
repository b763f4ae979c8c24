// Frame build and parse in stream form with a 256-byte payload, beside a plain copy of the
// same payload bytes. Argument: CRC mode (0 none, 1 CRC-16, 2 CRC-32C).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"

namespace {

constexpr std::size_t kPayload = 256;

std::vector<std::uint8_t> make_payload() {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> p(kPayload);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());  // random bytes, zeros included
  return p;
}

QrvFrameDesc make_desc(const std::vector<std::uint8_t>& payload, std::uint32_t crc) {
  return QrvFrameDesc{QRV_FRAME_KIND_DATA, crc,           1, 0x6001, 0x1122334455667788ull, 7,
                      payload.data(),      payload.size()};
}

void BM_Memcpy256(benchmark::State& state) {
  const auto payload = make_payload();
  std::vector<std::uint8_t> dst(kPayload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    std::memcpy(dst.data(), payload.data(), kPayload);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_BuildStream256(benchmark::State& state) {
  const auto payload = make_payload();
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

// Decoding works in place, so each pass first copies the wire bytes into a receive buffer, as a
// receiver taking a frame out of its ring does.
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

}  // namespace

BENCHMARK(BM_Memcpy256);
BENCHMARK(BM_BuildStream256)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParseStream256)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
