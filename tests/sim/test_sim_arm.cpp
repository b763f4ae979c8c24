// The simulated arm in each of its three modes (UDP, an in-memory byte stream, a pty) against a
// real Endpoint: the exchange, every scripted reply, reconnecting hosts, and the sim_arm program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/transport/udp_transport.h"
#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_messages.h"
#include "link/endpoint/endpoint.h"
#include "sim/sim_arm.h"
#include "tests/support/sim_program.h"
#include "tests/support/sim_stream_transport.h"

namespace {

using quellor::Endpoint;
using quellor::EndpointStatus;
using quellor::RequestResult;
using quellor::SubmitResult;
using tavrel::sim::Reply;
using tavrel::sim::SimArm;
using tavrel::sim::SimArmConfig;

constexpr std::uint16_t kGetDeviceInfo = qrv_msg_get_device_info_request_type;
constexpr std::uint16_t kAcquireLease = qrv_msg_acquire_control_lease_request_type;
constexpr std::uint16_t kGetSettings = qrv_msg_get_device_settings_request_type;
constexpr std::uint16_t kSetSettings = qrv_msg_set_device_settings_request_type;
constexpr std::uint16_t kReadRegister = qrv_msg_read_motor_register_request_type;
constexpr std::uint16_t kClearError = qrv_msg_clear_error_request_type;

// The host end of a pty as a direct transport: reads in poll, writes in the send callback.
class PtyTransport final : public tavrel::Transport {
 public:
  explicit PtyTransport(std::string path) : path_(std::move(path)) {}
  ~PtyTransport() override { close(); }

  int open(QrvLinkContext* link, tavrel::TransportNotifyFn notify, void*) override {
    if (fd_ >= 0 || notify == nullptr) return QRV_ERR_WRONG_STATE;
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return QRV_ERR_IO;
    link_ = link;
    qrv_link_set_send_callback(link, &PtyTransport::sink, this);
    return 0;
  }
  int poll() override {
    if (fd_ < 0) return QRV_ERR_WRONG_STATE;
    std::uint8_t buf[512];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) return 0;
      std::size_t written = 0;
      qrv_link_rx_write(link_, buf, static_cast<std::size_t>(n), &written);
    }
  }
  void close() override {
    if (fd_ < 0) return;
    qrv_link_set_send_callback(link_, nullptr, nullptr);
    ::close(fd_);
    fd_ = -1;
  }
  int pollIntervalMs() const override { return fd_ < 0 ? -1 : 1; }
  std::error_code lastError() const override { return {}; }
  int state() const override {
    return static_cast<int>(fd_ < 0 ? tavrel::TransportState::Closed
                                    : tavrel::TransportState::Connected);
  }

 private:
  static int sink(void* user, std::uint32_t, const std::uint8_t* data, std::size_t length) {
    auto* self = static_cast<PtyTransport*>(user);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(self->fd_, data + done, length - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{self->fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      } else {
        return QRV_ERR_IO;
      }
    }
    return QRV_LINK_SEND_RESULT_SENT;
  }

  std::string path_;
  int fd_ = -1;
  QrvLinkContext* link_ = nullptr;
};

// Stream: the endpoint's own byte feed; StreamTransport: the in-memory transport of
// tests/support, which starts and stops the arm with the host.
enum class Mode { Udp, Stream, Pty, StreamTransport };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Udp:
      return "Udp";
    case Mode::Stream:
      return "Stream";
    case Mode::Pty:
      return "Pty";
    case Mode::StreamTransport:
      return "StreamTransport";
  }
  return "?";
}

// One host endpoint on one arm; the arm outlives every host that connect() makes.
class SimArmTest : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override {
    disconnect();
    if (arm) arm->stop();
    if (pty_.master >= 0) tavrel::sim::closePty(&pty_);
  }

  void startArm() {
    switch (GetParam()) {
      case Mode::Udp:  // silent until a host has bound its port and the arm is told it
        config.host_port = 0;
        arm = std::make_unique<SimArm>(config);
        ASSERT_TRUE(arm->start());
        break;
      case Mode::Stream:
        arm = std::make_unique<SimArm>(config);
        ASSERT_TRUE(arm->startStream([this](const std::uint8_t* d, std::size_t n) {
          std::lock_guard<std::mutex> lock(host_mutex_);
          std::size_t taken = 0;
          if (ep) ep->feed(d, n, &taken);
        }));
        break;
      case Mode::Pty:
        ASSERT_TRUE(tavrel::sim::openPty(&pty_));
        arm = std::make_unique<SimArm>(config);
        ASSERT_TRUE(arm->startOnFd(pty_.master));
        break;
      case Mode::StreamTransport:
        arm = std::make_unique<SimArm>(config);  // started by the transport
        break;
    }
  }

  // A new host: a new endpoint, so a new link session.
  void connect() {
    if (!arm) startArm();
    auto host = std::make_unique<Endpoint>();
    quellor::EndpointConfig ec{};
    ec.random = &quellor::defaultRandom64;
    ec.retries = 2;
    ec.ack_timeout_ms = 40;  // room for a loaded machine; three tries stay inside the 150 ms cases
    ASSERT_EQ(host->init(ec), EndpointStatus::Ok);
    switch (GetParam()) {
      case Mode::Udp: {
        auto udp = std::make_unique<tavrel::UdpTransport>("127.0.0.1", 0);
        ASSERT_EQ(host->attachTransport(udp.get()), EndpointStatus::Ok);
        arm->setHostPort(udp->adapter()->localPort());
        transport_ = std::move(udp);
        break;
      }
      case Mode::Stream:
        ASSERT_EQ(host->setSink(
                      [](void* user, std::uint32_t, const std::uint8_t* d, std::size_t n) {
                        static_cast<SimArm*>(user)->feedFromHost(d, n);
                        return 0;
                      },
                      arm.get()),
                  EndpointStatus::Ok);
        break;
      case Mode::Pty:
        transport_ = std::make_unique<PtyTransport>(pty_.slave_path);
        ASSERT_EQ(host->attachTransport(transport_.get()), EndpointStatus::Ok);
        break;
      case Mode::StreamTransport:
        transport_ = std::make_unique<testsupport::SimStreamTransport>(*arm);
        ASSERT_EQ(host->attachTransport(transport_.get()), EndpointStatus::Ok);
        break;
    }
    ASSERT_EQ(host->setCallbacks(&SimArmTest::onState, nullptr, this), EndpointStatus::Ok);
    ASSERT_EQ(host->start(), EndpointStatus::Ok);
    std::lock_guard<std::mutex> lock(host_mutex_);
    ep = std::move(host);
  }

  void disconnect() {
    if (ep) ep->stop();
    std::unique_ptr<Endpoint> gone;
    {
      std::lock_guard<std::mutex> lock(host_mutex_);
      gone = std::move(ep);
    }
    transport_.reset();
  }

  EndpointStatus run(SubmitResult s, RequestResult* out = nullptr) {
    if (s.status != EndpointStatus::Ok) return s.status;
    RequestResult r;
    if (ep->wait(s.op_id, 2000, &r) == EndpointStatus::WrongState)
      return EndpointStatus::WrongState;
    const EndpointStatus t = ep->takeResult(s.op_id, &r);
    if (out != nullptr) *out = r;
    return t;
  }

  std::string serialNumber() {
    const SubmitResult s = ep->getDeviceInfo(1000);
    if (s.status != EndpointStatus::Ok) return "submit failed";
    RequestResult r;
    tavrel::DeviceInfo info;
    if (ep->wait(s.op_id, 2000, &r) == EndpointStatus::WrongState) return "unfinished";
    if (ep->takeDeviceInfo(s.op_id, &r, &info) != EndpointStatus::Ok) return "failed";
    return info.serial_number;
  }

  static void onState(void* user, const quellor::ArmStateSample*) {
    static_cast<SimArmTest*>(user)->states_.fetch_add(1);
  }

  SimArmConfig config;
  std::unique_ptr<SimArm> arm;
  std::unique_ptr<Endpoint> ep;
  std::atomic<int> states_{0};

 private:
  std::mutex host_mutex_;  // the stream writer feeds `ep` from the arm's thread
  std::unique_ptr<tavrel::Transport> transport_;
  tavrel::sim::Pty pty_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SimArmTest,
                         ::testing::Values(Mode::Udp, Mode::Stream, Mode::Pty,
                                           Mode::StreamTransport),
                         modeName);

TEST_P(SimArmTest, RequestsCommandsAndStatesFlowBothWays) {
  config.serial_number = "SIM-4242";
  config.state_rate_hz = 200.0;
  connect();
  EXPECT_EQ(serialNumber(), "SIM-4242");
  ASSERT_EQ(run(ep->acquireControlLease(2000, 1000)), EndpointStatus::Ok);
  std::uint64_t lease = 0;
  ASSERT_EQ(ep->currentLeaseId(&lease), EndpointStatus::Ok);

  tavrel::JointMIT cmd{};
  cmd.q[0] = 0.25f;
  ASSERT_EQ(ep->sendJointMitCommand(cmd, 1000, 77), EndpointStatus::Ok);
  ASSERT_TRUE(arm->waitFor([&] { return !arm->commands().empty(); }, 2000));
  const tavrel::sim::CommandRecord c = arm->commands().front();
  EXPECT_EQ(c.type, 0x6301);
  EXPECT_EQ(c.lease_id, lease);
  EXPECT_EQ(c.host_timestamp_us, 77u);
  EXPECT_EQ(c.first_value, 0.25f);
  EXPECT_TRUE(arm->waitFor([&] { return states_.load() >= 3; }, 2000));

  const std::vector<tavrel::sim::RequestRecord> log = arm->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].type, kGetDeviceInfo);
  EXPECT_EQ(log[1].type, kAcquireLease);
  EXPECT_EQ(log[1].lease_duration_ms, 2000u);
  EXPECT_FALSE(log[1].has_lease_id);
  EXPECT_TRUE(log[1].acknowledged);
  EXPECT_NE(log[1].session_id, 0u);
  EXPECT_EQ(arm->hostSessions(), 1u);
}

// Each scripted reply as the host's endpoint sees it.
TEST_P(SimArmTest, ScriptedRepliesGiveTheirEndpointStatus) {
  struct Case {
    const char* name;
    Reply reply;
    EndpointStatus expected;
  };
  Reply refused;
  refused.status = 5;
  Reply silent;
  silent.silent = true;
  Reply unacked;
  unacked.unacknowledged = true;
  Reply bare;
  bare.bare = true;
  Reply malformed;
  malformed.malformed = true;
  Reply empty;
  empty.payload = std::vector<std::uint8_t>{};
  const Case cases[] = {
      {"refused", refused, EndpointStatus::DeviceRefused},
      {"silent", silent, EndpointStatus::TimedOut},
      {"unacknowledged", unacked, EndpointStatus::LinkFailure},
      {"bare", bare, EndpointStatus::InvalidResponse},
      {"malformed", malformed, EndpointStatus::TimedOut},
      {"empty payload", empty, EndpointStatus::TimedOut},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm->clearRecords();
    arm->setReply(kGetSettings, c.reply);
    const std::uint64_t errors = ep->counters().message_errors.load();
    RequestResult r;
    EXPECT_EQ(run(ep->getDeviceSettings(150), &r), c.expected);
    const std::vector<tavrel::sim::RequestRecord> log = arm->requests();
    // Retransmissions of a dropped request are logged once.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].acknowledged, !c.reply.unacknowledged);
    if (c.expected == EndpointStatus::DeviceRefused) {
      EXPECT_EQ(r.device_status, 5);
    }
    if (c.expected == EndpointStatus::LinkFailure) {
      EXPECT_EQ(r.link_error, QRV_ERR_TIMED_OUT);
    }
    // A response that does not decode is dropped by the host and counted; silence is not.
    const bool broken = c.reply.malformed || c.reply.payload.has_value();
    EXPECT_EQ(ep->counters().message_errors.load() > errors, broken);
  }
  // The standing reply back to normal: the arm still answers.
  arm->setReply(kGetSettings, Reply{});
  EXPECT_EQ(run(ep->getDeviceSettings(500)), EndpointStatus::Ok);
}

TEST_P(SimArmTest, QueuedRepliesAndTheResponderComeBeforeTheStandingReply) {
  connect();
  Reply refused;
  refused.status = 3;
  // ClearError refused for the third joint only: queued replies are used in order.
  arm->queueReply(kClearError, Reply{});
  arm->queueReply(kClearError, Reply{});
  arm->queueReply(kClearError, refused);
  const EndpointStatus expected[] = {EndpointStatus::Ok, EndpointStatus::Ok,
                                     EndpointStatus::DeviceRefused, EndpointStatus::Ok};
  for (std::uint8_t joint = 0; joint < 4; ++joint) {
    EXPECT_EQ(run(ep->clearError(joint, 500)), expected[joint]) << int(joint);
  }

  // The responder sees the decoded request; nothing from it falls through.
  arm->setResponder([](const tavrel::sim::RequestRecord& q) -> std::optional<Reply> {
    if (q.type != kReadRegister || q.joint != 6) return std::nullopt;
    Reply r;
    r.register_value = 42.5f;
    return r;
  });
  for (const std::uint8_t joint : {std::uint8_t{6}, std::uint8_t{2}}) {
    const SubmitResult s = ep->readMotorRegister(joint, 9, 500);
    ASSERT_EQ(s.status, EndpointStatus::Ok);
    RequestResult r;
    float value = 0.0f;
    ep->wait(s.op_id, 2000, &r);
    ASSERT_EQ(ep->takeMotorRegister(s.op_id, &r, &value), EndpointStatus::Ok);
    EXPECT_EQ(value, joint == 6 ? 42.5f : config.register_value);
  }
  const std::vector<tavrel::sim::RequestRecord> log = arm->requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4].register_id, 9);
  EXPECT_EQ(log[5].joint, 2);
}

TEST_P(SimArmTest, ClampedSettingsAreStoredAndAnswered) {
  connect();
  tavrel::DeviceSettings asked = SimArmConfig::defaultSettings();
  asked.firmware_period_us = 100;
  tavrel::DeviceSettings clamped = asked;
  clamped.firmware_period_us = 500;
  Reply clamp;
  clamp.settings = clamped;
  arm->setReply(kSetSettings, clamp);
  const SubmitResult s = ep->setDeviceSettings(asked, 500);
  ASSERT_EQ(s.status, EndpointStatus::Ok);
  RequestResult r;
  tavrel::DeviceSettings got{};
  ep->wait(s.op_id, 2000, &r);
  ASSERT_EQ(ep->takeDeviceSettings(s.op_id, &r, &got), EndpointStatus::Ok);
  EXPECT_EQ(got.firmware_period_us, 500u);
  const std::vector<tavrel::sim::RequestRecord> log = arm->requests();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_TRUE(log[0].has_settings);
  EXPECT_EQ(log[0].settings.firmware_period_us, 100u);

  const SubmitResult g = ep->getDeviceSettings(500);
  ep->wait(g.op_id, 2000, &r);
  ASSERT_EQ(ep->takeDeviceSettings(g.op_id, &r, &got), EndpointStatus::Ok);
  EXPECT_EQ(got.firmware_period_us, 500u);
}

// A host that goes away and comes back with a new link session is served again, and never
// gets an answer meant for its predecessor.
TEST_P(SimArmTest, AReconnectingHostIsServedAgain) {
  connect();
  ASSERT_EQ(serialNumber(), config.serial_number);
  Reply slow;
  slow.delay_ms = 300;
  arm->queueReply(kGetDeviceInfo, slow);
  ASSERT_EQ(ep->getDeviceInfo(1000).status, EndpointStatus::Ok);
  ASSERT_TRUE(arm->waitFor([&] { return arm->countRequests(kGetDeviceInfo) == 2; }, 2000));
  disconnect();

  connect();
  EXPECT_EQ(serialNumber(), config.serial_number);
  EXPECT_EQ(arm->hostSessions(), 2u);
  // Over UDP the new host speaks only once it has heard the arm, and what it hears first may
  // be that late answer (which its call table drops); a byte stream has no such window.
  if (GetParam() != Mode::Udp) {
    EXPECT_EQ(ep->counters().message_errors.load(), 0u);
  }
}

// The arm reassembles frames from bytes in any chunks and finds its way back to the next
// delimiter after garbage, however long.
TEST(SimArmStream, FramesFromOneByteChunksAfterGarbage) {
  std::mutex mutex;
  std::vector<std::uint8_t> out;
  SimArmConfig config;
  config.serial_number = "SIM-BYTES";
  SimArm arm(config);
  ASSERT_TRUE(arm.startStream([&](const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    out.insert(out.end(), d, d + n);
  }));

  QrvGetDeviceInfoRequest request{};
  request.has_call_id = 1;
  request.call_id = 7;
  std::uint8_t payload[16];
  std::size_t payload_size = 0;
  ASSERT_EQ(
      qrv_msg_get_device_info_request_encode(&request, payload, sizeof(payload), &payload_size),
      QRV_CODEC_OK);
  const std::uint64_t session = 0x5E55;
  const QrvFrameDesc desc{QRV_FRAME_KIND_DATA, QRV_CRC_NONE, 1, 0x6215, session, 0, payload,
                          payload_size};
  std::uint8_t wire[64];
  std::size_t wire_size = 0;
  ASSERT_EQ(qrv_frame_build(&desc, QRV_TRANSPORT_STREAM, wire, sizeof(wire), &wire_size), 0);

  std::vector<std::uint8_t> garbage(5000, 0x11);  // longer than any frame
  garbage.push_back(0x00);
  garbage.insert(garbage.end(), {0x05, 0x22, 0x00});  // a block that runs past its frame
  arm.feedFromHost(garbage.data(), garbage.size());
  for (std::size_t i = 0; i < wire_size; ++i) arm.feedFromHost(wire + i, 1);

  // The acknowledgement, then the answer.
  std::vector<std::vector<std::uint8_t>> frames;
  ASSERT_TRUE(arm.waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(out.begin(), out.end(), 0x00) >= 2;
      },
      2000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto begin = out.begin();
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (*it != 0x00) continue;
      frames.emplace_back(begin, it);
      begin = it + 1;
    }
  }
  // Unacknowledged, the answer is sent again 20 ms later: only the first two frames count.
  ASSERT_GE(frames.size(), 2u);
  QrvFrameHeader h[2]{};
  for (int i = 0; i < 2; ++i) {
    std::size_t n = 0;
    ASSERT_EQ(qrv_cobs_decode(frames[i].data(), frames[i].size(), &n), 0);
    ASSERT_EQ(qrv_frame_parse(frames[i].data(), n, QRV_CRC_NONE, &h[i]), 0);
  }
  EXPECT_EQ(h[0].kind, QRV_FRAME_KIND_ACK);
  EXPECT_EQ(h[0].session_id, session);
  EXPECT_EQ(h[0].sequence, 0u);
  EXPECT_EQ(h[1].kind, QRV_FRAME_KIND_DATA);
  EXPECT_EQ(h[1].message_type, 0x6216);
  QrvGetDeviceInfoResponse response{};
  ASSERT_EQ(qrv_msg_get_device_info_response_decode(h[1].payload, h[1].payload_length, &response),
            QRV_CODEC_OK);
  EXPECT_EQ(response.call_id, 7u);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.device_info.serial_number.data),
                        response.device_info.serial_number.length),
            "SIM-BYTES");
  ASSERT_EQ(arm.requests().size(), 1u);
  EXPECT_EQ(arm.requests()[0].session_id, session);
}

TEST(SimArmModes, OneModeAtATime) {
  SimArm arm(SimArmConfig{});
  EXPECT_FALSE(arm.startStream(nullptr));
  EXPECT_FALSE(arm.startOnFd(-1));
  ASSERT_TRUE(arm.startStream([](const std::uint8_t*, std::size_t) {}));
  EXPECT_FALSE(arm.startOnFd(0));
  EXPECT_FALSE(arm.startStream([](const std::uint8_t*, std::size_t) {}));
  arm.stop();
  arm.stop();
  arm.feedFromHost(reinterpret_cast<const std::uint8_t*>("x"), 1);  // ignored when stopped
  ASSERT_TRUE(arm.start());
  EXPECT_NE(arm.armPort(), 0);
  arm.stop();
  EXPECT_EQ(arm.armPort(), 0);
}

// The serial device answers one host request over the terminal that `name` points at.
std::string serialNumberAt(const std::string& name) {
  PtyTransport transport(name);
  Endpoint ep;
  quellor::EndpointConfig ec{};
  ec.random = &quellor::defaultRandom64;
  if (ep.init(ec) != EndpointStatus::Ok || ep.attachTransport(&transport) != EndpointStatus::Ok ||
      ep.start() != EndpointStatus::Ok) {
    return "no host";
  }
  const SubmitResult s = ep.getDeviceInfo(1000);
  RequestResult r;
  tavrel::DeviceInfo info;
  ep.wait(s.op_id, 3000, &r);
  const EndpointStatus t = ep.takeDeviceInfo(s.op_id, &r, &info);
  ep.stop();
  return t == EndpointStatus::Ok ? info.serial_number : "failed";
}

// A serial device under a port name: pulling the cable takes the name away and hangs up the
// host's terminal; putting it back serves a fresh terminal under the same name, and the one arm
// carries on, its log included. Stopping removes the name.
TEST(SimArmSerial, CableOutAndBackUnderOneName) {
  char dir[] = "/tmp/sim-serial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/tty";
  struct stat st {};
  SimArm arm(SimArmConfig{});
  EXPECT_FALSE(arm.unplug());  // serving no port
  ASSERT_TRUE(arm.startSerial(name));
  EXPECT_FALSE(arm.startSerial(name));
  EXPECT_FALSE(arm.replug());  // plugged already
  EXPECT_EQ(serialNumberAt(name), "SIM-0001");

  const int host = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(host, 0);
  ASSERT_TRUE(arm.unplug());
  EXPECT_FALSE(arm.unplug());
  EXPECT_NE(::lstat(name.c_str(), &st), 0);
  pollfd p{host, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  ::close(host);

  ASSERT_TRUE(arm.replug());
  EXPECT_EQ(serialNumberAt(name), "SIM-0001");
  EXPECT_EQ(arm.countRequests(kGetDeviceInfo), 2u);
  EXPECT_EQ(arm.hostSessions(), 2u);
  arm.stop();
  EXPECT_NE(::lstat(name.c_str(), &st), 0);
  ::rmdir(dir);
}

#ifdef SIM_ARM_PROGRAM
// The program is told the port the host has bound, prints its ready line, serves the host and
// ends on SIGTERM.
TEST(SimArmProgram, ServesAHostUntilTerminated) {
  Endpoint ep;
  quellor::EndpointConfig ec{};
  ec.random = &quellor::defaultRandom64;
  ec.retries = 2;
  ec.ack_timeout_ms = 20;
  ASSERT_EQ(ep.init(ec), EndpointStatus::Ok);
  tavrel::UdpTransport transport("127.0.0.1", 0);
  ASSERT_EQ(ep.attachTransport(&transport), EndpointStatus::Ok);
  const std::string port_text = std::to_string(transport.adapter()->localPort());
  testsupport::SimProgram sim(SIM_ARM_PROGRAM, {"--host-port", port_text, "--serial", "PROG-7",
                                                "--protocol", "0.0.7", "--state-rate", "100"});
  ASSERT_GT(sim.pid(), 0);
  const std::string& line = sim.firstLine();
  EXPECT_EQ(line.rfind("ready arm_port=", 0), 0u) << line;
  EXPECT_NE(line.find("host_port=" + port_text), std::string::npos) << line;
  ASSERT_EQ(ep.start(), EndpointStatus::Ok);
  const SubmitResult s = ep.getDeviceInfo(1000);
  RequestResult r;
  tavrel::DeviceInfo info;
  ep.wait(s.op_id, 3000, &r);
  EXPECT_EQ(ep.takeDeviceInfo(s.op_id, &r, &info), EndpointStatus::Ok);
  EXPECT_EQ(info.serial_number, "PROG-7");
  EXPECT_EQ(info.protocol_version.patch, 7u);
  ep.stop();

  const int status = sim.terminate();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SimArmProgram, RefusesBadOptions) {
  for (const char* bad : {"--host-port=1", "--protocol", "--state-rate"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::execl(SIM_ARM_PROGRAM, SIM_ARM_PROGRAM, bad, "x.y", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << bad;
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}
#endif

}  // namespace
