/*
 * Implements the public handles by forwarding each call to the connection's ArmImpl. Arm and
 * Gripper each keep a shared_ptr to it. Each control start first asks the connection to prepare
 * the mode, then builds an ActiveControl whose reader and writer closures hold their own copies of
 * that pointer, so a started handle keeps the connection alive by itself. Arm refuses a null
 * connection and creates its Gripper immediately. ArmControl holds only a raw pointer and returns
 * idle figures when that pointer is null.
 */
#include "sdk/arm.h"

#include <stdexcept>

#include "sdk/arm_impl.h"

namespace tavrel {

namespace {

// Mode numbers of SetArmControlMode.
constexpr std::uint8_t kModeMit = 1;
// The Cartesian starts below send kModeMit (1) rather than a mode number of their own.
constexpr std::uint8_t kModePosVel = 2;
constexpr std::uint8_t kModeVel = 3;
constexpr std::uint8_t kModePvt = 4;

// A handle whose reader and writer each hold their own reference to the connection.
template <class T, void (ArmImpl::*Send)(const T&)>
std::unique_ptr<ActiveControl<T>> makeControl(const std::shared_ptr<ArmImpl>& impl) {
  // impl is captured by value in both lambdas, so each holds its own reference. Send is a
  // member-function pointer fixed at compile time, for example &ArmImpl::sendJointVel for
  // JointVel.
  return std::make_unique<ActiveControl<T>>([impl] { return impl->readOnce(); },
                                            [impl](const T& c) { ((*impl).*Send)(c); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Gripper

Gripper::Gripper(std::shared_ptr<ArmImpl> impl) : impl_(std::move(impl)) {}
Gripper::~Gripper() = default;

GripperState Gripper::readOnce() const {
  // With no connection, returns an all-zero state instead of dereferencing.
  if (!impl_) return GripperState{};
  // Reads the full sample and so consumes the same unread mark as Arm::readOnce; only the three
  // gripper fields are kept.
  const ArmState s = impl_->readOnce();
  return GripperState{s.gripper_q, s.gripper_dq, s.gripper_tau};
}

std::unique_ptr<ActiveControl<JointMIT>> Gripper::startJointMITControl() {
  // Runs before the handle is made, so if it throws, no ActiveControl exists.
  impl_->prepareGripperControl();
  return makeControl<JointMIT, &ArmImpl::sendGripperMIT>(impl_);
}

// ---------------------------------------------------------------------------------------------
// Arm

Arm::Arm(std::shared_ptr<ArmImpl> impl) : impl_(std::move(impl)) {
  // Throws before gripper_ is created, so an Arm never holds a Gripper without a connection.
  if (!impl_) throw std::invalid_argument("Arm needs a connection");
  // Made here rather than on the first gripper() call, so that call is safe from any thread.
  gripper_ = std::make_unique<Gripper>(impl_);
}
Arm::~Arm() = default;

void Arm::enable() {
  impl_->enable();
}
void Arm::disable() {
  impl_->disable();
}
void Arm::drag() {
  impl_->drag();
}
void Arm::home() {
  impl_->home();
}
void Arm::automaticErrorRecovery() {
  impl_->automaticErrorRecovery();
}
void Arm::stop() {
  impl_->stop();
}

ArmState Arm::readOnce() {
  return impl_->readOnce();
}
ArmDiagnostics Arm::readDiagnostics() {
  return impl_->readDiagnostics();
}

std::uint32_t Arm::firmwarePeriodUs() const {
  return impl_->firmwarePeriodUs();
}
const DeviceInfo& Arm::deviceInfo() const {
  return impl_->deviceInfo();
}
const DeviceSettings& Arm::deviceSettings() const {
  return impl_->deviceSettings();
}

std::optional<float> Arm::readMotorRegister(std::uint8_t joint, MotorRegister reg) {
  return impl_->readMotorRegister(joint, reg);
}
bool Arm::writeMotorRegister(std::uint8_t joint, MotorRegister reg, float value) {
  return impl_->writeMotorRegister(joint, reg, value);
}
bool Arm::storeParameters(std::uint8_t joint) {
  return impl_->storeParameters(joint);
}
bool Arm::setZeroPoint(std::uint8_t joint) {
  return impl_->setZeroPoint(joint);
}
bool Arm::setCustomName(const std::string& name) {
  return impl_->setCustomName(name);
}
bool Arm::setDeviceSettings(const DeviceSettings& settings) {
  return impl_->setDeviceSettings(settings);
}

ArmConnectionState Arm::connectionState() const {
  // A null connection reports Closed instead of dereferencing.
  return impl_ ? impl_->connectionState() : ArmConnectionState::Closed;
}

bool Arm::waitUntilReady(std::int64_t timeout_ms) {
  return impl_ ? impl_->waitUntilReady(timeout_ms) : false;
}

Gripper& Arm::gripper() {
  return *gripper_;
}

std::unique_ptr<ActiveControl<JointMIT>> Arm::startJointMITControl() {
  // The capability bit and the mode number travel together. On a refusal this throws, and
  // makeControl is never reached.
  impl_->prepareArmControl(capability::kJointMit, kModeMit);
  return makeControl<JointMIT, &ArmImpl::sendJointMIT>(impl_);
}

std::unique_ptr<ActiveControl<JointPosVel>> Arm::startJointPosVelControl() {
  impl_->prepareArmControl(capability::kJointPosVel, kModePosVel);
  return makeControl<JointPosVel, &ArmImpl::sendJointPosVel>(impl_);
}

std::unique_ptr<ActiveControl<JointVel>> Arm::startJointVelControl() {
  impl_->prepareArmControl(capability::kJointVel, kModeVel);
  return makeControl<JointVel, &ArmImpl::sendJointVel>(impl_);
}

std::unique_ptr<ActiveControl<JointPVT>> Arm::startJointPVTControl() {
  impl_->prepareArmControl(capability::kJointPvt, kModePvt);
  return makeControl<JointPVT, &ArmImpl::sendJointPVT>(impl_);
}

std::unique_ptr<ActiveControl<CartesianPose>> Arm::startCartesianPoseControl() {
  // Shares mode 1 with joint MIT but checks its own capability bit.
  impl_->prepareArmControl(capability::kCartesianPose, kModeMit);
  return makeControl<CartesianPose, &ArmImpl::sendCartesianPose>(impl_);
}

std::unique_ptr<ActiveControl<CartesianVelocities>> Arm::startCartesianVelocityControl() {
  impl_->prepareArmControl(capability::kCartesianVelocities, kModeMit);
  return makeControl<CartesianVelocities, &ArmImpl::sendCartesianVelocities>(impl_);
}

// ---------------------------------------------------------------------------------------------
// ArmControl

Duration ArmControl::firmwarePeriod() const {
  // Dividing by 1000.0 turns microseconds into fractional milliseconds; for example, 2000 µs gives
  // Duration{2.0}, which is 2 ms.
  const std::uint32_t us = impl_ != nullptr ? impl_->firmwarePeriodUs() : 2000;
  return Duration{us / 1000.0};
}

Duration ArmControl::stateAge() const {
  // Returns a zero Duration when there is no connection.
  return impl_ != nullptr ? impl_->stateAge() : Duration{};
}

Duration ArmControl::estimatedLatency() const {
  return impl_ != nullptr ? impl_->estimatedLatency() : Duration{};
}

double ArmControl::receiveJitterUs() const {
  return impl_ != nullptr ? impl_->receiveJitterUs() : 0.0;
}

double ArmControl::receiveHz() const {
  return impl_ != nullptr ? impl_->receiveHz() : 0.0;
}

}  // namespace tavrel
