// Public handles of a connected arm: Arm (the connection and every device operation), Gripper,
// ActiveControl<T> (one started control mode) and ArmControl (receive-timing figures).
//
// All of them forward to the connection's one ArmImpl. The Arm, its Gripper and the closures of
// every ActiveControl<T> share ownership of it, so a connection lives until the last of them is
// gone; dropping the last one releases the control lease and closes the transport.
//
// Threads: every method may be called from any caller thread. Handles are destroyed on caller
// threads only.
//
// Usage:
//   std::unique_ptr<tavrel::Arm> arm = tavrel::Arm::create("udp://127.0.0.1:5080");
//   if (!arm) return 1;                       // create wrote the reason to stderr
//   arm->enable();                            // throws CommandException when refused
//   auto control = arm->startJointMITControl();
//   tavrel::JointMIT cmd;
//   for (int i = 0; i < 1000; ++i) {
//     const tavrel::ArmState s = control->readOnce();
//     cmd.q = s.q;                            // hold the current pose
//     cmd.kp.fill(20.0f);
//     control->writeOnce(cmd);                // one realtime command, no wait
//   }
//   arm->disable();                           // the lease goes with the last handle
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/connect.h"
#include "link/records/records.h"

namespace tavrel {

class ArmImpl;

// One started control mode. readOnce returns the newest state sample that no reader of this
// connection has returned yet (all zeros when none arrived since); writeOnce queues one command
// message and throws CommandException when it is refused (for example without a control lease,
// or for a non-finite value). Stays usable after its Arm is destroyed.
template <class T>
class ActiveControl {
 public:
  using Reader = std::function<ArmState()>;
  using Writer = std::function<void(const T&)>;

  ActiveControl(Reader reader, Writer writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}

  ArmState readOnce() const { return reader_(); }
  void writeOnce(const T& command) const { writer_(command); }

 private:
  Reader reader_;
  Writer writer_;
};

class Gripper {
 public:
  explicit Gripper(std::shared_ptr<ArmImpl> impl);
  ~Gripper();

  // Gripper part of the newest unread sample; consumes the same mark as every other reader.
  // Zeros when no new sample arrived.
  GripperState readOnce() const;
  // Throws CommandException: "firmware does not advertise this gripper command capability"
  // (nothing sent), or the failure of "SetArmMode(Pc)" or "SetGripperControlMode".
  std::unique_ptr<ActiveControl<JointMIT>> startJointMITControl();

 private:
  std::shared_ptr<ArmImpl> impl_;
};

class Arm {
 public:
  // --- Connection factories: the ways to obtain an Arm --------------------------------------
  // Each blocks the calling thread for the whole handshake and yields a new, independent
  // connection.
  //
  // Connects to "usb://[VID:PID][/SERIAL | ?port=P1.P2]" (exactly one attached device must
  // match), "serial://PORT" (115200 baud) or "udp://HOST[:PORT]" (HOST is the local address to
  // bind; PORT defaults to 5080). Never throws for a failed connection: it writes one line
  // naming the failure to standard error and returns null.
  static std::unique_ptr<Arm> create(const std::string& uri);
  // Connects to a discovered USB device. A descriptor already known to be unusable (permission
  // denied, busy, disconnected, incompatible) is refused without opening anything. Never throws:
  // failures are ConnectResult codes with a cause and a message.
  static ConnectResult connectDevice(const DeviceDescriptor& device);
  // Discovers (probing only for a custom name or firmware type), selects the one device the
  // selector names and connects to it. Never throws.
  static ConnectResult connectBySelector(const DeviceSelector& selector);
  // The only compatible device attached.
  static ConnectResult connect();

  // Wraps an established connection; the connection factories are the ones to call this.
  // Throws std::invalid_argument for a null connection.
  explicit Arm(std::shared_ptr<ArmImpl> impl);
  ~Arm();
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;

  // Blocking actions; throw CommandException ("Enable failed (endpoint=10, domain=0, link=0)").
  void enable();
  void disable();
  void drag();
  // Up to about 13 s: extends the lease, homes, restores it.
  void home();
  // ClearFaults, then ClearError for every joint; stops at the first failure.
  void automaticErrorRecovery();
  // No effect: started handles keep working.
  void stop();

  // Newest unread state sample (all zeros when none); never fails.
  ArmState readOnce();
  ArmDiagnostics readDiagnostics();

  // Cached at connection time. The references stay valid as long as the Arm; setCustomName and
  // setDeviceSettings rewrite them, so do not read them while another thread runs those.
  std::uint32_t firmwarePeriodUs() const;
  const DeviceInfo& deviceInfo() const;
  const DeviceSettings& deviceSettings() const;

  // Joints are numbered 1 to 7. These never throw: a refused argument (nothing is sent) and a
  // failed request alike give false or empty.
  std::optional<float> readMotorRegister(std::uint8_t joint, MotorRegister reg);
  bool writeMotorRegister(std::uint8_t joint, MotorRegister reg, float value);
  bool storeParameters(std::uint8_t joint);
  bool setZeroPoint(std::uint8_t joint);
  // At most 31 bytes; the cached identity is reloaded afterwards.
  bool setCustomName(const std::string& name);
  // The cache takes the settings the device answers with (it may clamp them).
  bool setDeviceSettings(const DeviceSettings& settings);

  ArmConnectionState connectionState() const;
  // Re-acquires a lost lease until the connection is ready or the time-out passes. False at once
  // for a negative time-out or a closed transport; 0 checks once.
  bool waitUntilReady(std::int64_t timeout_ms);

  // The same object on every call, valid as long as the Arm.
  Gripper& gripper();

  // Each start checks the firmware's capability bit ("firmware does not advertise this arm
  // command capability", nothing sent), sets the arm mode and, when it differs from the cached
  // one, the control mode; failures throw CommandException and no handle is made. Earlier
  // handles stay valid.
  std::unique_ptr<ActiveControl<JointMIT>> startJointMITControl();
  std::unique_ptr<ActiveControl<JointPosVel>> startJointPosVelControl();
  std::unique_ptr<ActiveControl<JointVel>> startJointVelControl();
  std::unique_ptr<ActiveControl<JointPVT>> startJointPVTControl();
  std::unique_ptr<ActiveControl<CartesianPose>> startCartesianPoseControl();
  std::unique_ptr<ActiveControl<CartesianVelocities>> startCartesianVelocityControl();

 private:
  std::shared_ptr<ArmImpl> impl_;
  std::unique_ptr<Gripper> gripper_;  // destroyed before impl_ is released
};

// Receive-timing figures of a connection. Holds no ownership: it must not outlive the ArmImpl
// it points to. Without one every figure is its idle value.
class ArmControl {
 public:
  explicit ArmControl(ArmImpl* impl = nullptr) noexcept : impl_(impl) {}

  Duration firmwarePeriod() const;  // 2 ms without a connection
  Duration stateAge() const;        // since the newest sample; 0 before any
  Duration estimatedLatency() const;
  double receiveJitterUs() const;
  double receiveHz() const;  // 0 until four intervals are known
  void finishMotion() noexcept {}
  void stopControl() noexcept {}

 private:
  ArmImpl* impl_;
};

}  // namespace tavrel
