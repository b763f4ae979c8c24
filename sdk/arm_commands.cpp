// ArmImpl's command layer: blocking actions, queries and writes, streaming sends, control-mode
// preparation and readiness. Request time-outs are the Endpoint's; waits are longer, so that a
// dispatched request normally ends by the Endpoint's own time-out first.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "sdk/arm_impl.h"
#include "sdk/exceptions.h"

namespace tavrel {

using quellor::EndpointStatus;
using quellor::RequestResult;
using quellor::SubmitResult;

namespace {

// Each *TimeoutMs value travels with its request, and the matching *WaitMs bounds the local wait.
// The pairs are 500/750, 1000/1500 and 10000/10500.
constexpr std::uint32_t kActionTimeoutMs = 500;
constexpr std::int64_t kActionWaitMs = 750;
constexpr std::uint32_t kLeaseTimeoutMs = 1000;
constexpr std::int64_t kLeaseWaitMs = 1500;
// kLeaseMs is the normal lease length, requested by waitUntilReady and restored by home.
// kHomeLeaseMs (15000) covers the Home request's 10500 ms wait.
constexpr std::uint32_t kLeaseMs = 2000;
constexpr std::uint32_t kHomeLeaseMs = 15000;
constexpr std::uint32_t kHomeTimeoutMs = 10000;
constexpr std::int64_t kHomeWaitMs = 10500;
// How long a lease acquisition waits for a renewal under way to finish before giving up.
constexpr auto kLeaseSettleLimit = std::chrono::milliseconds(500);

// Joints are numbered 1..7 by callers; 0 and 8 or more are refused. Callers subtract one before
// sending, so joint 1 goes out as 0.
bool validJoint(std::uint8_t joint) noexcept {
  return joint >= 1 && joint <= 7;
}

// Out of line so that the send paths stay small; the text is built only on failure.
[[noreturn, gnu::cold, gnu::noinline]] void throwSendFailure(const char* label,
                                                             EndpointStatus status) {
  // No RequestResult is passed, so the text carries only the endpoint status.
  throw CommandException(describeFailure(label, status));
}

// Any status other than Ok throws. The success path is a single compare with no string work.
inline void checkSend(EndpointStatus status, const char* label) {
  if (status != EndpointStatus::Ok) [[unlikely]]
    throwSendFailure(label, status);
}

// The host time stamp that every streaming command carries, read just before its send.
inline std::uint64_t hostStamp() noexcept {
  return static_cast<std::uint64_t>(nowUs());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Waiting

void ArmImpl::awaitCommand(SubmitResult submitted, std::int64_t wait_ms, std::string_view label) {
  // A failed submission has no op_id to wait on, so it throws at once with the submit status and
  // no device or link codes.
  if (submitted.status != EndpointStatus::Ok) {
    throw CommandException(describeFailure(label, submitted.status));
  }
  RequestResult r{};
  // Only WrongState from the wait gives the request up. Any other wait status, Ok included, falls
  // through to takeResult, whose status alone decides success.
  if (endpoint_.wait(submitted.op_id, wait_ms, &r) == EndpointStatus::WrongState) {
    // Nobody will take this result: let its slot free itself when the request ends.
    endpoint_.abandon(submitted.op_id);
    throw CommandException(describeFailure(label, EndpointStatus::WrongState, &r));
  }
  // takeResult fills r, so the thrown text includes device_status and link_error.
  const EndpointStatus t = endpoint_.takeResult(submitted.op_id, &r);
  if (t != EndpointStatus::Ok) throw CommandException(describeFailure(label, t, &r));
}

// Runs the same sequence as awaitCommand but reports failure as false. That lets home call it
// inside a catch handler without replacing the exception in flight.
bool ArmImpl::tryAwaitCommand(SubmitResult submitted, std::int64_t wait_ms) noexcept {
  if (submitted.status != EndpointStatus::Ok) return false;
  RequestResult r{};
  if (endpoint_.wait(submitted.op_id, wait_ms, &r) == EndpointStatus::WrongState) {
    endpoint_.abandon(submitted.op_id);
    return false;
  }
  return endpoint_.takeResult(submitted.op_id, &r) == EndpointStatus::Ok;
}

// A lease request is refused (3) while another one, such as the Endpoint's own renewal, is
// queued or under way. Renewals are short, so wait for it to settle and ask again.
SubmitResult ArmImpl::acquireLeaseSettled(std::uint32_t lease_ms, std::uint32_t timeout_ms) {
  // The deadline is fixed once, before the first attempt, so all retries together last about 500
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + kLeaseSettleLimit;
  for (;;) {
    const SubmitResult s = endpoint_.acquireControlLease(lease_ms, timeout_ms);
    // Ok and any hard failure return at once. A WrongState past the deadline is returned too, so
    // the caller's awaitCommand throws with it.
    if (s.status != EndpointStatus::WrongState || std::chrono::steady_clock::now() >= deadline) {
      return s;
    }
    // Retries at 1 ms spacing. For example, a renewal that settles after 3 ms is followed by a
    // granted request on roughly the fourth attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------------------------------------
// Blocking actions

void ArmImpl::enable() {
  // Mode 0 is also what setArmModePc sends; only the failure label differs.
  awaitCommand(endpoint_.setArmMode(0, kActionTimeoutMs), kActionWaitMs, "Enable");
}

void ArmImpl::drag() {
  awaitCommand(endpoint_.setArmMode(1, kActionTimeoutMs), kActionWaitMs, "Drag");
}

void ArmImpl::disable() {
  awaitCommand(endpoint_.setArmMode(2, kActionTimeoutMs), kActionWaitMs, "Disable");
}

void ArmImpl::setArmModePc() {
  awaitCommand(endpoint_.setArmMode(0, kActionTimeoutMs), kActionWaitMs, "SetArmMode(Pc)");
}

// mode_mutex_ is held across the request and its wait, so two callers cannot send concurrently. A
// second caller asking for the same mode returns at the cache check. If awaitCommand throws, the
// cache is left as it was, so the next call sends again.
void ArmImpl::setArmControlMode(std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(mode_mutex_);
  if (arm_mode_valid_ && arm_mode_ == mode) return;
  awaitCommand(endpoint_.setArmControlMode(mode, kActionTimeoutMs), kActionWaitMs,
               "SetArmControlMode");
  arm_mode_ = mode;
  arm_mode_valid_ = true;
}

// Same caching as setArmControlMode, with its own cached value and valid flag under the same
// mutex.
void ArmImpl::setGripperControlMode(std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(mode_mutex_);
  if (gripper_mode_valid_ && gripper_mode_ == mode) return;
  awaitCommand(endpoint_.setGripperControlMode(mode, kActionTimeoutMs), kActionWaitMs,
               "SetGripperControlMode");
  gripper_mode_ = mode;
  gripper_mode_valid_ = true;
}

// ClearFaults goes first. Any throw ends the loop, so joints after a failing one are not cleared.
// Joint indices here are sent as they are, with no minus-one conversion.
void ArmImpl::automaticErrorRecovery() {
  awaitCommand(endpoint_.clearFaults(kActionTimeoutMs), kActionWaitMs, "ClearFaults");
  for (std::uint8_t joint = 0; joint < 6; ++joint) {
    awaitCommand(endpoint_.clearError(joint, kActionTimeoutMs), kActionWaitMs, "ClearError");
  }
}

// Three requests in strict order: long lease, Home, normal lease. Each lease change goes through
// acquireLeaseSettled so that a renewal under way does not refuse it.
void ArmImpl::home() {
  // The held lease is extended to cover the motion, then shortened again.
  awaitCommand(acquireLeaseSettled(kHomeLeaseMs, kLeaseTimeoutMs), kLeaseWaitMs,
               "ExtendControlLeaseForHome");
  try {
    awaitCommand(endpoint_.home(kHomeTimeoutMs), kHomeWaitMs, "Home");
  } catch (const CommandException&) {
    tryAwaitCommand(acquireLeaseSettled(kLeaseMs, kLeaseTimeoutMs), kLeaseWaitMs);
    throw;
  }
  // Reached only after a successful Home. A failed restore still throws here, with its own label.
  awaitCommand(acquireLeaseSettled(kLeaseMs, kLeaseTimeoutMs), kLeaseWaitMs,
               "RestoreControlLeaseAfterHome");
}

// ---------------------------------------------------------------------------------------------
// Control-mode preparation

void ArmImpl::prepareArmControl(std::uint64_t capability_bit, std::uint8_t mode) {
  // The capabilities are copied under cache_mutex_, and the lock is released before any request.
  // Because of this the cache lock is never held together with mode_mutex_.
  std::uint64_t caps;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    caps = device_info_.capabilities;
  }
  // Checked before anything is submitted, so a missing capability sends nothing.
  if ((caps & capability_bit) == 0) {
    throw CommandException("firmware does not advertise this arm command capability");
  }
  // SetArmMode(Pc) is sent on every preparation; only the control mode that follows is skipped
  // when cached.
  setArmModePc();
  setArmControlMode(mode);
}

void ArmImpl::prepareGripperControl() {
  std::uint64_t caps;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    caps = device_info_.capabilities;
  }
  if ((caps & capability::kGripperMit) == 0) {
    throw CommandException("firmware does not advertise this gripper command capability");
  }
  setArmModePc();
  // Goes through the gripper mode cache, so repeated preparations send mode 1 only once.
  setGripperControlMode(1);
}

// ---------------------------------------------------------------------------------------------
// Queries and writes

std::optional<float> ArmImpl::readMotorRegister(std::uint8_t joint, MotorRegister reg) {
  // A refused joint returns empty without submitting anything.
  if (!validJoint(joint)) return std::nullopt;
  const SubmitResult s = endpoint_.readMotorRegister(
      static_cast<std::uint8_t>(joint - 1), static_cast<std::uint8_t>(reg), kActionTimeoutMs);
  if (s.status != EndpointStatus::Ok) return std::nullopt;
  RequestResult r{};
  // The wait status is kept, not acted on. takeMotorRegister runs even after a failed wait, so
  // that a WrongState take can abandon the request.
  const EndpointStatus w = endpoint_.wait(s.op_id, kActionWaitMs, &r);
  float value = 0.0f;
  const EndpointStatus t = endpoint_.takeMotorRegister(s.op_id, &r, &value);
  if (t == EndpointStatus::WrongState) endpoint_.abandon(s.op_id);
  // A NaN or infinite register value is reported as a failure, so callers only ever receive finite
  // values.
  if (w != EndpointStatus::Ok || t != EndpointStatus::Ok || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool ArmImpl::writeMotorRegister(std::uint8_t joint, MotorRegister reg, float value) {
  // A non-finite value is refused before anything is sent.
  if (!validJoint(joint) || !std::isfinite(value)) return false;
  return tryAwaitCommand(
      endpoint_.writeMotorRegister(static_cast<std::uint8_t>(joint - 1),
                                   static_cast<std::uint8_t>(reg), value, kActionTimeoutMs),
      kActionWaitMs);
}

bool ArmImpl::setZeroPoint(std::uint8_t joint) {
  if (!validJoint(joint)) return false;
  return tryAwaitCommand(
      endpoint_.setZeroPoint(static_cast<std::uint8_t>(joint - 1), kActionTimeoutMs),
      kActionWaitMs);
}

bool ArmImpl::storeParameters(std::uint8_t joint) {
  if (!validJoint(joint)) return false;
  return tryAwaitCommand(
      endpoint_.storeParameters(static_cast<std::uint8_t>(joint - 1), kActionTimeoutMs),
      kActionWaitMs);
}

// The name is passed as raw bytes with its size; no terminator is sent or needed.
bool ArmImpl::setCustomName(std::string_view name) {
  const SubmitResult s = endpoint_.setCustomName(reinterpret_cast<const std::uint8_t*>(name.data()),
                                                 name.size(), kActionTimeoutMs);
  if (!tryAwaitCommand(s, kActionWaitMs)) return false;
  // refreshDeviceInfo throws ProtocolException, and it is caught here to keep this method
  // exception-free. A false result therefore does not mean the name was refused.
  try {
    refreshDeviceInfo();
  } catch (const std::exception&) {
    return false;  // the device took the name; only the reload failed
  }
  return true;
}

bool ArmImpl::setDeviceSettings(const DeviceSettings& settings) {
  const SubmitResult s = endpoint_.setDeviceSettings(settings, kActionTimeoutMs);
  if (s.status != EndpointStatus::Ok) return false;
  RequestResult r{};
  const EndpointStatus w = endpoint_.wait(s.op_id, kActionWaitMs, &r);
  // The settings the device answers with are cached, not the ones requested.
  DeviceSettings adopted;
  const EndpointStatus t = endpoint_.takeDeviceSettings(s.op_id, &r, &adopted);
  if (t == EndpointStatus::WrongState) endpoint_.abandon(s.op_id);
  if (w != EndpointStatus::Ok || t != EndpointStatus::Ok) return false;
  // The settings record and the period are updated together under cache_mutex_. The period is also
  // atomic, so streaming sends read it without the lock.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  device_settings_ = adopted;
  firmware_period_us_.store(adopted.firmware_period_us);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Streaming sends

void ArmImpl::sendJointMIT(const JointMIT& command) {
  const std::uint64_t now = hostStamp();
  // The MIT, Cartesian and gripper sends pass the current firmware period; the position-velocity,
  // velocity and PVT sends do not. A relaxed load suffices because only the value itself is used.
  checkSend(endpoint_.sendJointMitCommand(command,
                                          firmware_period_us_.load(std::memory_order_relaxed), now),
            "JointMitCommand");
}

void ArmImpl::sendJointPosVel(const JointPosVel& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendJointPositionVelocityCommand(command, now),
            "JointPositionVelocityCommand");
}

void ArmImpl::sendJointVel(const JointVel& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendJointVelocityCommand(command, now), "JointVelocityCommand");
}

void ArmImpl::sendJointPVT(const JointPVT& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendJointPvtCommand(command, now), "JointPvtCommand");
}

void ArmImpl::sendCartesianPose(const CartesianPose& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendCartesianPoseCommand(
                command, firmware_period_us_.load(std::memory_order_relaxed), now),
            "CartesianPoseCommand");
}

void ArmImpl::sendCartesianVelocities(const CartesianVelocities& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendCartesianVelocityCommand(
                command, firmware_period_us_.load(std::memory_order_relaxed), now),
            "CartesianVelocityCommand");
}

void ArmImpl::sendGripperMIT(const JointMIT& command) {
  const std::uint64_t now = hostStamp();
  checkSend(endpoint_.sendGripperMitCommand(
                command, firmware_period_us_.load(std::memory_order_relaxed), now),
            "GripperMitCommand");
}

// ---------------------------------------------------------------------------------------------
// Readiness

ArmImpl::Readiness ArmImpl::readiness() {
  // connectionState writes the lease only when the transport is connected. Only the Ready case,
  // which comes solely from that path, reads it.
  quellor::LeaseStatus lease;
  switch (connectionState(&lease)) {
    case ArmConnectionState::Ready:
      // A renewal sent again after a failure may find the device gone (a serial port reports
      // no state of its own): wait for its answer, or for the expiry and a new lease.
      return lease.renewal_retrying ? Readiness::Pending : Readiness::Ready;
    case ArmConnectionState::ControlUnavailable:
      return Readiness::NoLease;
    case ArmConnectionState::Closed:
      return Readiness::Closed;
    // Covers Disconnected and Reconnecting.
    default:
      return Readiness::Pending;  // no lease request until the transport is back
  }
}

bool ArmImpl::waitUntilReady(std::int64_t timeout_ms) {
  // A negative time-out fails at once. Zero still checks readiness at least once.
  if (timeout_ms < 0) return false;
  using clock = std::chrono::steady_clock;
  // Far enough to mean "forever" while staying clear of overflow.
  constexpr std::int64_t kForeverMs = 100LL * 365 * 24 * 3600 * 1000;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kForeverMs));
  // Clamped at zero, so a passed deadline gives 0 rather than a negative wait.
  const auto msLeft = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return std::max<std::int64_t>(0, left.count());
  };
  for (;;) {
    const Readiness r = readiness();
    // A closed transport returns false without waiting out the time-out.
    if (r == Readiness::Closed) return false;
    if (r == Readiness::Ready) return true;
    // Checked before acquiring, so no lease request is sent once the deadline has passed.
    if (clock::now() >= deadline) break;
    // The lease is acquired directly here, not through acquireLeaseSettled. A WrongState refusal
    // is not Ok, so it is skipped and the next loop simply polls again.
    if (r == Readiness::NoLease) {
      // Refused with 3 while another lease request is under way: just poll again.
      const SubmitResult s = endpoint_.acquireControlLease(kLeaseMs, kActionTimeoutMs);
      // The wait is the shorter of 750 ms and the time left; with 200 ms left, it waits 200 ms.
      if (s.status == EndpointStatus::Ok && tryAwaitCommand(s, std::min(kActionWaitMs, msLeft()))) {
        return true;
      }
    }
    if (clock::now() >= deadline) break;
    // Polls every 50 ms, shortened near the deadline. With 20 ms left, it sleeps 20 ms.
    const std::int64_t pause = std::min<std::int64_t>(50, msLeft());
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  // One last check after the deadline, so a lease granted during the final pause still counts as
  // ready.
  return readiness() == Readiness::Ready;
}

}  // namespace tavrel
