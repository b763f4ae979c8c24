// Endpoint: construction, start, stop, worker hooks and the request slots.
#include "link/endpoint/endpoint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "link/core/platform.h"
#include "link/core/qrv_elapsed.h"
#include "link/core/qrv_link_error.h"
#include "link/core/qrv_rpcc.h"
#include "link/endpoint/detail/endpoint_rpc.h"
#include "link/endpoint/detail/endpoint_slots.h"

namespace quellor {

namespace {

// clearError, readMotorRegister, writeMotorRegister, storeParameters and setZeroPoint accept a
// joint index only while it is at most this value, so indices 0 through 6 pass and 7 is refused.
constexpr std::uint8_t kMaxJoint = 6;       // zero-based: six joints and the gripper
// setCustomName refuses any length above this bound: 31 bytes pass, 32 are refused with
// InvalidArgument.
constexpr std::size_t kMaxNameLength = 31;  // a custom name leaves room for its terminator

// The range is inclusive at both ends. Zero is refused, and so is anything above kMaxTimeoutMs.
// init uses it for the ack time-out and request() uses it for each request time-out.
bool validTimeout(std::uint32_t ms) {
  return ms >= 1 && ms <= kMaxTimeoutMs;
}

// A refused submission always carries op id 0. Ids start at 1 and never wrap back to 0, so 0 never
// names a request.
SubmitResult refused(EndpointStatus s) {
  return SubmitResult{s, 0};
}

// Requests whose life the lease block follows.
bool isLeaseKind(RequestKind k) {
  // Only these two kinds drive the lease bookkeeping. submit, dispatchNextRequest, completeRequest
  // and abandon each call a leaseOn* hook only when this returns true.
  return k == RequestKind::AcquireControlLease || k == RequestKind::ReleaseControlLease;
}

// This is the clock handed to engine_.configure in init. It reads platform::steadyMs, while the
// public defaultClockMs reads platform::tickCountMs.
std::uint64_t engineClock(void*) {
  return static_cast<std::uint64_t>(platform::steadyMs());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

EndpointStatus toEndpointStatus(int code) noexcept {
  // Several core codes share one status. For example, QRV_ERR_BUSY and QRV_ERR_FULL both give
  // WrongState. Any code not listed, such as the QRV_ERR_IO that defaultRandom64 returns, falls to
  // LinkFailure.
  switch (code) {
    case 0:
      return EndpointStatus::Ok;
    case QRV_ERR_ARGUMENT:
      return EndpointStatus::InvalidArgument;
    case QRV_ERR_NOT_INITIALISED:
      return EndpointStatus::NotStarted;
    case QRV_ERR_UNSUPPORTED:
      return EndpointStatus::Unsupported;
    case QRV_ERR_DEST_TOO_SMALL:
      return EndpointStatus::Busy;
    case QRV_ERR_NOTHING_AVAILABLE:
      return EndpointStatus::UnknownOperation;
    case QRV_ERR_BUSY:
      return EndpointStatus::WrongState;
    case QRV_ERR_WRONG_STATE:
      return EndpointStatus::NotStarted;
    case QRV_ERR_FULL:
      return EndpointStatus::WrongState;
    case QRV_ERR_EXHAUSTED:
      return EndpointStatus::Busy;
    case QRV_ERR_CLOSED:
      return EndpointStatus::Closed;
    default:
      return EndpointStatus::LinkFailure;
  }
}

// Unknown call states map to Free. Free sorts below ResponseReceived, so finished() treats such a
// request as still unfinished.
RequestState toRequestState(std::uint32_t call_state) noexcept {
  switch (call_state) {
    case QRV_CALL_ALLOCATED:
      return RequestState::Queued;
    case QRV_CALL_SENT:
      return RequestState::Sent;
    case QRV_CALL_ACKNOWLEDGED:
      return RequestState::Acknowledged;
    case QRV_CALL_RESPONSE:
      return RequestState::ResponseReceived;
    case QRV_CALL_LINK_FAILURE:
      return RequestState::LinkFailure;
    case QRV_CALL_TIMED_OUT:
      return RequestState::TimedOut;
    case QRV_CALL_CANCELLED:
      return RequestState::Cancelled;
    case QRV_CALL_FAILED_RESPONSE:
      return RequestState::FailedResponse;
    default:
      return RequestState::Free;
  }
}

bool isValidDeviceSettings(const tavrel::DeviceSettings& s) noexcept {
  // The period bounds are inclusive: 100 and 1,000,000 microseconds both pass, while 99 is
  // refused.
  if (s.firmware_period_us < 100 || s.firmware_period_us > 1000000) return false;
  for (float g : s.gravity_scale) {
    if (!std::isfinite(g)) return false;
  }
  // The finiteness test runs first, so NaN and infinities are refused before the ordering tests.
  // Once 0 <= continuous <= peak holds, peak is non-negative too. For example, continuous 5 with
  // peak 4 is refused.
  for (const auto& t : s.torque_fold) {
    if (!std::isfinite(t.continuous_torque) || !std::isfinite(t.peak_torque) ||
        !std::isfinite(t.thermal_capacity) || !std::isfinite(t.torque_ramp_rate)) {
      return false;
    }
    if (t.continuous_torque < 0.0f || t.continuous_torque > t.peak_torque ||
        t.thermal_capacity < 0.0f || t.torque_ramp_rate < 0.0f) {
      return false;
    }
  }
  for (const auto& l : s.joint_limits) {
    // The negated comparison also refuses min == max, and it refuses a NaN that the earlier
    // finiteness check would already catch.
    if (!std::isfinite(l.min) || !std::isfinite(l.max) || !(l.min < l.max)) return false;
  }
  return true;
}

std::uint64_t defaultClockMs(void*) noexcept {
  return platform::tickCountMs();
}

// A zero value is never returned, because init refuses a zero nonce. The generator is drawn up to
// four times before giving up with QRV_ERR_IO.
int defaultRandom64(void*, std::uint64_t* out) noexcept {
  if (out == nullptr) return QRV_ERR_ARGUMENT;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint8_t bytes[8];
    if (!platform::cryptoRandom8(bytes)) return QRV_ERR_IO;
    std::uint64_t v = 0;
    // The bytes are packed big-endian, so the first byte becomes the most significant. For
    // example, seven zero bytes followed by 0x01 give v = 1, which is accepted.
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    if (v != 0) {
      *out = v;
      return 0;
    }
  }
  return QRV_ERR_IO;
}

PlatformHooks defaultPlatformHooks() noexcept {
  // Both hooks get a null user pointer, and neither default function reads it.
  return PlatformHooks{&defaultClockMs, nullptr, &defaultRandom64, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

Endpoint::Endpoint()
    : slot_array_(new(slot_storage_) RequestSlotArray{}), slots_(slot_array_->slot) {
  // Nothing to destroy: the storage simply ends with the endpoint.
  static_assert(sizeof(RequestSlotArray) <= kSlotStorageBytes && alignof(RequestSlotArray) <= 8 &&
                std::is_trivially_destructible_v<RequestSlotArray>);
}

// initialised_ is read under mutex_, but stop() runs after the lock is released. stop() takes
// mutex_ itself, and std::mutex is not recursive, so calling it while holding the lock would
// deadlock.
Endpoint::~Endpoint() {
  bool initialised;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    initialised = initialised_;
  }
  if (initialised) stop();
}

// The steps run in a fixed order: time-out check, phase check, random source, session, link
// configuration, hooks. initialised_ is set only after every step has succeeded, so any earlier
// return leaves the endpoint uninitialised.
EndpointStatus Endpoint::init(const EndpointConfig& config) {
  if (!validTimeout(config.ack_timeout_ms)) return EndpointStatus::InvalidArgument;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialised_) return EndpointStatus::WrongState;
  }
  if (config.random == nullptr) return EndpointStatus::InvalidArgument;
  std::uint64_t nonce = 0;
  const int rrc = config.random(config.random_user, &nonce);
  if (rrc != 0) return toEndpointStatus(rrc);
  // A random source that reports success but yields 0 is refused here with NotStarted, as the
  // header documents.
  if (nonce == 0) return EndpointStatus::NotStarted;

  std::size_t used = 0;
  // The session is laid out inside arena_. The arena-too-small code is reported as InvalidResponse
  // rather than through toEndpointStatus, and arena_used_ keeps the byte count the session took.
  const int src = rpc::createSession(&session_, arena_, sizeof(arena_), nonce, &used);
  if (src == rpc::kArenaTooSmall) return EndpointStatus::InvalidResponse;
  if (src != 0) return toEndpointStatus(src);
  arena_used_ = used;

  QrvLinkConfig lc{};
  lc.max_payload = kMaxPayload;
  lc.transport_mode = QRV_TRANSPORT_STREAM;
  lc.crc_mode = QRV_CRC_NONE;
  // The same nonce identifies both the RPC session and the link session.
  lc.session_id = nonce;
  lc.retries = config.retries;
  // validTimeout has already limited the value to 1..kMaxTimeoutMs (0x7FFFFFFE per the header), so
  // the signed cast stays positive.
  lc.ack_timeout_ms = static_cast<std::int32_t>(config.ack_timeout_ms);
  lc.max_wire_frame = kMaxWireFrame;
  // Every buffer is a member array of this endpoint, so the engine works on memory inside the
  // object. Copying is deleted in the header.
  QrvLinkBuffers lb{};
  lb.staging = {staging_, sizeof(staging_)};
  lb.tx_frame = {tx_frame_, sizeof(tx_frame_)};
  lb.ack_frame = {ack_frame_, sizeof(ack_frame_)};
  lb.rx_ring = {rx_ring_, sizeof(rx_ring_)};
  lb.rx_scratch = {rx_scratch_, sizeof(rx_scratch_)};
  int rc = engine_.configure(lc, lb, &engineClock, nullptr);
  if (rc != 0) return toEndpointStatus(rc);

  LinkEngineOps ops{};
  // Each engine hook is a static function that receives this pointer as `user` and casts it back
  // to Endpoint.
  ops.user = this;
  ops.poll = &Endpoint::onPoll;
  ops.close = &Endpoint::onClose;
  ops.service = &Endpoint::onService;
  ops.nextTimeout = &Endpoint::onNextTimeout;
  ops.pollInterval = &Endpoint::onPollInterval;
  ops.onMessage = &Endpoint::onMessage;
  rc = engine_.setOps(ops);
  if (rc != 0) return toEndpointStatus(rc);

  // Capabilities start at 0 and change only when a GetDeviceInfo completes with Ok.
  capabilities_.store(0);
  std::lock_guard<std::mutex> lock(mutex_);
  initialised_ = true;
  return EndpointStatus::Ok;
}

// All phase and argument failures, including a null or non-direct transport, report NotStarted.
// transport_ is stored only after open succeeds.
EndpointStatus Endpoint::attachTransport(tavrel::Transport* transport) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_ || started_ || transport_ != nullptr || transport == nullptr ||
        !transport->isDirect()) {
      return EndpointStatus::NotStarted;
    }
  }
  // open runs outside mutex_. It receives onTransportNotify with this endpoint as its user
  // pointer, and that hook wakes the engine.
  const int rc = transport->open(engine_.link(), &Endpoint::onTransportNotify, this);
  if (rc != 0) return toEndpointStatus(rc);
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = transport;
  return EndpointStatus::Ok;
}

EndpointStatus Endpoint::setSink(QrvLinkSendFn fn, void* user) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike the other set-up calls, this one reports a missing init as InvalidArgument.
    if (!initialised_ || fn == nullptr) return EndpointStatus::InvalidArgument;
  }
  return toEndpointStatus(engine_.setSendCallback(fn, user));
}

EndpointStatus Endpoint::feed(const std::uint8_t* data, std::size_t length, std::size_t* consumed) {
  // feed takes no lock; the engine's code is mapped straight through.
  return toEndpointStatus(engine_.feed(data, length, consumed));
}

EndpointStatus Endpoint::setCallbacks(StateCallback state_cb, DiagnosticsCallback diag_cb,
                                      void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused once started, so the callbacks and their user pointer stay fixed for the whole run.
  if (!initialised_ || started_) return EndpointStatus::NotStarted;
  state_callback_ = state_cb;
  diagnostics_callback_ = diag_cb;
  callback_user_ = user;
  return EndpointStatus::Ok;
}

EndpointStatus Endpoint::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing in this file clears stopping_, so once stop has begun or the worker has closed,
    // start keeps refusing. started_ is set under the lock before the engine starts, so a second
    // concurrent start is refused.
    if (!initialised_ || started_ || stopping_) return EndpointStatus::NotStarted;
    started_ = true;
  }
  const int rc = engine_.start();
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ is rolled back so that a failed start leaves the endpoint startable again.
    started_ = false;
    return toEndpointStatus(rc);
  }
  return EndpointStatus::Ok;
}

void Endpoint::stop() {
  // Callers stop one at a time and the destructor waits for a stop in progress; the worker (a
  // state callback stopping its endpoint) must not wait for a caller that is joining it.
  std::unique_lock<std::mutex> serial(stop_mutex_, std::defer_lock);
  // A call from the worker thread skips stop_mutex_, so a callback's stop cannot wait on a caller
  // that is itself joining the worker.
  if (!engine_.isWorkerThread()) serial.lock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An endpoint that was never initialised returns at once, and the serial lock is released on
    // return.
    if (!initialised_) return;
    // From here on nothing new is queued: a request accepted now could never be dispatched.
    stopping_ = true;
  }
  // engine_.stop runs with mutex_ released. The worker's close path reaches onClose and
  // resetRequests, which take mutex_.
  engine_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
}

// ---------------------------------------------------------------------------------------------
// Engine hooks

int Endpoint::onPoll(void* user) {
  auto* self = static_cast<Endpoint*>(user);
  // In sink mode (no direct transport) there is nothing to poll, and the hook answers 0.
  return self->transport_ != nullptr ? self->transport_->poll() : 0;
}

std::uint32_t Endpoint::onPollInterval(void* user, std::uint32_t) {
  auto* self = static_cast<Endpoint*>(user);
  // Without a transport the hook answers the largest 32-bit value.
  if (self->transport_ == nullptr) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(self->transport_->pollIntervalMs());
}

void Endpoint::onClose(void* user) {
  auto* self = static_cast<Endpoint*>(user);
  // After the transport closes, resetRequests fails or frees every unfinished request and marks
  // the endpoint as stopping.
  if (self->transport_ != nullptr) self->transport_->close();
  self->resetRequests();
}

bool Endpoint::onMessage(void* user, QrvLinkContext* link, const QrvLinkEvent* event,
                         std::uint32_t now) {
  auto* self = static_cast<Endpoint*>(user);
  self->counters_.events.fetch_add(1, std::memory_order_relaxed);
  bool released = false;
  // `released` comes from the dispatcher and is handed back to the engine as this hook's result.
  const std::uint32_t status = rpc::dispatch(&self->session_, link, event, now, &released);
  // Done and not-handled (a send result that is the link's own) are no message error.
  if (status != QRV_RPC_DONE && status != QRV_RPC_NOT_HANDLED) {
    self->counters_.message_errors.fetch_add(1, std::memory_order_relaxed);
  }
  return released;
}

std::uint32_t Endpoint::onNextTimeout(void* user, std::uint32_t now) {
  auto* self = static_cast<Endpoint*>(user);
  std::uint32_t t = 0xFFFFFFFFu;
  // A failed session query counts as "no session deadline". The result is the smaller of the two
  // waits; for example, a session answer of 40 ms and a lease deadline of 15 ms give 15.
  if (qrv_session_next_timeout(&self->session_, now, &t) != 0) t = 0xFFFFFFFFu;
  return std::min(t, self->leaseDeadline(now));
}

bool Endpoint::onService(void* user, QrvLinkContext* link, std::uint32_t now) {
  return static_cast<Endpoint*>(user)->service(link, now);
}

void Endpoint::onTransportNotify(void* user) {
  // A null user pointer is ignored.
  if (user != nullptr) static_cast<Endpoint*>(user)->engine_.wake();
}

// ---------------------------------------------------------------------------------------------
// Slots

RequestSlot* Endpoint::findSlot(std::uint64_t op_id) {
  // Op id 0 is never issued, so it can never match.
  if (op_id == 0) return nullptr;
  // A linear scan over all eight slots; only active slots can match.
  for (RequestSlot& s : std::span(slots_, kSlotCount)) {
    if (s.active && s.op_id == op_id) return &s;
  }
  return nullptr;
}

void Endpoint::freeSlot(RequestSlot& slot) {
  // Every field goes back to its default, which includes active = false, abandoned = false and
  // call_id = 0.
  slot = RequestSlot{};
}

RequestResult Endpoint::resultOf(const RequestSlot& s) {
  // Only the summary fields are copied; decoded payloads stay in the slot for the typed takes.
  return RequestResult{s.op_id, s.call_id, s.state, s.result, s.device_status, s.link_error};
}

SubmitResult Endpoint::submit(RequestKind kind, std::uint32_t timeout_ms,
                              const RequestParams& params, bool internal) {
  std::uint64_t op_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // NotStarted is checked before Closed. After stop completes, started_ is false, so a late
    // submit reads NotStarted; during a stop it reads Closed.
    if (!started_) return refused(EndpointStatus::NotStarted);
    if (stopping_) return refused(EndpointStatus::Closed);
    RequestSlot* slot = nullptr;
    // An internal request takes slot 7 when it is free, and otherwise falls back to any free slot.
    if (internal && !slots_[kRenewalSlot].active) slot = &slots_[kRenewalSlot];
    // A caller request searches only slots 0-6. For example, with 0-6 all active it gets Busy even
    // though slot 7 is free.
    const std::size_t last = internal ? kSlotCount : kRenewalSlot;
    for (std::size_t i = 0; slot == nullptr && i < last; ++i) {
      if (!slots_[i].active) slot = &slots_[i];
    }
    if (slot == nullptr) return refused(EndpointStatus::Busy);
    op_id = next_op_id_;
    next_op_id_ += 1;
    // The increment skips 0 on wrap, so ids run 1, 2, ... and never reach 0.
    if (next_op_id_ == 0) next_op_id_ = 1;
    // The slot is cleared first, so no decoded data or flags from its previous request leak into
    // the new one.
    freeSlot(*slot);
    slot->op_id = op_id;
    slot->rpc_timeout_ms = timeout_ms;
    slot->params = params;
    slot->kind = kind;
    slot->state = RequestState::Queued;
    slot->result = EndpointStatus::Ok;
    slot->internal = internal;
    slot->active = true;
    // Setting this makes the next service pass scan the slots and run the lease check.
    requests_pending_.store(true);
    if (isLeaseKind(kind)) {
      // The lease hooks run under the same lock that queued the slot, so lease state and the slot
      // change together.
      leaseOnSubmit(*slot);
      lease_.last_status = EndpointStatus::Ok;
    }
  }
  // The wake happens after mutex_ is released, so the worker does not wake into a held lock.
  engine_.wake();
  return SubmitResult{EndpointStatus::Ok, op_id};
}

SubmitResult Endpoint::request(RequestKind kind, std::uint32_t timeout_ms, bool args_ok,
                               const RequestParams& params) {
  // Both checks report InvalidArgument with op id 0, and nothing has changed by then.
  if (!args_ok || !validTimeout(timeout_ms)) return refused(EndpointStatus::InvalidArgument);
  return submit(kind, timeout_ms, params, false);
}

SubmitResult Endpoint::getDeviceInfo(std::uint32_t timeout_ms) {
  return request(RequestKind::GetDeviceInfo, timeout_ms, true, {});
}

SubmitResult Endpoint::setCustomName(const std::uint8_t* name, std::size_t length,
                                     std::uint32_t timeout_ms) {
  // A null name passes only with length 0. For example, a 32-byte name is refused.
  const bool ok = length <= kMaxNameLength && (name != nullptr || length == 0);
  RequestParams p{};
  if (ok && length != 0) std::memcpy(p.name, name, length);
  // A refused name leaves length 0; request() refuses it anyway because `ok` is false.
  p.name_length = static_cast<std::uint8_t>(ok ? length : 0);
  return request(RequestKind::SetCustomName, timeout_ms, ok, p);
}

SubmitResult Endpoint::getDeviceSettings(std::uint32_t timeout_ms) {
  return request(RequestKind::GetDeviceSettings, timeout_ms, true, {});
}

SubmitResult Endpoint::setDeviceSettings(const tavrel::DeviceSettings& settings,
                                         std::uint32_t timeout_ms) {
  // The whole record is checked by isValidDeviceSettings before anything is queued.
  return request(RequestKind::SetDeviceSettings, timeout_ms, isValidDeviceSettings(settings),
                 {.settings = settings});
}

SubmitResult Endpoint::setArmControlMode(std::uint8_t mode, std::uint32_t timeout_ms) {
  // Control modes 1..4 pass, so 0 is refused; setArmMode below accepts 0..4.
  return request(RequestKind::SetArmControlMode, timeout_ms, mode >= 1 && mode <= 4,
                 {.control_mode = mode});
}

SubmitResult Endpoint::setGripperControlMode(std::uint8_t mode, std::uint32_t timeout_ms) {
  return request(RequestKind::SetGripperControlMode, timeout_ms, mode >= 1 && mode <= 4,
                 {.control_mode = mode});
}

SubmitResult Endpoint::setArmMode(std::uint8_t mode, std::uint32_t timeout_ms) {
  return request(RequestKind::SetArmMode, timeout_ms, mode <= 4, {.arm_mode = mode});
}

SubmitResult Endpoint::home(std::uint32_t timeout_ms) {
  return request(RequestKind::Home, timeout_ms, true, {});
}

SubmitResult Endpoint::clearError(std::uint8_t joint, std::uint32_t timeout_ms) {
  // Joint 0..6 passes; anything larger gives InvalidArgument.
  return request(RequestKind::ClearError, timeout_ms, joint <= kMaxJoint, {.joint = joint});
}

SubmitResult Endpoint::clearFaults(std::uint32_t timeout_ms) {
  return request(RequestKind::ClearFaults, timeout_ms, true, {});
}

SubmitResult Endpoint::readMotorRegister(std::uint8_t joint, std::uint8_t register_id,
                                         std::uint32_t timeout_ms) {
  return request(RequestKind::ReadMotorRegister, timeout_ms, joint <= kMaxJoint,
                 {.joint = joint, .register_id = register_id});
}

SubmitResult Endpoint::writeMotorRegister(std::uint8_t joint, std::uint8_t register_id, float value,
                                          std::uint32_t timeout_ms) {
  // Only the joint and the value's finiteness are checked; register_id is passed on as given.
  return request(RequestKind::WriteMotorRegister, timeout_ms,
                 joint <= kMaxJoint && std::isfinite(value),
                 {.joint = joint, .register_id = register_id, .register_value = value});
}

SubmitResult Endpoint::storeParameters(std::uint8_t joint, std::uint32_t timeout_ms) {
  return request(RequestKind::StoreParameters, timeout_ms, joint <= kMaxJoint, {.joint = joint});
}

SubmitResult Endpoint::setZeroPoint(std::uint8_t joint, std::uint32_t timeout_ms) {
  return request(RequestKind::SetZeroPoint, timeout_ms, joint <= kMaxJoint, {.joint = joint});
}

// ---------------------------------------------------------------------------------------------
// Worker: service, dispatch, completion, reset

bool Endpoint::service(QrvLinkContext* link, std::uint32_t now) {
  counters_.service_passes.fetch_add(1, std::memory_order_relaxed);
  bool work = false;
  std::uint32_t expired = 0;
  bool busy = false;
  bool dropped = false;
  // The calls that expired in this poll are added to session_calls, and a dropped message counts
  // as a message error.
  if (rpc::pollSession(&session_, link, now, &expired, &busy, &dropped) == 0) {
    counters_.session_calls.fetch_add(expired, std::memory_order_relaxed);
    if (dropped) counters_.message_errors.fetch_add(1, std::memory_order_relaxed);
    if (expired != 0 || busy) work = true;
  }
  if (publishStreams()) work = true;

  // The flag is read once, so the in-flight snapshot and the lease check in this pass use the same
  // value.
  const bool requests = requests_pending_.load();
  std::uint64_t index = kNoSlot;
  std::uint64_t op_id = 0;
  std::uint32_t call_id = 0;
  if (requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    // in_flight_, call_id and op_id are copied under the lock; the session query below runs
    // without it.
    index = in_flight_;
    if (index < kSlotCount) {
      call_id = slots_[index].call_id;
      op_id = slots_[index].op_id;
    }
  }
  // call_id is 0 while a dispatch has not yet recorded its call, or after a send was put back in
  // the queue. Either way there is nothing to query.
  if (index < kSlotCount && call_id != 0) {
    QrvRpcCallView view{};
    if (qrv_rpcc_query(session_.client, call_id, &view) == 0) {
      const RequestState st = toRequestState(view.state);
      if (finished(st)) {
        completeRequest(index, view, now);
        work = true;
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        RequestSlot& s = slots_[index];
        // The op id check skips the update if the slot was freed and reused between the two locked
        // sections.
        if (s.active && s.op_id == op_id) {
          s.state = st;
          s.link_error = view.link_error;
        }
      }
    }
  }
  // The lease is examined on any pass with requests, on the first pass, or once its check tick is
  // reached.
  const bool lease_due =
      requests || !lease_check_known_ || qrv_tick_reached(lease_check_tick_, now);
  if (lease_due) {
    if (checkLeaseExpiry(now)) work = true;
    if (renewDueLease(now)) work = true;
    // The next check lies leaseDeadline(now) milliseconds ahead of now.
    lease_check_tick_ = qrv_tick_after(now, leaseDeadline(now));
    lease_check_known_ = true;
  }
  // The flag is read again, because a completion or lease renewal above may have queued work since
  // the first read.
  if (requests_pending_.load() && dispatchNextRequest(link, now)) work = true;
  return work;
}

bool Endpoint::dispatchNextRequest(QrvLinkContext* link, std::uint32_t now) {
  RequestSlot copy;
  std::size_t index = kSlotCount;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one request is on the link at a time; while one is in flight nothing else is sent.
    if (in_flight_ < kSlotCount) return false;
    // A lease renewal goes before every queued caller request, so that callers that keep the
    // device busy cannot let the lease run out; otherwise oldest first.
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      const RequestSlot& s = slots_[i];
      if (!s.active || s.state != RequestState::Queued) continue;
      if (index == kSlotCount) {
        index = i;
        continue;
      }
      const RequestSlot& best = slots_[index];
      // An internal request beats a caller request, and otherwise the lower op id wins. For
      // example, caller op 9 in slot 2 loses to internal op 12 in slot 7, and among callers op 3
      // beats op 5.
      if (s.internal != best.internal ? s.internal : s.op_id < best.op_id) index = i;
    }
    if (index == kSlotCount) {
      // The flag is cleared only here, under mutex_, after a scan found nothing queued and nothing
      // in flight.
      requests_pending_.store(false);
      return false;
    }
    in_flight_ = index;
    slots_[index].state = RequestState::Sent;
    if (isLeaseKind(slots_[index].kind)) leaseOnDispatch(slots_[index]);
    // The send works on a copy with mutex_ released. A caller that abandons the request meanwhile
    // sees state Sent and only marks it abandoned.
    copy = slots_[index];
  }

  const rpc::SendOutcome out = rpc::sendRequest(&session_, link, copy, now);

  std::lock_guard<std::mutex> lock(mutex_);
  RequestSlot& s = slots_[index];
  const bool lease_kind = isLeaseKind(s.kind);
  // A non-zero call id means the call exists in the session's table; its outcome is read later by
  // service through qrv_rpcc_query.
  if (out.call_id != 0) {
    s.call_id = out.call_id;
    counters_.requests_sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // These three link statuses mean "no room now". The request goes back to Queued to be sent on a
  // later pass, and leaseOnSubmit restores the queued lease state.
  if (out.status == rpc::kRpcLinkFailure &&
      (out.link_status == QRV_ERR_FULL || out.link_status == QRV_ERR_BUSY ||
       out.link_status == QRV_ERR_DEST_TOO_SMALL)) {
    s.call_id = 0;
    s.state = RequestState::Queued;
    in_flight_ = kNoSlot;
    if (lease_kind) leaseOnSubmit(s);
    // An abandoned request is checked for here, because abandon only marks a slot that is not
    // Queued.
    if (s.abandoned) {
      // Its caller gave up while the link had no room: it never went out, so it never will.
      if (lease_kind) leaseOnWithdraw(s);
      freeSlot(s);
      cv_.notify_all();
    }
    return false;
  }
  s.state = RequestState::LinkFailure;
  // A full call table maps to Busy; any other send failure maps to LinkFailure.
  s.result = (out.status == rpc::kRpcTableFailure && out.table_status == QRV_RPC_TABLE_FULL)
                 ? EndpointStatus::Busy
                 : EndpointStatus::LinkFailure;
  s.link_error = out.link_status;
  in_flight_ = kNoSlot;
  if (lease_kind) leaseOnSendFailure(s, now);
  // Internal slots have no caller to take them, and abandoned ones have none waiting, so both are
  // freed at once; other slots stay for their caller to take.
  if (s.internal || s.abandoned) freeSlot(s);
  cv_.notify_all();
  return true;
}

void Endpoint::completeRequest(std::size_t index, const QrvRpcCallView& view, std::uint32_t now) {
  const RequestState st = toRequestState(view.state);
  RequestSlot request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot is copied so that decoding can run without holding mutex_.
    request = slots_[index];
  }
  rpc::Decoded decoded{};
  EndpointStatus result;
  std::int32_t device_status = view.response_status;
  // Both response states are decoded. A response that decodes with device status 0 but arrives as
  // FailedResponse still gives DeviceRefused; an undecodable one gives InvalidResponse and keeps
  // view.response_status.
  if (st == RequestState::ResponseReceived || st == RequestState::FailedResponse) {
    rpc::decodeResponse(view, request, &decoded);
    if (!decoded.ok) {
      result = EndpointStatus::InvalidResponse;
    } else {
      device_status = decoded.device_status;
      if (decoded.device_status != 0 || st == RequestState::FailedResponse) {
        result = EndpointStatus::DeviceRefused;
      } else if (!decoded.content_ok) {
        result = EndpointStatus::InvalidResponse;
      } else {
        result = EndpointStatus::Ok;
      }
    }
  } else if (st == RequestState::TimedOut) {
    result = EndpointStatus::TimedOut;
  } else if (st == RequestState::Cancelled) {
    result = EndpointStatus::Closed;
  } else {
    result = EndpointStatus::LinkFailure;
  }
  // The call is released in the table here, and the counter counts only successful releases.
  if (view.call_id != 0 && qrv_rpcc_release(session_.client, view.call_id) == 0) {
    counters_.calls_released.fetch_add(1, std::memory_order_relaxed);
  }
  // Capabilities change only on an Ok GetDeviceInfo whose decoded info is marked valid.
  if (request.kind == RequestKind::GetDeviceInfo && result == EndpointStatus::Ok &&
      decoded.slot.device_info_valid) {
    capabilities_.store(decoded.slot.device_capabilities);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  RequestSlot& s = slots_[index];
  // A slot freed or reused while decoding ran gets no write-back; in_flight_ is still cleared
  // below.
  if (s.active && s.op_id == request.op_id) {
    s.state = st;
    s.result = result;
    s.device_status = device_status;
    s.link_error = view.link_error;
    // Decoded payload fields are copied only on Ok, so a failed request keeps the defaults that
    // submit's freeSlot left.
    if (result == EndpointStatus::Ok) {
      std::memcpy(s.protocol_version, decoded.slot.protocol_version, sizeof(s.protocol_version));
      std::memcpy(s.fw_version, decoded.slot.fw_version, sizeof(s.fw_version));
      std::memcpy(s.board_name, decoded.slot.board_name, sizeof(s.board_name));
      std::memcpy(s.custom_name, decoded.slot.custom_name, sizeof(s.custom_name));
      std::memcpy(s.serial_number, decoded.slot.serial_number, sizeof(s.serial_number));
      s.board_name_length = decoded.slot.board_name_length;
      s.custom_name_length = decoded.slot.custom_name_length;
      s.serial_number_length = decoded.slot.serial_number_length;
      s.fw_type = decoded.slot.fw_type;
      s.device_capabilities = decoded.slot.device_capabilities;
      s.device_info_valid = decoded.slot.device_info_valid;
      s.settings = decoded.slot.settings;
      s.settings_valid = decoded.slot.settings_valid;
      s.register_value = decoded.slot.register_value;
      s.register_valid = decoded.slot.register_valid;
    }
    // The lease hook runs whatever the result, so a failed acquire or release also updates the
    // lease.
    if (isLeaseKind(s.kind)) leaseOnFinish(s, decoded.lease_id, decoded.granted_ms, now);
    if (s.internal || s.abandoned) freeSlot(s);
  }
  // in_flight_ is cleared even when the slot itself was not updated, so dispatch can move on.
  if (in_flight_ == index) in_flight_ = kNoSlot;
  cv_.notify_all();
}

void Endpoint::resetRequests() {
  std::uint64_t index;
  std::uint32_t call_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = in_flight_;
    if (index < kSlotCount) call_id = slots_[index].call_id;
  }
  if (index < kSlotCount && call_id != 0) {
    QrvRpcClientTable* table = session_.client;
    QrvRpcCallView view{};
    if (qrv_rpcc_query(table, call_id, &view) == 0) {
      QrvLinkContext* link = engine_.link();
      // The link request is cancelled only when it is still the link's current one. Its result is
      // then taken so that no stale result stays on the link.
      if (view.link_request_id != 0 && link->request_id == view.link_request_id) {
        qrv_link_cancel_request(link, view.link_request_id);
        QrvRequestResult rr{};
        qrv_link_take_request_result(link, view.link_request_id, &rr);
      }
      // Only an unfinished call is cancelled in the table; a finished one is just released.
      if (!finished(toRequestState(view.state))) qrv_rpcc_cancel(table, call_id);
    }
    // The call is released even when the query failed.
    qrv_rpcc_release(table, call_id);
    counters_.calls_released.fetch_add(1, std::memory_order_relaxed);
    counters_.calls_aborted.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (RequestSlot& s : std::span(slots_, kSlotCount)) {
    if (!s.active || finished(s.state)) continue;
    // Internal and abandoned slots are freed. A caller's slot gets Cancelled, which finished()
    // counts as done, so its wait returns Closed and the slot stays for a take.
    if (s.internal || s.abandoned) {
      freeSlot(s);
    } else {
      s.state = RequestState::Cancelled;
      s.result = EndpointStatus::Closed;
    }
  }
  in_flight_ = kNoSlot;
  // The lease block is wiped, and last_status is then set to Closed.
  lease_ = LeaseBlock{};
  lease_.last_status = EndpointStatus::Closed;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Results

EndpointStatus Endpoint::wait(std::uint64_t op_id, std::int64_t wait_ms, RequestResult* out) {
  // A zero wait is allowed: it checks the state once without blocking.
  if (wait_ms < 0) return EndpointStatus::InvalidArgument;
  using clock = std::chrono::steady_clock;
  // Far enough to mean "forever" while staying clear of overflow in the wait.
  constexpr std::int64_t kForeverMs = 100LL * 365 * 24 * 3600 * 1000;
  // kForeverMs is 3,153,600,000,000 ms. On a clock that counts nanoseconds in a signed 64-bit
  // value that is about 3.15e18, well under the 9.2e18 limit.
  const auto deadline = clock::now() + std::chrono::milliseconds(std::min(wait_ms, kForeverMs));
  std::unique_lock<std::mutex> lock(mutex_);
  // An id that is unknown before waiting returns at once, without blocking.
  if (findSlot(op_id) == nullptr) return EndpointStatus::UnknownOperation;
  // waiters_ is only touched under mutex_; wait_until releases the lock while it sleeps.
  ++waiters_;
  cv_.wait_until(lock, deadline, [&] {
    // The wait also ends when the slot disappears, which happens when another thread takes or
    // abandons the request.
    const RequestSlot* s = findSlot(op_id);
    return s == nullptr || finished(s->state);
  });
  --waiters_;
  const RequestSlot* s = findSlot(op_id);
  if (s == nullptr) return EndpointStatus::UnknownOperation;
  if (out != nullptr) *out = resultOf(*s);
  // On time-out `out` is still filled with the unfinished state, and the call returns WrongState.
  return finished(s->state) ? s->result : EndpointStatus::WrongState;
}

EndpointStatus Endpoint::takeResult(std::uint64_t op_id, RequestResult* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  RequestSlot* s = findSlot(op_id);
  if (s == nullptr) return EndpointStatus::UnknownOperation;
  // `out` is filled even when the request is unfinished; the slot is freed only once it has
  // finished.
  if (out != nullptr) *out = resultOf(*s);
  if (!finished(s->state)) return EndpointStatus::WrongState;
  const EndpointStatus result = s->result;
  freeSlot(*s);
  return result;
}

EndpointStatus Endpoint::takeTyped(std::uint64_t op_id, RequestKind k1, RequestKind k2,
                                   RequestResult* out, void (*fill)(const RequestSlot&, void*),
                                   void* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  RequestSlot* s = findSlot(op_id);
  // A slot of any other kind is refused as UnknownOperation and stays untouched.
  if (s == nullptr || (s->kind != k1 && s->kind != k2)) return EndpointStatus::UnknownOperation;
  if (out != nullptr) *out = resultOf(*s);
  if (!finished(s->state)) return EndpointStatus::WrongState;
  const EndpointStatus result = s->result;
  // A finished slot is freed whatever its result, but `target` is filled only on Ok.
  if (result == EndpointStatus::Ok && target != nullptr) fill(*s, target);
  freeSlot(*s);
  return result;
}

EndpointStatus Endpoint::takeDeviceInfo(std::uint64_t op_id, RequestResult* out,
                                        tavrel::DeviceInfo* info) {
  // The same kind is passed twice, so only GetDeviceInfo matches.
  return takeTyped(
      op_id, RequestKind::GetDeviceInfo, RequestKind::GetDeviceInfo, out,
      [](const RequestSlot& s, void* t) {
        // An Ok result without valid device info leaves `info` untouched.
        if (!s.device_info_valid) return;
        auto* d = static_cast<tavrel::DeviceInfo*>(t);
        d->protocol_version = {s.protocol_version[0], s.protocol_version[1], s.protocol_version[2]};
        d->fw_version = {s.fw_version[0], s.fw_version[1], s.fw_version[2]};
        // The strings are built from the stored lengths, not from terminators.
        d->board_name.assign(s.board_name, s.board_name_length);
        d->custom_name.assign(s.custom_name, s.custom_name_length);
        d->serial_number.assign(s.serial_number, s.serial_number_length);
        d->fw_type = static_cast<tavrel::FirmwareType>(s.fw_type);
        d->capabilities = s.device_capabilities;
      },
      info);
}

EndpointStatus Endpoint::takeDeviceSettings(std::uint64_t op_id, RequestResult* out,
                                            tavrel::DeviceSettings* settings) {
  return takeTyped(
      op_id, RequestKind::GetDeviceSettings, RequestKind::SetDeviceSettings, out,
      [](const RequestSlot& s, void* t) {
        if (s.settings_valid) *static_cast<tavrel::DeviceSettings*>(t) = s.settings;
      },
      settings);
}

EndpointStatus Endpoint::takeMotorRegister(std::uint64_t op_id, RequestResult* out, float* value) {
  return takeTyped(
      op_id, RequestKind::ReadMotorRegister, RequestKind::ReadMotorRegister, out,
      [](const RequestSlot& s, void* t) {
        // `value` is written only when the decoded register is marked valid.
        if (s.register_valid) *static_cast<float*>(t) = s.register_value;
      },
      value);
}

EndpointStatus Endpoint::abandon(std::uint64_t op_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  RequestSlot* s = findSlot(op_id);
  if (s == nullptr) return EndpointStatus::UnknownOperation;
  // A finished slot is freed at once; nobody is waiting on it, because wait returns as soon as a
  // request finishes.
  if (finished(s->state)) {
    freeSlot(*s);
  } else if (s->state == RequestState::Queued) {
    // Not dispatched yet: the caller has been told it failed, so the device must not do it.
    if (isLeaseKind(s->kind)) leaseOnWithdraw(*s);
    // The slot is freed, and waiters are woken; their predicate sees the slot gone, so wait
    // returns UnknownOperation.
    freeSlot(*s);
    cv_.notify_all();
  } else {
    // A sent request is left to finish. dispatchNextRequest, completeRequest or resetRequests then
    // frees the slot because it is marked abandoned.
    s->abandoned = true;
  }
  return EndpointStatus::Ok;
}

}  // namespace quellor
