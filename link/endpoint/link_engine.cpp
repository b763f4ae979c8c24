#include "link/endpoint/link_engine.h"

#include <chrono>
#include <system_error>

#include "link/core/qrv_link_error.h"

namespace quellor {

// A caller waiting in LinkEngine::call; lives on that caller's stack until it completes.
struct LinkEngineCall {
  LinkEngineRequest request{};
  std::uint32_t deadline_ms = 0;
  bool started = false;  // its function has been run
  bool done = false;
  LinkEngineCallResult result{};
  std::condition_variable cv;  // waited on with the engine's call mutex
};

namespace {

// Marks the worker thread of an engine; read by isWorkerThread and by call completion.
thread_local LinkEngine* t_worker_of = nullptr;

constexpr std::uint32_t kNoDeadline = 0xFFFFFFFFu;

}  // namespace

LinkEngine::LinkEngine() = default;

LinkEngine::~LinkEngine() {
  stop();
}

bool LinkEngine::isWorkerThread() const noexcept {
  return t_worker_of == this;
}

std::uint32_t LinkEngine::nowMs() const {
  return static_cast<std::uint32_t>(clock_(clock_user_));
}

int LinkEngine::configure(const QrvLinkConfig& config, const QrvLinkBuffers& buffers,
                          LinkEngineClockFn clock, void* clock_user) {
  if (state_.load() != kEngineUnconfigured) return QRV_ERR_WRONG_STATE;
  if (config.max_payload > kOutboxSlotBytes || clock == nullptr) return QRV_ERR_ARGUMENT;
  QrvOutboxConfig oc{};
  oc.entries = outbox_entries_;
  oc.entry_count = static_cast<std::uint16_t>(kOutboxEntries);
  oc.slot_storage = outbox_store_;
  oc.storage_size = sizeof(outbox_store_);
  oc.slot_size = static_cast<std::uint16_t>(kOutboxSlotBytes);
  oc.initial_sequence = 0;
  int rc = qrv_outbox_init(&outbox_, &oc);
  if (rc != 0) return rc;
  rc = qrv_link_init(link_, &config, &buffers);
  if (rc != 0) return rc;
  clock_ = clock;
  clock_user_ = clock_user;
  state_.store(kEngineConfigured);
  return 0;
}

int LinkEngine::setOps(const LinkEngineOps& ops) {
  if (state_.load() != kEngineConfigured) return QRV_ERR_WRONG_STATE;
  ops_ = ops;
  return 0;
}

int LinkEngine::setSendCallback(QrvLinkSendFn fn, void* user) {
  if (state_.load() != kEngineConfigured) return QRV_ERR_WRONG_STATE;
  return qrv_link_set_send_callback(link_, fn, user);
}

int LinkEngine::start() {
  // Serialised with stop: a stop that saw Running must find the thread it is to join.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  std::uint8_t expected = kEngineConfigured;
  if (!state_.compare_exchange_strong(expected, kEngineRunning)) return QRV_ERR_WRONG_STATE;
  stop_requested_.store(false);
  accepting_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    accepting_.store(false);
    state_.store(kEngineConfigured);
    return QRV_ERR_IO;
  }
  wake();
  return 0;
}

void LinkEngine::wake() noexcept {
  const std::uint32_t before = wake_state_.fetch_or(kWakePending);
  // The sleeper holds the mutex from setting its bit until it waits, so once the mutex has been
  // taken here it is in its wait (or has seen the pending bit). Signalled after the unlock, the
  // woken worker does not block on the mutex again.
  if ((before & (kWakePending | kWakeSleeping)) == kWakeSleeping) {
    {
      std::lock_guard<std::mutex> lock(sleep_mutex_);
    }
    sleep_cv_.notify_one();
  }
}

void LinkEngine::sleepUntilWoken(std::uint32_t wait_ms) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  std::uint32_t idle = 0;
  // A wake-up that came in since the pass began leaves the pending bit: no sleep then.
  if (!wake_state_.compare_exchange_strong(idle, kWakeSleeping)) return;
  const auto woken = [this] { return (wake_state_.load() & kWakePending) != 0; };
  if (wait_ms == kNoDeadline) {
    sleep_cv_.wait(lock, woken);
  } else {
    // Until the deadline by the steady clock itself: a timed wait may end a little early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!woken() && std::chrono::steady_clock::now() < end) sleep_cv_.wait_until(lock, end);
  }
  // The pending bit stays for the next pass to take.
  wake_state_.fetch_and(~kWakeSleeping);
}

void LinkEngine::requestStop() {
  accepting_.store(false);
  stop_requested_.store(true);
  std::uint8_t expected = kEngineRunning;
  state_.compare_exchange_strong(expected, kEngineStopping);
  wake();
}

void LinkEngine::stop() {
  // On the worker (a hook that stops its own engine) stop only asks: the worker cannot join
  // itself, and a caller already inside stop may be joining it under the lock.
  if (isWorkerThread()) {
    const std::uint8_t s = state_.load();
    if (s == kEngineRunning || s == kEngineStopping) requestStop();
    return;
  }
  // Callers stop one at a time: a second caller waits here until the first has joined the
  // worker, then finds the engine stopped. The worker is joined exactly once.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  switch (state_.load()) {
    case kEngineUnconfigured:
      return;
    case kEngineConfigured:
      accepting_.store(false);
      if (ops_.close != nullptr) ops_.close(ops_.user);
      qrv_link_set_send_callback(link_, nullptr, nullptr);
      state_.store(kEngineStopped);
      return;
    case kEngineRunning:
    case kEngineStopping:
      requestStop();
      [[fallthrough]];
    default:
      if (thread_.joinable()) thread_.join();
      return;
  }
}

// Hook trampolines: the link calls these with the engine as user pointer.
int LinkEngine::hookPoll(void* user, std::uint32_t) {
  auto* self = static_cast<LinkEngine*>(user);
  return self->ops_.poll(self->ops_.user);
}
void LinkEngine::hookClose(void* user) {
  auto* self = static_cast<LinkEngine*>(user);
  self->ops_.close(self->ops_.user);
}
std::uint32_t LinkEngine::hookPollInterval(void* user, std::uint32_t now) {
  auto* self = static_cast<LinkEngine*>(user);
  return self->ops_.pollInterval(self->ops_.user, now);
}
bool LinkEngine::hookService(void* user, QrvLinkContext* link, std::uint32_t now) {
  auto* self = static_cast<LinkEngine*>(user);
  return self->ops_.service(self->ops_.user, link, now);
}
std::uint32_t LinkEngine::hookNextTimeout(void* user, std::uint32_t now) {
  auto* self = static_cast<LinkEngine*>(user);
  return self->ops_.nextTimeout(self->ops_.user, now);
}
int LinkEngine::hookOnMessage(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                              std::uint32_t now) {
  auto* self = static_cast<LinkEngine*>(user);
  return self->ops_.onMessage(self->ops_.user, link, event, now) ? 1 : 0;
}

QrvEndpointHooks LinkEngine::buildHooks() {
  QrvEndpointHooks h{};
  h.transport_user = this;
  h.handler_user = this;
  if (ops_.poll) h.transport_poll = &LinkEngine::hookPoll;
  if (ops_.close) h.transport_close = &LinkEngine::hookClose;
  if (ops_.pollInterval) h.transport_poll_interval = &LinkEngine::hookPollInterval;
  if (ops_.service) h.service = &LinkEngine::hookService;
  if (ops_.nextTimeout) h.next_timeout = &LinkEngine::hookNextTimeout;
  if (ops_.onMessage) h.on_message = &LinkEngine::hookOnMessage;
  return h;
}

void LinkEngine::run() {
  t_worker_of = this;
  const QrvEndpointHooks hooks = buildHooks();
  while (!stop_requested_.load()) {
    counters_.passes.fetch_add(1, std::memory_order_relaxed);
    if ((wake_state_.load() & kWakePending) != 0) wake_state_.fetch_and(~kWakePending);
    if (new_calls_.load()) runNewCalls();

    QrvLinkPollStats stats{};
    const int rc = qrv_link_poll_batch(link_, nowMs(), kMaxEventsPerPass, &hooks, &stats);
    if (rc != 0) {
      counters_.poll_errors.fetch_add(1, std::memory_order_relaxed);
      if (rc == QRV_ERR_IO || rc == QRV_ERR_NOT_INITIALISED) {
        fatal_error_.store(rc);
        accepting_.store(false);
        stop_requested_.store(true);
        std::uint8_t expected = kEngineRunning;
        state_.compare_exchange_strong(expected, kEngineStopping);
        wake();
      }
    }
    counters_.data_events.fetch_add(stats.data_events, std::memory_order_relaxed);
    if (stats.link_error) counters_.poll_errors.fetch_add(1, std::memory_order_relaxed);
    if (stats.transport_error) counters_.transport_errors.fetch_add(1, std::memory_order_relaxed);
    const bool worked = stats.work_done != 0;
    if (stop_requested_.load()) break;

    const bool drained = drainOutbox();
    if (worked || drained) continue;

    QrvLinkDeadline deadline{};
    std::uint32_t wait = kNoDeadline;
    if (qrv_link_next_deadline(link_, nowMs(), &hooks, &deadline) != 0) {
      counters_.poll_errors.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (deadline.ready_now) continue;
      wait = deadline.wait_ms;
    }
    // A wake-up during the pass left its pending bit: pass again without touching the mutex.
    if (wait == 0 || stop_requested_.load() || (wake_state_.load() & kWakePending) != 0) continue;

    sleepUntilWoken(wait);
  }
  shutdown(hooks);
  t_worker_of = nullptr;
  state_.store(kEngineStopped);
}

void LinkEngine::shutdown(const QrvEndpointHooks& hooks) {
  accepting_.store(false);
  qrv_link_hooks_close(&hooks);
  // Callers inside feed() must leave the receive ring before its owner goes on.
  for (std::int32_t n = active_feeds_.load(); n != 0; n = active_feeds_.load()) {
    active_feeds_.wait(n);
  }
  if (ops_.poll != nullptr) {
    const int rc = ops_.poll(ops_.user);
    if (rc != 0 && rc != QRV_ERR_NOTHING_AVAILABLE && rc != QRV_ERR_FULL) {
      counters_.transport_errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    std::uint16_t discarded = 0;
    if (qrv_outbox_clear(&outbox_, &discarded) == 0) {
      counters_.discarded_at_shutdown.fetch_add(discarded, std::memory_order_relaxed);
    }
    outbox_pending_.store(false);
  }
  qrv_link_set_send_callback(link_, nullptr, nullptr);
  // Nobody will run or complete them any more: their callers must not wait forever.
  completeOutstandingCalls();
}

std::uint8_t LinkEngine::call(LinkEngineCallResult* out, const LinkEngineRequest& request,
                              std::uint32_t timeout_ms) {
  LinkEngineCallResult local{};
  LinkEngineCallResult& result = out != nullptr ? *out : local;
  auto refuse = [&result](std::uint8_t status, std::int32_t code) {
    result = LinkEngineCallResult{status, code, 0};
    return status;
  };
  if (isWorkerThread()) return refuse(kCallFailed, QRV_ERR_REENTRANT);
  if (request.fn == nullptr || timeout_ms < 1 || timeout_ms > kMaxTimeoutMs) {
    return refuse(kCallFailed, QRV_ERR_ARGUMENT);
  }
  if (!accepting_.load()) return refuse(kCallClosed, QRV_ERR_CLOSED);
  LinkEngineCall waiting;
  waiting.request = request;
  waiting.deadline_ms = nowMs() + timeout_ms;
  std::unique_lock<std::mutex> lock(call_mutex_);
  // Checked again under the mutex: the shutdown clears accepting before it completes what is left.
  if (!accepting_.load()) return refuse(kCallClosed, QRV_ERR_CLOSED);
  std::size_t i = 0;
  while (i < kMaxCalls && calls_[i] != nullptr) ++i;
  if (i == kMaxCalls) {
    counters_.calls_refused.fetch_add(1, std::memory_order_relaxed);
    return refuse(kCallFailed, QRV_ERR_BUSY);
  }
  calls_[i] = &waiting;
  new_calls_.store(true);
  counters_.calls_submitted.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  wake();
  lock.lock();
  waiting.cv.wait(lock, [&waiting] { return waiting.done; });
  result = waiting.result;
  return result.status;
}

void LinkEngine::runNewCalls() {
  // Cleared first: a call stored during the scan sets it again for the next pass.
  new_calls_.store(false);
  LinkEngineCall* fresh[kMaxCalls];
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    for (LinkEngineCall* c : calls_) {
      if (c != nullptr && !c->started) {
        c->started = true;
        fresh[count++] = c;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    LinkEngineCall* c = fresh[i];
    const LinkEngineRequest request = c->request;
    // After a 0 the call may already be complete and gone: it is not touched again here.
    const int rc = request.fn(request.user, c->deadline_ms, &LinkEngine::completeCall, c);
    if (rc == 0) continue;
    if (rc == QRV_ERR_CLOSED) {
      completeCall(c, kCallClosed, QRV_ERR_CLOSED, 0);
    } else if (rc == QRV_ERR_TIMED_OUT) {
      completeCall(c, kCallTimedOut, 0, 0);
    } else {
      completeCall(c, kCallFailed, rc, 0);
    }
  }
}

void LinkEngine::completeCall(LinkEngineCall* call, std::uint8_t status, std::int32_t code,
                              std::uint64_t value) {
  LinkEngine* self = t_worker_of;
  if (self == nullptr || call == nullptr) return;
  std::lock_guard<std::mutex> lock(self->call_mutex_);
  // Found by address before it is touched: a call completed already may no longer exist.
  for (LinkEngineCall*& slot : self->calls_) {
    if (slot != call) continue;
    const std::int32_t fatal = self->fatal_error_.load();
    if (status == kCallClosed && fatal != 0) {
      status = kCallFailed;
      code = fatal;
    }
    call->result = LinkEngineCallResult{status, code, value};
    call->done = true;
    slot = nullptr;
    self->counters_.calls_completed.fetch_add(1, std::memory_order_relaxed);
    call->cv.notify_all();  // under the mutex, so the caller cannot leave before it
    return;
  }
}

void LinkEngine::completeOutstandingCalls() {
  LinkEngineCall* left[kMaxCalls];
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    for (LinkEngineCall* c : calls_) {
      if (c != nullptr) left[count++] = c;
    }
  }
  for (std::size_t i = 0; i < count; ++i) completeCall(left[i], kCallClosed, QRV_ERR_CLOSED, 0);
}

int LinkEngine::post(std::uint16_t message_type, const std::uint8_t* data, std::size_t length) {
  if (message_type == 0 || length > kOutboxSlotBytes || (data == nullptr && length != 0))
    return QRV_ERR_ARGUMENT;
  if (!accepting_.load()) return QRV_ERR_CLOSED;
  std::uint8_t replaced = 0;
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    if (!accepting_.load()) return QRV_ERR_CLOSED;
    const int rc = qrv_outbox_post(&outbox_, message_type, data, length, &replaced);
    if (rc == QRV_ERR_EXHAUSTED) {
      counters_.post_full.fetch_add(1, std::memory_order_relaxed);
      return QRV_ERR_EXHAUSTED;
    }
    if (rc != 0) return rc;
    outbox_pending_.store(true);
  }
  if (replaced) counters_.replaced.fetch_add(1, std::memory_order_relaxed);
  counters_.posted.fetch_add(1, std::memory_order_relaxed);
  wake();
  return 0;
}

bool LinkEngine::drainOutbox() {
  if (!outbox_pending_.load()) return false;
  QrvOutboxTaken taken{};
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    const int rc = qrv_outbox_take(&outbox_, drain_buffer_, sizeof(drain_buffer_), &taken);
    if (rc == QRV_ERR_NOTHING_AVAILABLE) return false;
    if (rc != 0) {
      counters_.outbox_failed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  const int send_rc = qrv_link_send_unreliable(link_, taken.key, drain_buffer_, taken.length);
  // The link cannot take a frame now (a reliable one awaits its acknowledgement): keep it.
  std::uint32_t disposition;
  if (send_rc == 0) {
    disposition = QRV_OUTBOX_SENT;
  } else if (send_rc == QRV_ERR_FULL || send_rc == QRV_ERR_BUSY ||
             send_rc == QRV_ERR_DEST_TOO_SMALL) {
    disposition = QRV_OUTBOX_KEEP;
  } else {
    disposition = QRV_OUTBOX_DROPPED;
  }
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    qrv_outbox_complete(&outbox_, &taken, disposition);
    QrvOutboxStats stats{};
    if (qrv_outbox_stats(&outbox_, &stats) == 0) outbox_pending_.store(stats.occupied != 0);
  }
  if (disposition == QRV_OUTBOX_SENT) {
    counters_.outbox_sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (disposition == QRV_OUTBOX_DROPPED) {
    counters_.outbox_failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

int LinkEngine::feed(const std::uint8_t* data, std::size_t length, std::size_t* accepted) {
  if (accepted != nullptr) *accepted = 0;
  if (!accepting_.load()) return QRV_ERR_CLOSED;
  active_feeds_.fetch_add(1);
  auto leave = [this] {
    if (active_feeds_.fetch_sub(1) == 1) active_feeds_.notify_all();
  };
  if (!accepting_.load()) {
    leave();
    return QRV_ERR_CLOSED;
  }
  counters_.feed_calls.fetch_add(1, std::memory_order_relaxed);
  std::size_t taken = 0;
  const int rc = qrv_link_rx_write(link_, data, length, &taken);
  counters_.bytes_fed.fetch_add(taken, std::memory_order_relaxed);
  if (rc == QRV_ERR_FULL || rc == QRV_ERR_DEST_TOO_SMALL)
    counters_.feeds_ring_full.fetch_add(1, std::memory_order_relaxed);
  leave();
  if (accepted != nullptr) *accepted = taken;
  wake();
  return rc;
}

}  // namespace quellor
