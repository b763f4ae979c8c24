// How the simulated arm answers each request.
#include <string>

#include "link/messages/qrv_messages.h"
#include "sim/sim_messages.h"

namespace tavrel::sim {

namespace {

template <class Record>
bool encodeRecord(const Record& r, const QrvMessageDescriptor* desc,
                  std::vector<std::uint8_t>* out) {
  // A response that does not fit the 512-byte buffer, or that fails to encode, returns false and
  // leaves *out unchanged, so answerRequest falls back to the call-id-and-status response.
  std::uint8_t buf[512];
  std::size_t size = 0;
  if (qrv_msg_encode(desc, &r, buf, sizeof(buf), &size) != QRV_CODEC_OK) return false;
  out->assign(buf, buf + size);
  return true;
}

QrvView viewOf(const std::string& s) {
  // The view points into s without copying, so s must outlive the encode; the strings passed here
  // live in the config.
  return QrvView{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void toWire(const DeviceSettings& s, QrvDeviceSettings* d) {
  *d = QrvDeviceSettings{};
  d->has_firmware_period_us = 1;
  d->firmware_period_us = s.firmware_period_us;
  d->has_gravity_scale = d->has_continuous_torque = d->has_peak_torque = 1;
  d->has_thermal_capacity = d->has_torque_ramp_rate = 1;
  d->has_joint_limit_min = d->has_joint_limit_max = 1;
  for (int i = 0; i < 6; ++i) {
    d->gravity_scale[i] = s.gravity_scale[i];
    d->joint_limit_min[i] = s.joint_limits[i].min;
    d->joint_limit_max[i] = s.joint_limits[i].max;
  }
  for (int j = 0; j < 7; ++j) {
    d->continuous_torque[j] = s.torque_fold[j].continuous_torque;
    d->peak_torque[j] = s.torque_fold[j].peak_torque;
    d->thermal_capacity[j] = s.torque_fold[j].thermal_capacity;
    d->torque_ramp_rate[j] = s.torque_fold[j].torque_ramp_rate;
  }
}

// Every response starts with the call id and the status.
template <class Response>
Response responseTo(const RequestRecord& rec, const Reply& reply) {
  Response r{};
  r.has_call_id = r.has_status = 1;
  r.call_id = rec.call_id;
  r.status = reply.status;
  return r;
}

// One reply handler: the encoded response in *out and true, or false for call id and status
// only. `full` is false for a bare reply, which leaves out every further field.
struct Answer {
  const RequestRecord& rec;
  const Reply& reply;
  const QrvMessageDescriptor* response;
  DeviceState* device;
  bool full;
  std::vector<std::uint8_t>* out;
};

// Only a granted request (status 0) with lease ids enabled touches the lease. Example: the counter
// starts at 0x5100 and no lease is held, so a request without an id gets 0x5101; a later request
// naming 0x5101 keeps it, while one naming 0x5100 gets 0x5102.
bool answerAcquireLease(const Answer& a) {
  SimArmConfig& config = *a.device->config;
  auto r = responseTo<QrvAcquireControlLeaseResponse>(a.rec, a.reply);
  if (a.reply.status == 0 && !config.lease_without_id) {
    // An extension or renewal of the lease held keeps its id; anything else is a new lease.
    std::uint64_t& lease = a.device->current_lease;
    if (!(a.rec.has_lease_id && a.rec.lease_id == lease && lease != 0)) {
      lease = ++a.device->lease_counter;
    }
    // In a bare reply the id and grant are still computed and current_lease still changes, but the
    // fields are marked absent.
    r.has_lease_id = r.has_granted_ms = a.full ? 1 : 0;
    r.lease_id = lease;
    // The grant comes from the scripted grant first, then a nonzero configured grant, then the
    // duration the host asked for. For example, with no script, config 0 and a 2000 ms request,
    // the grant is 2000.
    r.granted_ms = a.reply.lease_grant_ms       ? *a.reply.lease_grant_ms
                   : config.lease_grant_ms != 0 ? config.lease_grant_ms
                                                : a.rec.lease_duration_ms;
  }
  return encodeRecord(r, a.response, a.out);
}

bool answerReleaseLease(const Answer& a) {
  // Drops the held lease whatever id the request names, and answers with call id and status only.
  if (a.reply.status == 0) a.device->current_lease = 0;
  return false;
}

bool answerDeviceInfo(const Answer& a) {
  const SimArmConfig& config = *a.device->config;
  auto r = responseTo<QrvGetDeviceInfoResponse>(a.rec, a.reply);
  r.has_device_info = a.full ? 1 : 0;
  QrvDeviceInfo& d = r.device_info;
  d.has_protocol_version = d.has_fw_version = 1;
  // Each version part follows its presence flag, set to 1.
  d.protocol_version = {1, config.protocol_version.major, 1, config.protocol_version.minor,
                        1, config.protocol_version.patch};
  d.fw_version = {1, config.fw_version.major, 1, config.fw_version.minor,
                  1, config.fw_version.patch};
  d.has_board_name = d.has_custom_name = d.has_serial_number = d.has_fw_type = 1;
  d.board_name = viewOf(config.board_name);
  d.custom_name = viewOf(config.custom_name);
  d.serial_number = viewOf(config.serial_number);
  d.fw_type = config.fw_type;
  // Capabilities are always filled but are marked present only when send_capabilities is set.
  d.has_capabilities = config.send_capabilities ? 1 : 0;
  d.capabilities = config.capabilities;
  return encodeRecord(r, a.response, a.out);
}

bool answerCustomName(const Answer& a) {
  // Renames only on success; the answer is call id and status only.
  if (a.reply.status == 0) a.device->config->custom_name = a.rec.name;
  return false;
}

// Both settings requests answer with the settings the arm holds afterwards.
bool answerSettings(const Answer& a) {
  auto r = responseTo<QrvGetDeviceSettingsResponse>(a.rec, a.reply);
  r.has_settings = a.full ? 1 : 0;
  toWire(a.device->config->settings, &r.settings);
  return encodeRecord(r, a.response, a.out);
}

bool answerGetSettings(const Answer& a) {
  // A scripted settings reply replaces the held settings even when the status is an error, so
  // later reads return it too.
  if (a.reply.settings) a.device->config->settings = *a.reply.settings;
  return answerSettings(a);
}

bool answerSetSettings(const Answer& a) {
  if (a.reply.status == 0) {
    // Scripted settings win over the host's. On an error status the held settings stay and are
    // returned unchanged.
    a.device->config->settings = a.reply.settings ? *a.reply.settings : a.rec.settings;
  }
  return answerSettings(a);
}

bool answerRegisterRead(const Answer& a) {
  const SimArmConfig& config = *a.device->config;
  auto r = responseTo<QrvReadMotorRegisterResponse>(a.rec, a.reply);
  r.has_joint = r.has_register_ = r.has_value = a.full ? 1 : 0;
  r.joint = static_cast<std::uint8_t>(a.rec.joint);
  // Echoes the register id plus the offset, truncated to 8 bits; register 250 with offset 10
  // answers 4.
  r.register_ = static_cast<std::uint8_t>(a.rec.register_id + config.register_reply_offset);
  r.value = a.reply.register_value ? *a.reply.register_value : config.register_value;
  return encodeRecord(r, a.response, a.out);
}

struct ReplyHandler {
  std::uint16_t request_type;
  bool (*answer)(const Answer& a);
};

// Request types missing from this table get the call-id-and-status response in answerRequest.
constexpr ReplyHandler kReplyHandlers[] = {
    {qrv_msg_acquire_control_lease_request_type, answerAcquireLease},
    {qrv_msg_release_control_lease_request_type, answerReleaseLease},
    {qrv_msg_get_device_info_request_type, answerDeviceInfo},
    {qrv_msg_set_custom_name_request_type, answerCustomName},
    {qrv_msg_get_device_settings_request_type, answerGetSettings},
    {qrv_msg_set_device_settings_request_type, answerSetSettings},
    {qrv_msg_read_motor_register_request_type, answerRegisterRead},
};

// A varint key of field 15 with its value missing: a truncated message.
constexpr std::uint8_t kTruncatedField = 0x78;

}  // namespace

std::vector<std::uint8_t> answerRequest(const RequestRecord& rec, const Reply& reply,
                                        const QrvMessageDescriptor* response, DeviceState* device) {
  std::vector<std::uint8_t> payload;
  // full is the inverse of reply.bare, so handlers still change device state for a bare reply.
  const Answer a{rec, reply, response, device, !reply.bare, &payload};
  bool encoded = false;
  for (const ReplyHandler& h : kReplyHandlers) {
    if (h.request_type == rec.type) {
      encoded = h.answer(a);
      break;
    }
  }
  if (!encoded) {
    // Every other response is {call id, status}: one record layout serves them all.
    encodeRecord(responseTo<QrvHomeResponse>(rec, reply), response, &payload);
  }
  // The truncating byte is appended after encoding. A scripted payload then replaces everything,
  // that byte included, while the device changes the handler made still stand.
  if (reply.malformed) payload.push_back(kTruncatedField);
  if (reply.payload) payload = *reply.payload;
  return payload;
}

}  // namespace tavrel::sim
