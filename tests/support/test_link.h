// A link over heap storage, set up as an adapter test needs it, and wire-form frames to feed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// A link with its own buffers, initialised for the given wire form (the endpoint's: stream form,
// 256-byte payloads, no CRC, by default).
struct TestLink {
  explicit TestLink(std::uint32_t mode = QRV_TRANSPORT_STREAM, std::uint32_t crc = QRV_CRC_NONE,
                    std::uint16_t max_payload = 256, std::size_t ring_bytes = 4096) {
    config = QrvLinkConfig{max_payload, mode, crc, 0x0A0B0C0D0E0F1011ull, 2, 20, 0};
    QrvLinkSizes sizes{};
    ok = qrv_link_required_sizes(&config, &sizes) == 0;
    wire_frame = sizes.max_wire_frame;
    staging.resize(max_payload);
    tx.resize(sizes.max_wire_frame);
    ack.resize(64);
    ring.resize(mode == QRV_TRANSPORT_STREAM ? ring_bytes : 0);
    scratch.resize(sizes.max_wire_frame);
    const QrvLinkBuffers buffers{{staging.data(), staging.size()},
                                 {tx.data(), tx.size()},
                                 {ack.data(), ack.size()},
                                 {ring.empty() ? nullptr : ring.data(), ring.size()},
                                 {scratch.data(), scratch.size()}};
    ok = ok && qrv_link_init(&link, &config, &buffers) == 0;
  }

  // Next data event's payload and type, released at once; nothing when the link has none.
  std::optional<std::pair<std::uint16_t, Bytes>> nextData(std::uint32_t now = 0) {
    QrvLinkEvent ev{};
    while (qrv_link_poll(&link, now, &ev) == 0) {
      if (isData(ev)) return take(ev);
    }
    return std::nullopt;
  }

  // Every data event the link has now, released at once, as (type, payload); other events are
  // kept in `events`.
  std::vector<std::pair<std::uint16_t, Bytes>> drain(std::uint32_t now = 0) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    QrvLinkEvent ev{};
    while (qrv_link_poll(&link, now, &ev) == 0) {
      if (isData(ev)) {
        out.push_back(take(ev));
      } else {
        events.push_back(ev);
      }
    }
    return out;
  }

  QrvLinkConfig config{};
  QrvLinkContext link{};
  std::uint64_t wire_frame = 0;
  bool ok = false;
  Bytes staging, tx, ack, ring, scratch;
  std::vector<QrvLinkEvent> events;  // send events seen by drain()

 private:
  static bool isData(const QrvLinkEvent& ev) {
    return ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED;
  }
  std::pair<std::uint16_t, Bytes> take(QrvLinkEvent& ev) {
    std::pair<std::uint16_t, Bytes> data{ev.message_type,
                                         Bytes(ev.payload, ev.payload + ev.payload_length)};
    qrv_link_release_event(&link, &ev);
    return data;
  }
};

// Wire form of an unreliable data frame.
inline Bytes wire(std::uint16_t type, const Bytes& payload,
                  std::uint32_t mode = QRV_TRANSPORT_STREAM, std::uint32_t crc = QRV_CRC_NONE) {
  const QrvFrameDesc d{
      QRV_FRAME_KIND_DATA, crc, 0, type, 0, 0, payload.empty() ? nullptr : payload.data(),
      payload.size()};
  Bytes out(QRV_FRAME_MAX_SIZE + 32);
  std::size_t n = 0;
  if (qrv_frame_build(&d, mode, out.data(), out.size(), &n) != 0) return {};
  out.resize(n);
  return out;
}

// Where the COBS code bytes of a stream frame's wire form stand. A prefix that stops right before
// one of them decodes cleanly: it is the hardest place for a lost device to be cut off.
inline std::vector<std::size_t> codeByteOffsets(const Bytes& wire) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 1 < wire.size() && wire[i] != 0; i += wire[i]) at.push_back(i);
  return at;
}

}  // namespace linktest
