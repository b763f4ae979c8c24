#include "adapters/serial/serial_adapter.h"

#include <atomic>
#include <span>

#include "adapters/serial/serial_port.h"
#include "adapters/support/transmit_slot.h"
#include "link/core/platform.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"

namespace quellor::halvent {

namespace {

struct Counters {
  std::atomic<std::uint64_t> spansHandedOut{0};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> readsCompleted{0};
  std::atomic<std::uint64_t> stalls{0};
  std::atomic<std::uint64_t> writesStarted{0};
  std::atomic<std::uint64_t> transmitReports{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> wakeups{0};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> errors{0};
};

void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

struct SerialAdapter::State : TransmitSlot {
  State(QrvLinkContext* l, SerialPort p, const SerialAdapterConfig& c)
      : link(l), port(std::move(p)), notify(c.notify), notifyContext(c.notifyContext) {}

  void wake() {
    bump(counters.wakeups);
    if (notify != nullptr) notify(notifyContext);
  }

  // I/O thread, before every read. An empty span pauses the port until the worker resumes it;
  // the bytes then wait in the port (and the line's flow control), never dropped here.
  std::span<std::uint8_t> provide() {
    // A second round runs only when the reader made room meanwhile, which the span then takes.
    for (;;) {
      QrvSpan span{};
      const int rc = beginRead(&span);
      if (rc != QRV_OK && rc != QRV_ERR_FULL) {
        bump(counters.errors);
        return {};
      }
      if (span.length != 0) {
        // Free space that wraps is taken by two reads, one span each.
        qrv_rx_stall_clear(&stall);
        spanSize = span.length;
        spanOutstanding = true;
        bump(counters.spansHandedOut);
        return {span.data, static_cast<std::size_t>(span.length)};
      }
      if (rc == QRV_OK) qrv_link_rx_stream_commit(link, 0);
      bump(counters.stalls);
      const int stalled = qrv_link_rx_stream_stalled(link, &stall);
      if (stalled == QRV_RX_STALL_ROOM) continue;
      // One wake-up per stall, not per attempt.
      if (stalled == QRV_RX_STALL_BEGUN) wake();
      return {};
    }
  }

  // I/O thread: opens the next read's span. The first read after a loss comes from the
  // reopened port, so a frame boundary goes first: what the lost device left unfinished ends
  // there instead of joining the new device's first frame. QRV_ERR_FULL: no room for it yet
  // (no span open), a wait like any other.
  int beginRead(QrvSpan* span) {
    if (boundaryDue) {
      const int rc = qrv_link_rx_stream_boundary(link);
      if (rc != QRV_OK) return rc;
      boundaryDue = false;
    }
    return qrv_link_rx_stream_begin(link, span);
  }

  // I/O thread, after every read, failed and cancelled ones included.
  void readDone(const std::error_code& ec, std::size_t n) {
    if (!spanOutstanding || n > spanSize) {
      bump(counters.errors);
      return;
    }
    spanOutstanding = false;
    spanSize = 0;
    if (qrv_link_rx_stream_commit(link, n) != QRV_OK) {
      bump(counters.errors);
      return;
    }
    bump(counters.bytesReceived, n);
    bump(counters.readsCompleted);
    if (ec && !stopping.load()) bump(counters.errors);
    wake();
  }

  // I/O thread: the port's lost callback. Nothing is read until the port has reopened.
  void lost() { boundaryDue = true; }

  // I/O thread, or the worker inside the sink when the port is not open.
  void writeDone(const std::error_code& ec, std::size_t n, std::size_t length) {
    const std::uint32_t result = !ec && n == length ? kTransmitWritten : kTransmitFailed;
    std::uint32_t expected = kTransmitNone;
    if (!transmitResult.compare_exchange_strong(expected, result)) {
      bump(counters.errors);
    } else if (result == kTransmitWritten) {
      bump(counters.bytesSent, n);
    }
    wake();
  }

  // Worker: the stored transmit result goes to the link, then a paused receive resumes.
  int report() {
    bump(counters.polls);
    const int rc = reportTransmit(link, counters.transmitReports);
    if (rc != QRV_OK) bump(counters.errors);
    // Resumed only once the link has read since the ring was found full: a read resumed
    // earlier finds it full again. Also when the link refused the report: the stall's one
    // wake-up has been used, so nothing else would restart reception.
    if (!stopping.load() && qrv_link_rx_stream_resume(link, &stall)) port.resumeReading();
    return rc;
  }

  QrvLinkContext* link;
  SerialPort port;
  tavrel::TransportNotifyFn notify;
  void* notifyContext;
  bool running = false;
  std::atomic<bool> stopping{false};
  bool spanOutstanding = false;  // I/O thread only
  std::uint64_t spanSize = 0;    // I/O thread only
  bool boundaryDue = false;      // I/O thread only: the port was lost since the last read
  QrvRxStall stall{};            // the paused read: the I/O thread records it, the worker ends it
  Counters counters;
};

SerialAdapter::SerialAdapter(std::unique_ptr<State> state) : state_(std::move(state)) {}

SerialAdapter::~SerialAdapter() {
  stop();
}

tl::expected<std::unique_ptr<SerialAdapter>, std::error_code> SerialAdapter::create(
    QrvLinkContext* link, const SerialAdapterConfig& config) {
  QrvLinkConfig lc{};
  if (qrv_link_get_config(link, &lc) != QRV_OK || config.portName.empty() ||
      lc.transport_mode != QRV_TRANSPORT_STREAM) {
    return tl::unexpected(make_error_code(SerialError::InvalidArgument));
  }
  SerialPortOptions options;
  options.setBaudRate(static_cast<std::int32_t>(config.baudRate))
      .setParity(config.parity)
      .setStopBits(config.stopBits)
      .setCharacterSize(config.characterSize)
      .setReconnect(config.autoReconnect, config.reconnectIntervalMs);
  auto port = SerialPort::open(options, config.portName);
  if (!port) return tl::unexpected(port.error());

  std::unique_ptr<SerialAdapter> adapter(
      new SerialAdapter(std::make_unique<State>(link, std::move(*port), config)));
  if (adapter->start() != QRV_OK) {
    return tl::unexpected(make_error_code(SerialError::InvalidArgument));
  }
  return adapter;
}

int SerialAdapter::start() {
  State* s = state_.get();
  // Before the sink: a loss can only be seen once something reads or writes.
  s->port.setLostCallback([s](const std::error_code&) { s->lost(); });
  const int rc = qrv_link_set_send_callback(s->link, &SerialAdapter::sink, this);
  if (rc != QRV_OK) return rc;
  s->running = true;
  s->port.startReading([s] { return s->provide(); },
                       [s](const std::error_code& ec, std::size_t n) { s->readDone(ec, n); });
  return QRV_OK;
}

int SerialAdapter::sink(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                        std::size_t length) {
  if (user == nullptr || frame == nullptr || length == 0) return QRV_LINK_SEND_RESULT_FAILED;
  State* s = static_cast<SerialAdapter*>(user)->state_.get();
  if (!s->running || s->stopping.load()) return QRV_LINK_SEND_RESULT_FAILED;
  bool idle = false;
  if (!s->transmitInFlight.compare_exchange_strong(idle, true)) return QRV_LINK_SEND_RESULT_BUSY;
  s->transmitId = send_id;
  s->transmitResult.store(kTransmitNone);
  bump(s->counters.writesStarted);
  // The link keeps the frame's bytes unchanged until the report in poll().
  s->port.asyncWrite(
      std::span<const std::uint8_t>(frame, length),
      [s, length](const std::error_code& ec, std::size_t n) { s->writeDone(ec, n, length); });
  return QRV_LINK_SEND_RESULT_PENDING;
}

int SerialAdapter::poll() {
  return state_->report();
}

int SerialAdapter::pollIntervalMs() const {
  const State* s = state_.get();
  if (s->stopping.load()) return -1;
  return qrv_link_rx_stream_resumable(s->link, &s->stall) ? 0 : -1;
}

void SerialAdapter::stop() {
  State* s = state_.get();
  if (s->stopping.exchange(true)) return;
  s->port.close();  // joins the I/O thread; a write in flight has completed as failed
  s->report();
  if (s->running) qrv_link_set_send_callback(s->link, nullptr, nullptr);
  s->running = false;
}

SerialAdapterCounters SerialAdapter::counters() const {
  const Counters& c = state_->counters;
  auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return {get(c.spansHandedOut), get(c.bytesReceived),   get(c.readsCompleted), get(c.stalls),
          get(c.writesStarted),  get(c.transmitReports), get(c.bytesSent),      get(c.wakeups),
          get(c.polls),          get(c.errors)};
}

}  // namespace quellor::halvent
