// LinkEngine: runs one link context on one worker thread.
//
// Each worker pass takes a pending wake-up, runs newly submitted blocking calls, polls the
// transport and the link through the owner's hooks (up to 64 link events and one service step),
// sends at most one realtime message from the command outbox, and then sleeps until woken or until
// the earliest deadline (link retransmit timer, owner deadline, transport poll interval). A
// wake-up costs two atomic operations while the worker is awake; only a sleeping worker is
// signalled through the condition variable.
//
// Every int result below is 0 or a negative QrvLinkError code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "link/core/qrv_link.h"
#include "link/core/qrv_outbox.h"

namespace quellor {

// The longest time-out in ms that the engine's calls and the endpoint's requests and lease accept:
// below half the 32-bit tick range, so that (now - then) modulo 2^32 still orders two ticks.
inline constexpr std::uint32_t kMaxTimeoutMs = 0x7FFFFFFEu;

// Life cycle of an engine; an engine that reached Stopped cannot be started again.
enum EngineState : std::uint8_t {
  kEngineUnconfigured = 0,
  kEngineConfigured = 1,
  kEngineRunning = 2,
  kEngineStopping = 3,
  kEngineStopped = 4,
};

// The owner's hooks; every function receives `user` first and runs on the worker thread.
struct LinkEngineOps {
  void* user = nullptr;
  // Polls the transport: 0 ok, QRV_ERR_NOTHING_AVAILABLE nothing to do, QRV_ERR_FULL no room;
  // other values count as transport errors.
  int (*poll)(void* user) = nullptr;
  // Closes the transport.
  void (*close)(void* user) = nullptr;
  // Periodic step; true when it did work.
  bool (*service)(void* user, QrvLinkContext* link, std::uint32_t now_ms) = nullptr;
  // Milliseconds until the owner's next deadline; 0xFFFFFFFF for none.
  std::uint32_t (*nextTimeout)(void* user, std::uint32_t now_ms) = nullptr;
  // Transport poll interval in ms; 0xFFFFFFFF for none.
  std::uint32_t (*pollInterval)(void* user, std::uint32_t now_ms) = nullptr;
  // True when the hook consumed the event (released a data event or took a send result).
  bool (*onMessage)(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                    std::uint32_t now_ms) = nullptr;
};

// Milliseconds of some monotonic clock; the engine uses the low 32 bits.
using LinkEngineClockFn = std::uint64_t (*)(void* user);

// Statuses the engine itself gives a blocking call; any other value is the call function's.
enum LinkEngineCallStatus : std::uint8_t {
  kCallTimedOut = 2,  // the function answered QRV_ERR_TIMED_OUT (code 0)
  kCallClosed = 3,    // not accepting, or the worker ended (code QRV_ERR_CLOSED)
  kCallFailed = 4,    // refused or failed; the code says why
};

// Blocking calls run on the worker (LinkEngine::call).
struct LinkEngineCallResult {
  std::uint8_t status = 0;  // a LinkEngineCallStatus, or what the call's function completed
  std::int32_t code = 0;
  std::uint64_t value = 0;
};
struct LinkEngineCall;  // one waiting call; opaque to the call's function
// Completes a call: on the worker only (elsewhere, or for a call already completed, it does
// nothing).
using LinkEngineCompleteFn = void (*)(LinkEngineCall* call, std::uint8_t status, std::int32_t code,
                                      std::uint64_t value);
// Runs once on the worker with the call's deadline (engine clock). 0: the function completes the
// call through `complete`, at once or later on the worker (exactly once); otherwise a code that
// completes it at once: QRV_ERR_CLOSED as kCallClosed, QRV_ERR_TIMED_OUT as kCallTimedOut (code 0),
// any other as kCallFailed with that code.
using LinkEngineCallFn = int (*)(void* user, std::uint32_t deadline_ms,
                                 LinkEngineCompleteFn complete, LinkEngineCall* call);
struct LinkEngineRequest {
  void* user = nullptr;
  LinkEngineCallFn fn = nullptr;
};

// Counters of the engine, incremented atomically; for inspection only.
struct LinkEngineCounters {
  std::atomic<std::uint64_t> feed_calls{0};
  std::atomic<std::uint64_t> bytes_fed{0};
  std::atomic<std::uint64_t> feeds_ring_full{0};
  std::atomic<std::uint64_t> data_events{0};
  std::atomic<std::uint64_t> poll_errors{0};
  std::atomic<std::uint64_t> transport_errors{0};
  std::atomic<std::uint64_t> posted{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> post_full{0};
  std::atomic<std::uint64_t> outbox_sent{0};
  std::atomic<std::uint64_t> outbox_failed{0};
  std::atomic<std::uint64_t> discarded_at_shutdown{0};
  std::atomic<std::uint64_t> calls_submitted{0};
  std::atomic<std::uint64_t> calls_completed{0};
  std::atomic<std::uint64_t> calls_refused{0};
  std::atomic<std::uint64_t> passes{0};
};

class LinkEngine {
 public:
  static constexpr std::size_t kOutboxEntries = 8;
  static constexpr std::size_t kOutboxSlotBytes = 512;
  static constexpr std::size_t kMaxEventsPerPass = 64;

  LinkEngine();
  // Stops and joins the worker (waiting for a stop in progress on another thread); must not
  // run on the worker thread.
  ~LinkEngine();
  LinkEngine(const LinkEngine&) = delete;
  LinkEngine& operator=(const LinkEngine&) = delete;

  // Failures: QRV_ERR_WRONG_STATE unless unconfigured; QRV_ERR_ARGUMENT max_payload above 512 or
  // no clock; outbox and link
  // initialisation failures are returned unchanged.
  int configure(const QrvLinkConfig& config, const QrvLinkBuffers& buffers, LinkEngineClockFn clock,
                void* clock_user);
  // Failures: QRV_ERR_WRONG_STATE unless configured (not yet started).
  int setOps(const LinkEngineOps& ops);
  // Failures: QRV_ERR_WRONG_STATE unless configured; otherwise the link's code.
  int setSendCallback(QrvLinkSendFn fn, void* user);

  // Failures: QRV_ERR_WRONG_STATE unless configured; QRV_ERR_IO when the thread cannot be
  // created (the engine stays configured).
  int start();
  // Requests a stop and joins the worker. A configured engine that never ran closes the
  // transport through the owner's close hook. Idempotent and safe from several threads at once:
  // a second caller returns once the first has finished. On the worker (from a hook) it only
  // requests the stop and returns.
  void stop();
  // Stops accepting and asks the worker to leave its loop; does not wait.
  void requestStop();
  // Wakes the worker; any thread. Wake-ups between two passes cause one extra pass.
  void wake() noexcept;

  // Queues a realtime message; any thread. A pending message of the same type is replaced.
  // Failures: QRV_ERR_ARGUMENT type 0, length above 512, or null data with non-zero length;
  // QRV_ERR_CLOSED not accepting; QRV_ERR_EXHAUSTED outbox full (eight other types pending).
  int post(std::uint16_t message_type, const std::uint8_t* data, std::size_t length);
  // Writes bytes into the link's receive ring (transports that are not direct).
  // Failures: QRV_ERR_CLOSED not accepting; otherwise the ring's code; `accepted` gets the bytes
  // taken.
  int feed(const std::uint8_t* data, std::size_t length, std::size_t* accepted);
  // For tests and extension: nothing in the SDK calls it.
  // Runs request.fn on the worker and waits, without limit, until the call completes; returns
  // the result's status, the whole result in `out`. Refusals (status, code): kCallFailed
  // QRV_ERR_REENTRANT on the worker itself; kCallFailed QRV_ERR_ARGUMENT without a function or a
  // time-out of 1..kMaxTimeoutMs; kCallClosed QRV_ERR_CLOSED when not accepting; kCallFailed
  // QRV_ERR_BUSY when eight calls are outstanding. Calls still outstanding when the worker ends
  // complete with kCallClosed QRV_ERR_CLOSED, or kCallFailed with the fatal code when a link
  // failure stopped the worker.
  std::uint8_t call(LinkEngineCallResult* out, const LinkEngineRequest& request,
                    std::uint32_t timeout_ms);

  QrvLinkContext* link() noexcept { return link_; }
  std::uint8_t state() const noexcept { return state_.load(); }
  bool accepting() const noexcept { return accepting_.load(); }
  std::int32_t fatalError() const noexcept { return fatal_error_.load(); }
  bool isWorkerThread() const noexcept;
  // True while the worker sleeps waiting for a wake-up or its deadline.
  bool sleeping() const noexcept { return (wake_state_.load() & kWakeSleeping) != 0; }
  const LinkEngineCounters& counters() const noexcept { return counters_; }

 private:
  void run();
  void shutdown(const QrvEndpointHooks& hooks);
  bool drainOutbox();
  void sleepUntilWoken(std::uint32_t wait_ms);
  void runNewCalls();
  void completeOutstandingCalls();
  static void completeCall(LinkEngineCall* call, std::uint8_t status, std::int32_t code,
                           std::uint64_t value);
  std::uint32_t nowMs() const;
  QrvEndpointHooks buildHooks();

  static int hookPoll(void* user, std::uint32_t now);
  static void hookClose(void* user);
  static std::uint32_t hookPollInterval(void* user, std::uint32_t now);
  static bool hookService(void* user, QrvLinkContext* link, std::uint32_t now);
  static std::uint32_t hookNextTimeout(void* user, std::uint32_t now);
  static int hookOnMessage(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                           std::uint32_t now);

  QrvLinkContext link_context_{};
  QrvLinkContext* link_ = &link_context_;
  std::atomic<std::int32_t> fatal_error_{0};
  static constexpr std::size_t kMaxCalls = 8;
  std::mutex call_mutex_;
  LinkEngineCall* calls_[kMaxCalls]{};
  std::atomic<bool> new_calls_{false};
  LinkEngineClockFn clock_ = nullptr;
  void* clock_user_ = nullptr;
  LinkEngineOps ops_{};
  std::atomic<std::uint8_t> state_{kEngineUnconfigured};
  std::atomic<bool> accepting_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex stop_mutex_;  // serialises start, stop and the join
  std::thread thread_;
  std::mutex outbox_mutex_;
  std::atomic<bool> outbox_pending_{false};
  QrvOutbox outbox_{};
  QrvOutboxEntry outbox_entries_[kOutboxEntries]{};
  alignas(8) std::uint8_t outbox_store_[kOutboxEntries * kOutboxSlotBytes]{};
  std::uint8_t drain_buffer_[kOutboxSlotBytes]{};
  // Bits of wake_state_: a wake-up is signalled and not yet taken; the worker sleeps (or is
  // about to) under sleep_mutex_. Only a waker that finds the sleeper bit without the pending bit
  // signals sleep_cv_.
  static constexpr std::uint32_t kWakePending = 1;
  static constexpr std::uint32_t kWakeSleeping = 2;
  std::atomic<std::uint32_t> wake_state_{0};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::atomic<std::int32_t> active_feeds_{0};
  LinkEngineCounters counters_;
};

}  // namespace quellor
