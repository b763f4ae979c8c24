// Endpoint: realtime command senders and delivery of state and diagnostics samples.
#include <chrono>
#include <cmath>
#include <cstring>

#include "link/endpoint/endpoint.h"
#include "link/endpoint/endpoint_rpc.h"
#include "link/messages/qrv_messages.h"

namespace quellor {

namespace {

constexpr std::uint8_t kAllJoints = 0x3F;
// Encoding room for a command: the link's payload, or a whole outbox slot for the joint MIT
// command, the largest of them.
constexpr std::size_t kCommandBytes = Endpoint::kMaxPayload;
constexpr std::size_t kJointMitBytes = LinkEngine::kOutboxSlotBytes;

template <class Array>
bool allFinite(const Array& a) {
  for (float v : a) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

template <std::size_t N, class Array>
void copyFloats(float (&dst)[N], const Array& src) {
  for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
}

template <std::size_t N, class Array>
void copyFloats(Array& dst, const float (&src)[N]) {
  for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Realtime commands

EndpointStatus Endpoint::postCommand(std::uint16_t type, const std::uint8_t* data,
                                     std::size_t length) {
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
  if (qrv_msg_encode_record(&msg, buffer, capacity, encoded) != QRV_CODEC_OK) {
    return EndpointStatus::EncodingFailed;
  }
  return EndpointStatus::Ok;
}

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

// Steps common to every sender after its own value checks: lease id, sequence, encode, post.
#define QRV_SEND_COMMON(Record, msg, capacity)                                                    \
  std::uint64_t lease_id = 0;                                                                     \
  const EndpointStatus lease_status = currentLeaseId(&lease_id);                                  \
  if (lease_status != EndpointStatus::Ok) return lease_status;                                    \
  const auto seq = static_cast<std::uint32_t>(command_sequence_.fetch_add(1) + 1);                \
  std::uint8_t buffer[capacity] = {};                                                             \
  std::size_t encoded = 0;                                                                        \
  const EndpointStatus enc = finishCommand(msg, lease_id, seq, buffer, sizeof(buffer), &encoded); \
  if (enc != EndpointStatus::Ok) return enc;                                                      \
  return postCommand(QrvMessageTraits<Record>::type, buffer, encoded)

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
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(c.firmware_gravity ? 1 : 0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvJointMitCommand, m, kJointMitBytes);
}

EndpointStatus Endpoint::sendGripperMitCommand(const tavrel::JointMIT& c, std::uint32_t period_us,
                                               std::uint64_t timestamp_us) {
  if (period_us == 0) return EndpointStatus::InvalidArgument;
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
  QRV_SEND_COMMON(QrvGripperMitCommand, m, kCommandBytes);
}

EndpointStatus Endpoint::sendJointPositionVelocityCommand(const tavrel::JointPosVel& c,
                                                          std::uint64_t timestamp_us) {
  if (!allFinite(c.q) || !allFinite(c.dq)) return EndpointStatus::InvalidArgument;
  QrvJointPositionVelocityCommand m{};
  QRV_SET_ARRAY(m, q, c.q);
  QRV_SET_ARRAY(m, dq, c.dq);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvJointPositionVelocityCommand, m, kCommandBytes);
}

EndpointStatus Endpoint::sendJointVelocityCommand(const tavrel::JointVel& c,
                                                  std::uint64_t timestamp_us) {
  if (!allFinite(c.dq)) return EndpointStatus::InvalidArgument;
  QrvJointVelocityCommand m{};
  QRV_SET_ARRAY(m, dq, c.dq);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvJointVelocityCommand, m, kCommandBytes);
}

EndpointStatus Endpoint::sendJointPvtCommand(const tavrel::JointPVT& c,
                                             std::uint64_t timestamp_us) {
  if (!allFinite(c.q) || !allFinite(c.dq_limit) || !allFinite(c.current_limit_norm)) {
    return EndpointStatus::InvalidArgument;
  }
  QrvJointPvtCommand m{};
  QRV_SET_ARRAY(m, q, c.q);
  QRV_SET_ARRAY(m, dq_limit, c.dq_limit);
  QRV_SET_ARRAY(m, current_limit_norm, c.current_limit_norm);
  QRV_SET(m, joint_mask, kAllJoints);
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvJointPvtCommand, m, kCommandBytes);
}

EndpointStatus Endpoint::sendCartesianPoseCommand(const tavrel::CartesianPose& c,
                                                  std::uint32_t period_us,
                                                  std::uint64_t timestamp_us) {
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
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvCartesianPoseCommand, m, kCommandBytes);
}

EndpointStatus Endpoint::sendCartesianVelocityCommand(const tavrel::CartesianVelocities& c,
                                                      std::uint32_t period_us,
                                                      std::uint64_t timestamp_us) {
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
  QRV_SET(m, firmware_gravity, static_cast<std::uint8_t>(0));
  QRV_SET(m, host_timestamp_us, timestamp_us);
  QRV_SEND_COMMON(QrvCartesianVelocityCommand, m, kCommandBytes);
}

#undef QRV_SEND_COMMON
#undef QRV_SET_ARRAY
#undef QRV_SET

// ---------------------------------------------------------------------------------------------
// Stream delivery

bool isValidArmStateMessage(const QrvArmState& m) {
  const bool all_present = m.has_mode && m.has_seq && m.has_source_timestamp_us && m.has_q &&
                           m.has_dq && m.has_tau && m.has_base_gravity && m.has_gripper_q &&
                           m.has_gripper_dq && m.has_gripper_tau && m.has_O_T_EE && m.has_F_ext &&
                           m.has_errors && m.has_host_timestamp_us;
  if (!all_present) return false;
  // The mode is a signed wire enum: a negative one is out of range as well.
  if (m.mode < 0 || m.mode > 4) return false;
  return allFinite(m.q) && allFinite(m.dq) && allFinite(m.tau) && allFinite(m.base_gravity) &&
         std::isfinite(m.gripper_q) && std::isfinite(m.gripper_dq) &&
         std::isfinite(m.gripper_tau) && allFinite(m.O_T_EE) && allFinite(m.F_ext);
}

void toArmStateSample(const QrvArmState& m, std::uint32_t publish_seq, ArmStateSample* out) {
  *out = ArmStateSample{};
  tavrel::ArmState& s = out->arm_state;
  s.time = static_cast<double>(steadyNowMs());
  s.seq = m.seq;
  s.mode = static_cast<std::uint32_t>(m.mode);
  s.source_timestamp_us = m.source_timestamp_us;
  s.errors = m.errors;
  copyFloats(s.q, m.q);
  copyFloats(s.dq, m.dq);
  copyFloats(s.tau, m.tau);
  copyFloats(s.base_gravity, m.base_gravity);
  copyFloats(s.O_T_EE, m.O_T_EE);
  copyFloats(s.F_ext, m.F_ext);
  s.gripper_q = m.gripper_q;
  s.gripper_dq = m.gripper_dq;
  s.gripper_tau = m.gripper_tau;
  out->echo_us = m.host_timestamp_us;
  out->publish_seq = publish_seq;
}

bool toArmDiagnostics(const QrvDiagnostics& m, tavrel::ArmDiagnostics* out) {
  const bool all_present = m.has_uptime_s && m.has_tick_count && m.has_mode_entry_ms &&
                           m.has_bus_healthy && m.has_bus_state && m.has_tx_err_count &&
                           m.has_rx_err_count && m.has_joint_healthy_bits && m.has_joint_temp_c &&
                           m.has_gripper_healthy && m.has_gripper_temp_c && m.has_joint_flag_bits;
  if (!all_present || !allFinite(m.joint_temp_c) || !std::isfinite(m.gripper_temp_c)) return false;
  out->uptime_s = m.uptime_s;
  out->tick_count = m.tick_count;
  out->mode_entry_ms = m.mode_entry_ms;
  out->bus_healthy = m.bus_healthy != 0;
  out->bus_state =
      m.bus_state <= 4 ? static_cast<tavrel::BusState>(m.bus_state) : tavrel::BusState::Unknown;
  out->tx_err_count = m.tx_err_count;
  out->rx_err_count = m.rx_err_count;
  for (std::size_t i = 0; i < 6; ++i) {
    out->joints[i].healthy = ((m.joint_healthy_bits >> i) & 1u) != 0;
    out->joints[i].temp_c = m.joint_temp_c[i];
    out->joints[i].extra_flag = ((m.joint_flag_bits >> i) & 1u) != 0;
  }
  out->gripper.healthy = m.gripper_healthy != 0;
  out->gripper.temp_c = m.gripper_temp_c;
  out->gripper.extra_flag = ((m.joint_flag_bits >> 6) & 1u) != 0;
  return true;
}

bool Endpoint::publishStreams() {
  bool took = false;
  QrvStreamView view{};
  if (qrv_session_acquire_arm_state(&session_, &view) == 0) {
    took = true;
    counters_.samples_taken.fetch_add(1, std::memory_order_relaxed);
    const auto* m = static_cast<const QrvArmState*>(view.record);
    if (m != nullptr && isValidArmStateMessage(*m)) {
      ArmStateSample sample;
      toArmStateSample(*m, view.sequence, &sample);
      if (state_callback_ != nullptr) state_callback_(callback_user_, &sample);
    }
    if (qrv_session_release_arm_state(&session_, &view) == 0) {
      counters_.samples_released.fetch_add(1, std::memory_order_relaxed);
    }
  }
  QrvStreamView dview{};
  if (qrv_session_acquire_diagnostics(&session_, &dview) == 0) {
    took = true;
    counters_.samples_taken.fetch_add(1, std::memory_order_relaxed);
    const auto* m = static_cast<const QrvDiagnostics*>(dview.record);
    tavrel::ArmDiagnostics diag{};
    if (m != nullptr && toArmDiagnostics(*m, &diag) && diagnostics_callback_ != nullptr) {
      diagnostics_callback_(callback_user_, &diag);
    }
    if (qrv_session_release_diagnostics(&session_, &dview) == 0) {
      counters_.samples_released.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return took;
}

}  // namespace quellor
