/*
 * Translates between endpoint request slots and the call layer's wire records, and wraps session
 * creation, event dispatch and polling. sendRequest looks up a Procedure by the slot's
 * RequestKind, fills that procedure's request record from the slot parameters and calls its send
 * function. decodeResponse uses the same table to decode the response, applies the status check
 * every kind shares, then runs the per-response content check that copies lease, identity,
 * settings or register values into Decoded. toDeviceSettings and toWire convert settings between
 * wire and device form, and the table order must follow RequestKind, which is checked at compile
 * time.
 */
#include "link/endpoint/detail/endpoint_rpc.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "link/rpc/qrv_calls.h"

namespace quellor {

// Succeeds only when all eight has_ flags are set and the assembled settings pass
// isValidDeviceSettings; out is written only on success, so on failure the caller's previous value
// is kept.
bool toDeviceSettings(const QrvDeviceSettings& m, tavrel::DeviceSettings* out) {
  if (!m.has_firmware_period_us || !m.has_gravity_scale || !m.has_continuous_torque ||
      !m.has_peak_torque || !m.has_thermal_capacity || !m.has_torque_ramp_rate ||
      !m.has_joint_limit_min || !m.has_joint_limit_max) {
    return false;
  }
  // Built in a local so that a rejected record never partly overwrites *out.
  tavrel::DeviceSettings s{};
  s.firmware_period_us = m.firmware_period_us;
  // Gravity scale and joint limits have six entries and torque fold has seven; toWire uses the
  // same bounds, so a round trip covers the same elements.
  for (std::size_t i = 0; i < 6; ++i) {
    s.gravity_scale[i] = m.gravity_scale[i];
    s.joint_limits[i].min = m.joint_limit_min[i];
    s.joint_limits[i].max = m.joint_limit_max[i];
  }
  for (std::size_t j = 0; j < 7; ++j) {
    s.torque_fold[j].continuous_torque = m.continuous_torque[j];
    s.torque_fold[j].peak_torque = m.peak_torque[j];
    s.torque_fold[j].thermal_capacity = m.thermal_capacity[j];
    s.torque_fold[j].torque_ramp_rate = m.torque_ramp_rate[j];
  }
  // Validation runs on the complete struct, after every field has been copied.
  if (!isValidDeviceSettings(s)) return false;
  *out = s;
  return true;
}

namespace rpc {

namespace {

// The inverse of toDeviceSettings: every field is marked present, so settings sent this way and
// echoed back pass its presence checks.
void toWire(const tavrel::DeviceSettings& s, QrvDeviceSettings* d) {
  *d = QrvDeviceSettings{};
  d->has_firmware_period_us = 1;
  d->firmware_period_us = s.firmware_period_us;
  d->has_gravity_scale = d->has_continuous_torque = d->has_peak_torque = 1;
  d->has_thermal_capacity = d->has_torque_ramp_rate = 1;
  d->has_joint_limit_min = d->has_joint_limit_max = 1;
  for (std::size_t i = 0; i < 6; ++i) {
    d->gravity_scale[i] = s.gravity_scale[i];
    d->joint_limit_min[i] = s.joint_limits[i].min;
    d->joint_limit_max[i] = s.joint_limits[i].max;
  }
  for (std::size_t j = 0; j < 7; ++j) {
    d->continuous_torque[j] = s.torque_fold[j].continuous_torque;
    d->peak_torque[j] = s.torque_fold[j].peak_torque;
    d->thermal_capacity[j] = s.torque_fold[j].thermal_capacity;
    d->torque_ramp_rate[j] = s.torque_fold[j].torque_ramp_rate;
  }
}

// Copies a decoded string (a view into the call's response slot) with its terminator.
bool copyString(const QrvView& v, char (&dst)[32], std::uint8_t* length) {
  // Leaves room for the terminator: with the 32-byte destination, length 31 is the largest
  // accepted and 32 fails. Null data is allowed only with length 0, which yields an empty string.
  if (v.length >= sizeof(dst) || (v.data == nullptr && v.length != 0)) return false;
  if (v.length != 0) std::memcpy(dst, v.data, v.length);
  dst[v.length] = '\0';
  *length = static_cast<std::uint8_t>(v.length);
  return true;
}

bool versionComplete(const QrvVersion& v) {
  return v.has_major && v.has_minor && v.has_patch;
}

// The protocol version, firmware version, board name, custom name, firmware type and serial number
// are all required, and capabilities are optional. If a later string fails to copy, the earlier
// string fields are already written, but device_info_valid is set only at the end.
bool decodeIdentity(const QrvGetDeviceInfoResponse& r, RequestSlot* s) {
  if (!r.has_device_info) return false;
  const QrvDeviceInfo& d = r.device_info;
  if (!d.has_protocol_version || !versionComplete(d.protocol_version) || !d.has_fw_version ||
      !versionComplete(d.fw_version) || !d.has_board_name || !d.has_custom_name || !d.has_fw_type ||
      !d.has_serial_number || d.serial_number.length == 0) {
    return false;
  }
  if (!copyString(d.board_name, s->board_name, &s->board_name_length) ||
      !copyString(d.custom_name, s->custom_name, &s->custom_name_length) ||
      !copyString(d.serial_number, s->serial_number, &s->serial_number_length)) {
    return false;
  }
  s->protocol_version[0] = d.protocol_version.major;
  s->protocol_version[1] = d.protocol_version.minor;
  s->protocol_version[2] = d.protocol_version.patch;
  s->fw_version[0] = d.fw_version.major;
  s->fw_version[1] = d.fw_version.minor;
  s->fw_version[2] = d.fw_version.patch;
  // Types outside 0..2 are stored as 255, so 3 or -1 both become 255.
  s->fw_type = (d.fw_type >= 0 && d.fw_type <= 2) ? static_cast<std::uint8_t>(d.fw_type) : 255;
  // Absent capabilities read as 0.
  s->device_capabilities = d.has_capabilities ? d.capabilities : 0;
  s->device_info_valid = true;
  return true;
}

// Runs one per-procedure decode and the checks every kind shares.
template <class Response, class DecodeFn>
bool decodeWith(DecodeFn fn, const QrvRpcCallView& view, Response* response, Decoded* out) {
  QrvRpcResult r{};
  fn(&r, &view, response);
  // Needs both a finished call and a status field in the response; otherwise out keeps ok false.
  if (r.status != QRV_RPC_DONE || !response->has_status) return false;
  out->ok = true;
  // The device status is stored as received: ok means a status was decoded, not that it reports
  // success, and decodeAs runs the content check in either case.
  out->device_status = response->status;
  return true;
}

}  // namespace

// Any nonzero code from the call layer is returned unchanged, and *used is written only on
// success.
int createSession(QrvRpcSession* session, std::uint8_t* arena, std::size_t size,
                  std::uint64_t nonce, std::size_t* used) {
  QrvSessionDescriptor d{};
  int rc = qrv_session_descriptor_init(&d);
  if (rc != 0) return rc;
  // Sized for one client call per endpoint slot and responses up to the endpoint's largest
  // payload.
  d.client_max_calls = Endpoint::kSlotCount;
  d.client_max_response_bytes = Endpoint::kMaxPayload;
  d.call_id_seed = qrv_session_call_id_seed(nonce);
  rc = qrv_session_descriptor_enable_client(&d);
  if (rc != 0) return rc;
  QrvSessionArenaNeed need{};
  rc = qrv_session_arena_size(&d, &need);
  if (rc != 0) return rc;
  // A byte need above size, or an alignment need above 8, is reported as kArenaTooSmall.
  if (need.bytes > size || need.alignment > 8) return kArenaTooSmall;
  // The whole caller arena is handed over, though only need.bytes of it is reported as used.
  const QrvSessionArena a{arena, size};
  rc = qrv_session_create(session, &d, &a);
  if (rc != 0) return rc;
  *used = static_cast<std::size_t>(need.bytes);
  return 0;
}

// Hands one link event to the session, reports whether the result released something, and returns
// the call-layer status.
std::uint32_t dispatch(QrvRpcSession* session, QrvLinkContext* link, const QrvLinkEvent* event,
                       std::uint32_t now, bool* released) {
  QrvRpcResult r{};
  qrv_session_dispatch(&r, link, event, session, now);
  *released = r.released != 0;
  return r.status;
}

// The outputs are left untouched when the poll fails. other_work combines three kinds of activity,
// while dropped responses are reported on their own.
int pollSession(QrvRpcSession* session, QrvLinkContext* link, std::uint32_t now,
                std::uint32_t* expired, bool* other_work, bool* dropped) {
  QrvSessionPollResult pr{};
  const int rc = qrv_session_poll(link, session, now, &pr);
  if (rc != 0) return rc;
  *expired = pr.client_calls_expired;
  *other_work = pr.in_flight_expiry_reported != 0 || pr.response_sent != 0 ||
                pr.cached_responses_dropped != 0;
  *dropped = pr.response_dropped != 0;
  return 0;
}

namespace {

// The request record of each procedure, filled from a slot's parameters. Procedures without
// arguments take the default.
template <class Request>
void fill(const RequestParams&, Request*) {}

// The duration is always sent; with lease_id 0 the request carries no id.
void fill(const RequestParams& p, QrvAcquireControlLeaseRequest* q) {
  q->has_lease_duration_ms = 1;
  q->lease_duration_ms = p.lease_ms;
  if (p.lease_id != 0) {  // an extension or renewal of the held lease
    q->has_lease_id = 1;
    q->lease_id = p.lease_id;
  }
}
void fill(const RequestParams& p, QrvReleaseControlLeaseRequest* q) {
  q->has_lease_id = 1;
  q->lease_id = p.lease_id;
}
void fill(const RequestParams& p, QrvSetCustomNameRequest* q) {
  q->has_custom_name = 1;
  // The view points at the parameters' name buffer, which send uses within sendWith while params
  // is still alive.
  q->custom_name = QrvView{p.name, p.name_length};
}
void fill(const RequestParams& p, QrvSetDeviceSettingsRequest* q) {
  q->has_settings = 1;
  toWire(p.settings, &q->settings);
}
std::int32_t controlMode(const RequestParams& p) {
  // Modes outside 1..4 fall back to 1, so 0 or 7 both send 1.
  return (p.control_mode >= 1 && p.control_mode <= 4) ? p.control_mode : 1;
}
void fill(const RequestParams& p, QrvSetArmControlModeRequest* q) {
  q->has_mode = 1;
  q->mode = controlMode(p);
}
void fill(const RequestParams& p, QrvSetGripperControlModeRequest* q) {
  q->has_mode = 1;
  q->mode = controlMode(p);
}
void fill(const RequestParams& p, QrvSetArmModeRequest* q) {
  q->has_mode = 1;
  // Values above 4 are sent as 0.
  q->mode = p.arm_mode <= 4 ? p.arm_mode : 0;
}
// Sends the slot's joint field as this request's argument.
void fill(const RequestParams& p, QrvRequest6107* q) {
  q->has_argument = 1;
  q->argument = p.joint;
}
// Shared by every request that addresses a single joint.
template <class Request>
void fillJoint(const RequestParams& p, Request* q) {
  q->has_joint = 1;
  q->joint = p.joint;
}
void fill(const RequestParams& p, QrvClearErrorRequest* q) {
  fillJoint(p, q);
}
void fill(const RequestParams& p, QrvStoreParametersRequest* q) {
  fillJoint(p, q);
}
void fill(const RequestParams& p, QrvSetZeroPointRequest* q) {
  fillJoint(p, q);
}
// Register requests carry the joint and the register id; a write adds the value.
template <class Request>
void fillRegister(const RequestParams& p, Request* q) {
  fillJoint(p, q);
  q->has_register_ = 1;
  q->register_ = p.register_id;
}
void fill(const RequestParams& p, QrvReadMotorRegisterRequest* q) {
  fillRegister(p, q);
}
void fill(const RequestParams& p, QrvWriteMotorRegisterRequest* q) {
  fillRegister(p, q);
  q->has_value = 1;
  q->value = p.register_value;
}

// What a response must hold beyond its status, by response record; status-only responses need
// nothing more.
template <class Response>
bool content(const Response&, const RequestParams&, Decoded*) {
  return true;
}
bool content(const QrvAcquireControlLeaseResponse& r, const RequestParams&, Decoded* out) {
  // A zero lease id or a zero granted time is treated like an absent one.
  if (!r.has_lease_id || r.lease_id == 0 || !r.has_granted_ms || r.granted_ms == 0) return false;
  out->lease_id = r.lease_id;
  out->granted_ms = r.granted_ms;
  return true;
}
bool content(const QrvGetDeviceInfoResponse& r, const RequestParams&, Decoded* out) {
  return decodeIdentity(r, &out->slot);
}
template <class SettingsResponse>
bool settingsContent(const SettingsResponse& r, Decoded* out) {
  // Both the get and set responses carry settings; the flag is true only when they are present and
  // pass toDeviceSettings.
  out->slot.settings_valid = r.has_settings && toDeviceSettings(r.settings, &out->slot.settings);
  return out->slot.settings_valid;
}
bool content(const QrvGetDeviceSettingsResponse& r, const RequestParams&, Decoded* out) {
  return settingsContent(r, out);
}
bool content(const QrvSetDeviceSettingsResponse& r, const RequestParams&, Decoded* out) {
  return settingsContent(r, out);
}
bool content(const QrvReadMotorRegisterResponse& r, const RequestParams& p, Decoded* out) {
  // The reply must echo the requested joint and register and carry a finite value. A request for
  // joint 2, register 5 answered with register 6 is rejected.
  if (!r.has_joint || r.joint != p.joint || !r.has_register_ || r.register_ != p.register_id ||
      !r.has_value || !std::isfinite(r.value)) {
    return false;
  }
  out->slot.register_value = r.value;
  out->slot.register_valid = true;
  return true;
}

// One procedure of the call layer, as the endpoint drives it.
struct Procedure {
  // Fills the request record from the slot parameters and sends it with the given timeout.
  void (*send)(QrvRpcResult* out, QrvLinkContext* link, QrvRpcSession* session,
               const RequestParams& params, std::int32_t timeout_ms, std::uint32_t now);
  // Decodes the response into out; it relies on out being reset beforehand.
  void (*decode)(const QrvRpcCallView& view, const RequestParams& params, Decoded* out);
};

// The fill overload is chosen by request type; requests without arguments use the no-op template
// and go out default-constructed.
template <class Request, auto Send>
void sendWith(QrvRpcResult* out, QrvLinkContext* link, QrvRpcSession* session,
              const RequestParams& params, std::int32_t timeout_ms, std::uint32_t now) {
  Request q{};
  fill(params, &q);
  Send(out, link, session, &q, timeout_ms, now);
}

template <class Response, auto Decode>
void decodeAs(const QrvRpcCallView& view, const RequestParams& params, Decoded* out) {
  Response r{};
  // content_ok is set only after the shared checks pass, so it stays false whenever ok is false.
  if (decodeWith(Decode, view, &r, out)) out->content_ok = content(r, params, out);
}

// Indexed by RequestKind - 1: the call layer lists its procedures in the order of the kinds.
#define QRV_ENDPOINT_PROCEDURE(name, Req, Resp, req_snake, resp_snake) \
  Procedure{&sendWith<Req, &qrv_rpc_##name##_send>, &decodeAs<Resp, &qrv_rpc_##name##_decode>},
// Expands to one entry for each call listed by QRV_RPC_CALLS, in that listing order.
constexpr Procedure kProcedures[] = {QRV_RPC_CALLS(QRV_ENDPOINT_PROCEDURE)};
#undef QRV_ENDPOINT_PROCEDURE
// The table length must equal the value of SetZeroPoint, the last kind, so kind 1 maps to index 0
// and the last kind to the last entry.
static_assert(std::size(kProcedures) == static_cast<std::size_t>(RequestKind::SetZeroPoint));

const Procedure* procedureOf(RequestKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  // Kind 0 and values past the table map to nullptr; with N entries, kind N maps to index N-1.
  return k >= 1 && k <= std::size(kProcedures) ? &kProcedures[k - 1] : nullptr;
}

}  // namespace

SendOutcome sendRequest(QrvRpcSession* session, QrvLinkContext* link, const RequestSlot& slot,
                        std::uint32_t now) {
  const Procedure* proc = procedureOf(slot.kind);
  // Unknown kinds report NOT_ATTEMPTED with zeroed codes, without touching the session.
  if (proc == nullptr) return SendOutcome{QRV_RPC_NOT_ATTEMPTED, 0, 0, 0};
  QrvRpcResult r{};
  // Preset so that a send which leaves the status unchanged reads as not attempted.
  r.status = QRV_RPC_NOT_ATTEMPTED;
  proc->send(&r, link, session, slot.params, static_cast<std::int32_t>(slot.rpc_timeout_ms), now);
  return SendOutcome{r.status, r.table_status, r.link_status, r.call_id};
}

void decodeResponse(const QrvRpcCallView& view, const RequestSlot& request, Decoded* out) {
  *out = Decoded{};
  if (const Procedure* proc = procedureOf(request.kind)) proc->decode(view, request.params, out);
}

}  // namespace rpc
}  // namespace quellor
