#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "adapters/usb/usb_bulk_adapter.h"
#include "link/core/qrv_link_error.h"
#include "tests/adapters/usb/usb_fixture.h"

namespace quellor::halvent {
namespace {

using fakeusb::Bytes;
using usbtest::armConfig;
using usbtest::armSpec;
using usbtest::eventually;
using usbtest::FakeBus;
using usbtest::TestLink;
using usbtest::wire;

using Frames = std::vector<std::pair<std::uint16_t, Bytes>>;

void countWake(void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

Bytes payloadOf(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One adapter over a test link; the test thread plays the endpoint's worker.
class Harness {
 public:
  explicit Harness(std::uint16_t packet = 512, std::uint32_t mode = QRV_TRANSPORT_STREAM,
                   std::size_t ring_bytes = 4096)
      : t(mode, QRV_CRC_NONE, 256, ring_bytes) {
    device = fakeusb::plug(armSpec(packet));
    static_cast<UsbDeviceConfig&>(config) = armConfig();
    config.transferSize = 512;
    config.bufferCount = 4;
    config.notify = &countWake;
    config.notifyContext = &wakes;
  }

  bool create() {
    auto created = UsbBulkAdapter::create(&t.link, config);
    if (!created) return false;
    adapter = std::move(*created);
    return true;
  }

  // Polls the adapter and the link until pred() holds (bounded).
  bool pump(const std::function<bool()>& pred, int timeout_ms = 5000) {
    return eventually(
        [&] {
          adapter->poll();
          for (auto& f : t.drain()) frames.push_back(std::move(f));
          return pred();
        },
        timeout_ms);
  }

  bool received(std::size_t n) {
    return pump([&] { return frames.size() >= n; });
  }

  // One step of the worker as LinkEngine runs it: a pass (the adapter's poll, then the link's)
  // when one is due: the first, one after a wake-up, or one the adapter asks for at once. False
  // when none was due, where the worker would sleep.
  bool step() {
    if (!due && wakes.load() == seen && adapter->pollIntervalMs() != 0) return false;
    due = false;
    seen = wakes.load();
    adapter->poll();
    for (auto& f : t.drain()) frames.push_back(std::move(f));
    return true;
  }

  // The worker's passes until pred() holds; a frame that no wake-up announces is never seen.
  bool serve(const std::function<bool()>& pred, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!step()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // The worker's passes until it would sleep.
  void serveUntilIdle() {
    while (step()) {
    }
  }

  TestLink t;
  std::atomic<int> wakes{0};
  fakeusb::DeviceId device = 0;
  UsbBulkAdapterConfig config;
  Frames frames;
  bool due = true;  // the worker's state between steps
  int seen = 0;
  std::unique_ptr<UsbBulkAdapter> adapter;  // last: stopped before the rest goes
};

// Holds the device's event thread at the start of its next event pass until opened. Made after
// the adapter, so that it opens before the adapter stops; the hook keeps its state alive.
class EventGate {
 public:
  EventGate() : s_(std::make_shared<Shared>()) {
    fakeusb::setEventHook([s = s_] {
      std::unique_lock<std::mutex> lock(s->m);
      if (!s->closed) return;
      s->held = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->closed; });
      s->held = false;
    });
  }
  ~EventGate() {
    open();
    fakeusb::setEventHook(nullptr);
  }
  EventGate(const EventGate&) = delete;
  EventGate& operator=(const EventGate&) = delete;

  // True once the event thread waits at the gate.
  bool close() {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->closed = true;
    return s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->held; });
  }
  void open() {
    const std::lock_guard<std::mutex> lock(s_->m);
    s_->closed = false;
    s_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    bool held = false;
  };
  std::shared_ptr<Shared> s_;
};

using UsbAdapterCreate = FakeBus;

TEST_F(UsbAdapterCreate, RefusesBadSettingsWithoutOpeningTheDevice) {
  const struct {
    std::uint32_t mode;
    std::uint64_t transferSize;
    std::uint8_t bufferCount;
  } cases[] = {{QRV_TRANSPORT_BULK, 512, 4},     {QRV_TRANSPORT_STREAM, 0, 4},
               {QRV_TRANSPORT_STREAM, 512, 1},   {QRV_TRANSPORT_STREAM, 512, 9},
               {QRV_TRANSPORT_DATAGRAM, 512, 0}, {QRV_TRANSPORT_STREAM, 1ull << 31, 4}};
  for (const auto& c : cases) {
    Harness h(512, c.mode);
    h.config.transferSize = c.transferSize;
    h.config.bufferCount = c.bufferCount;
    fakeusb::failNextInit(LIBUSB_ERROR_OTHER);  // an open would fail with IoError instead
    const auto created = UsbBulkAdapter::create(&h.t.link, h.config);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), UsbError::InvalidArgument) << c.mode << " " << c.transferSize;
    fakeusb::failNextInit(0);
  }
  Harness h;
  EXPECT_EQ(UsbBulkAdapter::create(nullptr, h.config).error(), UsbError::InvalidArgument);
}

TEST_F(UsbAdapterCreate, PassesTheDevicesOpenErrorOn) {
  TestLink t;
  UsbBulkAdapterConfig config;
  static_cast<UsbDeviceConfig&>(config) = armConfig();
  config.transferSize = 512;
  config.bufferCount = 4;
  EXPECT_EQ(UsbBulkAdapter::create(&t.link, config).error(), UsbError::DeviceNotFound);
  fakeusb::DeviceSpec busy = armSpec();
  busy.claimError = LIBUSB_ERROR_BUSY;
  fakeusb::plug(busy);
  EXPECT_EQ(UsbBulkAdapter::create(&t.link, config).error(), UsbError::InterfaceBusy);
  EXPECT_EQ(t.link.send_fn, nullptr);
}

// ---- receiving into the ring ----------------------------------------------------------------

using UsbAdapterReceive = FakeBus;

TEST_F(UsbAdapterReceive, FramesCrossTransfersAndTheRingsEnd) {
  // Device writes of exactly one transfer keep every transfer at 512 bytes, so the write
  // position meets the ring's end exactly and frames run across it.
  Harness h;
  ASSERT_TRUE(h.create());
  Bytes stream;
  Frames sent;
  for (int i = 0; i < 120; ++i) {
    const Bytes p =
        payloadOf(static_cast<std::size_t>(37 + (i * 53) % 200), static_cast<std::uint8_t>(i));
    sent.emplace_back(static_cast<std::uint16_t>(0x6001 + i % 3), p);
    const Bytes w = wire(sent.back().first, p);
    stream.insert(stream.end(), w.begin(), w.end());
  }
  for (std::size_t at = 0; at < stream.size(); at += 512) {
    fakeusb::queueIn(
        h.device,
        Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
              stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 512, stream.size()))));
  }
  ASSERT_TRUE(h.received(sent.size()));
  EXPECT_EQ(h.frames, sent);
  EXPECT_GT(stream.size(), 2 * h.t.ring.size());  // the ring's end was crossed
  EXPECT_THAT(fakeusb::inSubmitLengths(h.device), ::testing::Each(512));
  EXPECT_EQ(h.t.link.rx_overflows, 0u);
  EXPECT_EQ(h.t.link.rx_malformed, 0u);
  EXPECT_EQ(h.adapter->counters().bytesReceived, stream.size());
}

TEST_F(UsbAdapterReceive, AnEmptyTransferGivesItsReservationBackAndWakes) {
  Harness h;
  ASSERT_TRUE(h.create());
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(h.device).size() == 1; }));
  const int before = h.wakes.load();
  fakeusb::queueIn(h.device, Bytes{});
  ASSERT_TRUE(eventually([&] { return h.adapter->counters().receiveCompletions == 1; }));
  // The event thread counts the completion before it wakes the worker.
  EXPECT_TRUE(eventually([&] { return h.wakes.load() > before; }));
  EXPECT_EQ(qrv_ring_readable(&h.t.link.rx_ring), 0u);
  const Frames one = {{0x6001, Bytes{1, 2, 3}}};
  fakeusb::queueIn(h.device, wire(0x6001, Bytes{1, 2, 3}));
  ASSERT_TRUE(h.received(1));
  EXPECT_EQ(h.frames, one);
}

// Whole frames fill the ring to 3,500 bytes, the reader takes them, then a device write stops
// 100 bytes into frame X: the ring holds only that partial frame, 496 bytes before its end.
struct TailFixture {
  explicit TailFixture(Harness& h) {
    for (int i = 0; i < 7; ++i) {
      Bytes group;  // five frames of 100 wire bytes
      for (int k = 0; k < 5; ++k) {
        const Bytes w = wire(0x6001, payloadOf(94, static_cast<std::uint8_t>(1 + i * 5 + k)));
        group.insert(group.end(), w.begin(), w.end());
      }
      lead += group.size();
      fakeusb::queueIn(h.device, group);
    }
    x = wire(0x6002, payloadOf(180, 0x40));
    y = wire(0x6003, payloadOf(60, 0x50));
    z = wire(0x6004, payloadOf(90, 0x60));
  }
  std::size_t lead = 0;
  Bytes x, y, z;
};

TEST_F(UsbAdapterReceive, APartialFrameAtTheRingsEndArrivesThroughTheAdaptersOwnBuffer) {
  // High-speed packets of 512 bytes: not one fits in the 496 bytes left, so that transfer goes
  // into the adapter's own buffer and is copied in across the ring's end.
  Harness h;
  ASSERT_TRUE(h.create());
  TailFixture f(h);
  ASSERT_EQ(f.lead, 3500u);
  ASSERT_TRUE(h.received(35));
  h.frames.clear();
  fakeusb::queueIn(h.device, Bytes(f.x.begin(), f.x.begin() + 100));
  fakeusb::queueIn(h.device, concat({Bytes(f.x.begin() + 100, f.x.end()), f.y, f.z}));
  ASSERT_TRUE(h.received(3));
  const Frames expected = {
      {0x6002, payloadOf(180, 0x40)}, {0x6003, payloadOf(60, 0x50)}, {0x6004, payloadOf(90, 0x60)}};
  EXPECT_EQ(h.frames, expected);
  EXPECT_GE(h.adapter->counters().bounceTransfers, 1u);
  EXPECT_EQ(h.t.link.rx_overflows + h.t.link.rx_malformed, 0u);
  EXPECT_THAT(fakeusb::inSubmitLengths(h.device), ::testing::Each(512));
}

// Three frames, then one write of 40: the transfer that meets the ring's end ends inside a
// frame, with less than a packet left before the end. Every frame arrives exactly once.
TEST_F(UsbAdapterReceive, TheFrameThatStraddlesTheRingsEndArrivesOnce) {
  Harness h;
  ASSERT_TRUE(h.create());
  Frames sent;
  Bytes head, run;
  for (int i = 0; i < 43; ++i) {
    sent.emplace_back(0x6001, payloadOf(94, static_cast<std::uint8_t>(i)));
    const Bytes w = wire(0x6001, sent.back().second);
    ASSERT_EQ(w.size(), 100u);
    (i < 3 ? head : run).insert((i < 3 ? head : run).end(), w.begin(), w.end());
  }
  fakeusb::queueIn(h.device, head);
  fakeusb::queueIn(h.device, run);
  ASSERT_TRUE(h.received(43));
  EXPECT_FALSE(h.pump([&] { return h.frames.size() > 43; }, 50));
  EXPECT_EQ(h.frames, sent);
  EXPECT_GE(h.adapter->counters().bounceTransfers, 1u);
  EXPECT_EQ(h.t.link.rx_overflows + h.t.link.rx_malformed, 0u);
}

// The worker does not read for 12 ms, 100 ms, 1 s while the device has sent (a) 37 frames of
// 100 bytes in one run, less than the ring holds but ending short of a packet before its end,
// or (b) 50 such frames in writes of five, more than the ring holds. The worker makes a pass on
// every wake-up meanwhile without reading: passes do not wake the device, the device is held
// back, and once the worker reads, every frame arrives in order.
TEST_F(UsbAdapterReceive, AWorkerThatStandsStillLosesNoFrame) {
  struct Case {
    int frames;
    int perWrite;
  };
  for (const Case c : {Case{37, 37}, Case{50, 5}}) {
    for (const int pauseMs : {12, 100, 1000}) {
      SCOPED_TRACE(testing::Message() << c.frames << " frames, paused " << pauseMs << " ms");
      fakeusb::reset();
      Harness h;
      ASSERT_TRUE(h.create());
      Frames sent;
      Bytes write;
      for (int i = 0; i < c.frames; ++i) {
        sent.emplace_back(0x6001, payloadOf(94, static_cast<std::uint8_t>(i)));
        const Bytes w = wire(0x6001, sent.back().second);
        write.insert(write.end(), w.begin(), w.end());
        if ((i + 1) % c.perWrite == 0) {
          fakeusb::queueIn(h.device, write);
          write.clear();
        }
      }
      const std::size_t total = static_cast<std::size_t>(c.frames) * 100;
      const bool fits = total <= h.t.ring.size();
      // Quiet: everything received, or the ring full and the device held back.
      ASSERT_TRUE(eventually([&] {
        return fits ? h.adapter->counters().bytesReceived == total
                    : qrv_ring_readable(&h.t.link.rx_ring) == h.t.ring.size() &&
                          h.adapter->counters().receiveStalls >= 1;
      }));

      int passes = 0;
      int seen = 0;
      const int atPause = h.wakes.load();
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs);
      while (std::chrono::steady_clock::now() < end) {
        if (h.wakes.load() != seen) {
          seen = h.wakes.load();
          EXPECT_EQ(h.adapter->poll(), 0);
          ++passes;
          EXPECT_EQ(h.adapter->pollIntervalMs(), -1);  // nothing read: the worker may sleep
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_LE(passes, 2);
      EXPECT_LE(h.wakes.load() - atPause, 1);
      if (!fits) {
        EXPECT_GT(fakeusb::pendingInBytes(h.device), 0u);
      }

      ASSERT_TRUE(h.pump([&] {
        if (h.adapter->pollIntervalMs() == 0) h.adapter->poll();
        return h.frames.size() >= sent.size();
      }));
      EXPECT_EQ(h.frames, sent);
      EXPECT_EQ(h.t.link.rx_overflows + h.t.link.rx_malformed, 0u);
      h.adapter.reset();
      EXPECT_THAT(fakeusb::violations(), ::testing::IsEmpty());
    }
  }
}

// A 1,000-byte ring that nobody reads: frame A (20 bytes), then one write of ten 100-byte frames
// and `tail` bytes of an eleventh. The write's first transfer leaves 468 bytes before the ring's
// end, less than a 512-byte packet, so its second lands in the adapter's own buffer; 468 bytes
// of that fit, and the tenth frame's last 20 (with the tail) wait there for the reader.
struct HeldBack {
  static constexpr std::size_t kRing = 1000;

  explicit HeldBack(Harness& harness, std::size_t tail = 0) : h(harness) {
    sent.emplace_back(0x6001, payloadOf(14, 0x11));
    const Bytes a = wire(sent[0].first, sent[0].second);
    EXPECT_EQ(a.size(), 20u);
    fakeusb::queueIn(h.device, a);
    Bytes write;
    for (int i = 0; i < 10; ++i) {
      sent.emplace_back(0x6002, payloadOf(94, static_cast<std::uint8_t>(0x20 + i)));
      const Bytes w = wire(sent.back().first, sent.back().second);
      write.insert(write.end(), w.begin(), w.end());
    }
    const Bytes next = wire(0x6003, payloadOf(60, 0x70));
    write.insert(write.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(tail));
    fakeusb::queueIn(h.device, write);
    total = a.size() + write.size();
  }

  // Everything received, the ring full, the rest kept in the adapter and the device held back.
  bool heldBack() const {
    const UsbBulkAdapterCounters c = h.adapter->counters();
    return c.bytesReceived == total && c.bounceTransfers == 1 && c.receiveStalls >= 1 &&
           qrv_ring_readable(&h.t.link.rx_ring) == kRing;
  }

  Harness& h;
  Frames sent;
  std::size_t total = 0;
};

// Once the reader moves, the held-back bytes go in on the device's next request for a buffer;
// that move must wake the worker, or the tenth frame waits for a transfer that may never come.
// The event thread is held until the worker has read and would sleep, as on a loaded machine.
TEST_F(UsbAdapterReceive, BytesMovedInFromTheAdaptersOwnBufferWakeTheWorker) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    fakeusb::reset();
    Harness h(512, QRV_TRANSPORT_STREAM, HeldBack::kRing);
    EventGate gate;
    ASSERT_TRUE(h.create());
    const HeldBack f(h);
    ASSERT_TRUE(eventually([&] { return f.heldBack(); }));
    ASSERT_TRUE(gate.close());
    h.serveUntilIdle();
    EXPECT_EQ(h.frames.size(), f.sent.size() - 1);
    gate.open();
    ASSERT_TRUE(h.serve([&] { return h.frames.size() >= f.sent.size(); }));
    EXPECT_EQ(h.frames, f.sent);
    EXPECT_EQ(h.t.link.rx_overflows + h.t.link.rx_malformed, 0u);
  }
}

// The device is lost while the reader holds the ring full. Once the reader moves, the bytes
// received before the loss reach it at once, whatever the device's state: here long before
// the reopen.
TEST_F(UsbAdapterReceive, BytesHeldBackWhenTheDeviceIsLostArriveBeforeAnyReopen) {
  const struct {
    const char* name;
    void (*lose)(Harness&);
  } cases[] = {
      {"event loop error", [](Harness&) { fakeusb::failNextHandleEvents(LIBUSB_ERROR_IO); }},
      {"unplug seen by a write",
       [](Harness& h) {
         fakeusb::holdOut(h.device, true);
         const Bytes p{1};
         EXPECT_EQ(qrv_link_send_unreliable(&h.t.link, 0x6301, p.data(), p.size()), 0);
         EXPECT_TRUE(eventually([&] { return fakeusb::heldOutCount(h.device) == 1; }));
         fakeusb::unplug(h.device);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeusb::reset();
    Harness h(512, QRV_TRANSPORT_STREAM, HeldBack::kRing);
    h.config.reconnectIntervalMs = 60000;
    ASSERT_TRUE(h.create());
    const HeldBack f(h);
    ASSERT_TRUE(eventually([&] { return f.heldBack(); }));
    c.lose(h);
    ASSERT_TRUE(eventually([&] {
      return h.adapter->device()->state() == static_cast<int>(UsbDeviceState::Reconnecting);
    }));
    ASSERT_TRUE(h.serve([&] { return h.frames.size() >= f.sent.size(); }));
    EXPECT_EQ(h.frames, f.sent);
    EXPECT_EQ(h.adapter->device()->counters().reconnects, 0u);
    EXPECT_EQ(h.t.link.rx_overflows + h.t.link.rx_malformed, 0u);
  }
}

// A partial frame from before a loss never joins the first bytes after the reopen: the first
// frame of the reopened device arrives, and the stale bytes count once as malformed. The partial
// frame is the last thing a live reader has seen, or the end of a full ring that the reader
// holds while the device goes (the hold-back makes that the likely case).
TEST_F(UsbAdapterReceive, AFrameLeftUnfinishedByALostDeviceNeverJoinsTheNextOne) {
  const struct {
    const char* name;
    void (*lose)(fakeusb::DeviceId);
    bool replug;  // else the device stayed on the bus and is simply reopened
  } losses[] = {
      {"unplug", &fakeusb::unplug, true},
      {"unplug seen as I/O errors", &fakeusb::unplugAsIoErrors, true},
      {"event loop error",
       [](fakeusb::DeviceId) { fakeusb::failNextHandleEvents(LIBUSB_ERROR_IO); }, false},
  };
  const Bytes next = wire(0x6004, payloadOf(30, 0x90));
  const Bytes half = wire(0x6002, payloadOf(80, 0x20));
  const Bytes zeros = wire(0x6002, concat({payloadOf(30, 0x20), Bytes(3, 0), payloadOf(9, 1)}));
  const std::size_t lastCode = linktest::codeByteOffsets(zeros).back();
  const struct {
    const char* name;
    Bytes unfinished;  // empty: a full ring held back ends the stream where it ends
  } shapes[] = {
      {"cut inside a block", Bytes(half.begin(), half.begin() + 40)},
      // The prefix decodes cleanly: only the boundary tells it from a whole frame.
      {"cut before the last code byte",
       Bytes(zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(lastCode))},
      {"ring held full", {}},
  };
  for (const auto& c : losses) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << shape.name);
      const bool heldBack = shape.unfinished.empty();
      fakeusb::reset();
      Harness h(512, QRV_TRANSPORT_STREAM, heldBack ? HeldBack::kRing : 4096);
      ASSERT_TRUE(h.create());
      Frames expected;
      std::optional<HeldBack> f;
      if (heldBack) {
        f.emplace(h, 24);
        expected = f->sent;
        ASSERT_TRUE(eventually([&] { return f->heldBack(); }));
      } else {
        expected = {{0x6001, payloadOf(40, 0x10)}};
        const Bytes first = wire(expected[0].first, expected[0].second);
        fakeusb::queueIn(h.device, first);
        fakeusb::queueIn(h.device, shape.unfinished);
        ASSERT_TRUE(h.serve([&] {
          return h.frames.size() == 1 &&
                 h.adapter->counters().bytesReceived == first.size() + shape.unfinished.size();
        }));
      }
      c.lose(h.device);
      ASSERT_TRUE(h.serve([&] { return h.frames.size() >= expected.size(); }));
      if (c.replug) {
        ASSERT_TRUE(eventually([&] {
          return h.adapter->device()->state() == static_cast<int>(UsbDeviceState::Reconnecting);
        }));
        fakeusb::replug(h.device);
      }
      ASSERT_TRUE(eventually([&] { return h.adapter->device()->counters().reconnects == 1; }));
      fakeusb::queueIn(h.device, next);
      expected.emplace_back(0x6004, payloadOf(30, 0x90));
      ASSERT_TRUE(h.serve([&] { return h.frames.size() >= expected.size(); }));
      EXPECT_EQ(h.frames, expected);
      EXPECT_EQ(h.t.link.rx_malformed, 1u);
      EXPECT_EQ(h.t.link.rx_overflows, 0u);
    }
  }
}

// Losses of every kind, round after round on one adapter, each cutting a frame off at a random
// place (a code byte half the time): only whole frames and each reopened device's first frame
// arrive, and every cut-off frame counts once as malformed.
TEST_F(UsbAdapterReceive, RandomLossesNeverDeliverAFrameTheDeviceLeftUnfinished) {
  void (*const losses[])(fakeusb::DeviceId) = {
      &fakeusb::unplug, &fakeusb::unplugAsIoErrors,
      [](fakeusb::DeviceId) { fakeusb::failNextHandleEvents(LIBUSB_ERROR_IO); }};
  std::mt19937 random(20261216);
  const auto below = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  const auto anyFrame = [&](std::uint16_t type) {
    Bytes payload(1 + below(200));
    for (auto& b : payload) b = below(4) == 0 ? 0 : static_cast<std::uint8_t>(below(256));
    return std::make_pair(type, payload);
  };
  fakeusb::reset();
  Harness h;
  ASSERT_TRUE(h.create());
  Frames expected;
  for (std::uint32_t round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    Bytes bytes;
    for (std::size_t i = below(4); i > 0; --i) {
      expected.push_back(anyFrame(0x6001));
      bytes = concat({bytes, wire(expected.back().first, expected.back().second)});
    }
    const Bytes cut = wire(0x6002, anyFrame(0x6002).second);
    const std::vector<std::size_t> codes = linktest::codeByteOffsets(cut);
    std::size_t at = below(2) == 0 ? codes[below(codes.size())] : below(cut.size() - 1);
    if (at == 0) at = 1;
    bytes = concat({bytes, Bytes(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(at))});
    const std::uint64_t received = h.adapter->counters().bytesReceived;
    for (std::size_t from = 0; from < bytes.size(); from += 512) {
      const std::size_t n = std::min<std::size_t>(512, bytes.size() - from);
      fakeusb::queueIn(h.device, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(from + n)));
    }
    ASSERT_TRUE(
        h.serve([&] { return h.adapter->counters().bytesReceived == received + bytes.size(); }));

    const std::size_t loss = below(3);
    const std::uint64_t reconnects = h.adapter->device()->counters().reconnects;
    losses[loss](h.device);
    if (loss < 2) {
      ASSERT_TRUE(eventually([&] {
        return h.adapter->device()->state() == static_cast<int>(UsbDeviceState::Reconnecting);
      }));
      fakeusb::replug(h.device);
    }
    ASSERT_TRUE(
        eventually([&] { return h.adapter->device()->counters().reconnects == reconnects + 1; }));
    expected.push_back(anyFrame(0x6004));
    fakeusb::queueIn(h.device, wire(expected.back().first, expected.back().second));
    ASSERT_TRUE(h.serve([&] { return h.frames.size() >= expected.size(); }));
    ASSERT_EQ(h.frames, expected);
    EXPECT_EQ(h.t.link.rx_malformed, round);
  }
  EXPECT_EQ(h.t.link.rx_overflows, 0u);
}

TEST_F(UsbAdapterReceive, AShorterTransferOfWholePacketsUsesTheTail) {
  // Full-speed packets of 64 bytes: 448 of the 496 bytes take whole packets, so nothing is lost.
  Harness h(64);
  ASSERT_TRUE(h.create());
  TailFixture f(h);
  ASSERT_TRUE(h.received(35));
  h.frames.clear();
  fakeusb::queueIn(h.device, Bytes(f.x.begin(), f.x.begin() + 100));
  const Bytes rest = concat({Bytes(f.x.begin() + 100, f.x.end()), f.y, f.z});
  ASSERT_LE(rest.size(), 448u);
  fakeusb::queueIn(h.device, rest);
  ASSERT_TRUE(h.received(3));
  const Frames expected = {
      {0x6002, payloadOf(180, 0x40)}, {0x6003, payloadOf(60, 0x50)}, {0x6004, payloadOf(90, 0x60)}};
  EXPECT_EQ(h.frames, expected);
  EXPECT_EQ(h.adapter->counters().bounceTransfers, 0u);
  EXPECT_EQ(h.t.link.rx_overflows, 0u);
  const std::vector<int> lengths = fakeusb::inSubmitLengths(h.device);
  EXPECT_THAT(lengths, ::testing::Contains(448));
  for (int n : lengths) EXPECT_EQ(n % 64, 0) << n;
}

TEST_F(UsbAdapterReceive, AnUndelimitedRunIsDroppedInsteadOfFillingTheRing) {
  // Noise without a delimiter would fill the ring, leave no room for a transfer, and stall
  // reception for good; the reader drops such a run (counted once) and the stream recovers.
  Harness h;
  ASSERT_TRUE(h.create());
  for (int i = 0; i < 12; ++i) fakeusb::queueIn(h.device, Bytes(512, 0x55));
  fakeusb::queueIn(h.device, concat({Bytes{0x00}, wire(0x6001, Bytes{7, 8, 9})}));
  ASSERT_TRUE(h.received(1));
  const Frames expected = {{0x6001, Bytes{7, 8, 9}}};
  EXPECT_EQ(h.frames, expected);
  EXPECT_GE(h.t.link.rx_malformed, 1u);
  EXPECT_EQ(h.t.link.rx_overflows, 0u);
}

TEST_F(UsbAdapterReceive, AHaltedEndpointCostsOneWakeUpNotAStorm) {
  Harness h;
  ASSERT_TRUE(h.create());
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(h.device).size() == 1; }));
  const int before = h.wakes.load();
  fakeusb::halt(h.device, 0x81);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_LE(h.wakes.load() - before, 2);  // the stall's completion, not one per resubmit
  EXPECT_EQ(fakeusb::stats().clearHalts, 1u);
  fakeusb::queueIn(h.device, wire(0x6001, Bytes{5, 6}));
  ASSERT_TRUE(h.received(1));
  EXPECT_EQ(h.frames, (Frames{{0x6001, Bytes{5, 6}}}));
  EXPECT_EQ(h.adapter->counters().errors, 1u);
  EXPECT_EQ(h.adapter->device()->state(), static_cast<int>(UsbDeviceState::Connected));
}

TEST_F(UsbAdapterReceive, BytesOfACancelledTransferAreDelivered) {
  // The frame is in the transfer when a loss cancels it: it still reaches the link, the cancel is
  // no error, and reception goes on after the reopen.
  Harness h;
  ASSERT_TRUE(h.create());
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(h.device).size() == 1; }));
  fakeusb::holdIn(h.device, true);
  fakeusb::queueIn(h.device, wire(0x6001, Bytes{1, 2, 3}));
  fakeusb::failNextHandleEvents(LIBUSB_ERROR_IO);
  ASSERT_TRUE(h.received(1));
  EXPECT_EQ(h.frames, (Frames{{0x6001, Bytes{1, 2, 3}}}));
  EXPECT_EQ(h.adapter->counters().errors, 0u);
  fakeusb::holdIn(h.device, false);
  ASSERT_TRUE(eventually([&] { return h.adapter->device()->counters().reconnects == 1; }));
  fakeusb::queueIn(h.device, wire(0x6002, Bytes{4}));
  ASSERT_TRUE(h.received(2));
  EXPECT_EQ(h.frames[1], (std::pair<std::uint16_t, Bytes>{0x6002, Bytes{4}}));
  EXPECT_EQ(h.t.link.rx_malformed, 0u);
}

TEST_F(UsbAdapterReceive, DatagramModeFillsPoolSlots) {
  Harness h(512, QRV_TRANSPORT_DATAGRAM);
  ASSERT_TRUE(h.create());
  const Bytes payload{4, 5, 6};
  const QrvFrameDesc d{QRV_FRAME_KIND_DATA, QRV_CRC_NONE, 0, 0x6001, 0, 0, payload.data(), 3};
  Bytes raw(64);
  std::size_t n = 0;
  ASSERT_EQ(qrv_frame_build(&d, QRV_TRANSPORT_DATAGRAM, raw.data(), raw.size(), &n), 0);
  raw.resize(n);
  fakeusb::queueIn(h.device, raw);
  fakeusb::queueIn(h.device, Bytes{});  // an empty transfer gives its slot back
  fakeusb::queueIn(h.device, raw);
  ASSERT_TRUE(h.received(2));
  EXPECT_EQ(h.frames[1], (std::pair<std::uint16_t, Bytes>{0x6001, payload}));
}

// ---- sending --------------------------------------------------------------------------------

using UsbAdapterSend = FakeBus;

TEST_F(UsbAdapterSend, OneFrameOnTheWireAndTheNextAfterThePoll) {
  Harness h;
  ASSERT_TRUE(h.create());
  fakeusb::holdOut(h.device, true);
  const Bytes a{1, 2, 3};
  ASSERT_EQ(qrv_link_send_unreliable(&h.t.link, 0x6301, a.data(), a.size()), 0);
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(h.device) == 1; }));
  // A reliable frame from the peer asks for an acknowledgement while the frame is on the wire:
  // the adapter answers busy and the link offers the acknowledgement again later.
  const QrvFrameDesc r{QRV_FRAME_KIND_DATA, QRV_CRC_NONE, 1, 0x6101, 0x77, 5, a.data(), 3};
  Bytes reliable(64);
  std::size_t n = 0;
  ASSERT_EQ(qrv_frame_build(&r, QRV_TRANSPORT_STREAM, reliable.data(), reliable.size(), &n), 0);
  reliable.resize(n);
  fakeusb::queueIn(h.device, reliable);
  ASSERT_TRUE(h.received(1));
  EXPECT_EQ(fakeusb::writes(h.device).size(), 0u);
  EXPECT_TRUE(fakeusb::releaseOut(h.device));
  fakeusb::holdOut(h.device, false);
  ASSERT_TRUE(h.pump([&] {
    return fakeusb::writes(h.device).size() == 2 && h.adapter->counters().transmitReports == 2;
  }));
  const auto writes = fakeusb::writes(h.device);
  EXPECT_EQ(writes[0], wire(0x6301, a));
  const QrvFrameDesc ack{QRV_FRAME_KIND_ACK, QRV_CRC_NONE, 0, 0, 0x77, 5, nullptr, 0};
  Bytes expected_ack(64);
  ASSERT_EQ(
      qrv_frame_build(&ack, QRV_TRANSPORT_STREAM, expected_ack.data(), expected_ack.size(), &n), 0);
  expected_ack.resize(n);
  EXPECT_EQ(writes[1], expected_ack);
}

TEST_F(UsbAdapterSend, AShortWriteIsAFailedSendAtTheLink) {
  Harness h;
  ASSERT_TRUE(h.create());
  fakeusb::shortenOut(h.device, 5);
  const Bytes p = payloadOf(40, 1);
  std::uint32_t request = 0;
  ASSERT_EQ(qrv_link_send_reliable(&h.t.link, 0x6101, p.data(), p.size(), 0, &request), 0);
  // Each short write is reported failed (-38): the link retransmits, then gives up.
  ASSERT_TRUE(h.pump([&] {
    for (const auto& ev : h.t.events) {
      if (ev.kind == QRV_LINK_EVENT_SEND_FAILED && ev.request_id == request) return true;
    }
    return false;
  }));
  EXPECT_EQ(fakeusb::writes(h.device).size(), 3u);  // the frame and two retries, each cut short
  EXPECT_EQ(h.adapter->counters().bytesSent, 0u);
}

TEST_F(UsbAdapterSend, StopReportsTheFrameInFlightAndUnregisters) {
  Harness h;
  ASSERT_TRUE(h.create());
  fakeusb::holdOut(h.device, true);
  const Bytes p{9};
  ASSERT_EQ(qrv_link_send_unreliable(&h.t.link, 0x6301, p.data(), p.size()), 0);
  ASSERT_TRUE(eventually([&] { return fakeusb::heldOutCount(h.device) == 1; }));
  EXPECT_EQ(h.t.link.completion_pending, 1);
  h.adapter->stop();
  EXPECT_EQ(h.t.link.completion_pending, 0);  // told before the callback went
  EXPECT_EQ(h.t.link.send_fn, nullptr);
  EXPECT_EQ(h.adapter->counters().transmitReports, 1u);
  h.adapter->stop();
  EXPECT_EQ(qrv_link_send_unreliable(&h.t.link, 0x6301, p.data(), p.size()),
            QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(h.adapter->poll(), 0);
}

TEST_F(UsbAdapterSend, FramesAreRefusedWhileTheDeviceIsLost) {
  Harness h;
  h.config.reconnectIntervalMs = 60000;
  ASSERT_TRUE(h.create());
  ASSERT_TRUE(eventually([&] { return fakeusb::inSubmitLengths(h.device).size() == 1; }));
  fakeusb::unplug(h.device);
  ASSERT_TRUE(eventually([&] {
    return h.adapter->device()->state() == static_cast<int>(UsbDeviceState::Reconnecting);
  }));
  const Bytes p{1};
  EXPECT_EQ(qrv_link_send_unreliable(&h.t.link, 0x6301, p.data(), p.size()), QRV_ERR_IO);
  EXPECT_EQ(fakeusb::inSubmitLengths(h.device).size(), 1u);  // nothing asked for while lost
}

}  // namespace
}  // namespace quellor::halvent
