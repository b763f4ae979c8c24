/*
 * Defines the constructors and destructors of the SDK's exception family, all out of line. Every
 * class hands its message to std::runtime_error, so what() returns it. NetworkException also keeps
 * an error_code: the message-only constructors store value 0 in the system category, and the
 * two-argument one keeps the code it is given.
 */
#include "sdk/exceptions.h"

namespace tavrel {

Exception::Exception(const std::string& message) : std::runtime_error(message) {}
Exception::Exception(const char* message) : std::runtime_error(message) {}
Exception::~Exception() = default;

NetworkException::NetworkException(const std::string& message)
    : Exception(message), code_(0, std::system_category()) {}
NetworkException::NetworkException(const char* message)
    : Exception(message), code_(0, std::system_category()) {}
NetworkException::NetworkException(const std::string& message, std::error_code code)
    : Exception(message), code_(code) {}
NetworkException::~NetworkException() = default;

// Out-of-line destructors keep one copy of each vtable and type_info in the library.
ProtocolException::~ProtocolException() = default;
IncompatibleVersionException::~IncompatibleVersionException() = default;
CommandException::~CommandException() = default;
ControlException::~ControlException() = default;
InvalidOperationException::~InvalidOperationException() = default;
RealtimeException::~RealtimeException() = default;

}  // namespace tavrel
