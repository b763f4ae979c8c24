// Exception family of the SDK. Only CommandException reaches callers of an established
// connection; the connection factories turn the others into connect error codes.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrel {

// Base of the family; what() returns the message.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  explicit Exception(const char* message);
  ~Exception() override;
};

// Transport failures while connecting. code() is value 0 (system category) when no cause
// is known.
class NetworkException : public Exception {
 public:
  explicit NetworkException(const std::string& message);
  explicit NetworkException(const char* message);
  NetworkException(const std::string& message, std::error_code code);
  ~NetworkException() override;

  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Endpoint set-up and identity or settings reads that failed.
class ProtocolException : public Exception {
 public:
  using Exception::Exception;
  ~ProtocolException() override;
};

// Unsupported protocol version or a device other than the one asked for.
class IncompatibleVersionException : public Exception {
 public:
  using Exception::Exception;
  ~IncompatibleVersionException() override;
};

// Failed device actions, control-mode starts and streaming sends.
class CommandException : public Exception {
 public:
  using Exception::Exception;
  ~CommandException() override;
};

// The next three are never thrown by the SDK; they exist so that bindings can name them.
class ControlException : public Exception {
 public:
  using Exception::Exception;
  ~ControlException() override;
};

class InvalidOperationException : public Exception {
 public:
  using Exception::Exception;
  ~InvalidOperationException() override;
};

class RealtimeException : public Exception {
 public:
  using Exception::Exception;
  ~RealtimeException() override;
};

}  // namespace tavrel
