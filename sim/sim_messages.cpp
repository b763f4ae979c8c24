/*
 * Turns a decoded request or realtime command, handed over as an untyped pointer, into the record
 * the simulated arm's log keeps. Each public function scans a constant table that pairs a message
 * type id with a reader, and calls the first reader whose type matches. That reader casts the
 * pointer to the record type of its message and copies only the fields the log keeps. Supporting a
 * new message means adding a reader and a table row with the matching type id.
 */
#include "sim/sim_messages.h"

#include <algorithm>
#include <iterator>

#include "link/messages/qrv_messages.h"

namespace tavrel::sim {

namespace {

// Copies the wire settings into the arm's settings: six entries for gravity scale and joint
// limits, and seven for the torque fold, whose four values fill each entry in braced order. The
// wire record's has_ flags are not consulted here.
void fromWire(const QrvDeviceSettings& d, DeviceSettings* s) {
  s->firmware_period_us = d.firmware_period_us;
  for (int i = 0; i < 6; ++i) {
    s->gravity_scale[i] = d.gravity_scale[i];
    s->joint_limits[i].min = d.joint_limit_min[i];
    s->joint_limits[i].max = d.joint_limit_max[i];
  }
  for (int j = 0; j < 7; ++j) {
    s->torque_fold[j] = {d.continuous_torque[j], d.peak_torque[j], d.thermal_capacity[j],
                         d.torque_ramp_rate[j]};
  }
}

// Nothing checks the type, so the caller must pass a record of exactly the type that the table row
// names.
template <class Record>
const Record& as(const void* record) {
  return *static_cast<const Record*>(record);
}

// ---- requests ----------------------------------------------------------------------------------

void readAcquireLease(const void* record, RequestRecord* rec) {
  const auto& q = as<QrvAcquireControlLeaseRequest>(record);
  rec->lease_duration_ms = q.lease_duration_ms;
  // The presence flag is kept apart from the id so answerAcquireLease can tell a renewal of the
  // held lease from a request that names no lease.
  rec->has_lease_id = q.has_lease_id != 0;
  rec->lease_id = q.lease_id;
}

void readReleaseLease(const void* record, RequestRecord* rec) {
  rec->lease_id = as<QrvReleaseControlLeaseRequest>(record).lease_id;
}

void readCustomName(const void* record, RequestRecord* rec) {
  const auto& q = as<QrvSetCustomNameRequest>(record);
  // Copies exactly length bytes as they stand; no terminator is expected or added.
  rec->name.assign(reinterpret_cast<const char*>(q.custom_name.data), q.custom_name.length);
}

void readSettings(const void* record, RequestRecord* rec) {
  rec->has_settings = true;
  fromWire(as<QrvSetDeviceSettingsRequest>(record).settings, &rec->settings);
}

void readRegisterRead(const void* record, RequestRecord* rec) {
  const auto& q = as<QrvReadMotorRegisterRequest>(record);
  rec->joint = q.joint;
  rec->register_id = q.register_;
}

void readRegisterWrite(const void* record, RequestRecord* rec) {
  const auto& q = as<QrvWriteMotorRegisterRequest>(record);
  rec->joint = q.joint;
  rec->register_id = q.register_;
  rec->value = q.value;
}

// Serves the three request types whose only logged field is the mode.
template <class Request>
void readMode(const void* record, RequestRecord* rec) {
  rec->mode = as<Request>(record).mode;
}

// Serves the three request types whose only logged field is the joint.
template <class Request>
void readJoint(const void* record, RequestRecord* rec) {
  rec->joint = as<Request>(record).joint;
}

struct RequestReader {
  std::uint16_t type;
  void (*read)(const void* record, RequestRecord* rec);
};

// Only the first row for a type is ever used, so a duplicate type id would shadow the later row.
constexpr RequestReader kRequestReaders[] = {
    {qrv_msg_acquire_control_lease_request_type, readAcquireLease},
    {qrv_msg_release_control_lease_request_type, readReleaseLease},
    {qrv_msg_set_custom_name_request_type, readCustomName},
    {qrv_msg_set_device_settings_request_type, readSettings},
    {qrv_msg_read_motor_register_request_type, readRegisterRead},
    {qrv_msg_write_motor_register_request_type, readRegisterWrite},
    {qrv_msg_set_arm_control_mode_request_type, readMode<QrvSetArmControlModeRequest>},
    {qrv_msg_set_gripper_control_mode_request_type, readMode<QrvSetGripperControlModeRequest>},
    {qrv_msg_set_arm_mode_request_type, readMode<QrvSetArmModeRequest>},
    {qrv_msg_clear_error_request_type, readJoint<QrvClearErrorRequest>},
    {qrv_msg_store_parameters_request_type, readJoint<QrvStoreParametersRequest>},
    {qrv_msg_set_zero_point_request_type, readJoint<QrvSetZeroPointRequest>},
};

// ---- realtime commands -------------------------------------------------------------------------

// The command's sequence, lease and host time; the period where the command has one.
template <class Command>
CommandRecord commandOf(const Command& m, std::uint32_t period_us, float first_value,
                        std::uint64_t now_us) {
  // The braced values fill CommandRecord's members in declaration order, so reordering either side
  // mismatches them.
  return {QrvMessageTraits<Command>::type,
          m.command_seq,
          m.lease_id,
          period_us,
          m.host_timestamp_us,
          first_value,
          now_us};
}

CommandRecord readJointMit(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvJointMitCommand>(record);
  // Besides the first value, joint MIT keeps its whole q array; c.q must hold all of m.q, because
  // std::copy does not check the size.
  CommandRecord c = commandOf(m, m.period_us, m.q[0], now_us);
  std::copy(std::begin(m.q), std::end(m.q), c.q.begin());
  return c;
}

CommandRecord readGripperMit(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvGripperMitCommand>(record);
  return commandOf(m, m.period_us, m.q, now_us);
}

CommandRecord readJointPositionVelocity(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvJointPositionVelocityCommand>(record);
  // Commands without a period field log period 0; for example, a velocity command logs dq[0] as
  // its first value and 0 as its period.
  return commandOf(m, 0, m.q[0], now_us);
}

CommandRecord readJointVelocity(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvJointVelocityCommand>(record);
  return commandOf(m, 0, m.dq[0], now_us);
}

CommandRecord readJointPvt(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvJointPvtCommand>(record);
  return commandOf(m, 0, m.q[0], now_us);
}

CommandRecord readCartesianPose(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvCartesianPoseCommand>(record);
  return commandOf(m, m.period_us, m.T[0], now_us);
}

CommandRecord readCartesianVelocity(const void* record, std::uint64_t now_us) {
  const auto& m = as<QrvCartesianVelocityCommand>(record);
  return commandOf(m, m.period_us, m.v[0], now_us);
}

struct CommandReader {
  std::uint16_t type;
  CommandRecord (*read)(const void* record, std::uint64_t now_us);
};

constexpr CommandReader kCommandReaders[] = {
    {qrv_msg_joint_mit_command_type, readJointMit},
    {qrv_msg_gripper_mit_command_type, readGripperMit},
    {qrv_msg_joint_position_velocity_command_type, readJointPositionVelocity},
    {qrv_msg_joint_velocity_command_type, readJointVelocity},
    {qrv_msg_joint_pvt_command_type, readJointPvt},
    {qrv_msg_cartesian_pose_command_type, readCartesianPose},
    {qrv_msg_cartesian_velocity_command_type, readCartesianVelocity},
};

}  // namespace

void readRequest(const void* record, RequestRecord* rec) {
  for (const RequestReader& r : kRequestReaders) {
    // Returns after the first match; a type with no row leaves rec as the caller set it.
    if (r.type == rec->type) return r.read(record, rec);
  }
}

// *out is written only when the function returns true.
bool readCommand(std::uint16_t type, const void* record, std::uint64_t now_us, CommandRecord* out) {
  for (const CommandReader& r : kCommandReaders) {
    if (r.type == type) {
      *out = r.read(record, now_us);
      return true;
    }
  }
  return false;
}

}  // namespace tavrel::sim
