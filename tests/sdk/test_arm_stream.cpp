// A transport that is not direct: the connection moves the bytes itself, through its send
// callback and the transport's receive handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "link/core/qrv_link_error.h"
#include "tests/sdk/arm_fixture.h"

namespace arm_test {
namespace {

// Byte-stream transport over a UDP socket: a thread of its own hands every datagram to the
// receive handler; send() writes a datagram to whoever spoke first.
class StreamBridge final : public tavrel::Transport {
 public:
  // Bound to a port of the system's choice on 127.0.0.1, handed to `serve`.
  static std::unique_ptr<StreamBridge> bind(const std::function<void(std::uint16_t)>& serve) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    // A 10 ms receive timeout makes recvfrom return regularly, so run() sees running_ cleared
    // within about 10 ms and the destructor's join ends.
    timeval tv{0, 10000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // sin_port is 0, so bind takes a port of the system's choice, and getsockname reads it back
    // into local. On failure the socket is closed and no bridge is made.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(fd);
      return nullptr;
    }
    // serve learns the port before the reading thread exists; datagrams that arrive meanwhile wait
    // in the socket's buffer.
    serve(ntohs(local.sin_port));
    return std::unique_ptr<StreamBridge>(new StreamBridge(fd));
  }
  // Clears running_ and joins the thread before closing the socket, so run() never reads from a
  // closed descriptor.
  ~StreamBridge() override {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }

  // Returns false until the first datagram has arrived. The peer is copied under the lock and sent
  // to outside it. A short write counts as failure, and sent is incremented even when sendto
  // fails.
  bool send(const std::uint8_t* data, std::size_t size) override {
    sockaddr_in peer;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      if (!has_peer_) return false;
      peer = peer_;
    }
    ++sent;
    return ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
           static_cast<ssize_t>(size);
  }
  // run() holds handler_mutex_ through each delivery, so once this returns the old handler is not
  // called again.
  void setReceiveHandler(tavrel::TransportReceiveHandler handler, void* user) override {
    std::lock_guard<std::mutex> lock(handler_mutex_);  // waits for a delivery under way
    handler_ = handler;
    user_ = user;
  }
  bool isDirect() const override { return false; }
  bool hasPeer() {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    return has_peer_;
  }
  int open(QrvLinkContext*, tavrel::TransportNotifyFn, void*) override {
    return QRV_ERR_WRONG_STATE;
  }
  int poll() override { return QRV_ERR_WRONG_STATE; }
  void close() override {}
  int pollIntervalMs() const override { return -1; }
  std::error_code lastError() const override { return {}; }
  int state() const override { return 0; }

  std::atomic<int> sent{0};
  std::atomic<int> delivered{0};

 private:
  // thread_ is declared last, so fd_, running_, the mutexes and the handler fields are all
  // initialized before run() starts on the new thread.
  explicit StreamBridge(int fd) : fd_(fd), thread_([this] { run(); }) {}

  // Datagrams over 2048 bytes are cut to the buffer's size. A timeout or error gives n ≤ 0 and
  // just loops to recheck running_. The first sender becomes the peer for good, and later senders
  // do not replace it.
  void run() {
    std::uint8_t buf[2048];
    while (running_.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        if (!has_peer_) {
          peer_ = from;
          has_peer_ = true;
        }
      }
      // The handler runs with handler_mutex_ held, and delivered counts only the datagrams a
      // handler received.
      std::lock_guard<std::mutex> lock(handler_mutex_);
      if (handler_ != nullptr) {
        handler_(user_, buf, static_cast<std::size_t>(n));
        ++delivered;
      }
    }
  }

  int fd_;
  std::atomic<bool> running_{true};
  std::mutex peer_mutex_;
  sockaddr_in peer_{};
  bool has_peer_ = false;
  std::mutex handler_mutex_;
  tavrel::TransportReceiveHandler handler_ = nullptr;
  void* user_ = nullptr;
  std::thread thread_;
};

// The fixture's transport factory is replaced by one that binds a bridge and waits up to 2 s for
// the simulated arm's first datagram, returning null without it. bridge keeps a raw pointer to
// read the counters after the connection takes ownership.
TEST_F(ArmSimTest, ByteStreamTransportCarriesTheWholeConnection) {
  StreamBridge* bridge = nullptr;
  make_transport =
      [&](const std::function<void(std::uint16_t)>& serve) -> std::unique_ptr<tavrel::Transport> {
    auto b = StreamBridge::bind(serve);
    // Like the UDP transport, it can send only once the arm has spoken.
    if (b && !eventually([&] { return b->hasPeer(); }, 2000)) return nullptr;
    bridge = b.get();
    return b;
  };
  config.state_rate_hz = 200;
  auto impl = connect();
  ASSERT_TRUE(impl);
  tavrel::Arm arm(impl);
  EXPECT_EQ(arm.deviceInfo().serial_number, "SIM-0001");
  auto control = arm.startJointMITControl();
  tavrel::JointMIT cmd{};
  cmd.q[0] = 0.125f;
  control->writeOnce(cmd);
  EXPECT_TRUE(eventually([&] { return !sim->commands().empty(); }, 2000));
  EXPECT_TRUE(eventually([&] { return control->readOnce().seq != 0; }, 2000));
  // Both directions went through the bridge: frames were sent and datagrams delivered.
  EXPECT_GT(bridge->sent.load(), 0);
  EXPECT_GT(bridge->delivered.load(), 0);

  const std::uint8_t frame[4] = {1, 2, 3, 0};
  // A null buffer and an empty frame both get 3, the same result a null connection gets below.
  EXPECT_EQ(tavrel::ArmImpl::transportSink(impl.get(), 1, nullptr, 4), 3);
  EXPECT_EQ(tavrel::ArmImpl::transportSink(impl.get(), 1, frame, 0), 3);
}

// Every static entry point accepts a null context: transportSink returns 3, and the others return
// without effect.
TEST(ArmImplGlue, RefusedFramesAndBytes) {
  const std::uint8_t frame[4] = {1, 2, 3, 0};
  EXPECT_EQ(tavrel::ArmImpl::transportSink(nullptr, 1, frame, sizeof frame), 3);
  tavrel::ArmImpl::onTransportData(nullptr, frame, sizeof frame);  // ignored
  tavrel::ArmImpl::onArmState(nullptr, nullptr);
  tavrel::ArmImpl::onDiagnostics(nullptr, nullptr);
}

}  // namespace
}  // namespace arm_test
