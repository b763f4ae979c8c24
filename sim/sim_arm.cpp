#include "sim/sim_arm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "link/core/qrv_link.h"
#include "link/messages/qrv_messages.h"

namespace tavrel::sim {

namespace {

std::uint32_t nowMs32(std::uint64_t us) {
  return static_cast<std::uint32_t>(us / 1000);
}

template <class Record>
bool encodeRecord(const Record& r, const QrvMessageDescriptor* desc,
                  std::vector<std::uint8_t>* out) {
  std::uint8_t buf[512];
  std::size_t size = 0;
  if (qrv_msg_encode(desc, &r, buf, sizeof(buf), &size) != QRV_CODEC_OK) return false;
  out->assign(buf, buf + size);
  return true;
}

QrvView viewOf(const std::string& s) {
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

}  // namespace

std::uint64_t steadyUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint16_t pickFreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

DeviceSettings SimArmConfig::defaultSettings() {
  DeviceSettings s{};
  s.firmware_period_us = 1000;
  for (int i = 0; i < 6; ++i) {
    s.gravity_scale[i] = 1.0f;
    s.joint_limits[i] = {-3.0f, 3.0f};
  }
  for (int j = 0; j < 7; ++j) s.torque_fold[j] = {10.0f, 20.0f, 5.0f, 100.0f};
  return s;
}

// Everything the arm's thread owns.
struct SimArm::Impl {
  struct Datagram {
    std::uint64_t due_us;
    std::vector<std::uint8_t> bytes;
  };
  struct Response {
    std::uint64_t due_us;
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
    bool injected = false;
  };

  int fd = -1;
  sockaddr_in host{};
  QrvLinkContext link{};
  std::uint8_t staging[256]{};
  std::uint8_t tx[320]{};
  std::uint8_t ack[64]{};
  std::uint8_t ring[8192]{};
  std::uint8_t scratch[320]{};
  std::mt19937 rng;
  FaultConfig faults;
  std::vector<Datagram> delayed;
  std::vector<Response> responses;
  std::vector<std::uint32_t> injected_rids;  // injected reliable frames awaiting their ack
  std::uint64_t lease_counter = 0x5100;
  std::uint64_t current_lease = 0;
  bool mute = false;

  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  void raw(const std::uint8_t* data, std::size_t len) {
    ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&host), sizeof(host));
  }

  void emit(const std::uint8_t* data, std::size_t len, std::uint64_t now_us) {
    if (mute) return;
    if (faults.loss_out > 0.0 && draw() < faults.loss_out) return;
    const int copies = (faults.dup_out > 0.0 && draw() < faults.dup_out) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (faults.delay_out_ms == 0) {
        raw(data, len);
      } else {
        delayed.push_back({now_us + faults.delay_out_ms * 1000ull, {data, data + len}});
      }
    }
  }

  static int sink(void* user, std::uint32_t, const std::uint8_t* frame, std::size_t len) {
    static_cast<Impl*>(user)->emit(frame, len, steadyUs());
    return QRV_LINK_SEND_OK;
  }
};

SimArm::SimArm(SimArmConfig config) : config_(std::move(config)) {
  state_rate_hz_.store(config_.state_rate_hz);
}

SimArm::~SimArm() {
  stop();
}

bool SimArm::start() {
  if (running_.load()) return true;
  auto* impl = new Impl();
  impl->rng.seed(config_.faults.seed);
  impl->faults = config_.faults;
  impl->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl->fd < 0 || ::bind(impl->fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (impl->fd >= 0) ::close(impl->fd);
    delete impl;
    return false;
  }
  impl->host.sin_family = AF_INET;
  impl->host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  impl->host.sin_port = htons(config_.host_port);

  QrvLinkConfig lc{};
  lc.max_payload = 256;
  lc.transport_mode = 0;
  lc.crc_mode = 0;
  lc.session_id = 0xA11CE5EEDull ^ config_.faults.seed;
  lc.retries = config_.link_retries;
  lc.ack_timeout_ms = 20;
  lc.max_wire_frame = 320;
  QrvLinkBuffers lb{};
  lb.staging = {impl->staging, sizeof(impl->staging)};
  lb.tx_frame = {impl->tx, sizeof(impl->tx)};
  lb.ack_frame = {impl->ack, sizeof(impl->ack)};
  lb.rx_ring = {impl->ring, sizeof(impl->ring)};
  lb.rx_scratch = {impl->scratch, sizeof(impl->scratch)};
  if (qrv_link_init(&impl->link, &lc, &lb) != 0 ||
      qrv_link_set_send_callback(&impl->link, &Impl::sink, impl) != 0) {
    ::close(impl->fd);
    delete impl;
    return false;
  }
  impl_ = impl;
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return true;
}

void SimArm::stop() {
  if (!running_.exchange(false)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  if (thread_.joinable()) thread_.join();
  if (impl_ != nullptr) {
    ::close(impl_->fd);
    delete impl_;
    impl_ = nullptr;
  }
}

void SimArm::setReply(std::uint16_t request_type, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[request_type] = reply;
}
void SimArm::setDeaf(bool deaf) {
  deaf_.store(deaf);
}
void SimArm::setMute(bool mute) {
  mute_.store(mute);
}
void SimArm::setStateRate(double hz) {
  state_rate_hz_.store(hz);
}
void SimArm::setStateMutator(std::function<void(QrvArmState&)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_mutator_ = std::move(fn);
}
void SimArm::setDiagnosticsMutator(std::function<void(QrvDiagnostics&)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  diag_mutator_ = std::move(fn);
}
void SimArm::burstStates(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  burst_ += count;
}
void SimArm::setFaults(const FaultConfig& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.faults = faults;
  faults_changed_ = true;
}

void SimArm::injectFrame(std::uint16_t type, std::vector<std::uint8_t> payload, bool reliable) {
  std::lock_guard<std::mutex> lock(mutex_);
  injected_.push_back({type, std::move(payload), reliable});
}

std::vector<RequestRecord> SimArm::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
std::vector<CommandRecord> SimArm::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
std::size_t SimArm::countRequests(std::uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      requests_.begin(), requests_.end(), [&](const RequestRecord& r) { return r.type == type; }));
}

bool SimArm::waitFor(const std::function<bool()>& pred, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SimArm::run() {
  Impl& im = *impl_;
  std::uint64_t next_hello = 0;
  std::uint64_t next_state = steadyUs();
  std::uint64_t next_diag = next_state;
  std::uint8_t rx[2048];
  alignas(8) std::uint8_t record[1024];

  auto send_state = [&](std::uint64_t now_us) {
    QrvArmState m{};
    m.has_mode = 1;
    m.mode = static_cast<std::int32_t>(config_.mode);
    m.has_seq = 1;
    m.seq = state_seq_.load() + 1;
    m.has_source_timestamp_us = 1;
    m.source_timestamp_us = now_us;
    m.has_q = m.has_dq = m.has_tau = m.has_base_gravity = 1;
    m.has_gripper_q = m.has_gripper_dq = m.has_gripper_tau = 1;
    m.has_O_T_EE = m.has_F_ext = m.has_errors = m.has_host_timestamp_us = 1;
    for (int i = 0; i < 6; ++i) {
      m.q[i] = 0.1f * static_cast<float>(i) + 0.001f * static_cast<float>(m.seq % 1000);
      m.dq[i] = 0.01f * static_cast<float>(i);
      m.tau[i] = -0.5f * static_cast<float>(i);
    }
    m.base_gravity[2] = -9.81f;
    m.O_T_EE[0] = m.O_T_EE[5] = m.O_T_EE[10] = m.O_T_EE[15] = 1.0f;
    m.gripper_q = 0.02f;
    m.host_timestamp_us = newest_command_us_.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_mutator_) state_mutator_(m);
    }
    std::uint8_t buf[320];
    std::size_t size = 0;
    if (qrv_msg_encode(&qrv_msg_arm_state_descriptor, &m, buf, sizeof(buf), &size) !=
            QRV_CODEC_OK ||
        qrv_link_send_unreliable(&im.link, qrv_msg_arm_state_type, buf, size) != 0) {
      states_skipped_.fetch_add(1);
      return;
    }
    state_seq_.store(m.seq);
    states_sent_.fetch_add(1);
  };

  auto send_diag = [&]() {
    QrvDiagnostics d{};
    d.has_uptime_s = d.has_tick_count = d.has_mode_entry_ms = d.has_bus_healthy = 1;
    d.has_bus_state = d.has_tx_err_count = d.has_rx_err_count = d.has_joint_healthy_bits = 1;
    d.has_joint_temp_c = d.has_gripper_healthy = d.has_gripper_temp_c = d.has_joint_flag_bits = 1;
    d.uptime_s = static_cast<std::uint32_t>(steadyUs() / 1000000);
    d.tick_count = static_cast<std::uint32_t>(diag_sent_.load() + 1);
    d.bus_healthy = 1;
    d.bus_state = 0;
    d.joint_healthy_bits = 0x3F;
    for (int i = 0; i < 6; ++i) d.joint_temp_c[i] = 30.0f + static_cast<float>(i);
    d.gripper_healthy = 1;
    d.gripper_temp_c = 28.0f;
    d.joint_flag_bits = 0x41;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (diag_mutator_) diag_mutator_(d);
    }
    std::uint8_t buf[128];
    std::size_t size = 0;
    if (qrv_msg_encode(&qrv_msg_diagnostics_descriptor, &d, buf, sizeof(buf), &size) ==
            QRV_CODEC_OK &&
        qrv_link_send_unreliable(&im.link, qrv_msg_diagnostics_type, buf, size) == 0) {
      diag_sent_.fetch_add(1);
    }
  };

  auto handle_command = [&](std::uint16_t type, const std::uint8_t* p, std::size_t n,
                            std::uint64_t now_us) {
    const QrvMessageInfo* info = qrv_msg_find(type);
    if (info == nullptr || qrv_codec_decode(info->descriptor, p, n, record) != QRV_CODEC_OK) return;
    CommandRecord c;
    c.type = type;
    c.at_us = now_us;
    switch (type) {
      case 0x6301: {
        auto& m = *reinterpret_cast<QrvJointMitCommand*>(record);
        c = {type, m.command_seq, m.lease_id, m.period_us, m.host_timestamp_us, m.q[0], now_us};
        break;
      }
      case 0x6305: {
        auto& m = *reinterpret_cast<QrvGripperMitCommand*>(record);
        c = {type, m.command_seq, m.lease_id, m.period_us, m.host_timestamp_us, m.q, now_us};
        break;
      }
      case 0x6306: {
        auto& m = *reinterpret_cast<QrvJointPositionVelocityCommand*>(record);
        c = {type, m.command_seq, m.lease_id, 0, m.host_timestamp_us, m.q[0], now_us};
        break;
      }
      case 0x6307: {
        auto& m = *reinterpret_cast<QrvJointVelocityCommand*>(record);
        c = {type, m.command_seq, m.lease_id, 0, m.host_timestamp_us, m.dq[0], now_us};
        break;
      }
      case 0x6308: {
        auto& m = *reinterpret_cast<QrvJointPvtCommand*>(record);
        c = {type, m.command_seq, m.lease_id, 0, m.host_timestamp_us, m.q[0], now_us};
        break;
      }
      case 0x6309: {
        auto& m = *reinterpret_cast<QrvCartesianPoseCommand*>(record);
        c = {type, m.command_seq, m.lease_id, m.period_us, m.host_timestamp_us, m.T[0], now_us};
        break;
      }
      case 0x630A: {
        auto& m = *reinterpret_cast<QrvCartesianVelocityCommand*>(record);
        c = {type, m.command_seq, m.lease_id, m.period_us, m.host_timestamp_us, m.v[0], now_us};
        break;
      }
      default:
        return;
    }
    newest_command_us_.store(c.host_timestamp_us);
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(c);
  };

  auto handle_request = [&](std::uint16_t type, const std::uint8_t* p, std::size_t n,
                            std::uint64_t now_us) {
    const QrvMessageInfo* info = qrv_msg_find(type);
    const QrvMessageInfo* rinfo = qrv_msg_find(static_cast<std::uint16_t>(type + 1));
    if (info == nullptr || rinfo == nullptr ||
        qrv_codec_decode(info->descriptor, p, n, record) != QRV_CODEC_OK) {
      return;
    }
    RequestRecord rec;
    rec.type = type;
    rec.at_us = now_us;
    rec.call_id = reinterpret_cast<const QrvHomeRequest*>(record)->call_id;
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = replies_.find(type);
      if (it != replies_.end()) reply = it->second;
    }
    std::vector<std::uint8_t> payload;
    bool encoded = false;
    switch (type) {
      case 0x6209: {
        const auto& q = *reinterpret_cast<const QrvAcquireControlLeaseRequest*>(record);
        rec.lease_duration_ms = q.lease_duration_ms;
        rec.has_lease_id = q.has_lease_id != 0;
        rec.lease_id = q.lease_id;
        QrvAcquireControlLeaseResponse r{};
        r.has_call_id = 1;
        r.call_id = rec.call_id;
        r.has_status = 1;
        r.status = reply.status;
        if (reply.status == 0 && !config_.lease_without_id) {
          if (!(q.has_lease_id && q.lease_id == im.current_lease && im.current_lease != 0)) {
            im.current_lease = ++im.lease_counter;
          }
          r.has_lease_id = 1;
          r.lease_id = im.current_lease;
          r.has_granted_ms = 1;
          r.granted_ms = config_.lease_grant_ms != 0 ? config_.lease_grant_ms : q.lease_duration_ms;
        }
        encoded = encodeRecord(r, rinfo->descriptor, &payload);
        break;
      }
      case 0x620B: {
        const auto& q = *reinterpret_cast<const QrvReleaseControlLeaseRequest*>(record);
        rec.lease_id = q.lease_id;
        if (reply.status == 0) im.current_lease = 0;
        break;
      }
      case 0x6215: {
        QrvGetDeviceInfoResponse r{};
        r.has_call_id = 1;
        r.call_id = rec.call_id;
        r.has_status = 1;
        r.status = reply.status;
        r.has_device_info = 1;
        QrvDeviceInfo& d = r.device_info;
        d.has_protocol_version = d.has_fw_version = 1;
        d.protocol_version = {1, config_.protocol_version.major, 1, config_.protocol_version.minor,
                              1, config_.protocol_version.patch};
        d.fw_version = {1, config_.fw_version.major, 1, config_.fw_version.minor,
                        1, config_.fw_version.patch};
        d.has_board_name = d.has_custom_name = d.has_serial_number = d.has_fw_type = 1;
        d.board_name = viewOf(config_.board_name);
        d.custom_name = viewOf(config_.custom_name);
        d.serial_number = viewOf(config_.serial_number);
        d.fw_type = config_.fw_type;
        d.has_capabilities = config_.send_capabilities ? 1 : 0;
        d.capabilities = config_.capabilities;
        encoded = encodeRecord(r, rinfo->descriptor, &payload);
        break;
      }
      case 0x6217: {
        const auto& q = *reinterpret_cast<const QrvSetCustomNameRequest*>(record);
        rec.name.assign(reinterpret_cast<const char*>(q.custom_name.data), q.custom_name.length);
        if (reply.status == 0) config_.custom_name = rec.name;
        break;
      }
      case 0x6228:
      case 0x622A: {
        if (type == 0x622A && reply.status == 0) {
          fromWire(reinterpret_cast<const QrvSetDeviceSettingsRequest*>(record)->settings,
                   &config_.settings);
        }
        QrvGetDeviceSettingsResponse r{};
        r.has_call_id = 1;
        r.call_id = rec.call_id;
        r.has_status = 1;
        r.status = reply.status;
        r.has_settings = 1;
        toWire(config_.settings, &r.settings);
        encoded = encodeRecord(r, rinfo->descriptor, &payload);
        break;
      }
      case 0x621D: {
        const auto& q = *reinterpret_cast<const QrvReadMotorRegisterRequest*>(record);
        rec.joint = q.joint;
        QrvReadMotorRegisterResponse r{};
        r.has_call_id = 1;
        r.call_id = rec.call_id;
        r.has_status = 1;
        r.status = reply.status;
        r.has_joint = r.has_register_ = r.has_value = 1;
        r.joint = q.joint;
        r.register_ = static_cast<std::uint8_t>(q.register_ + config_.register_reply_offset);
        r.value = config_.register_value;
        encoded = encodeRecord(r, rinfo->descriptor, &payload);
        break;
      }
      case 0x6219:
      case 0x621B:
      case 0x6225:
        rec.mode = reinterpret_cast<const QrvSetArmModeRequest*>(record)->mode;
        break;
      case 0x6109:
      case 0x6221:
      case 0x6223:
        rec.joint = reinterpret_cast<const QrvClearErrorRequest*>(record)->joint;
        break;
      default:
        break;
    }
    if (!encoded) {
      // Every other response is {call id, status}: one record layout serves them all.
      QrvHomeResponse r{};
      r.has_call_id = 1;
      r.call_id = rec.call_id;
      r.has_status = 1;
      r.status = reply.status;
      encodeRecord(r, rinfo->descriptor, &payload);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(rec);
    }
    if (reply.silent) return;
    im.responses.push_back({now_us + reply.delay_ms * 1000ull, rinfo->type, std::move(payload)});
  };

  while (running_.load()) {
    std::uint64_t now_us = steadyUs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (faults_changed_) {
        im.faults = config_.faults;
        faults_changed_ = false;
      }
    }
    im.mute = mute_.load();

    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      const ssize_t n = ::recvfrom(im.fd, rx, sizeof(rx), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      heard_host_.store(true);
      if (deaf_.load() || n == 0) continue;
      if (im.faults.loss_in > 0.0 && im.draw() < im.faults.loss_in) continue;
      std::size_t written = 0;
      qrv_link_rx_write(&im.link, rx, static_cast<std::size_t>(n), &written);
    }

    for (int i = 0; i < 64; ++i) {
      QrvLinkEvent ev{};
      if (qrv_link_poll(&im.link, nowMs32(now_us), &ev) != 0) break;
      if (ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED) {
        const std::uint16_t t = ev.message_type;
        if (ev.kind == QRV_LINK_EVENT_DATA_ACKED && (t >> 8) != 0x63) {
          handle_request(t, ev.payload, ev.payload_length, now_us);
        } else if (ev.kind == QRV_LINK_EVENT_DATA && (t >> 8) == 0x63) {
          handle_command(t, ev.payload, ev.payload_length, steadyUs());
        }
        qrv_link_release_event(&im.link, &ev);
      } else if (ev.request_id != 0) {
        auto it = std::find(im.injected_rids.begin(), im.injected_rids.end(), ev.request_id);
        if (it != im.injected_rids.end()) {
          if (ev.kind == QRV_LINK_EVENT_SEND_DONE) injected_acked_.fetch_add(1);
          im.injected_rids.erase(it);
        }
        QrvRequestResult rr{};
        qrv_link_take_request_result(&im.link, ev.request_id, &rr);
      }
    }

    std::vector<Injected> injected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      injected.swap(injected_);
    }
    for (auto& f : injected) {
      if (f.reliable) {
        im.responses.push_back({now_us, f.type, std::move(f.payload), true});
      } else {
        qrv_link_send_unreliable(&im.link, f.type, f.payload.data(), f.payload.size());
      }
    }

    // The earliest due response goes out once the link's single send slot is free.
    auto due = std::min_element(
        im.responses.begin(), im.responses.end(),
        [](const Impl::Response& a, const Impl::Response& b) { return a.due_us < b.due_us; });
    if (due != im.responses.end() && due->due_us <= now_us) {
      std::uint32_t rid = 0;
      const int rc = qrv_link_send_reliable(&im.link, due->type, due->payload.data(),
                                            due->payload.size(), nowMs32(now_us), &rid);
      if (rc == 0 && due->injected) im.injected_rids.push_back(rid);
      if (rc != -30) im.responses.erase(due);
    }

    if (!heard_host_.load() && now_us >= next_hello) {
      // A stray acknowledgement: a valid frame that the host's link ignores, so that its UDP
      // transport learns our address.
      QrvFrameDesc hello{};
      hello.kind = QRV_FRAME_KIND_ACK;
      hello.session_id = 1;
      hello.sequence = 0xFFFFFFFFu;
      std::uint8_t wire[64];
      std::size_t wire_len = 0;
      if (!im.mute && qrv_frame_build(&hello, 0, wire, sizeof(wire), &wire_len) == 0) {
        im.raw(wire, wire_len);
      }
      next_hello = now_us + 10000;
    }

    const double rate = state_rate_hz_.load();
    if (rate > 0.0) {
      const auto period = static_cast<std::uint64_t>(1e6 / rate);
      if (now_us >= next_state) {
        send_state(now_us);
        next_state += period;
        if (next_state + 20 * period < now_us) next_state = now_us + period;
      }
    } else {
      next_state = now_us;
    }
    int burst;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      burst = burst_;
      burst_ = 0;
    }
    for (int i = 0; i < burst; ++i) send_state(steadyUs());

    if (config_.diag_rate_hz > 0.0 && now_us >= next_diag) {
      send_diag();
      next_diag = now_us + static_cast<std::uint64_t>(1e6 / config_.diag_rate_hz);
    }

    for (auto it = im.delayed.begin(); it != im.delayed.end();) {
      if (it->due_us <= now_us) {
        im.raw(it->bytes.data(), it->bytes.size());
        it = im.delayed.erase(it);
      } else {
        ++it;
      }
    }

    // Sleep until the next thing to do, at most 2 ms.
    std::uint64_t wake = now_us + 2000;
    if (rate > 0.0) wake = std::min(wake, next_state);
    if (config_.diag_rate_hz > 0.0) wake = std::min(wake, next_diag);
    for (const auto& r : im.responses) wake = std::min(wake, r.due_us);
    for (const auto& d : im.delayed) wake = std::min(wake, d.due_us);
    QrvLinkDeadline dl{};
    if (qrv_link_next_deadline(&im.link, nowMs32(now_us), nullptr, &dl) == 0) {
      if (dl.ready_now)
        wake = now_us;
      else if (dl.wait_ms != QRV_LINK_NO_DEADLINE)
        wake = std::min<std::uint64_t>(wake, now_us + dl.wait_ms * 1000ull);
    }
    now_us = steadyUs();
    if (wake > now_us) {
      pollfd pfd{im.fd, POLLIN, 0};
      const std::uint64_t us = wake - now_us;
      timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
      ::ppoll(&pfd, 1, &ts, nullptr);
    }
  }
}

}  // namespace tavrel::sim
