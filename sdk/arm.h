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
// Each method states its failures once, in a comment starting "Fails:".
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
// message without waiting for the device. Stays usable after its Arm is destroyed.
template <class T>
class ActiveControl {
 public:
  using Reader = std::function<ArmState()>;
  using Writer = std::function<void(const T&)>;

  ActiveControl(Reader reader, Writer writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}

  // Fails: never.
  ArmState readOnce() const { return reader_(); }
  // Fails: throws CommandException when the send is refused (for example no control lease
  // held, a non-finite value, a missing capability, a full outbox or a stopped connection).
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
  // Fails: never.
  GripperState readOnce() const;
  // Sets the arm mode and the gripper control mode 1 (sent only when it differs from the cached
  // one); no handle is made on failure.
  // Fails: throws CommandException: "firmware does not advertise this gripper command
  // capability" (nothing sent), or the failure of "SetArmMode(Pc)" or "SetGripperControlMode".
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
  // bind; PORT defaults to 5080).
  // Fails: returns null and writes one line naming the failure to standard error; never throws.
  static std::unique_ptr<Arm> create(const std::string& uri);
  // Connects to a discovered USB device. A descriptor already known to be unusable (permission
  // denied, busy, disconnected, incompatible) is refused without opening anything.
  // Fails: a ConnectResult without an arm, with its code, cause and message; never throws.
  static ConnectResult connectDevice(const DeviceDescriptor& device);
  // Discovers (probing only for a custom name or firmware type), selects the one device the
  // selector names and connects to it.
  // Fails: a ConnectResult without an arm (the ambiguous matches included); never throws.
  static ConnectResult connectBySelector(const DeviceSelector& selector);
  // The only compatible device attached.
  // Fails: as connectBySelector with an empty selector; never throws.
  static ConnectResult connect();

  // Wraps an established connection; the connection factories are the ones to call this.
  // Fails: throws std::invalid_argument for a null connection.
  explicit Arm(std::shared_ptr<ArmImpl> impl);
  ~Arm();
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;

  // Blocking actions: each sets the arm mode and waits for the device's answer.
  // Fails: throws CommandException when the request cannot be queued, the device refuses it or
  // does not answer in time ("Enable failed (endpoint=10, domain=0, link=0)").
  void enable();
  void disable();
  void drag();
  // Up to about 13 s: extends the lease, homes, restores it (also after a failed Home).
  // Fails: throws CommandException labelled "ExtendControlLeaseForHome", "Home" or
  // "RestoreControlLeaseAfterHome", as the blocking actions.
  void home();
  // ClearFaults, then ClearError for every joint.
  // Fails: throws the CommandException of the first failed request ("ClearFaults" or
  // "ClearError"); the rest are not sent.
  void automaticErrorRecovery();
  // No effect: started handles keep working.
  // Fails: never.
  void stop();

  // Newest unread state sample (all zeros when none).
  // Fails: never.
  ArmState readOnce();
  // Newest diagnostics record (all zeros before the first).
  // Fails: never.
  ArmDiagnostics readDiagnostics();

  // Cached at connection time. The references stay valid as long as the Arm; setCustomName and
  // setDeviceSettings rewrite them, so do not read them while another thread runs those.
  // Fails: never.
  std::uint32_t firmwarePeriodUs() const;
  const DeviceInfo& deviceInfo() const;
  const DeviceSettings& deviceSettings() const;

  // Joints are numbered 1 to 7; each waits for the device's answer. A refused argument sends
  // nothing; the causes of a failure cannot be told apart.
  // Fails: empty for a joint outside 1 to 7, a failed or unanswered request or a non-finite
  // answer; never throws.
  std::optional<float> readMotorRegister(std::uint8_t joint, MotorRegister reg);
  // Fails: false for a joint outside 1 to 7, a non-finite value or a failed or unanswered
  // request; never throws.
  bool writeMotorRegister(std::uint8_t joint, MotorRegister reg, float value);
  // Fails: false for a joint outside 1 to 7 or a failed or unanswered request; never throws.
  bool storeParameters(std::uint8_t joint);
  bool setZeroPoint(std::uint8_t joint);
  // At most 31 bytes; the cached identity is reloaded afterwards.
  // Fails: false for a longer name, a failed or unanswered request, or a failed reload (the
  // device then has the name, the cache the old identity); never throws.
  bool setCustomName(const std::string& name);
  // The cache takes the settings the device answers with (it may clamp them).
  // Fails: false for a failed or unanswered request, the cache unchanged; never throws.
  bool setDeviceSettings(const DeviceSettings& settings);

  // Fails: never.
  ArmConnectionState connectionState() const;
  // Re-acquires a lost lease until the connection is ready or the time-out passes; 0 checks
  // once.
  // Fails: false at once for a negative time-out or a closed transport, else false when not
  // ready by the time-out; never throws.
  bool waitUntilReady(std::int64_t timeout_ms);

  // The same object on every call, valid as long as the Arm.
  // Fails: never.
  Gripper& gripper();

  // Each start checks the firmware's capability bit, sets the arm mode and, when it differs
  // from the cached one, the control mode; no handle is made on failure. Earlier handles stay
  // valid.
  // Fails: throws CommandException: "firmware does not advertise this arm command capability"
  // (nothing sent), or the failure of "SetArmMode(Pc)" or "SetArmControlMode".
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
// Fails: never, for every method.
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
