// The one frame in flight between a stream adapter's sink (the worker), its I/O thread, which
// stores how the write ended, and the worker's next poll, which reports that to the link.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"

namespace quellor::halvent {

enum TransmitOutcome : std::uint32_t {
  kTransmitNone = 0,
  kTransmitWritten = 1,
  kTransmitFailed = 2,
};

struct TransmitSlot {
  std::atomic<bool> transmitInFlight{false};
  std::atomic<std::uint32_t> transmitResult{kTransmitNone};
  std::uint32_t transmitId = 0;  // worker side: written by the sink, read by the report

  // Worker side (or stop, after the I/O thread ended): hands a stored outcome to the link and
  // frees the slot first, since the link may send its next frame from inside the report.
  // QRV_OK when no outcome was stored, else the link's result; `reports` counts the reports.
  int reportTransmit(QrvLinkContext* link, std::atomic<std::uint64_t>& reports) {
    const std::uint32_t result = transmitResult.exchange(kTransmitNone);
    if (result == kTransmitNone) return QRV_OK;
    const std::uint32_t id = transmitId;
    transmitId = 0;
    transmitInFlight.store(false);
    reports.fetch_add(1);
    return qrv_link_tx_complete(link, id, result == kTransmitWritten ? 0 : QRV_ERR_IO);
  }
};

}  // namespace quellor::halvent
