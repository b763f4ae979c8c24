#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "adapters/serial/serial_adapter.h"
#include "adapters/serial/serial_port.h"
#include "link/core/qrv_link.h"
#include "tests/adapters/serial/pty_fixture.h"
#include "tests/adapters/udp/udp_fixture.h"

namespace quellor::halvent {
namespace {

using ptytest::Bytes;
using ptytest::eventually;
using ptytest::Pty;
using udptest::TestLink;
using udptest::wire;
using udptest::wireReliable;

constexpr std::uint64_t kDeviceSession = 0x5555;

// Counts the adapter's wake-ups of the worker.
struct Wakeups {
  static void notify(void* context) { ++static_cast<Wakeups*>(context)->count; }
  std::atomic<int> count{0};
};

SerialAdapterConfig configFor(const std::string& path, Wakeups* w = nullptr) {
  SerialAdapterConfig c;
  c.portName = path;
  c.reconnectIntervalMs = 20;
  if (w != nullptr) {
    c.notify = &Wakeups::notify;
    c.notifyContext = w;
  }
  return c;
}

// Bytes up to and including the next delimiter, as the master sees them.
Bytes readFrame(const Pty& pty, int timeout_ms = 5000) {
  Bytes out;
  while (out.empty() || out.back() != 0) {
    const Bytes b = pty.read(1, timeout_ms);
    if (b.empty()) return out;
    out.push_back(b[0]);
  }
  return out;
}

// The link's next event, polled at time 0; kind 0 when there is none.
QrvLinkEvent nextEvent(TestLink& t) {
  QrvLinkEvent ev{};
  if (qrv_link_poll(&t.link, 0, &ev) != 0) ev.kind = 0;
  return ev;
}

TEST(SerialAdapterCreate, RefusalsComeBeforeThePortIsOpened) {
  Pty pty;
  TestLink stream;
  TestLink datagram(QRV_TRANSPORT_DATAGRAM);
  const std::string missing = "/dev/serial-test-no-such-port";
  const std::error_code invalid = SerialError::InvalidArgument;
  const std::error_code notFound(ENOENT, std::system_category());
  const std::error_code noHalfStop(EOPNOTSUPP, std::system_category());
  struct Case {
    QrvLinkContext* link;
    std::string path;
    std::int32_t stopBits;
    std::error_code expected;
  };
  const Case cases[] = {
      {nullptr, pty.slavePath(), 0, invalid},
      {&datagram.link, missing, 0, invalid},  // a link check after the open would give ENOENT
      {&stream.link, "", 0, invalid},
      {&stream.link, missing, 0, notFound},
      {&stream.link, pty.slavePath(), 1, noHalfStop},
  };
  for (const auto& c : cases) {
    SerialAdapterConfig config = configFor(c.path);
    config.stopBits = c.stopBits;
    const auto adapter = SerialAdapter::create(c.link, config);
    ASSERT_FALSE(adapter) << c.path;
    EXPECT_EQ(adapter.error(), c.expected) << c.path << ": " << adapter.error().message();
    EXPECT_EQ(stream.link.send_fn, nullptr);
  }

  SerialAdapterConfig config = configFor(pty.slavePath());
  config.characterSize = 9;
  EXPECT_THROW((void)SerialAdapter::create(&stream.link, config), std::out_of_range);
  EXPECT_EQ(stream.link.send_fn, nullptr);
}

// Frames of 100-byte payloads (by default), more than the 4,096-byte ring of a TestLink holds.
struct FrameStream {
  explicit FrameStream(int frames, std::size_t payload = 100) {
    for (int i = 0; i < frames; ++i) {
      payloads.push_back(Bytes(payload, static_cast<std::uint8_t>(i + 1)));
      const Bytes f = wire(0x6001, payloads.back());
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
  }
  std::vector<Bytes> payloads;
  Bytes bytes;
};

TEST(SerialAdapterReceive, FullRingStallsOnceAndResumesAtThePoll) {
  ptytest::Watchdog dog(60, "FullRingStallsOnceAndResumesAtThePoll");
  TestLink t;
  Pty pty;
  Wakeups w;
  auto adapter = SerialAdapter::create(&t.link, configFor(pty.slavePath(), &w));
  ASSERT_TRUE(adapter) << adapter.error().message();
  SerialAdapter& a = **adapter;

  const FrameStream stream(40);
  ASSERT_GT(stream.bytes.size(), t.ring.size());
  ASSERT_TRUE(pty.write(stream.bytes));  // nobody reads the link yet

  ASSERT_TRUE(eventually([&] { return a.counters().stalls == 1; }));
  const int atStall = w.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(a.counters().stalls, 1u);
  EXPECT_EQ(w.count, atStall);  // one wake-up per stall, none per attempt

  // Draining and polling, as the worker does, delivers every frame in order.
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    while (auto d = t.nextData()) got.push_back(d->second);
    a.poll();
    return got.size() >= stream.payloads.size();
  }));
  EXPECT_EQ(got, stream.payloads);
  EXPECT_EQ(a.counters().bytesReceived, stream.bytes.size());
  EXPECT_EQ(t.link.rx_malformed, 0u);
  EXPECT_EQ(t.link.rx_overflows, 0u);
}

// 45 frames of 100 wire bytes (4,500 bytes) while the link reads nothing for 12 ms, 100 ms,
// 1 s, the worker making a pass on every wake-up meanwhile: the read pauses once, a pass before
// the link has read neither resumes it nor brings another wake-up, and once the link reads,
// every frame arrives in order.
TEST(SerialAdapterReceive, ALinkThatStandsStillLosesNoFrame) {
  ptytest::Watchdog dog(60, "ALinkThatStandsStillLosesNoFrame");
  for (const int pauseMs : {12, 100, 1000}) {
    SCOPED_TRACE(pauseMs);
    TestLink t;
    Pty pty;
    Wakeups w;
    auto adapter = SerialAdapter::create(&t.link, configFor(pty.slavePath(), &w));
    ASSERT_TRUE(adapter);
    SerialAdapter& a = **adapter;

    const FrameStream stream(45, 94);
    ASSERT_EQ(stream.bytes.size(), 4500u);
    ASSERT_TRUE(pty.write(stream.bytes));
    ASSERT_TRUE(eventually([&] { return a.counters().stalls == 1; }));

    int passes = 0;
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
    while (std::chrono::steady_clock::now() < end) {
      if (w.count != seen) {
        seen = w.count;
        EXPECT_EQ(a.poll(), 0);
        ++passes;
        EXPECT_EQ(a.pollIntervalMs(), -1);  // nothing read: the worker may sleep
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(a.counters().stalls, 1u);

    std::vector<Bytes> got;
    ASSERT_TRUE(eventually([&] {
      while (auto d = t.nextData()) got.push_back(d->second);
      if (a.pollIntervalMs() == 0) a.poll();
      return got.size() >= stream.payloads.size();
    }));
    EXPECT_EQ(got, stream.payloads);
    EXPECT_EQ(t.link.rx_overflows + t.link.rx_malformed, 0u);
  }
}

TEST(SerialAdapterReceive, TextWithoutDelimitersDoesNotStopReception) {
  // A device printing a boot log (or a wrong baud rate) fills the ring with bytes that never
  // hold a delimiter: the link drops such runs, so the stall ends and a frame behind it arrives.
  ptytest::Watchdog dog(60, "TextWithoutDelimitersDoesNotStopReception");
  TestLink t;
  Pty pty;
  std::binary_semaphore wake(0);
  struct Hook {
    static void notify(void* s) { static_cast<std::binary_semaphore*>(s)->release(); }
  };
  SerialAdapterConfig config = configFor(pty.slavePath());
  config.notify = &Hook::notify;
  config.notifyContext = &wake;
  auto adapter = SerialAdapter::create(&t.link, config);
  ASSERT_TRUE(adapter);

  Bytes text;
  while (text.size() < 64 * 1024) {
    for (const char c : std::string("boot: clocks up, 115200 8N1, waiting for host\r\n")) {
      text.push_back(static_cast<std::uint8_t>(c));
    }
  }
  std::thread device([&] { pty.write(text, 20000); });
  ASSERT_TRUE(eventually([&] { return (*adapter)->counters().stalls >= 1; }));

  // The worker: wait for a wake-up, poll the adapter, take what the link holds.
  const Bytes payload = {0x08, 0x01, 0x10, 0x02};
  std::atomic<bool> delivered{false}, quit{false};
  std::thread worker([&] {
    while (!quit) {
      if ((*adapter)->pollIntervalMs() != 0) {
        (void)wake.try_acquire_for(std::chrono::milliseconds(100));
      }
      (*adapter)->poll();
      while (auto d = t.nextData()) {
        if (d->first == 0x6001 && d->second == payload) delivered = true;
      }
    }
  });
  device.join();
  // The leading delimiter ends the text's unfinished tail, as a device resynchronising does.
  Bytes frame = {0x00};
  const Bytes f = wire(0x6001, payload);
  frame.insert(frame.end(), f.begin(), f.end());
  ASSERT_TRUE(pty.write(frame));
  EXPECT_TRUE(eventually([&] { return delivered.load(); }, 20000));
  quit = true;
  wake.release();
  worker.join();
  EXPECT_GE(t.link.rx_malformed, 1u);
  EXPECT_EQ((*adapter)->counters().bytesReceived, text.size() + frame.size());
}

// Where a port name points while its device is unplugged.
const std::string kUnplugged = "/dev/serial-test-unplugged";

// A link and an adapter on a port name whose terminal a test can unplug and replace.
struct Replugged {
  Replugged() {
    if (!name.pointAt(pty->slavePath())) {
      ADD_FAILURE() << "cannot point " << name.path() << " at " << pty->slavePath();
      return;
    }
    auto created = SerialAdapter::create(&t.link, configFor(name.path()));
    if (!created) {
      ADD_FAILURE() << created.error().message();
      return;
    }
    adapter = std::move(*created);
  }

  // Unplugs the terminal and plugs in a fresh one, which the port finds on its reconnect
  // interval. Away from the old terminal first: its number may go to another process once it is
  // closed.
  void replug() {
    ASSERT_TRUE(name.pointAt(kUnplugged));
    pty->closeMaster();
    pty = std::make_unique<Pty>();
    ASSERT_TRUE(pty->ok());
    ASSERT_TRUE(name.pointAt(pty->slavePath()));
  }

  TestLink t;
  ptytest::PortLink name;
  std::unique_ptr<Pty> pty = std::make_unique<Pty>();
  std::unique_ptr<SerialAdapter> adapter;  // null after a failure; stopped before the rest goes
};

// A device hangs up partway through a frame and the port reopens on a new one, cycle after
// cycle: the unfinished frame counts once as malformed and is never delivered or acknowledged,
// however it was cut, and the new device's first frame arrives.
TEST(SerialAdapterReconnect, AnUnfinishedFrameNeverJoinsTheNextDevicesFirst) {
  ptytest::Watchdog dog(60, "AnUnfinishedFrameNeverJoinsTheNextDevicesFirst");
  // A reliable frame whose payload holds zero bytes, cut right before its last code byte: its
  // prefix decodes cleanly, so only the boundary tells it from a whole frame.
  const Bytes reliable =
      wireReliable(0x620A, {0x08, 0x07, 0x10, 0x00, 0x19, 0x00, 0x00, 0x01}, kDeviceSession, 41);
  const std::size_t lastCode = linktest::codeByteOffsets(reliable).back();
  ASSERT_GT(lastCode, 16u);
  const Bytes state = wire(0x6001, Bytes(40, 7));
  const struct {
    const char* what;
    Bytes lost;
  } cases[] = {
      {"half a frame", Bytes(state.begin(), state.begin() + state.size() / 2)},
      {"a reliable frame before its last code byte",
       Bytes(reliable.begin(), reliable.begin() + static_cast<std::ptrdiff_t>(lastCode))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Replugged r;
    ASSERT_TRUE(r.adapter);
    SerialAdapter& a = *r.adapter;

    for (std::uint8_t cycle = 1; cycle <= 5; ++cycle) {
      SCOPED_TRACE(static_cast<int>(cycle));
      const std::uint64_t received = a.counters().bytesReceived;
      ASSERT_TRUE(r.pty->write(c.lost));
      ASSERT_TRUE(
          eventually([&] { return a.counters().bytesReceived == received + c.lost.size(); }));

      const std::uint64_t errors = a.counters().errors;
      r.replug();
      ASSERT_TRUE(eventually([&] { return a.counters().errors > errors; }));  // the read failed
      const std::uint64_t spans = a.counters().spansHandedOut;
      ASSERT_TRUE(eventually([&] { return a.counters().spansHandedOut > spans; }));  // reopened

      const Bytes first = {0x08, cycle, 0x10, 0x02};
      ASSERT_TRUE(r.pty->write(wire(0x6001, first)));
      std::vector<Bytes> got;
      ASSERT_TRUE(eventually([&] {
        while (auto d = r.t.nextData()) got.push_back(d->second);
        a.poll();
        return !got.empty();
      }));
      EXPECT_EQ(got, std::vector<Bytes>{first});
      EXPECT_EQ(r.t.link.rx_malformed, cycle);
      // Nothing went out to the new device before this frame: no acknowledgement of the old one.
      const Bytes marker = {0x0C, cycle};
      ASSERT_TRUE(eventually([&] {
        a.poll();
        r.t.drain();
        return qrv_link_send_unreliable(&r.t.link, 0x6301, marker.data(), marker.size()) == 0;
      }));
      EXPECT_EQ(readFrame(*r.pty), wire(0x6301, marker));
      ASSERT_TRUE(eventually([&] {
        a.poll();
        r.t.drain();
        return a.counters().transmitReports == a.counters().writesStarted;
      }));
    }
    EXPECT_EQ(r.t.link.rx_overflows, 0u);
    EXPECT_EQ(r.t.link.rx_duplicates, 0u);
  }
}

// A device hangs up while the read is paused on a full ring that ends halfway through a frame.
// The loss shows when the resumed read fails, or earlier when a write fails while the ring is
// still full, so that the port reopens before the link has read: every whole frame from before,
// then the new device's first frame, arrive; the unfinished one counts once as malformed.
TEST(SerialAdapterReconnect, AFullRingEndingMidFrameEndsAtTheReopen) {
  ptytest::Watchdog dog(60, "AFullRingEndingMidFrameEndsAtTheReopen");
  for (const bool lostByWrite : {false, true}) {
    SCOPED_TRACE(lostByWrite ? "lost by a write" : "lost by the resumed read");
    Replugged r;
    ASSERT_TRUE(r.adapter);
    SerialAdapter& a = *r.adapter;

    // 100-byte frames: the 4,096-byte ring takes 40 of them and 96 bytes of the 41st.
    const FrameStream before(45, 94);
    ASSERT_EQ(r.t.ring.size() % 100, 96u);
    ASSERT_TRUE(r.pty->write(before.bytes));
    ASSERT_TRUE(eventually([&] { return a.counters().stalls == 1; }));
    ASSERT_EQ(a.counters().bytesReceived, r.t.ring.size());

    r.replug();
    if (lostByWrite) {
      const Bytes cmd = {0x0A};
      ASSERT_EQ(qrv_link_send_unreliable(&r.t.link, 0x6301, cmd.data(), cmd.size()), 0);
      // Reopened, and the ring still full: the next read waits for the link.
      ASSERT_TRUE(eventually([&] { return a.counters().stalls == 2; }));
    }

    const Bytes first = {0x08, 0x01, 0x10, 0x02};
    ASSERT_TRUE(r.pty->write(wire(0x6002, first)));
    std::vector<std::pair<std::uint16_t, Bytes>> got;
    ASSERT_TRUE(eventually([&] {
      while (auto d = r.t.nextData()) got.push_back(*d);
      a.poll();
      return got.size() > 40;
    }));
    std::vector<std::pair<std::uint16_t, Bytes>> expected;
    for (int i = 0; i < 40; ++i) expected.emplace_back(0x6001, before.payloads[i]);
    expected.emplace_back(0x6002, first);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(r.t.link.rx_malformed, 1u);
    EXPECT_EQ(r.t.link.rx_overflows, 0u);
  }
}

TEST(SerialAdapterTransmit, SinkHandshake) {
  TestLink t;
  Pty pty;
  const Bytes frame = {1, 2, 3, 0};  // borrowed by the port until the adapter stops
  auto adapter = SerialAdapter::create(&t.link, configFor(pty.slavePath()));
  ASSERT_TRUE(adapter);
  const QrvLinkSendFn sink = t.link.send_fn;
  void* const user = t.link.send_user;
  ASSERT_NE(sink, nullptr);

  EXPECT_EQ(sink(nullptr, 1, frame.data(), frame.size()), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(sink(user, 1, nullptr, 4), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(sink(user, 1, frame.data(), 0), QRV_LINK_SEND_RESULT_FAILED);
  EXPECT_EQ(sink(user, 77, frame.data(), frame.size()), QRV_LINK_SEND_RESULT_PENDING);
  EXPECT_EQ(sink(user, 78, frame.data(), frame.size()),
            QRV_LINK_SEND_RESULT_BUSY);  // one frame in flight at a time
  EXPECT_EQ(pty.read(frame.size()), frame);
  ASSERT_TRUE(eventually([&] { return (*adapter)->counters().bytesSent == frame.size(); }));
  // The link never handed out send id 77, so it refuses the report; the adapter is free again.
  EXPECT_EQ((*adapter)->poll(), QRV_ERR_STALE);
  EXPECT_EQ(sink(user, 78, frame.data(), frame.size()), QRV_LINK_SEND_RESULT_PENDING);
  EXPECT_EQ(pty.read(frame.size()), frame);
}

TEST(SerialAdapterTransmit, ResultsReachTheLinkInOrder) {
  ptytest::Watchdog dog(60, "ResultsReachTheLinkInOrder");
  TestLink t;
  Pty pty;
  Wakeups w;
  auto adapter = SerialAdapter::create(&t.link, configFor(pty.slavePath(), &w));
  ASSERT_TRUE(adapter);
  SerialAdapter& a = **adapter;

  // An unreliable frame: written, then reported by the poll as a completed send.
  const Bytes cmd = {0x0A, 0x0B};
  ASSERT_EQ(qrv_link_send_unreliable(&t.link, 0x6301, cmd.data(), cmd.size()), 0);
  EXPECT_EQ(readFrame(pty), wire(0x6301, cmd));
  ASSERT_TRUE(eventually([&] { return a.counters().bytesSent > 0; }));
  EXPECT_EQ(nextEvent(t).kind, 0u);  // the link has not heard yet
  EXPECT_EQ(a.poll(), 0);
  const QrvLinkEvent done = nextEvent(t);
  EXPECT_EQ(done.kind, QRV_LINK_EVENT_SEND_DONE);
  EXPECT_EQ(done.request_id, 0u);

  // A reliable frame is in flight when the device sends one of its own: the link must hold its
  // acknowledgement until the report, and sends it from inside it, which finds the adapter free.
  std::uint32_t rid = 0;
  const Bytes req = {0x01};
  const std::uint64_t sentBefore = a.counters().bytesSent;
  ASSERT_EQ(qrv_link_send_reliable(&t.link, 0x6101, req.data(), req.size(), 0, &rid), 0);
  ASSERT_FALSE(readFrame(pty).empty());
  ASSERT_TRUE(eventually([&] { return a.counters().bytesSent > sentBefore; }));
  const Bytes push = {0x42};
  ASSERT_TRUE(pty.write(wireReliable(0x6102, push, kDeviceSession, 1)));
  QrvLinkEvent data{};
  ASSERT_TRUE(eventually([&] { return (data = nextEvent(t)).kind != 0; }));
  EXPECT_EQ(data.kind, QRV_LINK_EVENT_DATA_ACKED);
  qrv_link_release_event(&t.link, &data);
  EXPECT_EQ(a.counters().writesStarted, 2u);  // the acknowledgement waits

  EXPECT_EQ(a.poll(), 0);
  EXPECT_EQ(a.counters().writesStarted, 3u);  // handed over inside the report
  EXPECT_EQ(readFrame(pty), wireReliable(0, {}, kDeviceSession, 1, true));
  ASSERT_TRUE(eventually([&] { return a.counters().transmitReports == 2 && w.count > 0; }));
  ASSERT_TRUE(eventually([&] {
    a.poll();
    return a.counters().transmitReports == 3;
  }));
  EXPECT_EQ(a.counters().errors, 0u);
}

TEST(SerialAdapterTransmit, FailedWritesReachTheLinkAsIoErrors) {
  ptytest::Watchdog dog(60, "FailedWritesReachTheLinkAsIoErrors");
  TestLink t;  // two retries
  auto pty = std::make_unique<Pty>();
  Wakeups w;
  // Not reopened: another process may be handed the same terminal number meanwhile.
  SerialAdapterConfig config = configFor(pty->slavePath(), &w);
  config.autoReconnect = false;
  auto adapter = SerialAdapter::create(&t.link, config);
  ASSERT_TRUE(adapter);
  SerialAdapter& a = **adapter;

  // Unplugged: the failed read still closes its span and wakes the worker.
  pty->closeMaster();
  ASSERT_TRUE(eventually([&] { return a.counters().errors == 1; }));
  EXPECT_GE(w.count, 1);

  std::uint32_t rid = 0;
  const Bytes req = {0x01};
  ASSERT_EQ(qrv_link_send_reliable(&t.link, 0x6101, req.data(), req.size(), 0, &rid), 0);
  QrvLinkEvent ev{};
  ASSERT_TRUE(eventually([&] {
    a.poll();
    ev = nextEvent(t);
    return ev.kind != 0;
  }));
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_FAILED);
  EXPECT_EQ(ev.request_id, rid);
  QrvRequestResult result{};
  ASSERT_EQ(qrv_link_take_request_result(&t.link, rid, &result), 0);
  EXPECT_EQ(result.error, QRV_ERR_IO);
  EXPECT_EQ(result.retransmissions, 2);
  EXPECT_EQ(a.counters().transmitReports, 3u);  // the frame and its two retries
}

TEST(SerialAdapterStop, ReportsTheFrameInFlightBeforeTheSinkGoes) {
  ptytest::Watchdog dog(60, "ReportsTheFrameInFlightBeforeTheSinkGoes");
  TestLink t;
  Pty pty;
  auto adapter = SerialAdapter::create(&t.link, configFor(pty.slavePath()));
  ASSERT_TRUE(adapter);
  SerialAdapter& a = **adapter;
  ASSERT_TRUE(pty.fillOutput());  // the next write stays in progress

  std::uint32_t rid = 0;
  const Bytes req = {0x01};
  ASSERT_EQ(qrv_link_send_reliable(&t.link, 0x6101, req.data(), req.size(), 0, &rid), 0);
  EXPECT_EQ(a.counters().writesStarted, 1u);
  EXPECT_EQ(t.link.completion_pending, 1);

  a.stop();
  EXPECT_EQ(t.link.send_fn, nullptr);
  EXPECT_EQ(t.link.completion_pending, 0);
  EXPECT_EQ(a.counters().transmitReports, 1u);
  const QrvLinkEvent ev = nextEvent(t);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_FAILED);  // its retry found the adapter stopping
  QrvRequestResult result{};
  ASSERT_EQ(qrv_link_take_request_result(&t.link, rid, &result), 0);
  EXPECT_EQ(result.error, QRV_ERR_IO);

  // A second stop and later polls change nothing.
  const SerialAdapterCounters before = a.counters();
  a.stop();
  EXPECT_EQ(a.poll(), 0);
  const SerialAdapterCounters after = a.counters();
  EXPECT_EQ(after.transmitReports, before.transmitReports);
  EXPECT_EQ(after.spansHandedOut, before.spansHandedOut);
  EXPECT_EQ(after.polls, before.polls + 1);
}

}  // namespace
}  // namespace quellor::halvent
