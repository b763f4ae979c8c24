// An asynchronous serial port with an event loop and I/O thread of its own.
//
// The port reads continuously into buffers its user hands out one read at a time, writes queued
// requests strictly in order without copying them, and, when the device goes away, closes the
// handle and reopens it on a timer until it succeeds or the port is closed.
//
// Threads: one user thread calls open, startReading, resumeReading, asyncWrite and close; the
// port's I/O thread runs every read, write, timer and callback, except the immediate failure of
// a write asked for while the port is not open, which completes on the calling thread.
// Callbacks must not throw: an exception escaping one ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

// Codes of the serial path. The port itself reports only InvalidArgument and
// DeviceDisconnected; open and I/O failures carry the operating system's errno in
// std::system_category.
enum class SerialError : int {
  Success = 0,
  PortNotFound = 1,
  PermissionDenied = 2,
  InvalidArgument = 3,
  DeviceDisconnected = 4,
  ParseError = 5,
  ValueOutOfRange = 6,
  WriteTimeout = 7,
};

class SerialErrorCategory final : public std::error_category {
 public:
  // "SerialErrorCategory".
  const char* name() const noexcept override;
  // The code's name ("DeviceDisconnected"), "UnknownError" for any other value.
  std::string message(int value) const override;
  // The one instance.
  static const SerialErrorCategory& instance() noexcept;
};

std::error_code make_error_code(SerialError e) noexcept;

template <>
struct std::is_error_code_enum<SerialError> : std::true_type {};

namespace quellor::halvent {

// Line settings and reconnect policy of SerialPort::open.
struct SerialPortOptions {
  std::int32_t baudRate = 0;
  std::int32_t parity = 0;    // 1 odd, 2 even, anything else none
  std::int32_t stopBits = 0;  // 1 one and a half, 2 two, anything else one
  std::int32_t characterSize = 8;
  bool autoReconnect = true;
  std::int64_t reconnectIntervalMs = 2000;

  SerialPortOptions& setBaudRate(std::int32_t value);
  SerialPortOptions& setParity(std::int32_t value);
  SerialPortOptions& setStopBits(std::int32_t value);
  SerialPortOptions& setCharacterSize(std::int32_t value);
  SerialPortOptions& setReconnect(bool enabled, std::int64_t intervalMs);
};

// Completion of one read or write: the error (value 0 on success) and the bytes moved.
using SerialCompletion = std::function<void(const std::error_code&, std::size_t)>;
// Returns the span the next read fills; an empty span pauses reading until resumeReading().
using SerialBufferProvider = std::function<std::span<std::uint8_t>()>;
// Internal-buffer mode: the bytes of one read, valid during the call.
using SerialDataCallback = std::function<void(std::span<const std::uint8_t>)>;
// The port was lost, with the error that showed it.
using SerialLostCallback = std::function<void(const std::error_code&)>;
// The port was reopened after a loss.
using SerialReconnectedCallback = std::function<void()>;

struct SerialWriteResult {
  std::error_code error;
  std::size_t bytes = 0;
};

// One entry of the write queue. The borrowed span is written when its pointer is set,
// otherwise the owned bytes.
struct SerialWriteRequest {
  std::pmr::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> borrowed;
  SerialCompletion completion;
  std::shared_ptr<std::promise<SerialWriteResult>> promise;
};

enum class SerialPortState : std::int32_t { Closed = 0, Open = 1, Reconnecting = 2 };

// now + interval, saturating at the clock's limits instead of overflowing.
std::chrono::steady_clock::time_point reconnectDeadline(std::chrono::steady_clock::time_point now,
                                                        std::int64_t intervalMs) noexcept;

class SerialPort {
 public:
  // Opens and configures the named port (a device path), then starts the I/O thread.
  // Errors: the system's error for a port that cannot be opened (ENOENT for a missing path, and
  // for a name holding a zero byte, which no path can) or
  // a line setting it refuses (EOPNOTSUPP for one and a half stop bits, which termios lacks;
  // EINVAL for a baud rate it does not know).
  // Throws std::out_of_range ("invalid character_size value") for a character size outside
  // 5 to 8, and std::system_error when the thread cannot be started.
  static tl::expected<SerialPort, std::error_code> open(const SerialPortOptions& options,
                                                        std::string_view name);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  // Closes as close() does. On the I/O thread itself the thread is left to end on its own and
  // frees the port when it does.
  ~SerialPort();

  // Reads into the provider's spans, calling `completion` once for every read started,
  // failed and cancelled ones included. While the internal-buffer mode is active, `completion`
  // receives InvalidArgument and 0 bytes instead.
  void startReading(SerialBufferProvider provider, SerialCompletion completion);
  // Internal-buffer mode: reads up to 4,096 bytes at a time and hands each read to `data`.
  // Ignored while the caller-span mode is active.
  void startReading(SerialDataCallback data);
  // Restarts reading after the provider returned an empty span; nothing otherwise.
  void resumeReading();

  // Writes `bytes` (borrowed: unchanged until `completion` has run) after every earlier write.
  // `completion` runs exactly once: with the byte count, with the failure that lost the port
  // (0 bytes), with operation_canceled when the port is closed first, or at once on this
  // thread with DeviceDisconnected while the port is closed or reconnecting.
  void asyncWrite(std::span<const std::uint8_t> bytes, SerialCompletion completion);

  // Both run on the I/O thread; each replaces the previous one.
  void setLostCallback(SerialLostCallback callback);
  void setReconnectedCallback(SerialReconnectedCallback callback);

  // Cancels the reconnect timer and every operation, fails queued writes, and waits for the
  // I/O thread to end (unless called on it). Idempotent; no write may follow it.
  void close();

  // Any thread.
  SerialPortState state() const noexcept;

 private:
  struct Impl;
  explicit SerialPort(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellor::halvent
