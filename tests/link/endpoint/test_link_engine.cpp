// LinkEngine against a link in datagram mode whose send callback records every frame. The
// engine runs on a fake millisecond clock; the owner's service hook can hold the worker inside a
// pass so that posts and wake-ups land deterministically between two passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "link/core/qrv_link_error.h"
#include "link/endpoint/link_engine.h"

namespace {

using quellor::LinkEngine;
using quellor::LinkEngineOps;

struct Frame {
  std::uint16_t type;
  bool reliable;
  std::vector<std::uint8_t> payload;
  std::uint64_t pass;  // the engine's pass counter when it was sent
};

struct Owner {
  std::atomic<std::uint64_t> clock_ms{1000};
  std::atomic<int> closes{0};
  std::atomic<int> services{0};
  std::atomic<bool> send_reliable_once{false};
  std::atomic<bool> break_link{false};
  std::atomic<std::uint32_t> next_timeout{0xFFFFFFFFu};

  // Blocking calls: what the worker does with them.
  LinkEngine* engine = nullptr;
  std::atomic<bool> call_from_worker{false};
  std::atomic<int> worker_call_status{-1};
  std::atomic<int> worker_call_code{0};
  std::mutex deferred_mutex;
  std::vector<std::pair<quellor::LinkEngineCompleteFn, quellor::LinkEngineCall*>> deferred;
  std::atomic<bool> complete_deferred{false};

  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_closed = false;
  bool worker_at_gate = false;

  std::mutex frames_mutex;
  std::vector<Frame> frames;

  static std::uint64_t clock(void* u) { return static_cast<Owner*>(u)->clock_ms.load(); }
  static void close(void* u) { static_cast<Owner*>(u)->closes.fetch_add(1); }
  static std::uint32_t nextTimeout(void* u, std::uint32_t) {
    return static_cast<Owner*>(u)->next_timeout.load();
  }
  static bool service(void* u, QrvLinkContext* link, std::uint32_t now) {
    auto* self = static_cast<Owner*>(u);
    self->services.fetch_add(1);
    if (self->break_link.load()) link->initialised = 0;  // the next link step fails with -2
    if (self->call_from_worker.exchange(false)) {
      quellor::LinkEngineCallResult r;
      self->engine->call(&r, {self, &Owner::deferCall}, 100);
      self->worker_call_code = r.code;
      self->worker_call_status = r.status;
    }
    if (self->complete_deferred.exchange(false)) {
      std::lock_guard<std::mutex> lock(self->deferred_mutex);
      std::uint64_t value = 100;
      for (const auto& [complete, call] : self->deferred) {
        complete(call, 0, 0, value++);
        complete(call, 9, 9, 9);  // a second completion of the same call changes nothing
      }
      self->deferred.clear();
    }
    if (self->send_reliable_once.exchange(false)) {
      const std::uint8_t body[3] = {1, 2, 3};
      std::uint32_t rid = 0;
      EXPECT_EQ(qrv_link_send_reliable(link, 0x6209, body, sizeof(body), now, &rid), 0);
    }
    std::unique_lock<std::mutex> lock(self->gate_mutex);
    self->worker_at_gate = true;
    self->gate_cv.notify_all();
    self->gate_cv.wait(lock, [&] { return !self->gate_closed; });
    self->worker_at_gate = false;
    return false;
  }
  // A call function that leaves the completion to a later service step.
  static int deferCall(void* u, std::uint32_t, quellor::LinkEngineCompleteFn complete,
                       quellor::LinkEngineCall* call) {
    auto* self = static_cast<Owner*>(u);
    std::lock_guard<std::mutex> lock(self->deferred_mutex);
    self->deferred.emplace_back(complete, call);
    return 0;
  }
  std::size_t deferredCount() {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    return deferred.size();
  }
  static int sink(void* u, std::uint32_t, const std::uint8_t* frame, std::size_t len) {
    auto* self = static_cast<Owner*>(u);
    Frame f;
    f.reliable = (frame[0] & 0x03) == 1;  // data with acknowledgement request
    f.type = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
    const std::size_t header = f.reliable ? 16 : 4;
    f.payload.assign(frame + header, frame + len);
    f.pass = self->engine != nullptr ? self->engine->counters().passes.load() : 0;
    std::lock_guard<std::mutex> lock(self->frames_mutex);
    self->frames.push_back(std::move(f));
    return QRV_LINK_SEND_RESULT_SENT;
  }

  // Holds the worker in its next service hook until open() is called.
  void closeGate() {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_closed = true;
  }
  void waitAtGate() {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_cv.wait(lock, [&] { return worker_at_gate; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_closed = false;
    gate_cv.notify_all();
  }
  std::vector<Frame> sent() {
    std::lock_guard<std::mutex> lock(frames_mutex);
    return frames;
  }
  std::size_t sentCount() {
    std::lock_guard<std::mutex> lock(frames_mutex);
    return frames.size();
  }
  Frame lastSent() {
    std::lock_guard<std::mutex> lock(frames_mutex);
    return frames.back();
  }
  bool waitFrames(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

class LinkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QrvLinkConfig cfg{};
    cfg.max_payload = 512;
    cfg.transport_mode = 1;  // datagram: frames are not COBS-encoded, easy to read back
    cfg.session_id = 0x1234;
    cfg.retries = 0;
    cfg.ack_timeout_ms = 20;
    QrvLinkBuffers b{};
    b.staging = {staging, sizeof(staging)};
    b.tx_frame = {tx, sizeof(tx)};
    b.ack_frame = {ack, sizeof(ack)};
    b.rx_ring = {nullptr, 0};
    b.rx_scratch = {scratch, sizeof(scratch)};
    ASSERT_EQ(engine.configure(cfg, b, &Owner::clock, &owner), 0);
    LinkEngineOps ops{};
    ops.user = &owner;
    ops.close = &Owner::close;
    ops.service = &Owner::service;
    ops.nextTimeout = &Owner::nextTimeout;
    ASSERT_EQ(engine.setOps(ops), 0);
    ASSERT_EQ(engine.setSendCallback(&Owner::sink, &owner), 0);
    owner.engine = &engine;
  }
  void TearDown() override {
    owner.open();
    engine.stop();
  }

  Owner owner;
  std::uint8_t staging[512]{};
  std::uint8_t tx[600]{};
  std::uint8_t ack[64]{};
  std::uint8_t scratch[600]{};
  LinkEngine engine;
};

TEST_F(LinkEngineTest, PostChecksArgumentsAndState) {
  const std::uint8_t big[513] = {};
  EXPECT_EQ(engine.post(0x6301, big, 1), QRV_ERR_CLOSED);  // configured, not started: not accepting
  ASSERT_EQ(engine.start(), 0);
  EXPECT_EQ(engine.post(0, big, 1), QRV_ERR_ARGUMENT);
  EXPECT_EQ(engine.post(0x6301, big, 513), QRV_ERR_ARGUMENT);
  EXPECT_EQ(engine.post(0x6301, nullptr, 4), QRV_ERR_ARGUMENT);
  EXPECT_EQ(engine.post(0x6301, nullptr, 0), 0);  // an empty message is fine
  ASSERT_TRUE(owner.waitFrames(1));
  EXPECT_EQ(owner.sent()[0].type, 0x6301);
  EXPECT_TRUE(owner.sent()[0].payload.empty());

  EXPECT_EQ(engine.start(), QRV_ERR_WRONG_STATE);
  engine.stop();
  engine.stop();
  EXPECT_EQ(engine.state(), quellor::kEngineStopped);
  EXPECT_EQ(engine.post(0x6301, big, 4), QRV_ERR_CLOSED);
  EXPECT_EQ(engine.start(), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(owner.closes.load(), 1);
}

TEST_F(LinkEngineTest, NewerPostReplacesPendingOneOfSameType) {
  owner.closeGate();
  ASSERT_EQ(engine.start(), 0);
  owner.waitAtGate();
  const std::uint8_t first[2] = {0xAA, 0x01};
  const std::uint8_t second[2] = {0xBB, 0x02};
  const std::uint8_t other[1] = {0xCC};
  ASSERT_EQ(engine.post(0x6301, first, 2), 0);
  ASSERT_EQ(engine.post(0x6307, other, 1), 0);
  ASSERT_EQ(engine.post(0x6301, second, 2), 0);
  EXPECT_EQ(engine.counters().replaced.load(), 1u);
  owner.open();

  // A fence posted last goes out last: the replaced post, had it been kept, would come before.
  const std::uint8_t fence[1] = {0xFE};
  ASSERT_EQ(engine.post(0x630A, fence, 1), 0);
  ASSERT_TRUE(owner.waitFrames(3));
  const auto frames = owner.sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, 0x6301);
  EXPECT_EQ(frames[0].payload, std::vector<std::uint8_t>(second, second + 2));
  EXPECT_FALSE(frames[0].reliable);
  EXPECT_EQ(frames[1].type, 0x6307);
  EXPECT_EQ(frames[2].type, 0x630A);
}

TEST_F(LinkEngineTest, OutboxHoldsEightTypesAndRefusesANinth) {
  owner.closeGate();
  ASSERT_EQ(engine.start(), 0);
  owner.waitAtGate();
  const std::uint8_t b[1] = {0};
  for (std::uint16_t t = 0; t < 8; ++t) ASSERT_EQ(engine.post(0x6301 + t, b, 1), 0);
  EXPECT_EQ(engine.post(0x6320, b, 1), QRV_ERR_EXHAUSTED);
  EXPECT_EQ(engine.post(0x6301, b, 1), 0);  // a pending type still fits
  EXPECT_EQ(engine.counters().post_full.load(), 1u);
  owner.open();
  ASSERT_TRUE(owner.waitFrames(8));
}

TEST_F(LinkEngineTest, OutboxWaitsWhileReliableFrameAwaitsAcknowledgement) {
  owner.send_reliable_once = true;
  ASSERT_EQ(engine.start(), 0);
  ASSERT_TRUE(owner.waitFrames(1));
  EXPECT_TRUE(owner.sent()[0].reliable);

  const std::uint8_t b[1] = {7};
  ASSERT_EQ(engine.post(0x6306, b, 1), 0);
  // Let the worker try the outbox a few times: the link refuses while the ack is awaited.
  const int before = owner.services.load();
  while (owner.services.load() < before + 2) {
    engine.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner.sent().size(), 1u);

  // The acknowledgement never comes: once the send times out the link is free again.
  owner.clock_ms += 25;
  engine.wake();
  ASSERT_TRUE(owner.waitFrames(2));
  EXPECT_EQ(owner.sent()[1].type, 0x6306);
  EXPECT_FALSE(owner.sent()[1].reliable);
}

TEST_F(LinkEngineTest, ManyWakeUpsBetweenPassesCauseOneExtraPass) {
  owner.closeGate();
  ASSERT_EQ(engine.start(), 0);
  owner.waitAtGate();
  const int at_gate = owner.services.load();
  for (int i = 0; i < 100; ++i) engine.wake();
  owner.open();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (owner.services.load() < at_gate + 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(owner.services.load(), at_gate + 1);
  // Without a deadline the worker then sleeps until woken again: one more wake-up, the fence,
  // is one more pass, not the first of the stored wake-ups.
  engine.wake();
  while (owner.services.load() < at_gate + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner.services.load(), at_gate + 2);
}

bool waitUntil(const std::function<bool()>& done) {
  // A guard against a hang only: the conditions below hold within a pass or two.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A short busy delay of random length, without a system call.
void spin(std::uint32_t n) {
  for (std::uint32_t k = 0; k < n; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A sleep with a deadline far away, or none, ends with the wake-up of a post or of wake().
TEST_F(LinkEngineTest, WakeUpEndsTheSleepAtOnce) {
  for (const std::uint32_t timeout : {0x7FFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(timeout);
    owner.next_timeout = timeout;
    if (engine.state() == quellor::kEngineConfigured) {
      ASSERT_EQ(engine.start(), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return engine.sleeping(); }));
    const std::size_t before = owner.sentCount();
    const std::uint8_t b[1] = {7};
    ASSERT_EQ(engine.post(0x6301, b, 1), 0);
    ASSERT_TRUE(waitUntil([&] { return owner.sentCount() == before + 1; }));

    ASSERT_TRUE(waitUntil([&] { return engine.sleeping(); }));
    const int services = owner.services.load();
    engine.wake();
    ASSERT_TRUE(waitUntil([&] { return owner.services.load() > services; }));
  }
}

// Posts and bare wake-ups land at random moments around the worker's way into its sleep; the
// worker has no deadline, so a lost wake-up leaves a message unsent for good. Each message must
// go out at the latest in the pass after the one that was running when its post returned.
TEST_F(LinkEngineTest, WakeUpsAtRandomMomentsAreNeverLost) {
  ASSERT_EQ(engine.start(), 0);
  std::atomic<bool> done{false};
  std::thread waker([&] {
    std::minstd_rand rng(7);
    while (!done.load()) {
      spin(rng() % 4000);
      engine.wake();
    }
  });
  std::minstd_rand rng(11);
  constexpr std::uint32_t kPosts = 3000;
  for (std::uint32_t i = 0; i < kPosts; ++i) {
    spin(rng() % 2000);
    std::uint8_t b[4];
    std::memcpy(b, &i, sizeof(b));
    const int rc = engine.post(0x6301, b, sizeof(b));
    const std::uint64_t passes = engine.counters().passes.load();
    EXPECT_EQ(rc, 0);
    if (!waitUntil([&] { return owner.sentCount() == i + 1; })) {
      ADD_FAILURE() << "post " << i << " never sent";
      break;
    }
    const Frame f = owner.lastSent();
    EXPECT_EQ(f.payload, std::vector<std::uint8_t>(b, b + 4));
    EXPECT_LE(f.pass, passes + 1) << "post " << i;
    if (::testing::Test::HasFailure()) break;
  }
  done = true;
  waker.join();
}

// Idle, the worker sleeps until the owner's deadline comes round (the fake clock stands still, so
// every wait is the full 40 ms of real time): it wakes by itself, but does not spin.
TEST_F(LinkEngineTest, IdleWorkerSleepsUntilTheOwnersDeadline) {
  owner.next_timeout = 40;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(engine.start(), 0);
  // The first pass, and one more for the wake-up of start, may run at once; every later one
  // only after a full 40 ms sleep.
  constexpr int kPasses = 7;
  const auto end = start + std::chrono::seconds(5);
  while (owner.services.load() < kPasses && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_GE(owner.services.load(), kPasses);  // nothing woke it but its deadline
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds((kPasses - 2) * 40));
}

TEST_F(LinkEngineTest, StopDiscardsQueuedMessagesWithoutSending) {
  owner.closeGate();
  ASSERT_EQ(engine.start(), 0);
  owner.waitAtGate();
  const std::uint8_t b[1] = {0};
  ASSERT_EQ(engine.post(0x6301, b, 1), 0);
  ASSERT_EQ(engine.post(0x6305, b, 1), 0);
  ASSERT_EQ(engine.post(0x6306, b, 1), 0);
  std::thread stopper([&] { engine.stop(); });
  while (engine.accepting()) std::this_thread::yield();
  owner.open();
  stopper.join();
  EXPECT_EQ(engine.counters().discarded_at_shutdown.load(), 3u);
  EXPECT_TRUE(owner.sent().empty());
  EXPECT_EQ(owner.closes.load(), 1);
}

TEST_F(LinkEngineTest, FailingLinkStepStopsTheWorker) {
  ASSERT_EQ(engine.start(), 0);
  owner.break_link = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (engine.state() != quellor::kEngineStopped && std::chrono::steady_clock::now() < end) {
    engine.wake();  // the pass after the one that broke the link meets the failure
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(engine.state(), quellor::kEngineStopped);
  EXPECT_EQ(engine.fatalError(), QRV_ERR_NOT_INITIALISED);
  EXPECT_FALSE(engine.accepting());
  const std::uint8_t b[1] = {0};
  EXPECT_EQ(engine.post(0x6301, b, 1), QRV_ERR_CLOSED);
  EXPECT_EQ(owner.closes.load(), 1);  // the transport was still closed on the way out
}

// Blocking calls: refusals, the outcomes of a call function's own result, completion inside the
// function with its deadline, and completion by a later step.
struct CallCase {
  int rc;                  // what the function returns
  bool complete_in_place;  // it completes the call itself and returns 0
  std::uint8_t status;
  std::int32_t code;
  std::uint64_t value;
};

int scriptedCall(void* u, std::uint32_t deadline, quellor::LinkEngineCompleteFn complete,
                 quellor::LinkEngineCall* call) {
  const auto* c = static_cast<const CallCase*>(u);
  if (c->complete_in_place) complete(call, 0, 0, deadline);
  return c->rc;
}

TEST_F(LinkEngineTest, BlockingCallsRunOnTheWorker) {
  quellor::LinkEngineCallResult r;
  const CallCase done{0, true, 0, 0, 0};
  EXPECT_EQ(engine.call(&r, {const_cast<CallCase*>(&done), &scriptedCall}, 100),
            quellor::kCallClosed);
  EXPECT_EQ(r.code, QRV_ERR_CLOSED);  // not started
  ASSERT_EQ(engine.start(), 0);

  EXPECT_EQ(engine.call(&r, {nullptr, nullptr}, 100), quellor::kCallFailed);
  EXPECT_EQ(r.code, QRV_ERR_ARGUMENT);
  EXPECT_EQ(engine.call(&r, {const_cast<CallCase*>(&done), &scriptedCall}, 0),
            quellor::kCallFailed);
  EXPECT_EQ(engine.call(&r, {const_cast<CallCase*>(&done), &scriptedCall}, 0x7FFFFFFF),
            quellor::kCallFailed);
  EXPECT_EQ(r.code, QRV_ERR_ARGUMENT);
  owner.call_from_worker = true;
  engine.wake();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (owner.worker_call_status.load() < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner.worker_call_status.load(), quellor::kCallFailed);
  EXPECT_EQ(owner.worker_call_code.load(), QRV_ERR_REENTRANT);

  const CallCase cases[] = {
      {0, true, 0, 0, 1000 + 250},  // completed in place; the value is its deadline
      {QRV_ERR_CLOSED, false, quellor::kCallClosed, QRV_ERR_CLOSED, 0},
      {QRV_ERR_TIMED_OUT, false, quellor::kCallTimedOut, 0, 0},
      {-5, false, quellor::kCallFailed, -5, 0},  // a code of the function's own
  };
  for (const auto& c : cases) {
    r = {};
    EXPECT_EQ(engine.call(&r, {const_cast<CallCase*>(&c), &scriptedCall}, 250), c.status) << c.rc;
    EXPECT_EQ(r.code, c.code) << c.rc;
    EXPECT_EQ(r.value, c.value) << c.rc;
  }
}

TEST_F(LinkEngineTest, EightCallsCanWaitAtOnceAndLaterStepsCompleteThem) {
  ASSERT_EQ(engine.start(), 0);
  std::vector<quellor::LinkEngineCallResult> results(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] { engine.call(&results[i], {&owner, &Owner::deferCall}, 1000); });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (owner.deferredCount() < 8 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(owner.deferredCount(), 8u);
  quellor::LinkEngineCallResult r;
  EXPECT_EQ(engine.call(&r, {&owner, &Owner::deferCall}, 1000), quellor::kCallFailed);
  EXPECT_EQ(r.code, QRV_ERR_BUSY);
  EXPECT_EQ(engine.counters().calls_refused.load(), 1u);

  owner.complete_deferred = true;
  engine.wake();
  for (auto& t : callers) t.join();
  std::vector<std::uint64_t> values;
  for (const auto& res : results) {
    EXPECT_EQ(res.status, 0);
    values.push_back(res.value);
  }
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(values[i], 100 + i);
  EXPECT_EQ(engine.counters().calls_completed.load(), 8u);
}

// A call still waiting when the worker ends is completed, never left hanging: closed after a
// stop, failed with the link's code after a fatal stop.
TEST(LinkEngineCalls, OutstandingCallsCompleteWhenTheWorkerEnds) {
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "fatal" : "stop");
    std::uint8_t staging[256], tx[300], ack[64], scratch[300];
    LinkEngine eng;
    Owner own;
    own.engine = &eng;
    QrvLinkConfig cfg{};
    cfg.max_payload = 256;
    cfg.transport_mode = 1;
    cfg.session_id = 5;
    QrvLinkBuffers b{};
    b.staging = {staging, sizeof(staging)};
    b.tx_frame = {tx, sizeof(tx)};
    b.ack_frame = {ack, sizeof(ack)};
    b.rx_scratch = {scratch, sizeof(scratch)};
    ASSERT_EQ(eng.configure(cfg, b, &Owner::clock, &own), 0);
    LinkEngineOps ops{};
    ops.user = &own;
    ops.service = &Owner::service;
    ASSERT_EQ(eng.setOps(ops), 0);
    ASSERT_EQ(eng.start(), 0);
    quellor::LinkEngineCallResult r;
    std::thread caller([&] { eng.call(&r, {&own, &Owner::deferCall}, 1000); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (own.deferredCount() < 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(own.deferredCount(), 1u);
    if (fatal) {
      own.break_link = true;
      while (eng.state() != quellor::kEngineStopped && std::chrono::steady_clock::now() < end) {
        eng.wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      eng.stop();
    }
    caller.join();
    EXPECT_EQ(r.status, fatal ? quellor::kCallFailed : quellor::kCallClosed);
    EXPECT_EQ(r.code, fatal ? QRV_ERR_NOT_INITIALISED : QRV_ERR_CLOSED);
    eng.stop();
  }
}

TEST(LinkEngineLifecycle, StopOfNeverStartedEngineClosesTransport) {
  Owner owner;
  std::uint8_t staging[256], tx[300], ack[64], scratch[300];
  QrvLinkConfig cfg{};
  cfg.max_payload = 256;
  cfg.transport_mode = 1;
  cfg.session_id = 9;
  QrvLinkBuffers b{};
  b.staging = {staging, sizeof(staging)};
  b.tx_frame = {tx, sizeof(tx)};
  b.ack_frame = {ack, sizeof(ack)};
  b.rx_scratch = {scratch, sizeof(scratch)};
  LinkEngine engine;
  EXPECT_EQ(engine.setOps(LinkEngineOps{}), QRV_ERR_WRONG_STATE);  // not configured yet
  QrvLinkConfig too_big = cfg;
  too_big.max_payload = 513;
  EXPECT_EQ(engine.configure(too_big, b, &Owner::clock, &owner), QRV_ERR_ARGUMENT);
  EXPECT_EQ(engine.configure(cfg, b, nullptr, nullptr), QRV_ERR_ARGUMENT);
  ASSERT_EQ(engine.configure(cfg, b, &Owner::clock, &owner), 0);
  EXPECT_EQ(engine.configure(cfg, b, &Owner::clock, &owner), QRV_ERR_WRONG_STATE);
  LinkEngineOps ops{};
  ops.user = &owner;
  ops.close = &Owner::close;
  ASSERT_EQ(engine.setOps(ops), 0);
  engine.stop();
  EXPECT_EQ(owner.closes.load(), 1);
  EXPECT_EQ(engine.state(), quellor::kEngineStopped);
  EXPECT_EQ(engine.start(), QRV_ERR_WRONG_STATE);
  std::size_t taken = 99;
  EXPECT_EQ(engine.feed(staging, 4, &taken), QRV_ERR_CLOSED);
  EXPECT_EQ(taken, 0u);
}

}  // namespace
