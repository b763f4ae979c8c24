// ArmImpl: the one connection object behind Arm, Gripper, ActiveControl<T> and ArmControl.
//
// It owns the connection's Transport, holds the Endpoint by value, and keeps what the SDK knows
// about the arm between calls: the newest state sample and diagnostics pushed by the device, the
// identity and settings read at connection time, the cached control modes and the receive-timing
// statistics. Always created through std::make_shared; never copied or moved.
//
// Threads: every method may be called from any caller thread. The Endpoint's worker calls
// onArmState and onDiagnostics. Locks: state (mailbox, diagnostics), cache (identity and
// settings writes), mode (held across a control-mode request and its wait, before the Endpoint's
// own mutex) and timing (statistics); no two of them are ever held together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/endpoint/transport.h"
#include "link/endpoint/endpoint.h"
#include "sdk/receive_stats.h"
#include "link/records/records.h"

namespace tavrel {

// The failure text of a request: "<label> failed (endpoint=N)", and with a result
// "<label> failed (endpoint=N, domain=D, link=L)".
std::string describeFailure(std::string_view label, quellor::EndpointStatus status,
                            const quellor::RequestResult* result = nullptr);

class ArmImpl {
 public:
  // The whole handshake: opens the transport, starts the worker, reads and verifies the identity
  // (protocol 0.0.x; expected_usb_serial against the firmware serial when both are non-empty),
  // acquires a 2,000 ms control lease and reads the settings. On failure everything started is
  // stopped, the transport is deleted, and one of these is thrown:
  //   NetworkException       no transport; a transport open that failed with a cause
  //   ProtocolException      endpoint set-up; GetDeviceInfo or GetDeviceSettings failed
  //   IncompatibleVersionException  protocol version not 0.0.x; serial mismatch
  //   CommandException       the control lease was not granted
  ArmImpl(std::unique_ptr<Transport> transport, std::string expected_usb_serial);
  // Releases a held lease (100 ms request, 250 ms wait, failures ignored), stops the endpoint
  // (closes the transport, joins the worker) and deletes the transport. Never throws; must not
  // run on the worker thread.
  ~ArmImpl();
  ArmImpl(const ArmImpl&) = delete;
  ArmImpl& operator=(const ArmImpl&) = delete;

  // --- Stream intake (worker thread; never throw; null user pointer ignored) -----------------
  static void onArmState(void* user, const quellor::ArmStateSample* sample) noexcept;
  static void onDiagnostics(void* user, const ArmDiagnostics* diagnostics) noexcept;
  // Byte-stream glue for transports that are not direct.
  static void onTransportData(void* user, const std::uint8_t* data, std::size_t size) noexcept;
  static int transportSink(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                           std::size_t length) noexcept;

  // --- Mailbox and readers (cannot fail) -----------------------------------------------------
  // The newest sample not yet returned to any reader of this connection, else all zeros.
  ArmState readOnce();
  // The newest diagnostics record (no consumed mark).
  ArmDiagnostics readDiagnostics();
  ArmConnectionState connectionState();
  double receiveHz();
  double receiveJitterUs();
  Duration estimatedLatency();
  Duration stateAge();

  // --- Caches --------------------------------------------------------------------------------
  // The references stay valid for the life of the object. They are rewritten only by
  // setCustomName and setDeviceSettings: do not read them while another thread runs those.
  const DeviceInfo& deviceInfo() const noexcept { return device_info_; }
  const DeviceSettings& deviceSettings() const noexcept { return device_settings_; }
  std::uint32_t firmwarePeriodUs() const noexcept { return firmware_period_us_.load(); }

  // Blocking identity and settings reads into the caches; throw ProtocolException.
  void refreshDeviceInfo();
  void loadDeviceSettings();

  // --- Command layer -------------------------------------------------------------------------
  // Waits for a submitted request and takes its result; throws CommandException with the
  // describeFailure text of `label` when the submission, the wait or the result failed. A wait
  // that ends first gives up the request (its slot frees itself when it finishes).
  void awaitCommand(quellor::SubmitResult submitted, std::int64_t wait_ms, std::string_view label);
  // The same as a bool; never throws.
  bool tryAwaitCommand(quellor::SubmitResult submitted, std::int64_t wait_ms) noexcept;

  // Blocking actions: throw CommandException ("Enable failed (endpoint=10, domain=0, link=0)").
  void enable();
  void disable();
  void drag();
  void setArmModePc();
  // Sent only when the cached mode differs; the cache is set on success and never cleared.
  void setArmControlMode(std::uint8_t mode);
  void setGripperControlMode(std::uint8_t mode);
  // ClearFaults, then ClearError for joints 0..5; stops at the first failure.
  void automaticErrorRecovery();
  // Extends the lease to 15 s, homes, restores the 2 s lease. A failed Home restores the lease
  // and rethrows the Home failure.
  void home();

  // Control-mode preparation of a start operation: capability bit of the cached identity
  // ("firmware does not advertise this arm command capability", nothing sent), SetArmMode(Pc),
  // then the control mode. Throw CommandException.
  void prepareArmControl(std::uint64_t capability_bit, std::uint8_t mode);
  void prepareGripperControl();

  // Queries and writes: joints 1..7 (sent zero-based); false or empty for a refused argument
  // (nothing sent) and for any request failure alike. Never throw.
  std::optional<float> readMotorRegister(std::uint8_t joint, MotorRegister reg);
  bool writeMotorRegister(std::uint8_t joint, MotorRegister reg, float value);
  bool setZeroPoint(std::uint8_t joint);
  bool storeParameters(std::uint8_t joint);
  // At most 31 bytes; reloads the identity afterwards (false when that fails).
  bool setCustomName(std::string_view name);
  // Adopts the settings the device answers with (it may clamp).
  bool setDeviceSettings(const DeviceSettings& settings);

  // Streaming sends: one message queued per call, no reply. Throw CommandException with the
  // command's label, e.g. "JointMitCommand failed (endpoint=6)" without a held lease. Any thread;
  // allocation-free on success.
  void sendJointMIT(const JointMIT& command);
  void sendJointPosVel(const JointPosVel& command);
  void sendJointVel(const JointVel& command);
  void sendJointPVT(const JointPVT& command);
  void sendCartesianPose(const CartesianPose& command);
  void sendCartesianVelocities(const CartesianVelocities& command);
  void sendGripperMIT(const JointMIT& command);

  // Polls the connection and re-acquires a lost lease until it is ready or timeout_ms passes.
  // A held lease whose renewal is being retried after a failure is not ready yet: it waits for
  // the renewal's answer, or for the expiry and then acquires. False at once for a negative
  // time-out or a closed transport.
  bool waitUntilReady(std::int64_t timeout_ms);
  // No effect on the device or on any other operation.
  void stop() noexcept {}

  // The connection's endpoint and transport, for inspection.
  quellor::Endpoint& endpoint() noexcept { return endpoint_; }
  Transport* transport() const noexcept { return transport_.get(); }

 private:
  // What waitUntilReady makes of the connection now: Pending waits (transport away, or a
  // renewal being retried), NoLease acquires.
  enum class Readiness { Ready, Pending, NoLease, Closed };
  Readiness readiness();
  // connectionState, with the lease block it read in *lease when the transport left it to the
  // lease.
  ArmConnectionState connectionState(quellor::LeaseStatus* lease);
  void construct(const std::string& expected_usb_serial);
  void tearDownStarted() noexcept;
  quellor::SubmitResult acquireLeaseSettled(std::uint32_t lease_ms, std::uint32_t timeout_ms);

  std::unique_ptr<Transport> transport_;
  quellor::Endpoint endpoint_;
  bool direct_ = true;

  std::mutex state_mutex_;
  ArmState latest_state_{};
  std::uint64_t latest_seq_ = 0;  // 0: none arrived
  std::uint64_t consumed_seq_ = 0;
  ArmDiagnostics latest_diagnostics_{};

  std::mutex cache_mutex_;  // guards writes of the two records
  DeviceInfo device_info_{};
  DeviceSettings device_settings_{};
  std::atomic<std::uint32_t> firmware_period_us_{2000};

  std::mutex mode_mutex_;
  std::uint8_t arm_mode_ = 0;
  bool arm_mode_valid_ = false;
  std::uint8_t gripper_mode_ = 0;
  bool gripper_mode_valid_ = false;

  std::mutex timing_mutex_;
  ReceiveStats receive_stats_{};
};

}  // namespace tavrel
