// Endpoint: the one object through which the SDK talks to one arm.
//
// It owns the LinkEngine (worker thread, link context, command outbox), the RPC session laid out
// in a 4,096-byte arena, every link buffer, eight request slots (0-6 for callers, 7 kept for lease
// renewals), the control-lease state and the two stream callbacks. Nothing is allocated after
// construction except the worker thread.
//
// No operation throws; each reports an EndpointStatus. Argument checks come first and change
// nothing. Requests go to the device one at a time, oldest operation id first.
//
// Threads: set-up (init, attachTransport, setSink, setCallbacks, start) belongs to the thread
// that builds the endpoint; everything else may come from any caller thread, several at once.
// The worker thread runs the state and diagnostics callbacks; inside them only calls that do not
// block are allowed (submitting, taking, abandoning, lease queries, realtime commands, stop):
// wait() there would block the one thread that can finish the request, and the destructor must
// not run there.
//
// Usage:
//   UdpTransport transport("127.0.0.1", 5080);  // declared first: it outlives the endpoint
//   Endpoint ep;
//   ep.init({.random = &defaultRandom64});
//   ep.attachTransport(&transport);
//   ep.setCallbacks(&onState, nullptr, me);  // before start
//   ep.start();
//   SubmitResult s = ep.getDeviceInfo(1000);
//   RequestResult r;
//   tavrel::DeviceInfo info;
//   if (s.status == EndpointStatus::Ok && ep.wait(s.op_id, 1500, &r) != EndpointStatus::WrongState)
//     ep.takeDeviceInfo(s.op_id, &r, &info);  // frees the slot
//   ep.stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "link/endpoint/transport.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/endpoint/link_engine.h"
#include "link/rpc/qrv_session.h"
#include "link/records/records.h"

namespace quellor {

// Status of every endpoint operation and outcome of every request.
//
// TimedOut and InvalidResponse split responses by where they fail. A response whose payload
// does not decode at all is dropped by the session's dispatcher before it reaches its call (it
// cannot be matched to one safely), so that request ends as TimedOut when its time-out passes.
// InvalidResponse is for a response that decodes and matches its call but lacks what the
// request needs (a field missing, no lease id, a register other than the one read, settings out
// of range).
enum class EndpointStatus : std::uint8_t {
  Ok = 0,
  NotStarted = 1,        // wrong phase; zero nonce; QRV_ERR_NOT_INITIALISED, QRV_ERR_WRONG_STATE
  Busy = 2,              // no free slot; outbox full; call table full; QRV_ERR_DEST_TOO_SMALL
  WrongState = 3,        // unfinished; lease request refused in this lease state;
                         // QRV_ERR_BUSY, QRV_ERR_FULL
  InvalidArgument = 4,   // argument check; QRV_ERR_ARGUMENT
  Unsupported = 5,       // capability bit missing; QRV_ERR_UNSUPPORTED
  NoControlLease = 6,    // release or realtime command without a held lease
  UnknownOperation = 7,  // no such operation id, or a take of the wrong kind;
                         // QRV_ERR_NOTHING_AVAILABLE
  EncodingFailed = 8,    // a realtime command did not encode
  LinkFailure = 9,       // lost on the link, or any other core failure
  TimedOut = 10,         // no response in time (undecodable ones too); lease expired
  Closed = 11,           // unfinished at close, or submitted while stopping; QRV_ERR_CLOSED
  DeviceRefused = 12,    // the response's status was non-zero
  InvalidResponse = 13,  // the response decoded but lacked what the request needs
};

enum class RequestState : std::uint8_t {
  Free = 0,
  Queued = 1,
  Sent = 2,
  Acknowledged = 3,
  ResponseReceived = 4,
  TimedOut = 5,
  Cancelled = 6,
  LinkFailure = 7,
  FailedResponse = 8,
};

enum class RequestKind : std::uint8_t {
  None = 0,
  AcquireControlLease = 1,
  ReleaseControlLease = 2,
  GetDeviceInfo = 3,
  SetCustomName = 4,
  GetDeviceSettings = 5,
  SetDeviceSettings = 6,
  SetArmControlMode = 7,
  SetGripperControlMode = 8,
  SetArmMode = 9,
  Home = 10,
  Request6107 = 11,
  ClearError = 12,
  ClearFaults = 13,
  Request6303 = 14,
  ReadMotorRegister = 15,
  WriteMotorRegister = 16,
  StoreParameters = 17,
  SetZeroPoint = 18,
};

enum class LeaseState : std::uint8_t {
  None = 0,
  AcquireQueued = 1,
  Acquiring = 2,
  Held = 3,
  RenewQueued = 4,
  Renewing = 5,
  ReleaseQueued = 6,
  Releasing = 7,
  Expired = 8,
  Failed = 9,
};

// The states in which the lease is held and realtime commands may use it: held, and a renewal
// queued or under way.
constexpr bool leaseHeld(LeaseState s) noexcept {
  return s == LeaseState::Held || s == LeaseState::RenewQueued || s == LeaseState::Renewing;
}

// Maps a core int code (link, table, codec) to an EndpointStatus.
EndpointStatus toEndpointStatus(int code) noexcept;
// Maps a client call-table state to a RequestState.
RequestState toRequestState(std::uint32_t call_state) noexcept;
// Range and consistency checks of a settings record (period 100..1,000,000 us, finite values,
// 0 <= continuous <= peak torque, non-negative capacity and ramp, min < max per joint).
bool isValidDeviceSettings(const tavrel::DeviceSettings& settings) noexcept;

struct SubmitResult {
  EndpointStatus status = EndpointStatus::Ok;
  std::uint64_t op_id = 0;  // 0 unless status is Ok
};

struct RequestResult {
  std::uint64_t op_id = 0;
  std::uint32_t call_id = 0;
  RequestState state = RequestState::Free;
  EndpointStatus result = EndpointStatus::UnknownOperation;
  std::int32_t device_status = 0;
  std::int32_t link_error = 0;
};

struct LeaseStatus {
  LeaseState state = LeaseState::None;
  EndpointStatus last_status = EndpointStatus::NoControlLease;
  std::int32_t last_device_status = 0;
  std::uint64_t lease_id = 0;
  std::uint32_t granted_ms = 0;
  // The held lease's renewal got no answer (lost on the link, timed out, or the call could not
  // be made) and is being sent again: the lease still counts as held, but the device may be
  // gone. Cleared when a renewal is answered, the lease expires or the endpoint closes.
  bool renewal_retrying = false;
};

// What the state callback receives; valid only during the call.
struct ArmStateSample {
  tavrel::ArmState arm_state{};
  std::uint64_t echo_us = 0;      // field 14: the newest host command timestamp the device saw
  std::uint64_t publish_seq = 0;  // latest-value buffer sequence of this sample
};

using StateCallback = void (*)(void* user, const ArmStateSample* sample);
using DiagnosticsCallback = void (*)(void* user, const tavrel::ArmDiagnostics* diagnostics);
// Random source: 0 and a value, or a QrvLinkError code.
using RandomSourceFn = int (*)(void* user, std::uint64_t* out);
using ClockMsFn = std::uint64_t (*)(void* user);

struct EndpointConfig {
  RandomSourceFn random = nullptr;
  void* random_user = nullptr;
  std::uint16_t retries = 2;
  std::uint32_t ack_timeout_ms = 20;
};

struct PlatformHooks {
  ClockMsFn clock = nullptr;
  void* clock_user = nullptr;
  RandomSourceFn random = nullptr;
  void* random_user = nullptr;
};

// The system tick count in milliseconds.
std::uint64_t defaultClockMs(void* user) noexcept;
// Eight bytes of crypto randomness, redrawn while zero (up to four draws).
// QRV_ERR_ARGUMENT null out; QRV_ERR_IO when the generator fails or gives zero four times.
int defaultRandom64(void* user, std::uint64_t* out) noexcept;
PlatformHooks defaultPlatformHooks() noexcept;

// The worker's record of one request and the arguments it carries (endpoint_slots.h).
struct RequestParams;
struct RequestSlot;
struct RequestSlotArray;

struct EndpointCounters {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> message_errors{0};
  std::atomic<std::uint64_t> service_passes{0};
  std::atomic<std::uint64_t> session_calls{0};
  std::atomic<std::uint64_t> samples_taken{0};
  std::atomic<std::uint64_t> samples_released{0};
  std::atomic<std::uint64_t> requests_sent{0};
  std::atomic<std::uint64_t> calls_released{0};
  std::atomic<std::uint64_t> calls_aborted{0};
};

class Endpoint {
 public:
  static constexpr std::size_t kSlotCount = 8;
  static constexpr std::size_t kRenewalSlot = 7;
  static constexpr std::size_t kArenaBytes = 4096;
  // The link as the endpoint configures it: payloads (and responses) of up to 256 bytes in stream
  // framing without CRC, frames capped at 320 wire bytes.
  static constexpr std::uint16_t kMaxPayload = 256;
  static constexpr std::size_t kMaxWireFrame = 320;
  static constexpr std::size_t kAckFrameBytes = 64;
  static constexpr std::size_t kRxRingBytes = 4096;

  Endpoint();
  // Stops an initialised endpoint (joins the worker). Must not run on the worker thread.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // --- Lifecycle: init, attachTransport, setSink and setCallbacks from the thread that builds
  // the endpoint, before start; feed and stop from any thread. ---------------------------------
  // Once, first. Failures: InvalidArgument ack time-out outside 1..0x7FFFFFFE or no random
  // source; WrongState already initialised; NotStarted zero nonce; InvalidResponse the session
  // does not fit the arena; else the mapped code of the random source or the engine.
  EndpointStatus init(const EndpointConfig& config);
  // Opens a direct transport over the link (not owned; it must outlive the endpoint).
  // Failures: NotStarted wrong phase, already attached or not direct; else the mapped code of
  // Transport::open.
  EndpointStatus attachTransport(tavrel::Transport* transport);
  // Send callback for a transport that is not direct. Failures: InvalidArgument not initialised
  // or null function; else the engine's mapped code.
  EndpointStatus setSink(QrvLinkSendFn fn, void* user);
  // Bytes from a transport that is not direct; `consumed` gets what the ring took. Failures:
  // Closed not running; WrongState the ring is full (a part may have been taken).
  EndpointStatus feed(const std::uint8_t* data, std::size_t length, std::size_t* consumed);
  // Before start only. Failures: NotStarted not initialised, or already started.
  EndpointStatus setCallbacks(StateCallback state_cb, DiagnosticsCallback diag_cb, void* user);
  // Failures: NotStarted wrong phase; LinkFailure the worker cannot be created.
  EndpointStatus start();
  // Closes the transport on the worker, fails unfinished requests with Closed, joins the worker.
  // Idempotent and safe from several threads at once (a second caller returns once the first
  // stop has finished); the destructor waits for a stop in progress. From inside a state or
  // diagnostics callback it only requests the stop: the worker ends after its pass.
  void stop();

  // --- Requests: any thread, callbacks included (last argument: request time-out,
  // 1..0x7FFFFFFE ms) -----------------------------------------------------------------------
  // Each fails with InvalidArgument (argument refused: op id 0, nothing changed), NotStarted,
  // Closed (stopping) or Busy (no free slot). Lease requests also WrongState (a lease request
  // already queued or under way); release also NoControlLease.
  SubmitResult acquireControlLease(std::uint32_t lease_ms, std::uint32_t timeout_ms);
  SubmitResult releaseControlLease(std::uint32_t timeout_ms);
  SubmitResult getDeviceInfo(std::uint32_t timeout_ms);
  SubmitResult setCustomName(const std::uint8_t* name, std::size_t length,
                             std::uint32_t timeout_ms);  // at most 31 bytes
  SubmitResult getDeviceSettings(std::uint32_t timeout_ms);
  SubmitResult setDeviceSettings(const tavrel::DeviceSettings& settings, std::uint32_t timeout_ms);
  SubmitResult setArmControlMode(std::uint8_t mode, std::uint32_t timeout_ms);      // mode 1..4
  SubmitResult setGripperControlMode(std::uint8_t mode, std::uint32_t timeout_ms);  // mode 1..4
  SubmitResult setArmMode(std::uint8_t mode, std::uint32_t timeout_ms);             // mode 0..4
  SubmitResult home(std::uint32_t timeout_ms);
  SubmitResult clearError(std::uint8_t joint, std::uint32_t timeout_ms);  // joint 0..6
  SubmitResult clearFaults(std::uint32_t timeout_ms);
  SubmitResult readMotorRegister(std::uint8_t joint, std::uint8_t register_id,
                                 std::uint32_t timeout_ms);
  SubmitResult writeMotorRegister(std::uint8_t joint, std::uint8_t register_id, float value,
                                  std::uint32_t timeout_ms);  // value finite
  SubmitResult storeParameters(std::uint8_t joint, std::uint32_t timeout_ms);
  SubmitResult setZeroPoint(std::uint8_t joint, std::uint32_t timeout_ms);

  // --- Results: any thread; wait() never inside a callback --------------------------------
  // Waits up to wait_ms for the request to finish; does not free the slot. Failures:
  // InvalidArgument negative wait; UnknownOperation unknown op id; WrongState still unfinished;
  // else the request's result.
  EndpointStatus wait(std::uint64_t op_id, std::int64_t wait_ms, RequestResult* out);
  // Frees the slot of a finished request and returns its result. Failures: UnknownOperation;
  // WrongState unfinished (the slot stays).
  EndpointStatus takeResult(std::uint64_t op_id, RequestResult* out);
  // As takeResult for one kind (UnknownOperation for another kind); fills `info` on success
  // only.
  EndpointStatus takeDeviceInfo(std::uint64_t op_id, RequestResult* out, tavrel::DeviceInfo* info);
  EndpointStatus takeDeviceSettings(std::uint64_t op_id, RequestResult* out,
                                    tavrel::DeviceSettings* settings);
  EndpointStatus takeMotorRegister(std::uint64_t op_id, RequestResult* out, float* value);
  // Gives up on a request: a finished one is freed now; one still queued is withdrawn, never
  // sent, and freed now; one already sent frees its slot when it finishes (or at close).
  // Failures: UnknownOperation.
  EndpointStatus abandon(std::uint64_t op_id);

  // --- Control lease: any thread, callbacks included --------------------------------------
  LeaseStatus leaseStatus();
  // Failures: NotStarted; NoControlLease no lease held.
  EndpointStatus currentLeaseId(std::uint64_t* lease_id);

  // --- Realtime commands: any thread, callbacks included; Ok means queued, not delivered -----
  // Failures, checked in this order: Unsupported capability missing (Cartesian);
  // InvalidArgument zero period or a non-finite float; NotStarted; NoControlLease;
  // EncodingFailed; Busy outbox full; Closed stopping.
  EndpointStatus sendJointMitCommand(const tavrel::JointMIT& cmd, std::uint32_t period_us,
                                     std::uint64_t timestamp_us);
  EndpointStatus sendGripperMitCommand(const tavrel::JointMIT& cmd, std::uint32_t period_us,
                                       std::uint64_t timestamp_us);
  EndpointStatus sendJointPositionVelocityCommand(const tavrel::JointPosVel& cmd,
                                                  std::uint64_t timestamp_us);
  EndpointStatus sendJointVelocityCommand(const tavrel::JointVel& cmd, std::uint64_t timestamp_us);
  EndpointStatus sendJointPvtCommand(const tavrel::JointPVT& cmd, std::uint64_t timestamp_us);
  EndpointStatus sendCartesianPoseCommand(const tavrel::CartesianPose& cmd, std::uint32_t period_us,
                                          std::uint64_t timestamp_us);
  EndpointStatus sendCartesianVelocityCommand(const tavrel::CartesianVelocities& cmd,
                                              std::uint32_t period_us, std::uint64_t timestamp_us);

  // Capability bits of the last successful GetDeviceInfo.
  std::uint64_t capabilities() const noexcept { return capabilities_.load(); }
  const EndpointCounters& counters() const noexcept { return counters_; }
  const LinkEngine& engine() const noexcept { return engine_; }

  // TransportNotifyFn handed to Transport::open; any thread.
  static void onTransportNotify(void* user);

 private:
  struct LeaseBlock {
    LeaseState state = LeaseState::None;
    EndpointStatus last_status = EndpointStatus::NoControlLease;
    std::int32_t last_device_status = 0;
    std::uint64_t lease_id = 0;
    std::uint32_t granted_ms = 0;
    std::int32_t renew_tick = 0;
    std::int32_t expiry_tick = 0;
    std::uint32_t requested_ms = 0;
    // A renewal lost on the link while the grant still runs: sent again at renew_tick.
    bool renewal_retry = false;
    // Set with renewal_retry, but kept while the renewal is sent again (see LeaseStatus).
    bool renewal_retrying = false;
  };
  // in_flight_ when no request is on its way: one past the last slot index.
  static constexpr std::uint64_t kNoSlot = kSlotCount;

  // Engine hooks (worker thread).
  static int onPoll(void* user);
  static void onClose(void* user);
  static bool onService(void* user, QrvLinkContext* link, std::uint32_t now);
  static std::uint32_t onNextTimeout(void* user, std::uint32_t now);
  static std::uint32_t onPollInterval(void* user, std::uint32_t now);
  static bool onMessage(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                        std::uint32_t now);

  SubmitResult submit(RequestKind kind, std::uint32_t timeout_ms, const RequestParams& params,
                      bool internal);
  // A caller's request: the arguments' check and the time-out's, then submit.
  SubmitResult request(RequestKind kind, std::uint32_t timeout_ms, bool args_ok,
                       const RequestParams& params);
  bool service(QrvLinkContext* link, std::uint32_t now);
  bool dispatchNextRequest(QrvLinkContext* link, std::uint32_t now);
  void completeRequest(std::size_t index, const QrvRpcCallView& view, std::uint32_t now);
  void resetRequests();
  bool publishStreams();
  bool checkLeaseExpiry(std::uint32_t now);
  bool renewDueLease(std::uint32_t now);
  std::uint32_t leaseDeadline(std::uint32_t now);
  EndpointStatus takeTyped(std::uint64_t op_id, RequestKind k1, RequestKind k2, RequestResult* out,
                           void (*fill)(const RequestSlot&, void*), void* target);
  EndpointStatus postCommand(std::uint16_t type, const std::uint8_t* data, std::size_t length);
  // The steps every sender takes after its own value checks: lease id, sequence, encoding into
  // Capacity bytes, post (endpoint_commands.cpp).
  template <std::size_t Capacity, class Record>
  EndpointStatus sendCommand(Record& msg);

  // Lease bookkeeping; called with mutex_ held.
  void leaseOnSubmit(const RequestSlot& slot);
  void leaseOnDispatch(const RequestSlot& slot);
  void leaseOnSendFailure(const RequestSlot& slot, std::uint32_t now);
  void leaseOnWithdraw(const RequestSlot& slot);
  bool retryRenewal(const RequestSlot& slot, std::uint32_t now);
  void expireLease();
  void leaseOnFinish(const RequestSlot& slot, std::uint64_t lease_id, std::uint32_t granted_ms,
                     std::uint32_t now);

  RequestSlot* findSlot(std::uint64_t op_id);
  static void freeSlot(RequestSlot& slot);
  static RequestResult resultOf(const RequestSlot& slot);
  static bool finished(RequestState s) noexcept { return s >= RequestState::ResponseReceived; }

  LinkEngine engine_;
  tavrel::Transport* transport_ = nullptr;
  QrvRpcSession session_{};
  alignas(8) std::uint8_t arena_[kArenaBytes]{};
  std::uint8_t staging_[kMaxPayload]{};
  std::uint8_t tx_frame_[kMaxWireFrame]{};
  std::uint8_t ack_frame_[kAckFrameBytes]{};
  std::uint8_t rx_ring_[kRxRingBytes]{};
  std::uint8_t rx_scratch_[kMaxWireFrame]{};
  std::mutex stop_mutex_;  // serialises stop callers with each other and the destructor
  std::mutex mutex_;
  std::condition_variable cv_;
  // The request slots, built in place at construction; their layout is the worker's business.
  static constexpr std::size_t kSlotBytes = 640;  // room for one slot; checked where it is built
  static constexpr std::size_t kSlotStorageBytes = kSlotCount * kSlotBytes;
  alignas(8) std::byte slot_storage_[kSlotStorageBytes];
  RequestSlotArray* slot_array_;  // built in slot_storage_
  RequestSlot* slots_;            // its first slot
  std::uint64_t in_flight_ = kNoSlot;
  // Set with every queued slot; cleared by the dispatch scan (under mutex_) when nothing is
  // queued or in flight, so that an idle service step skips the request scans.
  std::atomic<bool> requests_pending_{false};
  // Worker only: when the lease next needs a look. The lease changes only through requests,
  // which set requests_pending_, or at its own ticks.
  std::int32_t lease_check_tick_ = 0;
  bool lease_check_known_ = false;
  std::uint64_t next_op_id_ = 1;
  std::uint32_t waiters_ = 0;  // callers inside wait(); under mutex_
  LeaseBlock lease_{};
  StateCallback state_callback_ = nullptr;
  DiagnosticsCallback diagnostics_callback_ = nullptr;
  void* callback_user_ = nullptr;
  bool initialised_ = false;
  bool started_ = false;
  bool stopping_ = false;  // set when stop begins or the worker closes: no new requests
  std::uint64_t arena_used_ = 0;
  std::atomic<std::int32_t> command_sequence_{0};
  std::atomic<std::uint64_t> capabilities_{0};
  EndpointCounters counters_;

  friend struct EndpointTestAccess;
};

}  // namespace quellor
