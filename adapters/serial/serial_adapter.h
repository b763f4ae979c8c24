// Joins one link (stream mode) to one SerialPort. No thread of its own: the port's I/O thread
// reads straight into the link's receive ring and reports finished writes; the endpoint's worker
// hands those to the link in poll() and resumes a receive that paused on a full ring. Outgoing
// frames are written from the link's own buffer, never copied. The port tells the adapter when
// it is lost; the first read after it reopens is preceded by a frame boundary in the ring, so a
// frame the lost device left unfinished counts once as malformed, is never delivered or
// acknowledged, and never swallows the next device's first frame.
//
// Threads: create on the thread that builds the connection; sink (called by the link), poll and
// stop on the endpoint's worker. The notify hook runs on the port's I/O thread, and on the
// worker inside the sink when a write fails at once because the port is not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "link/core/qrv_link.h"
#include "link/endpoint/transport.h"

namespace quellor::halvent {

struct SerialAdapterConfig {
  std::string portName;  // a device path, such as /dev/ttyACM0
  std::uint32_t baudRate = 115200;
  std::int32_t parity = 0;    // 0 none, 1 odd, 2 even
  std::int32_t stopBits = 0;  // 0 one, 1 one and a half (refused on Linux), 2 two
  std::int32_t characterSize = 8;
  bool autoReconnect = true;
  std::int64_t reconnectIntervalMs = 2000;
  tavrel::TransportNotifyFn notify = nullptr;  // wakes the worker
  void* notifyContext = nullptr;
};

// Monotonic counts, for diagnostics and tests.
struct SerialAdapterCounters {
  std::uint64_t spansHandedOut = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t readsCompleted = 0;
  std::uint64_t stalls = 0;  // the ring had no room for a read
  std::uint64_t writesStarted = 0;
  std::uint64_t transmitReports = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t wakeups = 0;
  std::uint64_t polls = 0;
  std::uint64_t errors = 0;
};

class SerialAdapter {
 public:
  // Opens the port and starts reading into the link's stream ring, with sink() as the link's
  // send callback. Errors:
  //   SerialError::InvalidArgument: null link, configuration unreadable, empty port name, a link
  //     not in stream mode (all before the port is opened), or the send callback refused;
  //   the port's open error (system category: ENOENT for a missing path...).
  // Throws std::out_of_range for a character size outside 5 to 8 (from SerialPort::open).
  static tl::expected<std::unique_ptr<SerialAdapter>, std::error_code> create(
      QrvLinkContext* link, const SerialAdapterConfig& config);

  SerialAdapter(const SerialAdapter&) = delete;
  SerialAdapter& operator=(const SerialAdapter&) = delete;
  // Stops if not stopped.
  ~SerialAdapter();

  // Hands a finished write to the link (0 written, QRV_ERR_IO failed or short) and resumes a
  // receive that paused on a full ring once the link has read since. Returns 0, or the code of
  // qrv_link_tx_complete when the link refused the report.
  int poll();

  // Worker, after its poll of the link: 0 when the link has read since a receive paused on a
  // full ring, so the next poll should come at once to resume it; else -1 (no limit).
  int pollIntervalMs() const;

  // Closes the port (joining its thread; queued writes fail), reports a write that was in
  // flight to the link, then removes the send callback. Idempotent.
  void stop();

  SerialAdapterCounters counters() const;

 private:
  struct State;
  explicit SerialAdapter(std::unique_ptr<State> state);
  // The link's send callback: QRV_LINK_SEND_RESULT_PENDING (reported by a later poll),
  // QRV_LINK_SEND_RESULT_BUSY (a frame is in flight) or QRV_LINK_SEND_RESULT_FAILED (null or
  // empty frame, not running, stopping).
  static int sink(void* user, std::uint32_t send_id, const std::uint8_t* frame, std::size_t length);
  int start();
  std::unique_ptr<State> state_;
};

}  // namespace quellor::halvent
