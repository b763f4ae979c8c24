#include "link/endpoint/endpoint_rpc.h"

#include <cmath>
#include <cstring>

#include "link/endpoint/qrv_calls.h"

namespace quellor {

bool toDeviceSettings(const QrvDeviceSettings& m, tavrel::DeviceSettings* out) {
  if (!m.has_firmware_period_us || !m.has_gravity_scale || !m.has_continuous_torque ||
      !m.has_peak_torque || !m.has_thermal_capacity || !m.has_torque_ramp_rate ||
      !m.has_joint_limit_min || !m.has_joint_limit_max) {
    return false;
  }
  tavrel::DeviceSettings s{};
  s.firmware_period_us = m.firmware_period_us;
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
  if (!isValidDeviceSettings(s)) return false;
  *out = s;
  return true;
}

namespace rpc {

namespace {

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
  if (v.length >= sizeof(dst) || (v.data == nullptr && v.length != 0)) return false;
  if (v.length != 0) std::memcpy(dst, v.data, v.length);
  dst[v.length] = '\0';
  *length = static_cast<std::uint8_t>(v.length);
  return true;
}

bool versionComplete(const QrvVersion& v) {
  return v.has_major && v.has_minor && v.has_patch;
}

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
  s->fw_type = (d.fw_type >= 0 && d.fw_type <= 2) ? static_cast<std::uint8_t>(d.fw_type) : 255;
  s->device_capabilities = d.has_capabilities ? d.capabilities : 0;
  s->device_info_valid = true;
  return true;
}

// Runs one per-procedure decode and the checks every kind shares.
template <class Response, class DecodeFn>
bool decodeWith(DecodeFn fn, const QrvRpcCallView& view, Response* response, Decoded* out) {
  QrvRpcResult r{};
  fn(&r, &view, response);
  if (r.status != QRV_RPC_DONE || !response->has_status) return false;
  out->ok = true;
  out->device_status = response->status;
  return true;
}

}  // namespace

int createSession(QrvRpcSession* session, std::uint8_t* arena, std::size_t size,
                  std::uint64_t nonce, std::size_t* used) {
  QrvSessionDescriptor d{};
  int rc = qrv_session_descriptor_init(&d);
  if (rc != 0) return rc;
  d.client_max_calls = 8;
  d.client_max_response_bytes = 256;
  d.call_id_seed = qrv_session_call_id_seed(nonce);
  rc = qrv_session_descriptor_enable_client(&d);
  if (rc != 0) return rc;
  QrvSessionArenaNeed need{};
  rc = qrv_session_arena_size(&d, &need);
  if (rc != 0) return rc;
  if (need.bytes > size || need.alignment > 8) return kArenaTooSmall;
  const QrvSessionArena a{arena, size};
  rc = qrv_session_create(session, &d, &a);
  if (rc != 0) return rc;
  *used = static_cast<std::size_t>(need.bytes);
  return 0;
}

std::uint32_t dispatch(QrvRpcSession* session, QrvLinkContext* link, const QrvLinkEvent* event,
                       std::uint32_t now, bool* released) {
  QrvRpcResult r{};
  qrv_session_dispatch(&r, link, event, session, now);
  *released = r.released != 0;
  return r.status;
}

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

SendOutcome sendRequest(QrvRpcSession* session, QrvLinkContext* link, const RequestSlot& slot,
                        std::uint32_t now) {
  QrvRpcResult r{};
  r.status = QRV_RPC_NOT_ATTEMPTED;
  const auto timeout = static_cast<std::int32_t>(slot.rpc_timeout_ms);
  const RequestParams& p = slot.params;
  const std::int32_t control_mode =
      (p.control_mode >= 1 && p.control_mode <= 4) ? p.control_mode : 1;
  switch (slot.kind) {
    case RequestKind::AcquireControlLease: {
      QrvAcquireControlLeaseRequest q{};
      q.has_lease_duration_ms = 1;
      q.lease_duration_ms = p.lease_ms;
      if (p.lease_id != 0) {
        q.has_lease_id = 1;
        q.lease_id = p.lease_id;
      }
      qrv_rpc_acquire_control_lease_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::ReleaseControlLease: {
      QrvReleaseControlLeaseRequest q{};
      q.has_lease_id = 1;
      q.lease_id = p.lease_id;
      qrv_rpc_release_control_lease_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::GetDeviceInfo: {
      QrvGetDeviceInfoRequest q{};
      qrv_rpc_get_device_info_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetCustomName: {
      QrvSetCustomNameRequest q{};
      q.has_custom_name = 1;
      q.custom_name = QrvView{p.name, p.name_length};
      qrv_rpc_set_custom_name_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::GetDeviceSettings: {
      QrvGetDeviceSettingsRequest q{};
      qrv_rpc_get_device_settings_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetDeviceSettings: {
      QrvSetDeviceSettingsRequest q{};
      q.has_settings = 1;
      toWire(p.settings, &q.settings);
      qrv_rpc_set_device_settings_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetArmControlMode: {
      QrvSetArmControlModeRequest q{};
      q.has_mode = 1;
      q.mode = control_mode;
      qrv_rpc_set_arm_control_mode_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetGripperControlMode: {
      QrvSetGripperControlModeRequest q{};
      q.has_mode = 1;
      q.mode = control_mode;
      qrv_rpc_set_gripper_control_mode_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetArmMode: {
      QrvSetArmModeRequest q{};
      q.has_mode = 1;
      q.mode = p.arm_mode <= 4 ? p.arm_mode : 0;
      qrv_rpc_set_arm_mode_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::Home: {
      QrvHomeRequest q{};
      qrv_rpc_home_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::Request6107: {
      QrvRequest6107 q{};
      q.has_argument = 1;
      q.argument = p.joint;
      qrv_rpc_6107_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::ClearError: {
      QrvClearErrorRequest q{};
      q.has_joint = 1;
      q.joint = p.joint;
      qrv_rpc_clear_error_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::ClearFaults: {
      QrvClearFaultsRequest q{};
      qrv_rpc_clear_faults_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::Request6303: {
      QrvRequest6303 q{};
      qrv_rpc_6303_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::ReadMotorRegister: {
      QrvReadMotorRegisterRequest q{};
      q.has_joint = q.has_register_ = 1;
      q.joint = p.joint;
      q.register_ = p.register_id;
      qrv_rpc_read_motor_register_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::WriteMotorRegister: {
      QrvWriteMotorRegisterRequest q{};
      q.has_joint = q.has_register_ = q.has_value = 1;
      q.joint = p.joint;
      q.register_ = p.register_id;
      q.value = p.register_value;
      qrv_rpc_write_motor_register_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::StoreParameters: {
      QrvStoreParametersRequest q{};
      q.has_joint = 1;
      q.joint = p.joint;
      qrv_rpc_store_parameters_send(&r, link, session, &q, timeout, now);
      break;
    }
    case RequestKind::SetZeroPoint: {
      QrvSetZeroPointRequest q{};
      q.has_joint = 1;
      q.joint = p.joint;
      qrv_rpc_set_zero_point_send(&r, link, session, &q, timeout, now);
      break;
    }
    default:
      return SendOutcome{QRV_RPC_NOT_ATTEMPTED, 0, 0, 0};
  }
  return SendOutcome{r.status, r.table_status, r.link_status, r.call_id};
}

void decodeResponse(const QrvRpcCallView& view, const RequestSlot& request, Decoded* out) {
  *out = Decoded{};
  switch (request.kind) {
    case RequestKind::AcquireControlLease: {
      QrvAcquireControlLeaseResponse r{};
      if (!decodeWith(qrv_rpc_acquire_control_lease_decode, view, &r, out)) return;
      out->content_ok = r.has_lease_id && r.lease_id != 0 && r.has_granted_ms && r.granted_ms != 0;
      if (out->content_ok) {
        out->lease_id = r.lease_id;
        out->granted_ms = r.granted_ms;
      }
      return;
    }
    case RequestKind::GetDeviceInfo: {
      QrvGetDeviceInfoResponse r{};
      if (!decodeWith(qrv_rpc_get_device_info_decode, view, &r, out)) return;
      out->content_ok = decodeIdentity(r, &out->slot);
      return;
    }
    case RequestKind::GetDeviceSettings:
    case RequestKind::SetDeviceSettings: {
      QrvGetDeviceSettingsResponse r{};
      bool ok;
      if (request.kind == RequestKind::GetDeviceSettings) {
        ok = decodeWith(qrv_rpc_get_device_settings_decode, view, &r, out);
      } else {
        QrvSetDeviceSettingsResponse s{};
        ok = decodeWith(qrv_rpc_set_device_settings_decode, view, &s, out);
        r.has_settings = s.has_settings;
        r.settings = s.settings;
      }
      if (!ok) return;
      out->content_ok = r.has_settings && toDeviceSettings(r.settings, &out->slot.settings);
      out->slot.settings_valid = out->content_ok;
      return;
    }
    case RequestKind::ReadMotorRegister: {
      QrvReadMotorRegisterResponse r{};
      if (!decodeWith(qrv_rpc_read_motor_register_decode, view, &r, out)) return;
      out->content_ok = r.has_joint && r.joint == request.params.joint && r.has_register_ &&
                        r.register_ == request.params.register_id && r.has_value &&
                        std::isfinite(r.value);
      if (out->content_ok) {
        out->slot.register_value = r.value;
        out->slot.register_valid = true;
      }
      return;
    }
#define QRV_STATUS_ONLY(kind, name, Resp)                            \
  case RequestKind::kind: {                                          \
    Resp r{};                                                        \
    if (!decodeWith(qrv_rpc_##name##_decode, view, &r, out)) return; \
    out->content_ok = true;                                          \
    return;                                                          \
  }
      QRV_STATUS_ONLY(ReleaseControlLease, release_control_lease, QrvReleaseControlLeaseResponse)
      QRV_STATUS_ONLY(SetCustomName, set_custom_name, QrvSetCustomNameResponse)
      QRV_STATUS_ONLY(SetArmControlMode, set_arm_control_mode, QrvSetArmControlModeResponse)
      QRV_STATUS_ONLY(SetGripperControlMode, set_gripper_control_mode,
                      QrvSetGripperControlModeResponse)
      QRV_STATUS_ONLY(SetArmMode, set_arm_mode, QrvSetArmModeResponse)
      QRV_STATUS_ONLY(Home, home, QrvHomeResponse)
      QRV_STATUS_ONLY(Request6107, 6107, QrvResponse6108)
      QRV_STATUS_ONLY(ClearError, clear_error, QrvClearErrorResponse)
      QRV_STATUS_ONLY(ClearFaults, clear_faults, QrvClearFaultsResponse)
      QRV_STATUS_ONLY(Request6303, 6303, QrvResponse6304)
      QRV_STATUS_ONLY(WriteMotorRegister, write_motor_register, QrvWriteMotorRegisterResponse)
      QRV_STATUS_ONLY(StoreParameters, store_parameters, QrvStoreParametersResponse)
      QRV_STATUS_ONLY(SetZeroPoint, set_zero_point, QrvSetZeroPointResponse)
#undef QRV_STATUS_ONLY
    default:
      return;
  }
}

}  // namespace rpc
}  // namespace quellor
