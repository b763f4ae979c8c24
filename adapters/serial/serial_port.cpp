/*
 * Implements SerialPort on a private Impl that owns an asio io_context, the handle, a reconnect
 * timer and one I/O thread running the loop. The public methods post their work onto that loop, so
 * reads, writes, the timer and callbacks all run on the I/O thread. Writes go through a
 * single-producer single-consumer queue, and an atomic count of unfinished requests decides when a
 * write chain must be started. A read or write error closes the handle, calls the lost callback
 * and, if enabled, arms the timer that retries openPort. close sets `closing`, runs closingStep on
 * the loop, drops the work guard and joins the thread.
 */
#include "adapters/serial/serial_port.h"

// The queue publishes its elements behind fences, which the thread sanitizer does not model;
// these annotations give it the ordering the fences provide.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
namespace {
// Only its address matters: both annotations name it as their synchronisation object.
int tsanQueueSync;
}
#define AE_TSAN_ANNOTATE_RELEASE() __tsan_release(&tsanQueueSync)
#define AE_TSAN_ANNOTATE_ACQUIRE() __tsan_acquire(&tsanQueueSync)
#endif
#include <readerwriterqueue/readerwriterqueue.h>

#include <asio.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "link/core/platform.h"

// ---- error category ------------------------------------------------------------------------

const char* SerialErrorCategory::name() const noexcept {
  return "SerialErrorCategory";
}

// Indexes kNames by the code's value, so 4 gives "DeviceDisconnected"; negative values and values
// of 8 or more give "UnknownError".
std::string SerialErrorCategory::message(int value) const {
  static constexpr const char* kNames[] = {
      "Success",    "PortNotFound",    "PermissionDenied", "InvalidArgument", "DeviceDisconnected",
      "ParseError", "ValueOutOfRange", "WriteTimeout"};
  if (value < 0 || value >= static_cast<int>(std::size(kNames))) return "UnknownError";
  return kNames[value];
}

// A function-local static, built once even under concurrent first calls, so every SerialError code
// refers to the same category object and compares equal by it.
const SerialErrorCategory& SerialErrorCategory::instance() noexcept {
  static const SerialErrorCategory category;
  return category;
}

std::error_code make_error_code(SerialError e) noexcept {
  return {static_cast<int>(e), SerialErrorCategory::instance()};
}

namespace quellor::halvent {

// Each setter returns *this so calls chain, as SerialAdapter::create does.
SerialPortOptions& SerialPortOptions::setBaudRate(std::int32_t value) {
  baudRate = value;
  return *this;
}
SerialPortOptions& SerialPortOptions::setParity(std::int32_t value) {
  parity = value;
  return *this;
}
SerialPortOptions& SerialPortOptions::setStopBits(std::int32_t value) {
  stopBits = value;
  return *this;
}
SerialPortOptions& SerialPortOptions::setCharacterSize(std::int32_t value) {
  characterSize = value;
  return *this;
}
SerialPortOptions& SerialPortOptions::setReconnect(bool enabled, std::int64_t intervalMs) {
  autoReconnect = enabled;
  reconnectIntervalMs = intervalMs;
  return *this;
}

// Works in int64 nanoseconds with checked arithmetic: 2000 ms becomes 2,000,000,000 ns added to
// now. An interval near INT64_MAX overflows the multiply, becomes kMax, and the sum then saturates
// to kMax as well. A negative interval yields a deadline in the past, so the timer expires at
// once.
std::chrono::steady_clock::time_point reconnectDeadline(std::chrono::steady_clock::time_point now,
                                                        std::int64_t intervalMs) noexcept {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kNsPerMs = 1000000;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(intervalMs, kNsPerMs, &ns)) ns = intervalMs > 0 ? kMax : kMin;
  const std::int64_t base =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, ns, &sum)) sum = ns > 0 ? kMax : kMin;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sum)));
}

namespace {

// Requested for both the receive and the transmit driver queue; kReadBufferBytes sizes the
// internal-mode read buffer.
constexpr std::uint32_t kDriverQueueBytes = 65536;
constexpr std::size_t kReadBufferBytes = 4096;

// Chosen by the first startReading handler to run; afterwards each overload refuses the other
// mode.
enum ReadMode : std::int32_t { kReadNone = 0, kReadInternal = 1, kReadSpans = 2 };

// The library reports errno in its own category; callers get the standard one.
std::error_code systemError(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

std::error_code aborted() {
  return std::make_error_code(std::errc::operation_canceled);
}

void callIfSet(const SerialCompletion& fn, const std::error_code& ec, std::size_t n) {
  if (fn) fn(ec, n);
}

}  // namespace

struct alignas(64) SerialPort::Impl {
  // The concurrency hint of 1 matches the single thread that runs the loop.
  Impl() : io(1), port(io), timer(io), queue(15) {}

  // ---- I/O thread (openPort also on the opening thread, before the I/O thread exists) ------

  bool onIoThread() const { return current == this; }

  // Applies baud rate, parity, stop bits and character size in that order and stops at the first
  // refusal. Every failure, thrown or returned, closes the handle first, so a failed open or
  // reconnect attempt leaves nothing open and can simply be retried.
  std::error_code openPort() {
    asio::error_code ec;
    port.open(name, ec);
    if (ec) return systemError(ec);
    // Linux sizes tty buffers itself; the stand-in only checks the handle.
    platform::sizeDriverQueues(port.native_handle(), kDriverQueueBytes, kDriverQueueBytes);

    using Base = asio::serial_port_base;
    const auto parityType = parity == 1   ? Base::parity::odd
                            : parity == 2 ? Base::parity::even
                                          : Base::parity::none;
    const auto stopType = stopBits == 1   ? Base::stop_bits::onepointfive
                          : stopBits == 2 ? Base::stop_bits::two
                                          : Base::stop_bits::one;
    port.set_option(Base::baud_rate(static_cast<unsigned>(baudRate)), ec);
    if (!ec) port.set_option(Base::parity(parityType), ec);
    if (!ec) port.set_option(Base::stop_bits(stopType), ec);
    if (!ec) {
      // The character_size option rejects values outside 5 to 8 by throwing std::out_of_range when
      // it is constructed; the handle is closed before the exception propagates.
      try {
        port.set_option(Base::character_size(static_cast<unsigned>(characterSize)), ec);
      } catch (...) {
        asio::error_code ignored;
        port.close(ignored);
        throw;
      }
    }
    if (ec) {
      asio::error_code ignored;
      port.close(ignored);
      return systemError(ec);
    }
    return {};
  }

  // At most one read is outstanding, and none while the handle is closed. In span mode the
  // provider is asked again before every read, and an empty span sets readPaused until
  // resumeReading posts another attempt.
  void startRead() {
    if (readInProgress || !port.is_open()) return;
    if (readMode == kReadSpans && provider && readCompletion) {
      const std::span<std::uint8_t> span = provider();
      if (span.empty()) {
        readPaused = true;
        return;
      }
      readInProgress = true;
      readPaused = false;
      port.async_read_some(asio::buffer(span.data(), span.size()),
                           [this](const asio::error_code& ec, std::size_t n) { readDone(ec, n); });
    } else if (readMode == kReadInternal && dataCallback) {
      readInProgress = true;
      port.async_read_some(asio::buffer(readBuffer),
                           [this](const asio::error_code& ec, std::size_t n) { readDone(ec, n); });
    }
  }

  // readInProgress is cleared first so the startRead below can issue the next read. Span mode
  // reports every outcome, failures and cancellation included; internal mode delivers only
  // successful reads that returned bytes. operation_aborted, which closingStep causes, ends
  // reading without treating it as a loss.
  void readDone(const asio::error_code& ec, std::size_t n) {
    readInProgress = false;
    if (readMode == kReadSpans) {
      callIfSet(readCompletion, systemError(ec), n);
    } else if (!ec && n != 0 && dataCallback) {
      dataCallback(std::span<const std::uint8_t>(readBuffer.data(), n));
    }
    if (!ec || ec == asio::error::interrupted) {
      startRead();
    } else if (ec != asio::error::operation_aborted) {
      lostPort(ec);
    }
  }

  // Only the head is written, and it stays in the queue until writeDone, so requests finish
  // strictly in order. If the handle is closed, every counted request fails: operation_canceled
  // while closing, otherwise DeviceDisconnected.
  void startWriting() {
    if (writeInProgress) return;
    SerialWriteRequest* head = queue.peek();
    if (head == nullptr) return;
    if (!port.is_open()) {
      // Only a write enqueued just as the port was lost gets here.
      failQueued(closing.load() ? aborted() : make_error_code(SerialError::DeviceDisconnected));
      return;
    }
    writeInProgress = true;
    const std::span<const std::uint8_t> bytes = head->borrowed.data() != nullptr
                                                    ? head->borrowed
                                                    : std::span<const std::uint8_t>(head->owned);
    // Write-all: operations of at most 65,536 bytes until done, failed, or nothing written.
    asio::async_write(port, asio::buffer(bytes.data(), bytes.size()),
                      [this](const asio::error_code& ec, std::size_t n) { writeDone(ec, n); });
  }

  // Both channels are optional; asyncWrite always leaves the promise null.
  void complete(SerialWriteRequest& r, const std::error_code& ec, std::size_t n) {
    callIfSet(r.completion, ec, n);
    if (r.promise) r.promise->set_value(SerialWriteResult{ec, n});
  }

  // fetch_sub returns the count before the decrement. With two writes queued, pending is 2; the
  // first success sees 2 and starts the second, and the second sees 1 and stops. On a hard error
  // the queue is failed before lostPort runs.
  void writeDone(const asio::error_code& ec, std::size_t n) {
    writeInProgress = false;
    if (!ec) {
      complete(*queue.peek(), {}, n);
      queue.pop();
      // The count, not the queue, says whether a write follows: a request enqueued after a
      // peek at an empty queue would otherwise be stranded.
      if (pending.fetch_sub(1, std::memory_order_acq_rel) > 1) startWriting();
      return;
    }
    if (ec == asio::error::interrupted) {
      startWriting();
      return;
    }
    failQueued(systemError(ec));
    lostPort(ec);
  }

  // Completes every counted request, the head first. Enqueueing precedes counting, so each
  // count still held has its request in the queue.
  void failQueued(const std::error_code& ec) {
    // Returns at once when nothing is counted; otherwise pops and completes one request per count
    // until the count reaches zero.
    if (pending.load(std::memory_order_acquire) == 0) return;
    do {
      SerialWriteRequest* r = queue.peek();
      if (r == nullptr) return;
      complete(*r, ec, 0);
      queue.pop();
    } while (pending.fetch_sub(1, std::memory_order_acq_rel) > 1);
  }

  // Acts only while the state is Open, so a read and a write failing from the same loss close the
  // port once. portOpen turns false before the callback runs, so from then on asyncWrite fails at
  // once on the calling thread. Without autoReconnect, or while closing, the state stays Closed.
  void lostPort(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || state.load() != SerialPortState::Open) return;
    asio::error_code ignored;
    port.close(ignored);
    readInProgress = false;
    portOpen.store(false, std::memory_order_release);
    state.store(SerialPortState::Closed);
    if (lostCallback) lostCallback(systemError(ec));
    if (autoReconnect && !closing.load()) {
      state.store(SerialPortState::Reconnecting);
      armReconnect();
    }
  }

  // Uses an absolute deadline, so a saturated interval of kMax never overflows.
  void armReconnect() {
    timer.expires_at(reconnectDeadline(std::chrono::steady_clock::now(), reconnectIntervalMs));
    timer.async_wait([this](const asio::error_code& ec) { reconnectDue(ec); });
  }

  // A cancelled wait (ec set) or a close in progress ends the retries. After a successful open,
  // portOpen and the state come back before reads and queued writes restart, and the reconnected
  // callback runs last.
  void reconnectDue(const asio::error_code& ec) {
    if (ec || closing.load()) return;
    if (openPort()) {
      if (!closing.load()) armReconnect();
      return;
    }
    portOpen.store(true, std::memory_order_release);
    state.store(SerialPortState::Open);
    startRead();
    startWriting();
    if (reconnectedCallback) reconnectedCallback();
  }

  // Cancelling the timer and the port makes their pending handlers complete with
  // operation_aborted, after which the loop has no work left once the guard is dropped.
  void closingStep() {
    timer.cancel();
    asio::error_code ignored;
    port.cancel(ignored);
    port.close(ignored);
    portOpen.store(false, std::memory_order_release);
    // A write in progress completes as aborted and fails the rest itself.
    if (!writeInProgress) failQueued(aborted());
  }

  // Setting current lets close and the destructor detect that they were called from inside a
  // handler, where joining would wait on the calling thread itself.
  void run() {
    current = this;
    platform::raiseCurrentThreadPriority();  // best effort: a nice value, never realtime
    io.run();
    current = nullptr;
  }

  // Each thread has its own copy: it is non-null only on the I/O thread while run is active.
  static thread_local const Impl* current;

  asio::io_context io;
  asio::serial_port port;
  std::string name;
  std::int32_t baudRate = 0;
  std::int32_t parity = 0;
  std::int32_t stopBits = 0;
  std::int32_t characterSize = 8;
  // Keeps io.run from returning while no operation is pending; close resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
  asio::steady_timer timer;
  std::thread thread;
  std::array<std::uint8_t, kReadBufferBytes> readBuffer{};
  std::pmr::synchronized_pool_resource pool;  // owned request bytes; outlives the queue
  // One producer (asyncWrite on the user thread) and one consumer (the I/O thread).
  moodycamel::ReaderWriterQueue<SerialWriteRequest, 4096> queue;
  // Requests enqueued but not yet completed; the step from 0 to 1 is the one that posts
  // startWriting.
  std::atomic<std::uint64_t> pending{0};
  SerialDataCallback dataCallback;
  SerialBufferProvider provider;
  SerialCompletion readCompletion;
  SerialLostCallback lostCallback;
  SerialReconnectedCallback reconnectedCallback;
  // These four flags are touched only on the I/O thread.
  std::int32_t readMode = kReadNone;
  bool readInProgress = false;
  bool readPaused = false;
  bool writeInProgress = false;
  bool autoReconnect = true;
  std::int64_t reconnectIntervalMs = 2000;
  // Written on the I/O thread and by close; state() reads it from any thread.
  std::atomic<SerialPortState> state{SerialPortState::Closed};
  std::atomic<bool> closing{false};
  // Stored by the I/O thread whenever it opens or closes the handle; writers read this, never
  // the handle itself.
  std::atomic<bool> portOpen{false};
  // Serialises joining so that two closing threads never join at once; the second one finds the
  // thread no longer joinable.
  std::mutex joinMutex;
  bool orphaned = false;  // destroyed from its own thread, which frees it on the way out
};

thread_local const SerialPort::Impl* SerialPort::Impl::current = nullptr;

SerialPort::SerialPort(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SerialPort::SerialPort(SerialPort&& other) noexcept = default;

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    // The old Impl moves into a local, whose destructor closes it when the block ends.
    SerialPort previous(std::move(*this));  // closed when it goes out of scope
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// On the I/O thread the thread cannot join itself, so it is detached and owns the Impl, and the
// lambda started in open deletes it after run returns. Otherwise close has joined the thread, and
// requests counted after the loop ended are failed here.
SerialPort::~SerialPort() {
  if (!impl_) return;
  close();
  if (impl_->onIoThread()) {
    impl_->orphaned = true;
    impl_->thread.detach();
    impl_.release();
    return;
  }
  // Nothing runs any more: anything still counted is failed here.
  impl_->failQueued(aborted());
}

tl::expected<SerialPort, std::error_code> SerialPort::open(const SerialPortOptions& options,
                                                           std::string_view name) {
  // The port is opened through a C string: a zero byte would cut the path short. No path holds
  // one, so the name is not found.
  if (name.find('\0') != std::string_view::npos)
    return tl::unexpected(std::error_code(ENOENT, std::system_category()));
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->baudRate = options.baudRate;
  impl->parity = options.parity;
  impl->stopBits = options.stopBits;
  impl->characterSize = options.characterSize;
  // openPort runs on the calling thread before any I/O thread exists, so a failure frees the Impl
  // without a thread to stop.
  if (const std::error_code ec = impl->openPort()) return tl::unexpected(ec);
  impl->autoReconnect = options.autoReconnect;
  impl->reconnectIntervalMs = options.reconnectIntervalMs;

  impl->workGuard.emplace(asio::make_work_guard(impl->io));
  impl->portOpen.store(true);
  impl->state.store(SerialPortState::Open);
  Impl* raw = impl.get();
  // The lambda captures the raw pointer, not the unique_ptr, so that it can free an orphaned Impl
  // itself.
  impl->thread = std::thread([raw] {
    raw->run();
    if (raw->orphaned) delete raw;
  });
  return SerialPort(std::move(impl));
}

void SerialPort::startReading(SerialBufferProvider provider, SerialCompletion completion) {
  if (!impl_) return;
  Impl* s = impl_.get();
  // Runs on the loop, so mode and callbacks change only on the I/O thread. A repeated span-mode
  // call replaces the provider and the completion; startRead then does nothing while a read is
  // outstanding.
  asio::post(s->io, [s, p = std::move(provider), c = std::move(completion)]() mutable {
    if (s->readMode == kReadInternal) {
      callIfSet(c, make_error_code(SerialError::InvalidArgument), 0);
      return;
    }
    s->readMode = kReadSpans;
    s->provider = std::move(p);
    s->readCompletion = std::move(c);
    s->startRead();
  });
}

void SerialPort::startReading(SerialDataCallback data) {
  if (!impl_) return;
  Impl* s = impl_.get();
  asio::post(s->io, [s, d = std::move(data)]() mutable {
    if (s->readMode == kReadSpans) return;
    s->readMode = kReadInternal;
    s->dataCallback = std::move(d);
    s->startRead();
  });
}

void SerialPort::resumeReading() {
  if (!impl_) return;
  Impl* s = impl_.get();
  asio::post(s->io, [s] {
    // Resuming twice is harmless: startRead returns while a read is outstanding, and a provider
    // that is still out of room pauses reading again.
    if (s->readMode == kReadSpans && s->readPaused) s->startRead();
  });
}

void SerialPort::asyncWrite(std::span<const std::uint8_t> bytes, SerialCompletion completion) {
  // portOpen, not the handle, is checked here because the handle is touched only on the I/O
  // thread. A request that passes the check just before a loss is failed later by startWriting's
  // closed-handle branch.
  if (!impl_ || impl_->closing.load() || !impl_->portOpen.load(std::memory_order_acquire)) {
    callIfSet(completion, make_error_code(SerialError::DeviceDisconnected), 0);
    return;
  }
  Impl* s = impl_.get();
  s->queue.enqueue(SerialWriteRequest{std::pmr::vector<std::uint8_t>(&s->pool), bytes,
                                      std::move(completion), nullptr});
  // Only the request that moves the count from 0 posts startWriting; later requests are picked up
  // by writeDone's count.
  if (s->pending.fetch_add(1, std::memory_order_acq_rel) == 0) {
    asio::post(s->io, [s] { s->startWriting(); });
  }
}

void SerialPort::setLostCallback(SerialLostCallback callback) {
  if (!impl_) return;
  Impl* s = impl_.get();
  // Like every posted change, this takes effect only when the loop runs the handler.
  asio::post(s->io, [s, c = std::move(callback)]() mutable { s->lostCallback = std::move(c); });
}

void SerialPort::setReconnectedCallback(SerialReconnectedCallback callback) {
  if (!impl_) return;
  Impl* s = impl_.get();
  asio::post(s->io,
             [s, c = std::move(callback)]() mutable { s->reconnectedCallback = std::move(c); });
}

void SerialPort::close() {
  if (!impl_) return;
  Impl* s = impl_.get();
  const bool onIo = s->onIoThread();
  // The exchange lets only the first close run closingStep. On the I/O thread it runs directly,
  // because a posted handler would run only after this returns.
  if (!s->closing.exchange(true)) {
    if (onIo) {
      s->closingStep();
    } else {
      asio::post(s->io, [s] { s->closingStep(); });
    }
    // The loop ends once the cancelled operations have completed.
    s->workGuard.reset();
  }
  if (!onIo) {
    std::lock_guard<std::mutex> lock(s->joinMutex);
    if (s->thread.joinable()) s->thread.join();
  }
  // Stored last, overriding a Reconnecting state that lostPort may have set.
  s->state.store(SerialPortState::Closed);
}

SerialPortState SerialPort::state() const noexcept {
  return impl_ ? impl_->state.load() : SerialPortState::Closed;
}

}  // namespace quellor::halvent
