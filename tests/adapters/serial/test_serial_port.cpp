#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include "adapters/serial/serial_port.h"
#include "tests/adapters/serial/pty_fixture.h"

namespace quellor::halvent {
namespace {

using ptytest::Bytes;
using ptytest::eventually;
using ptytest::Pty;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Where a port name points while its device is unplugged.
const std::string kUnplugged = "/dev/serial-test-unplugged";

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

SerialPortOptions lineOptions() {
  return SerialPortOptions{}.setBaudRate(115200);
}

// What a reader saw: completions in order, with the bytes they covered.
struct Reads {
  std::mutex mutex;
  Bytes bytes;
  std::vector<std::error_code> errors;
  std::atomic<int> providerCalls{0};
  std::atomic<int> spans{0};
  std::atomic<int> completions{0};
  std::atomic<int> budget{1 << 30};  // spans still to hand out; 0 pauses
  std::uint8_t buffer[64] = {};

  void start(SerialPort& port) {
    port.startReading(
        [this]() -> std::span<std::uint8_t> {
          ++providerCalls;
          if (budget.load() <= 0) return {};
          --budget;
          ++spans;
          return {buffer, sizeof buffer};
        },
        [this](const std::error_code& ec, std::size_t n) {
          std::lock_guard<std::mutex> lock(mutex);
          bytes.insert(bytes.end(), buffer, buffer + n);
          if (ec) errors.push_back(ec);
          ++completions;
        });
  }
  Bytes received() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  std::size_t errorCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// Completions of writes, by request.
struct Writes {
  std::mutex mutex;
  std::vector<std::pair<std::error_code, std::size_t>> done;
  std::vector<int> order;

  SerialCompletion track(int id) {
    return [this, id](const std::error_code& ec, std::size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      done.emplace_back(ec, n);
      order.push_back(id);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return done.size();
  }
};

// A fence on the port's I/O thread: a one-byte write whose completion comes after every handler
// queued before it. The byte is read back from the terminal.
void fence(SerialPort& port, Pty& pty) {
  const Bytes byte{0x7E};  // the port writes from the caller's bytes until the completion
  Writes w;
  port.asyncWrite(byte, w.track(0));
  ASSERT_TRUE(eventually([&] { return w.count() == 1; }));
  ASSERT_EQ(pty.read(1), byte);
}

TEST(SerialErrorCategory, NamesAndTexts) {
  const std::error_category& cat = SerialErrorCategory::instance();
  EXPECT_STREQ(cat.name(), "SerialErrorCategory");
  const char* texts[] = {"Success",         "PortNotFound",       "PermissionDenied",
                         "InvalidArgument", "DeviceDisconnected", "ParseError",
                         "ValueOutOfRange", "WriteTimeout"};
  for (int v = 0; v < 8; ++v) EXPECT_EQ(cat.message(v), texts[v]) << v;
  for (int v : {8, 9, -1, 1000}) EXPECT_EQ(cat.message(v), "UnknownError") << v;

  const std::error_code ec = SerialError::DeviceDisconnected;
  EXPECT_EQ(ec.value(), 4);
  EXPECT_EQ(&ec.category(), &SerialErrorCategory::instance());
  EXPECT_EQ(make_error_code(SerialError::InvalidArgument).message(), "InvalidArgument");
}

TEST(SerialPortReconnect, DeadlineSaturatesAtTheClockLimits) {
  const auto zero = Clock::time_point{};
  const auto nearMax = Clock::time_point::max() - milliseconds(1);
  const auto nearMin = Clock::time_point::min() + milliseconds(1);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    Clock::time_point now;
    std::int64_t ms;
    Clock::time_point expected;
  };
  const Case cases[] = {
      {zero, 0, zero},
      {zero, 2000, zero + milliseconds(2000)},
      {zero, -5, zero - milliseconds(5)},
      {nearMax, 2, Clock::time_point::max()},
      {nearMin, -2, Clock::time_point::min()},
      {zero, kMax, Clock::time_point::max()},  // the nanosecond conversion itself overflows
      {zero, kMin, Clock::time_point::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnectDeadline(c.now, c.ms), c.expected) << c.ms;
  }
}

TEST(SerialPortOpen, MissingPathGivesTheSystemsFileNotFound) {
  // A zero byte names no path; the part before it (a terminal here) is never opened.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string cut = pty.slavePath() + std::string(1, '\0') + "x";
  for (const std::string& name : {std::string("/dev/serial-test-no-such-port"), cut}) {
    const auto port = SerialPort::open(lineOptions(), name);
    ASSERT_FALSE(port) << name.size();
    EXPECT_EQ(port.error().value(), ENOENT);
    EXPECT_EQ(&port.error().category(), &std::system_category());
  }
}

TEST(SerialPortOpen, LineSettingsAndTheirFallbacks) {
  // A pseudo-terminal keeps 8 data bits and clears the parity enable bit whatever is asked, so
  // parity shows in the input check flag and the odd bit.
  struct Case {
    std::int32_t parity, stopBits;
    bool checked, odd, twoStopBits;
  };
  const Case cases[] = {
      {0, 0, false, false, false},   {1, 2, true, true, true}, {2, 0, true, false, false},
      {7, 9, false, false, false},  // out of range: no parity, one stop bit
      {-1, -1, false, false, false},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Start from the opposite settings, so that "none" and "one" must be written.
    termios t = pty.attributes();
    t.c_cflag |= PARODD | CSTOPB;
    pty.setAttributes(t);

    auto port = SerialPort::open(lineOptions().setParity(c.parity).setStopBits(c.stopBits),
                                 pty.slavePath());
    ASSERT_TRUE(port) << c.parity << "/" << c.stopBits << ": " << port.error().message();
    const termios got = pty.attributes();
    EXPECT_EQ((got.c_iflag & INPCK) != 0, c.checked) << c.parity;
    EXPECT_EQ((got.c_cflag & PARODD) != 0, c.odd) << c.parity;
    EXPECT_EQ((got.c_cflag & CSTOPB) != 0, c.twoStopBits) << c.stopBits;
    EXPECT_EQ(got.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&got), static_cast<speed_t>(B115200));
    EXPECT_EQ(port->state(), SerialPortState::Open);
  }
}

TEST(SerialPortOpen, RefusedSettings) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  for (const std::int32_t size : {4, 9}) {
    try {
      (void)SerialPort::open(lineOptions().setCharacterSize(size), pty.slavePath());
      ADD_FAILURE() << "character size " << size << " was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid character_size value");
    }
  }
  // termios has no one and a half stop bits.
  const auto half = SerialPort::open(lineOptions().setStopBits(1), pty.slavePath());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().value(), EOPNOTSUPP);
  EXPECT_EQ(&half.error().category(), &std::system_category());

  // Only the rates termios names exist.
  const auto odd = SerialPort::open(lineOptions().setBaudRate(12345), pty.slavePath());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), std::error_code(EINVAL, std::system_category()));

  // The terminal is still usable after the refusals.
  EXPECT_TRUE(SerialPort::open(lineOptions(), pty.slavePath()));
}

TEST(SerialPortRead, CallerSpansPauseAndResume) {
  ptytest::Watchdog dog(60, "CallerSpansPauseAndResume");
  Pty pty;
  Reads reads;  // outlives the port, whose last completion it receives
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);
  reads.budget = 1;  // one span, then the provider pauses reading
  reads.start(*port);

  ASSERT_TRUE(pty.write({'a', 'b', 'c'}));
  ASSERT_TRUE(eventually([&] { return reads.received().size() == 3; }));
  ASSERT_TRUE(eventually([&] { return reads.providerCalls == 2; }));  // the empty span

  // Paused: bytes wait in the terminal, nothing asks for a span.
  ASSERT_TRUE(pty.write({'d', 'e'}));
  fence(*port, pty);
  EXPECT_EQ(reads.received(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(reads.providerCalls, 2);

  reads.budget = 1000;
  port->resumeReading();
  ASSERT_TRUE(eventually([&] { return reads.received().size() == 5; }));
  EXPECT_EQ(reads.received(), (Bytes{'a', 'b', 'c', 'd', 'e'}));
  ASSERT_TRUE(eventually([&] { return reads.providerCalls == 4; }));  // a read is waiting again

  // A resume while reading asks nothing.
  port->resumeReading();
  fence(*port, pty);
  EXPECT_EQ(reads.providerCalls, 4);
  EXPECT_EQ(reads.errorCount(), 0u);
}

TEST(SerialPortRead, InternalBufferModeRefusesCallerSpans) {
  Pty pty;
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);
  std::mutex m;
  Bytes data;
  port->startReading([&](std::span<const std::uint8_t> b) {
    std::lock_guard<std::mutex> lock(m);
    data.insert(data.end(), b.begin(), b.end());
  });
  std::atomic<int> refused{0};
  port->startReading([]() -> std::span<std::uint8_t> { return {}; },
                     [&](const std::error_code& ec, std::size_t n) {
                       if (ec == SerialError::InvalidArgument && n == 0) ++refused;
                     });
  ASSERT_TRUE(eventually([&] { return refused == 1; }));
  ASSERT_TRUE(pty.write({1, 2, 3}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return data == Bytes{1, 2, 3};
  }));
}

TEST(SerialPortWrite, BackToBackWritesCompleteInOrderAfterTheirBytes) {
  ptytest::Watchdog dog(60, "BackToBackWritesCompleteInOrderAfterTheirBytes");
  Pty pty;
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);
  const Bytes parts[3] = {pattern(10, 1), pattern(200, 2), pattern(33, 3)};
  // Each completion reads its write's bytes at the master while it holds the I/O thread: they
  // can arrive only if they were written before the completion ran.
  std::mutex m;
  std::vector<Bytes> seen;
  std::vector<std::size_t> counts;
  for (const Bytes& p : parts) {
    port->asyncWrite(p, [&, size = p.size()](const std::error_code& ec, std::size_t n) {
      EXPECT_FALSE(ec);
      Bytes got = pty.read(size, 2000);
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(std::move(got));
      counts.push_back(n);
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 3;
  }));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(counts[i], parts[i].size());
    EXPECT_EQ(seen[i], parts[i]) << "write " << i;
  }
}

TEST(SerialPortWrite, LargeWriteCompletesOnceWithEveryByte) {
  ptytest::Watchdog dog(60, "LargeWriteCompletesOnceWithEveryByte");
  Pty pty;
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);
  const Bytes big = pattern(150000);
  Writes writes;
  port->asyncWrite(big, writes.track(0));
  // The terminal holds a few kilobytes: the write finishes only as the master drains it.
  EXPECT_EQ(pty.read(big.size(), 30000), big);
  ASSERT_TRUE(eventually([&] { return writes.count() == 1; }));
  EXPECT_FALSE(writes.done[0].first);
  EXPECT_EQ(writes.done[0].second, 150000u);
  fence(*port, pty);
  EXPECT_EQ(writes.count(), 1u);  // completed once
}

TEST(SerialPortWrite, WritesIssuedFromCompletionsAreNeverStranded) {
  // Each completion lets another thread issue the next write, so new requests keep arriving
  // while the I/O thread is between a completion and its bookkeeping.
  ptytest::Watchdog dog(240, "WritesIssuedFromCompletionsAreNeverStranded");
  constexpr int kWrites = 10000;
  constexpr std::size_t kSize = 6;
  Pty pty;
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);

  std::vector<Bytes> messages(kWrites);
  for (int i = 0; i < kWrites; ++i) messages[i] = pattern(kSize, static_cast<std::uint8_t>(i));
  std::counting_semaphore<kWrites> go(0);
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (i >= 2) go.acquire();  // two in flight, then one per completion
      port->asyncWrite(messages[i], [&](const std::error_code& ec, std::size_t n) {
        if (ec || n != kSize) ++failed;
        ++completed;
        go.release();
      });
    }
  });
  Bytes expected;
  for (const Bytes& m : messages) expected.insert(expected.end(), m.begin(), m.end());
  const Bytes got = pty.read(expected.size(), 200000);
  writer.join();
  ASSERT_TRUE(eventually([&] { return completed == kWrites; }, 10000))
      << completed << " of " << kWrites << " completed";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(got, expected);
}

TEST(SerialPortLoss, UnplugFailsWritesOnceAndReplugResumesReading) {
  ptytest::Watchdog dog(60, "UnplugFailsWritesOnceAndReplugResumesReading");
  ptytest::PortLink name;
  auto first = std::make_unique<Pty>();
  ASSERT_TRUE(name.pointAt(first->slavePath()));
  Reads reads;  // outlives the port, whose last completion it receives
  auto port = SerialPort::open(lineOptions().setReconnect(true, 20), name.path());
  ASSERT_TRUE(port);
  std::atomic<int> lost{0}, reconnected{0};
  port->setLostCallback([&](const std::error_code&) { ++lost; });
  port->setReconnectedCallback([&] { ++reconnected; });
  reads.start(*port);

  // One write held in progress by a full terminal, two queued behind it.
  ASSERT_TRUE(first->fillOutput());
  const Bytes a = pattern(100, 1), b = pattern(10, 2), c = pattern(10, 3);
  Writes writes;
  port->asyncWrite(a, writes.track(0));
  port->asyncWrite(b, writes.track(1));
  port->asyncWrite(c, writes.track(2));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(writes.count(), 0u);

  // Away from the terminal first: its number may go to another process once it is closed.
  ASSERT_TRUE(name.pointAt(kUnplugged));
  first->closeMaster();
  ASSERT_TRUE(eventually([&] { return writes.count() == 3; }));
  ASSERT_TRUE(eventually([&] { return port->state() == SerialPortState::Reconnecting; }));
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(writes.order, (std::vector<int>{0, 1, 2}));
  for (const auto& [ec, n] : writes.done) {
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec, writes.done[0].first);  // one failure for all of them
    EXPECT_EQ(n, 0u);
  }

  // Meanwhile a write fails at once, on the calling thread.
  const auto caller = std::this_thread::get_id();
  bool immediate = false;
  port->asyncWrite(b, [&](const std::error_code& ec, std::size_t n) {
    immediate =
        std::this_thread::get_id() == caller && ec == SerialError::DeviceDisconnected && n == 0;
  });
  EXPECT_TRUE(immediate);

  // Replug: reading resumes without a call.
  Pty second;
  ASSERT_TRUE(name.pointAt(second.slavePath()));
  ASSERT_TRUE(eventually([&] { return reconnected == 1; }));
  EXPECT_EQ(port->state(), SerialPortState::Open);
  const std::size_t before = reads.received().size();
  ASSERT_TRUE(second.write({'o', 'k'}));
  ASSERT_TRUE(eventually([&] { return reads.received().size() == before + 2; }));
  const Bytes after = reads.received();
  EXPECT_EQ(Bytes(after.end() - 2, after.end()), (Bytes{'o', 'k'}));

  // And writing works again.
  port->asyncWrite(c, writes.track(3));
  EXPECT_EQ(second.read(c.size()), c);
  ASSERT_TRUE(eventually([&] { return writes.count() == 4; }));
  EXPECT_FALSE(writes.done[3].first);

  port->close();
  EXPECT_EQ(writes.count(), 4u);
  EXPECT_EQ(reads.completions, reads.spans);  // every read completed once, the cancelled one too
  EXPECT_EQ(lost, 1);
}

TEST(SerialPortLoss, WithoutAutoReconnectThePortStaysClosed) {
  ptytest::Watchdog dog(60, "WithoutAutoReconnectThePortStaysClosed");
  ptytest::PortLink name;
  auto first = std::make_unique<Pty>();
  ASSERT_TRUE(name.pointAt(first->slavePath()));
  Reads reads;  // outlives the port, whose last completion it receives
  auto port = SerialPort::open(lineOptions().setReconnect(false, 10), name.path());
  ASSERT_TRUE(port);
  std::atomic<int> lost{0}, reconnected{0};
  port->setLostCallback([&](const std::error_code&) { ++lost; });
  port->setReconnectedCallback([&] { ++reconnected; });
  reads.start(*port);

  ASSERT_TRUE(name.pointAt(kUnplugged));
  first->closeMaster();
  ASSERT_TRUE(eventually([&] { return lost == 1; }));
  EXPECT_EQ(port->state(), SerialPortState::Closed);

  Pty second;
  ASSERT_TRUE(name.pointAt(second.slavePath()));
  std::this_thread::sleep_for(milliseconds(100));  // ten would-be intervals
  EXPECT_EQ(reconnected, 0);
  EXPECT_EQ(port->state(), SerialPortState::Closed);
  Writes writes;
  port->asyncWrite(pattern(4), writes.track(0));
  ASSERT_EQ(writes.count(), 1u);
  EXPECT_EQ(writes.done[0].first, SerialError::DeviceDisconnected);
  EXPECT_EQ(second.read(1, 20), Bytes{});
}

TEST(SerialPortClose, CancelsEveryOperationOnce) {
  ptytest::Watchdog dog(60, "CancelsEveryOperationOnce");
  Pty pty;
  Reads reads;  // outlives the port, whose last completion it receives
  auto port = SerialPort::open(lineOptions(), pty.slavePath());
  ASSERT_TRUE(port);
  reads.start(*port);
  ASSERT_TRUE(eventually([&] { return reads.spans == 1; }));  // a read is waiting
  ASSERT_TRUE(pty.fillOutput());
  Writes writes;
  const Bytes a = pattern(50), b = pattern(5);
  port->asyncWrite(a, writes.track(0));
  port->asyncWrite(b, writes.track(1));

  port->close();
  EXPECT_EQ(port->state(), SerialPortState::Closed);
  ASSERT_EQ(writes.count(), 2u);
  for (const auto& [ec, n] : writes.done) {
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(reads.completions, 1);
  ASSERT_EQ(reads.errorCount(), 1u);
  EXPECT_EQ(reads.errors[0], std::errc::operation_canceled);

  port->close();  // returns at once
  port->asyncWrite(b, writes.track(2));
  ASSERT_EQ(writes.count(), 3u);
  EXPECT_EQ(writes.done[2].first, SerialError::DeviceDisconnected);
  EXPECT_EQ(reads.completions, 1);
}

TEST(SerialPortClose, DuringReconnectingCancelsTheTimer) {
  ptytest::Watchdog dog(30, "DuringReconnectingCancelsTheTimer");
  ptytest::PortLink name;
  auto pty = std::make_unique<Pty>();
  ASSERT_TRUE(name.pointAt(pty->slavePath()));
  // An interval far beyond the watchdog: close returns only if the timer was cancelled.
  Reads reads;  // outlives the port, whose last completion it receives
  auto port = SerialPort::open(lineOptions().setReconnect(true, 600000), name.path());
  ASSERT_TRUE(port);
  reads.start(*port);
  ASSERT_TRUE(name.pointAt(kUnplugged));
  pty->closeMaster();
  ASSERT_TRUE(eventually([&] { return port->state() == SerialPortState::Reconnecting; }));
  port->close();
  EXPECT_EQ(port->state(), SerialPortState::Closed);
  port->close();
  EXPECT_EQ(reads.completions, reads.spans);
}

TEST(SerialPortClose, DestroyedFromItsOwnThread) {
  ptytest::Watchdog dog(30, "DestroyedFromItsOwnThread");
  const int threadsBefore = ptytest::threadCount();
  Pty pty;
  std::optional<SerialPort> holder;
  {
    auto port = SerialPort::open(lineOptions(), pty.slavePath());
    ASSERT_TRUE(port);
    holder.emplace(std::move(*port));
  }
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::uint8_t buf[8];
  holder->startReading([&]() -> std::span<std::uint8_t> { return {buf, sizeof buf}; },
                       [&](const std::error_code&, std::size_t) {
                         if (calls++ != 0) return;
                         holder.reset();
                         destroyed = true;
                       });
  ASSERT_TRUE(pty.write({1}));
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  // The thread ends by itself and frees the port on its way out.
  EXPECT_TRUE(eventually([&] { return ptytest::threadCount() == threadsBefore; }));
}

}  // namespace
}  // namespace quellor::halvent
