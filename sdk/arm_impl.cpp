// ArmImpl: construction (the connection handshake), destruction, stream intake, the state
// mailbox, the statistics readers and the connection state.
#include "sdk/arm_impl.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "sdk/exceptions.h"

namespace tavrel {

using quellor::EndpointStatus;
using quellor::LeaseState;
using quellor::RequestResult;
using quellor::SubmitResult;

// The worst case, with a 10-digit status and two 11-character int32 values, is 67 characters,
// which fits the 80-byte buffer.
std::string describeFailure(std::string_view label, EndpointStatus status,
                            const RequestResult* result) {
  char codes[80];
  if (result != nullptr) {
    std::snprintf(codes, sizeof codes,
                  " failed (endpoint=%u, domain=%" PRId32 ", link=%" PRId32 ")",
                  static_cast<unsigned>(status), result->device_status, result->link_error);
  } else {
    std::snprintf(codes, sizeof codes, " failed (endpoint=%u)", static_cast<unsigned>(status));
  }
  // The label is copied first and the codes appended, so labels of any length survive whole.
  std::string text(label);
  text += codes;
  return text;
}

namespace {

[[noreturn]] void throwProtocol(const char* label, EndpointStatus status) {
  throw ProtocolException(describeFailure(label, status));
}

// The identity and settings reads: submitted, waited for up to 1,500 ms and taken into a record
// by `take`; throws ProtocolException naming `label` when a step fails. A wait that ends before
// the request does gives the request up (its slot frees itself when it finishes).
template <class Record>
Record readFromDevice(quellor::Endpoint& endpoint, SubmitResult s, const char* label,
                      EndpointStatus (quellor::Endpoint::*take)(std::uint64_t, RequestResult*,
                                                                Record*)) {
  // A submit failure is reported as "<label> submit" with the submit status.
  if (s.status != EndpointStatus::Ok) {
    throwProtocol((std::string(label) + " submit").c_str(), s.status);
  }
  RequestResult r{};
  // Every identity and settings read waits a fixed 1500 ms.
  const EndpointStatus w = endpoint.wait(s.op_id, 1500, &r);
  Record record;
  // The take runs whatever the wait returned, so a WrongState take can abandon the request. The
  // thrown text uses the take's status.
  const EndpointStatus t = (endpoint.*take)(s.op_id, &r, &record);
  if (t == EndpointStatus::WrongState) endpoint.abandon(s.op_id);
  if (w != EndpointStatus::Ok || t != EndpointStatus::Ok) {
    throw ProtocolException(describeFailure(label, t, &r));
  }
  return record;
}

}  // namespace

ArmImpl::ArmImpl(std::unique_ptr<Transport> transport, std::string expected_usb_serial)
    : transport_(std::move(transport)) {
  // A null transport is refused before any endpoint set-up.
  if (!transport_) throw NetworkException("ArmImpl requires a transport");
  // Members are destroyed in reverse order on a throw: the endpoint (stopping what it started)
  // before the transport.
  construct(expected_usb_serial);
}

// Order matters: init, then transport attach or sink, then callbacks, receive handler and start,
// and only then the handshake requests, which need a running endpoint.
void ArmImpl::construct(const std::string& expected_usb_serial) {
  const quellor::PlatformHooks hooks = quellor::defaultPlatformHooks();
  quellor::EndpointConfig config{};
  config.random = hooks.random;
  config.random_user = hooks.random_user;
  config.retries = 2;
  config.ack_timeout_ms = 20;
  EndpointStatus st = endpoint_.init(config);
  if (st != EndpointStatus::Ok) throwProtocol("Quellor endpoint initialization", st);

  // Direct transports are attached to the Endpoint. Others exchange bytes through transportSink
  // (outgoing) and onTransportData (incoming).
  direct_ = transport_->isDirect();
  if (direct_) {
    st = endpoint_.attachTransport(transport_.get());
    if (st != EndpointStatus::Ok) {
      // The transport's own error is preferred. A zero error code falls back to a
      // ProtocolException carrying the endpoint status.
      const std::error_code cause = transport_->lastError();
      if (cause.value() != 0) {
        throw NetworkException("Quellor direct transport setup failed: " + cause.message(), cause);
      }
      throwProtocol("Quellor direct transport setup", st);
    }
  } else {
    st = endpoint_.setSink(&ArmImpl::transportSink, this);
    if (st != EndpointStatus::Ok) throwProtocol("Quellor transport sink setup", st);
  }

  st = endpoint_.setCallbacks(&ArmImpl::onArmState, &ArmImpl::onDiagnostics, this);
  if (st != EndpointStatus::Ok) throwProtocol("Quellor callback setup", st);
  // The receive handler is installed only after the callbacks are set.
  if (!direct_) transport_->setReceiveHandler(&ArmImpl::onTransportData, this);

  st = endpoint_.start();
  if (st != EndpointStatus::Ok) {
    // The handler is cleared before throwing, so the transport stops calling into a half-built
    // object.
    if (!direct_) transport_->setReceiveHandler(nullptr, nullptr);
    throwProtocol("Quellor endpoint start", st);
  }

  // From here on, the endpoint is running, so any failure must tear it down before rethrowing.
  try {
    refreshDeviceInfo();
    const Version v = device_info_.protocol_version;
    // Only major and minor are checked: 0.0.7 is accepted, 0.1.0 is refused.
    if (v.major != 0 || v.minor != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "unsupported QPX protocol version %u.%u.%u", v.major,
                    v.minor, v.patch);
      throw IncompatibleVersionException(text);
    }
    // An empty serial on either side skips the comparison.
    if (!expected_usb_serial.empty() && !device_info_.serial_number.empty() &&
        expected_usb_serial != device_info_.serial_number) {
      throw IncompatibleVersionException("USB serial and firmware serial do not match");
    }
    // Requests a 2000 ms lease with a 1000 ms request time-out and a 1500 ms wait, the same
    // figures arm_commands uses for its normal lease.
    awaitCommand(endpoint_.acquireControlLease(2000, 1000), 1500, "AcquireControlLease");
    loadDeviceSettings();
  } catch (...) {
    tearDownStarted();
    throw;
  }
}

// The receive handler is cleared first, then the endpoint is stopped.
void ArmImpl::tearDownStarted() noexcept {
  if (!direct_) transport_->setReceiveHandler(nullptr, nullptr);
  endpoint_.stop();
}

ArmImpl::~ArmImpl() {
  // A lease_id of 0 means no lease is held, so no release is sent.
  const quellor::LeaseStatus lease = endpoint_.leaseStatus();
  if (lease.lease_id != 0) {
    const SubmitResult s = endpoint_.releaseControlLease(100);
    if (s.status == EndpointStatus::Ok) {
      RequestResult r{};
      // On WrongState the request is abandoned. Otherwise the result is taken, and its status is
      // ignored.
      if (endpoint_.wait(s.op_id, 250, &r) == EndpointStatus::WrongState) {
        endpoint_.abandon(s.op_id);
      } else {
        endpoint_.takeResult(s.op_id, &r);
      }
    }
  }
  // Mirrors tearDownStarted: handler cleared before stop.
  if (transport_ && !direct_) transport_->setReceiveHandler(nullptr, nullptr);
  endpoint_.stop();
}

void ArmImpl::refreshDeviceInfo() {
  // The record is read into a local first, so cache_mutex_ is held only for the move and never
  // across the wait.
  DeviceInfo info = readFromDevice(endpoint_, endpoint_.getDeviceInfo(1000), "GetDeviceInfo",
                                   &quellor::Endpoint::takeDeviceInfo);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  device_info_ = std::move(info);
}

void ArmImpl::loadDeviceSettings() {
  const DeviceSettings settings =
      readFromDevice(endpoint_, endpoint_.getDeviceSettings(1000), "GetDeviceSettings",
                     &quellor::Endpoint::takeDeviceSettings);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  device_settings_ = settings;
  // The period is stored under the same lock as the settings it comes from.
  firmware_period_us_.store(settings.firmware_period_us);
}

// ---------------------------------------------------------------------------------------------
// Stream intake

void ArmImpl::onArmState(void* user, const quellor::ArmStateSample* sample) noexcept {
  // user is the ArmImpl registered through setCallbacks in construct.
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr || sample == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    // The state and its sequence number are stored together, so readOnce never pairs a sample with
    // the wrong number.
    self->latest_state_ = sample->arm_state;
    self->latest_seq_ = sample->publish_seq;
  }
  // The state lock is released before the timing lock is taken, keeping the two locks apart.
  const auto now = static_cast<std::uint64_t>(nowUs());
  std::lock_guard<std::mutex> lock(self->timing_mutex_);
  // Statistics are fed the sample's echo time and the host arrival time.
  self->receive_stats_.update(sample->echo_us, now);
}

void ArmImpl::onDiagnostics(void* user, const ArmDiagnostics* diagnostics) noexcept {
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr || diagnostics == nullptr) return;
  std::lock_guard<std::mutex> lock(self->state_mutex_);
  // Each record replaces the previous one; there is no sequence or consumed mark.
  self->latest_diagnostics_ = *diagnostics;
}

void ArmImpl::onTransportData(void* user, const std::uint8_t* data, std::size_t size) noexcept {
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr || data == nullptr) return;
  std::size_t offset = 0;
  // feed may take only part of the buffer, so the loop continues from the offset. For example, 100
  // bytes may be taken as 60 and then 40.
  while (offset < size) {
    std::size_t consumed = 0;
    const EndpointStatus st = self->endpoint_.feed(data + offset, size - offset, &consumed);
    // What the ring cannot take now is dropped: the link retransmits reliable frames.
    if (st != EndpointStatus::Ok || consumed == 0) return;
    offset += consumed;
  }
}

// The send id is ignored; frames go straight to the transport.
int ArmImpl::transportSink(void* user, std::uint32_t, const std::uint8_t* frame,
                           std::size_t length) noexcept {
  auto* self = static_cast<ArmImpl*>(user);
  if (self == nullptr || frame == nullptr || length == 0) return QRV_LINK_SEND_RESULT_FAILED;
  // The callback is noexcept, so any exception from send becomes a failed send.
  try {
    return self->transport_->send(frame, length) ? QRV_LINK_SEND_RESULT_SENT
                                                 : QRV_LINK_SEND_RESULT_FAILED;
  } catch (...) {
    return QRV_LINK_SEND_RESULT_FAILED;
  }
}

// ---------------------------------------------------------------------------------------------
// Mailbox and readers

ArmState ArmImpl::readOnce() {
  // Zero-initialised, and returned as it is when there is nothing new.
  ArmState out{};
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A sequence of 0 means nothing has arrived; equal to consumed_seq_ means it was already
  // returned. With both at 5, zeros are returned; when sample 6 arrives, it is returned once.
  if (latest_seq_ != 0 && latest_seq_ != consumed_seq_) {
    out = latest_state_;
    consumed_seq_ = latest_seq_;
  }
  return out;
}

ArmDiagnostics ArmImpl::readDiagnostics() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return latest_diagnostics_;
}

// Each reader takes timing_mutex_ so it sees statistics the worker is not updating mid-way.
double ArmImpl::receiveHz() {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return receive_stats_.rateHz();
}

double ArmImpl::receiveJitterUs() {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return receive_stats_.jitter_us;
}

Duration ArmImpl::estimatedLatency() {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return receive_stats_.estimatedLatency();
}

Duration ArmImpl::stateAge() {
  // The clock is read under the lock, so the worker cannot stamp a newer arrival in between.
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return receive_stats_.stateAge(static_cast<std::uint64_t>(nowUs()));
}

// The lease block is read and discarded; only the state is returned.
ArmConnectionState ArmImpl::connectionState() {
  quellor::LeaseStatus lease;
  return connectionState(&lease);
}

ArmConnectionState ArmImpl::connectionState(quellor::LeaseStatus* lease) {
  // A null transport is reported as Closed without touching the endpoint.
  if (!transport_) return ArmConnectionState::Closed;
  // Transport states not listed fall through to the lease check.
  switch (static_cast<TransportState>(transport_->state())) {
    case TransportState::Disconnected:
      return ArmConnectionState::Disconnected;
    case TransportState::Reconnecting:
      return ArmConnectionState::Reconnecting;
    case TransportState::Closed:
      return ArmConnectionState::Closed;
    default:
      break;
  }
  *lease = endpoint_.leaseStatus();
  // With the transport up, whether the lease is held alone decides between Ready and
  // ControlUnavailable.
  return quellor::leaseHeld(lease->state) ? ArmConnectionState::Ready
                                          : ArmConnectionState::ControlUnavailable;
}

}  // namespace tavrel
