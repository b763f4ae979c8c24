// Endpoint: delivery of state and diagnostics samples, device to host.
#include <cmath>

#include "link/core/platform.h"
#include "link/endpoint/endpoint.h"
#include "link/endpoint/detail/endpoint_rpc.h"
#include "link/messages/qrv_messages.h"

namespace quellor {

namespace {

// N comes from the source array, so the destination must hold at least N elements.
template <std::size_t N, class Array>
void copyFloats(Array& dst, const float (&src)[N]) {
  for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream delivery

bool isValidArmStateMessage(const QrvArmState& m) {
  // All fourteen fields must be present; one missing field rejects the sample.
  const bool all_present = m.has_mode && m.has_seq && m.has_source_timestamp_us && m.has_q &&
                           m.has_dq && m.has_tau && m.has_base_gravity && m.has_gripper_q &&
                           m.has_gripper_dq && m.has_gripper_tau && m.has_O_T_EE && m.has_F_ext &&
                           m.has_errors && m.has_host_timestamp_us;
  if (!all_present) return false;
  // The mode is a signed wire enum: a negative one is out of range as well.
  if (m.mode < 0 || m.mode > 4) return false;
  // A NaN or infinity in any array or gripper value rejects the whole sample.
  return allFinite(m.q) && allFinite(m.dq) && allFinite(m.tau) && allFinite(m.base_gravity) &&
         std::isfinite(m.gripper_q) && std::isfinite(m.gripper_dq) &&
         std::isfinite(m.gripper_tau) && allFinite(m.O_T_EE) && allFinite(m.F_ext);
}

// Expects a message that passed isValidArmStateMessage, since mode is cast to unsigned without a
// check.
void toArmStateSample(const QrvArmState& m, std::uint32_t publish_seq, ArmStateSample* out) {
  *out = ArmStateSample{};
  tavrel::ArmState& s = out->arm_state;
  // The time is the host steady clock at conversion; the device's own time stays in
  // source_timestamp_us.
  s.time = static_cast<double>(platform::steadyMs());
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
  // The host timestamp carried by the message is returned as echo_us.
  out->echo_us = m.host_timestamp_us;
  out->publish_seq = publish_seq;
}

// out is written only after all presence and finiteness checks pass, so a rejected message leaves
// it unchanged.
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
    // Bit i belongs to joint i, so healthy bits 0b000101 mark joints 0 and 2 as healthy.
    out->joints[i].healthy = ((m.joint_healthy_bits >> i) & 1u) != 0;
    out->joints[i].temp_c = m.joint_temp_c[i];
    out->joints[i].extra_flag = ((m.joint_flag_bits >> i) & 1u) != 0;
  }
  out->gripper.healthy = m.gripper_healthy != 0;
  out->gripper.temp_c = m.gripper_temp_c;
  // The gripper's flag is bit 6 of the joint flag word, just past the six joint bits.
  out->gripper.extra_flag = ((m.joint_flag_bits >> 6) & 1u) != 0;
  return true;
}

// Takes at most one arm state and one diagnostics sample per call, hands each valid one to its
// callback, then releases it. Returns true if anything was acquired, even when the sample was
// invalid or no callback was set.
bool Endpoint::publishStreams() {
  bool took = false;
  QrvStreamView view{};
  if (qrv_session_acquire_arm_state(&session_, &view) == 0) {
    took = true;
    counters_.samples_taken.fetch_add(1, std::memory_order_relaxed);
    const auto* m = static_cast<const QrvArmState*>(view.record);
    // Invalid samples are dropped without notice, but they are still released below.
    if (m != nullptr && isValidArmStateMessage(*m)) {
      ArmStateSample sample;
      toArmStateSample(*m, view.sequence, &sample);
      if (state_callback_ != nullptr) state_callback_(callback_user_, &sample);
    }
    // Only successful releases are counted, so samples_taken minus samples_released gives the
    // failed releases.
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
    // Diagnostics that fail conversion are skipped in the same way, and release still follows.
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
