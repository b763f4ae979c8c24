// Costs of the link's hot paths: a reliable exchange between two links joined in memory, the
// receive of a stream frame from the ring, and the ring's own copy-in and consume.
#include <benchmark/benchmark.h>

#include <vector>

#include "link/core/qrv_link.h"
#include "tests/link/core/link_pair.h"

namespace {

// Send, deliver, acknowledge and collect one reliable frame.
void BM_ReliableRoundTrip(benchmark::State& state) {
  linktest::LinkPair p;
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::uint32_t id = 0;
    qrv_link_send_reliable(&p.a.link, 0x6101, payload.data(), payload.size(), p.now, &id);
    QrvLinkEvent ev{};
    qrv_link_poll(&p.b.link, p.now, &ev);
    qrv_link_release_event(&p.b.link, &ev);
    qrv_link_poll(&p.a.link, p.now, &ev);
    QrvRequestResult res{};
    qrv_link_take_request_result(&p.a.link, id, &res);
    p.a.sent.clear();
    p.b.sent.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReliableRoundTrip)->Arg(16)->Arg(256);

// One unreliable stream frame written into the ring, extracted, decoded and released.
void BM_StreamReceive(benchmark::State& state) {
  linktest::LinkSide side;
  side.init(linktest::system_config(3));
  const auto wire = linktest::data_wire(
      0x6001, std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 7));
  for (auto _ : state) {
    std::size_t written = 0;
    qrv_link_rx_write(&side.link, wire.data(), wire.size(), &written);
    QrvLinkEvent ev{};
    qrv_link_poll(&side.link, 0, &ev);
    benchmark::DoNotOptimize(ev.payload);
    qrv_link_release_event(&side.link, &ev);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_StreamReceive)->Arg(16)->Arg(256);

void BM_RingCopyAndConsume(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(4096);
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 1);
  QrvByteRing ring{};
  qrv_ring_init(&ring, buffer.data(), buffer.size());
  for (auto _ : state) {
    std::uint64_t written = 0;
    qrv_ring_write(&ring, chunk.data(), chunk.size(), &written);
    qrv_ring_consume(&ring, written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingCopyAndConsume)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
