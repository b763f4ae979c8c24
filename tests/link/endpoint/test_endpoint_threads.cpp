// The endpoint under several threads at once: stop from many callers, from the worker and
// against destruction; many start/stop cycles; callers of every kind together; and the
// worker's wake-ups under load. Bounded in time; loopback only.
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "link/core/platform.h"
#include "link/core/qrv_link_error.h"
#include "tests/link/endpoint/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// A direct transport that moves nothing and counts its closes; a close can be announced.
class QuietTransport final : public tavrel::Transport {
 public:
  int open(QrvLinkContext*, tavrel::TransportNotifyFn notify, void*) override {
    return notify == nullptr ? QRV_ERR_WRONG_STATE : 0;
  }
  int poll() override { return QRV_ERR_NOTHING_AVAILABLE; }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
    cv_.notify_all();
  }
  int pollIntervalMs() const override { return -1; }
  std::error_code lastError() const override { return {}; }
  int state() const override { return 0; }

  int closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  void waitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return closes_ != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int closes_ = 0;
};

quellor::EndpointConfig defaultConfig() {
  quellor::EndpointConfig c{};
  c.random = &quellor::defaultRandom64;
  return c;
}

std::unique_ptr<Endpoint> startedEndpoint(tavrel::Transport& transport) {
  auto ep = std::make_unique<Endpoint>();
  EXPECT_EQ(ep->init(defaultConfig()), EndpointStatus::Ok);
  EXPECT_EQ(ep->attachTransport(&transport), EndpointStatus::Ok);
  EXPECT_EQ(ep->start(), EndpointStatus::Ok);
  return ep;
}

TEST(EndpointStop, ConcurrentStopsJoinTheWorkerOnce) {
  for (int round = 0; round < 50; ++round) {
    QuietTransport transport;
    auto ep = startedEndpoint(transport);
    std::latch go(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        ep->stop();
        // Whoever returns first or last, the stop is complete when it returns.
        EXPECT_EQ(ep->engine().state(), quellor::kEngineStopped);
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(transport.closes(), 1);
    ep.reset();
    EXPECT_EQ(transport.closes(), 1);
  }
}

// The destructor runs while another thread is inside stop (its worker is closing the
// transport): it waits for that stop instead of joining or freeing under it.
TEST(EndpointStop, StopRacingDestruction) {
  for (int round = 0; round < 50; ++round) {
    QuietTransport transport;
    auto ep = startedEndpoint(transport);
    std::thread stopper([&] { ep->stop(); });
    transport.waitClosed();  // the stopper holds the stop now
    ep.reset();
    stopper.join();
    EXPECT_EQ(transport.closes(), 1);
  }
}

// A state callback that stops its own endpoint: the worker ends after its pass; later stops and
// the destructor find it stopped.
TEST(EndpointStop, FromInsideAStateCallback) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Received received;
    Endpoint ep;
    ASSERT_EQ(ep.init(defaultConfig()), EndpointStatus::Ok);
    tavrel::UdpTransport transport("127.0.0.1", 0);
    ASSERT_EQ(ep.attachTransport(&transport), EndpointStatus::Ok);
    received.on_state = [&ep] { ep.stop(); };
    ASSERT_EQ(ep.setCallbacks(&Received::onState, nullptr, &received), EndpointStatus::Ok);
    SimArmConfig config;
    config.host_port = transport.adapter()->localPort();
    config.state_rate_hz = 1000;
    SimArm arm(config);
    ASSERT_TRUE(arm.start());
    ASSERT_EQ(ep.start(), EndpointStatus::Ok);
    ASSERT_TRUE(arm.waitFor([&] { return ep.engine().state() == quellor::kEngineStopped; }, 3000));
    EXPECT_GE(received.stateCount(), 1u);
    ep.stop();
    EXPECT_EQ(ep.getDeviceInfo(100).status, EndpointStatus::NotStarted);
    arm.stop();
  }
}

std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Every cycle opens a socket and starts a worker; neither may outlive its endpoint.
TEST(EndpointLifecycle, ThousandStartStopCyclesGiveBackThreadsAndDescriptors) {
  const auto cycle = [](int i) {
    tavrel::UdpTransport transport("127.0.0.1", 0);
    Endpoint ep;
    ASSERT_EQ(ep.init(defaultConfig()), EndpointStatus::Ok);
    ASSERT_EQ(ep.attachTransport(&transport), EndpointStatus::Ok);
    ASSERT_EQ(ep.start(), EndpointStatus::Ok);
    if (i % 2 == 0) ep.stop();  // the other half stop in the destructor
  };
  cycle(1);  // once first: a sanitizer starts a helper thread of its own on first use
  const std::size_t threads = countEntries("/proc/self/task");
  const std::size_t fds = countEntries("/proc/self/fd");
  for (int i = 0; i < 1000 && !HasFatalFailure(); ++i) cycle(i);
  // A joined thread leaves the task list a moment after its joiner wakes (on a loaded machine,
  // after the count is read), so the count is given time to fall back; a thread that was kept
  // never leaves. The first count may hold the first cycle's worker still, hence at most.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (countEntries("/proc/self/task") > threads && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

// Callers of every kind at once for two seconds: blocking requests, abandoned requests and
// realtime commands. Every status is one the operation may give; the endpoint ends clean.
TEST_F(EndpointSimTest, CallersOfEveryKindTogether) {
  config.state_rate_hz = 500;
  connect();
  ASSERT_EQ(acquire(2000), EndpointStatus::Ok);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> completed{0}, commands{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const SubmitResult s = ep.getDeviceInfo(200);
        if (s.status != EndpointStatus::Ok) {
          EXPECT_EQ(s.status, EndpointStatus::Busy);
          continue;
        }
        RequestResult r;
        const EndpointStatus w = ep.wait(s.op_id, 1000, &r);
        EXPECT_NE(w, EndpointStatus::UnknownOperation);
        tavrel::DeviceInfo info;
        const EndpointStatus taken = ep.takeDeviceInfo(s.op_id, &r, &info);
        if (taken == EndpointStatus::WrongState) {
          EXPECT_EQ(ep.abandon(s.op_id), EndpointStatus::Ok);
        } else {
          completed.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      const SubmitResult s = ep.setArmMode(2, 200);
      if (s.status == EndpointStatus::Ok) {
        EXPECT_EQ(ep.abandon(s.op_id), EndpointStatus::Ok);
      }
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      tavrel::JointMIT cmd{};
      while (!done.load()) {
        const EndpointStatus st = ep.sendJointMitCommand(cmd, 1000, quellor::platform::steadyUs());
        EXPECT_TRUE(st == EndpointStatus::Ok || st == EndpointStatus::Busy ||
                    st == EndpointStatus::NoControlLease)
            << int(st);
        if (st == EndpointStatus::Ok) commands.fetch_add(1);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    ep.leaseStatus();
    std::this_thread::yield();
  }
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GT(completed.load(), 10u);
  EXPECT_GT(commands.load(), 10u);
  ep.stop();
  EXPECT_EQ(ep.getDeviceInfo(100).status, EndpointStatus::NotStarted);
}

// The worker sleeps without a deadline; every post must wake it. A lost wake-up shows as a
// message that is not sent within the bound.
TEST(LinkEngineWake, NoWakeUpIsLostUnderLoad) {
  struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t sent = 0;
    static int send(void* user, std::uint32_t, const std::uint8_t*, std::size_t) {
      auto* self = static_cast<Sink*>(user);
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->sent;
      self->cv.notify_all();
      return QRV_LINK_SEND_RESULT_SENT;
    }
  } sink;
  std::array<std::uint8_t, 64> staging{}, ack{}, scratch{};
  std::array<std::uint8_t, 128> tx{};
  std::array<std::uint8_t, 512> ring{};
  const QrvLinkConfig lc{32, QRV_TRANSPORT_STREAM, QRV_CRC_NONE, 0x1234, 0, 20, 0};
  const QrvLinkBuffers lb{{staging.data(), staging.size()},
                          {tx.data(), tx.size()},
                          {ack.data(), ack.size()},
                          {ring.data(), ring.size()},
                          {scratch.data(), scratch.size()}};
  quellor::LinkEngine engine;
  ASSERT_EQ(
      engine.configure(
          lc, lb, [](void*) { return static_cast<std::uint64_t>(quellor::platform::steadyMs()); },
          nullptr),
      0);
  ASSERT_EQ(engine.setSendCallback(&Sink::send, &sink), 0);
  ASSERT_EQ(engine.start(), 0);

  std::atomic<bool> done{false};
  std::atomic<int> stalls{0};
  std::vector<std::thread> posters;
  for (std::uint16_t type = 1; type <= 3; ++type) {
    posters.emplace_back([&, type] {
      const std::uint8_t body[4] = {1, 2, 3, 4};
      while (!done.load()) {
        std::unique_lock<std::mutex> lock(sink.mutex);
        const std::uint64_t before = sink.sent;
        lock.unlock();
        if (engine.post(type, body, sizeof body) != 0) continue;
        lock.lock();
        if (!sink.cv.wait_for(lock, std::chrono::seconds(1), [&] { return sink.sent > before; })) {
          stalls.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the load's duration
  done.store(true);
  for (auto& t : posters) t.join();
  engine.stop();
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_GT(sink.sent, 100u);
}

}  // namespace
}  // namespace endpoint_test
