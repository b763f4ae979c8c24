// Endpoint: the realtime command senders, host to device.
#include <cmath>

#include "link/endpoint/endpoint.h"
#include "link/endpoint/detail/endpoint_rpc.h"
#include "link/messages/qrv_messages.h"

namespace quellor {

namespace {

// Sent as joint_mask by the position-velocity, velocity and PVT commands, so each of them
// addresses the same fixed joint set rather than a caller-chosen subset.
constexpr std::uint8_t kAllJoints = 0x3F;
// Encoding room for a command: the link's payload, or a whole outbox slot for the joint MIT
// command, the largest of them.
constexpr std::size_t kCommandBytes = Endpoint::kMaxPayload;
// Only sendJointMitCommand encodes into this size; every other sender uses kCommandBytes.
constexpr std::size_t kJointMitBytes = LinkEngine::kOutboxSlotBytes;

// Copies exactly N elements, with N taken from the destination array's size, so src must index at
// least N elements; nothing here checks src's length.
template <std::size_t N, class Array>
void copyFloats(float (&dst)[N], const Array& src) {
  for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Realtime commands

EndpointStatus Endpoint::postCommand(std::uint16_t type, const std::uint8_t* data,
                                     std::size_t length) {
  // The bytes pass straight to the engine with the given length, and the engine's result is
  // converted to an EndpointStatus.
  return toEndpointStatus(engine_.post(type, data, length));
}

// Fills the lease id and the next sequence number, encodes and posts the record.
template <class Record>
static EndpointStatus finishCommand(Record& msg, std::uint64_t lease_id, std::uint32_t seq,
                                    std::uint8_t* buffer, std::size_t capacity,
                                    std::size_t* encoded) {
  msg.has_lease_id = 1;
  msg.lease_id = lease_id;
  msg.has_command_seq = 1;
  msg.command_seq = seq;
  // On any codec result other than QRV_CODEC_OK the call returns EncodingFailed, and sendCommand
  // posts nothing.
  if (qrv_msg_encode_record(&msg, buffer, capacity, encoded) != QRV_CODEC_OK) {
    return EndpointStatus::EncodingFailed;
  }
  return EndpointStatus::Ok;
}

// Sets the has_ flag together with the value so the encoder treats the field as present; the
// do/while(0) lets the macro stand as one statement after an unbraced if.
#define QRV_SET(msg, field, value) \
  do {                             \
    (msg).has_##field = 1;         \
    (msg).field = (value);         \
  } while (0)
#define QRV_SET_ARRAY(msg, field, src) \
  do {                                 \
    (msg).has_##field = 1;             \
    copyFloats((msg).field, (src));    \
  } while (0)

// The lease is checked before a sequence number is taken, so a call without a lease consumes none.
// A failed encoding does consume one, which leaves a gap the device will see.
template <std::size_t Capacity, class Record>
EndpointStatus Endpoint::sendCommand(Record& msg) {
  std::uint64_t lease_id = 0;
  const EndpointStatus lease_status = currentLeaseId(&lease_id);
  if (lease_status != EndpointStatus::Ok) return lease_status;
  // fetch_add returns the old value, so the command carries the new one: an old counter of 41
  // sends 42.
  const auto seq = static_cast<std::uint32_t>(command_sequence_.fetch_add(1) + 1);
  // Zeroed stack buffer of Capacity bytes, sized per record by the caller's template argument.
  std::uint8_t buffer[Capacity] = {};
  std::size_t encoded = 0;
  const EndpointStatus enc = finishCommand(msg, lease_id, seq, buffer, sizeof(buffer), &encoded);
  if (enc != EndpointStatus::Ok) return enc;
  return postCommand(QrvMessageTraits<Record>::type, buffer, encoded);
}

// Zero periods and non-finite values are rejected before the lease is checked, so bad input never
// consumes a sequence number.
EndpointStatus Endpoint::sendJointMitCommand(const tavrel::JointMIT& c, std::uint32_t period_us,
                                             std::uint64_t timestamp_us) {
  if (period_us == 0) return EndpointStatus::InvalidArgument;
  if (!allFinite(c.q) || !allFinite(c.dq) || !allFinite(c.tau) || !allFinite(c.kp) ||
      !allFinite(c.kd)) {
    return EndpointStatus::InvalidArgument;
  }
  QrvJointMitCommand m{};
  QRV_SET_ARRAY(m, q, c.q);
  QRV_SET_ARRAY(m, dq, c.dq);
  QRV_SET_ARRAY(m, tau, c.tau);
  QRV_SET_ARRAY(m, kp, c.kp);
  QRV_SET_ARRAY(m, kd, c.kd);
  QRV_SET(m, period_us, period_us);
  // The bool travels as a byte, 1 for true and 0 for false.
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(c.firmware_gravity ? 1 : 0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kJointMitBytes>(m);
}

EndpointStatus Endpoint::sendGripperMitCommand(const tavrel::JointMIT& c, std::uint32_t period_us,
                                               std::uint64_t timestamp_us) {
  if (period_us == 0) return EndpointStatus::InvalidArgument;
  // Only element 0 of each JointMIT array is checked and sent; the remaining elements are ignored.
  if (!std::isfinite(c.q[0]) || !std::isfinite(c.dq[0]) || !std::isfinite(c.tau[0]) ||
      !std::isfinite(c.kp[0]) || !std::isfinite(c.kd[0])) {
    return EndpointStatus::InvalidArgument;
  }
  QrvGripperMitCommand m{};
  QRV_SET(m, q, c.q[0]);
  QRV_SET(m, dq, c.dq[0]);
  QRV_SET(m, tau, c.tau[0]);
  QRV_SET(m, kp, c.kp[0]);
  QRV_SET(m, kd, c.kd[0]);
  QRV_SET(m, period_us, period_us);
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(c.firmware_gravity ? 1 : 0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

EndpointStatus Endpoint::sendJointPositionVelocityCommand(const tavrel::JointPosVel& c,
                                                          std::uint64_t timestamp_us) {
  // Unlike the MIT and Cartesian senders, this one takes no period, so it has no zero-period
  // check.
  if (!allFinite(c.q) || !allFinite(c.dq)) return EndpointStatus::InvalidArgument;
  QrvJointPositionVelocityCommand m{};
  QRV_SET_ARRAY(m, q, c.q);
  QRV_SET_ARRAY(m, dq, c.dq);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

EndpointStatus Endpoint::sendJointVelocityCommand(const tavrel::JointVel& c,
                                                  std::uint64_t timestamp_us) {
  if (!allFinite(c.dq)) return EndpointStatus::InvalidArgument;
  QrvJointVelocityCommand m{};
  QRV_SET_ARRAY(m, dq, c.dq);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

EndpointStatus Endpoint::sendJointPvtCommand(const tavrel::JointPVT& c,
                                             std::uint64_t timestamp_us) {
  // Each of the three arrays must be finite throughout, and the joint mask is fixed rather than
  // taken from the caller.
  if (!allFinite(c.q) || !allFinite(c.dq_limit) || !allFinite(c.current_limit_norm)) {
    return EndpointStatus::InvalidArgument;
  }
  QrvJointPvtCommand m{};
  QRV_SET_ARRAY(m, q, c.q);
  QRV_SET_ARRAY(m, dq_limit, c.dq_limit);
  QRV_SET_ARRAY(m, current_limit_norm, c.current_limit_norm);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

EndpointStatus Endpoint::sendCartesianPoseCommand(const tavrel::CartesianPose& c,
                                                  std::uint32_t period_us,
                                                  std::uint64_t timestamp_us) {
  // The capability check comes first, so a device without Cartesian pose support gets Unsupported
  // even for arguments that are also invalid.
  if ((capabilities_.load() & tavrel::capability::kCartesianPose) == 0) {
    return EndpointStatus::Unsupported;
  }
  if (period_us == 0) return EndpointStatus::InvalidArgument;
  if (!allFinite(c.T) || !allFinite(c.kp) || !allFinite(c.kd)) {
    return EndpointStatus::InvalidArgument;
  }
  QrvCartesianPoseCommand m{};
  QRV_SET_ARRAY(m, T, c.T);
  QRV_SET_ARRAY(m, kp, c.kp);
  QRV_SET_ARRAY(m, kd, c.kd);
  QRV_SET(m, period_us, period_us);
  // Cartesian commands always send firmware_gravity as 0, whereas the joint and gripper senders
  // pass the caller's flag.
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

EndpointStatus Endpoint::sendCartesianVelocityCommand(const tavrel::CartesianVelocities& c,
                                                      std::uint32_t period_us,
                                                      std::uint64_t timestamp_us) {
  // Same ordering as the pose sender: Unsupported takes precedence over InvalidArgument.
  if ((capabilities_.load() & tavrel::capability::kCartesianVelocities) == 0) {
    return EndpointStatus::Unsupported;
  }
  if (period_us == 0) return EndpointStatus::InvalidArgument;
  if (!allFinite(c.v) || !allFinite(c.kp) || !allFinite(c.kd)) {
    return EndpointStatus::InvalidArgument;
  }
  QrvCartesianVelocityCommand m{};
  QRV_SET_ARRAY(m, v, c.v);
  QRV_SET_ARRAY(m, kp, c.kp);
  QRV_SET_ARRAY(m, kd, c.kd);
  QRV_SET(m, period_us, period_us);
  // firmware_gravity is fixed at 0 here as well, so the caller cannot request it for velocity
  // commands.
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  return sendCommand<kCommandBytes>(m);
}

#undef QRV_SET_ARRAY
#undef QRV_SET

}  // namespace quellor
