/*
 * Runs a simulated arm on a thread of its own that speaks the link protocol to a host. The host is
 * reached over a loopback UDP socket, a caller's byte writer plus an inbox, or a non-blocking
 * descriptor such as a pseudo-terminal master. Each start path builds an Impl; launch sets up the
 * link and starts run(). Each pass, run() reads host bytes, cuts them into frames, records
 * requests and commands, feeds the link, sends due answers, streams state and diagnostics, then
 * sleeps. Only that thread touches Impl; setters reach it through atomics, mutex_-guarded fields,
 * or the inbox and descriptor hand-off under inbox_mutex_.
 */
#include "sim/sim_arm.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "link/core/platform.h"
#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_ring.h"
#include "link/core/qrv_link_error.h"
#include "link/messages/qrv_messages.h"
#include "sim/sim_messages.h"

namespace tavrel::sim {

// The steady clock, which the host side of a loopback test reads too.
using quellor::platform::steadyUs;

namespace {

// The link is given milliseconds cut to 32 bits, which wrap after 2^32 ms.
std::uint32_t nowMs32(std::uint64_t us) {
  return static_cast<std::uint32_t>(us / 1000);
}

}  // namespace

bool loopbackUdpSockets(int pid, std::map<unsigned long, std::uint16_t>* out) {
  out->clear();
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  std::set<unsigned long> inodes;
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (fds == nullptr) return false;
  while (const dirent* e = ::readdir(fds)) {
    char target[64];
    const std::string link = dir + "/fd/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    // Links that are not sockets, such as files and pipes, fail the scan and are skipped.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(fds);
  std::FILE* table = std::fopen((dir + "/net/udp").c_str(), "r");
  if (table == nullptr) return false;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof(line), table) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode; the address in network order.
    unsigned int address = 0, port = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &address,
                    &port, &inode) != 3) {
      continue;
    }
    if (address == htonl(INADDR_LOOPBACK) && port != 0 && inodes.count(inode) != 0) {
      (*out)[inode] = static_cast<std::uint16_t>(port);
    }
  }
  std::fclose(table);
  return true;
}

// Sets six entries of gravity_scale and joint_limits and seven of torque_fold; every other setting
// stays zero-initialised apart from the period.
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

// Opens a pseudo-terminal master and also keeps a descriptor on its slave (hold), switched to raw
// mode so the terminal layer neither echoes nor translates frame bytes. On any failure every
// descriptor opened so far is closed, and *out stays an empty Pty.
bool openPty(Pty* out) {
  *out = Pty{};
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof(name)) != 0) {
    ::close(master);
    return false;
  }
  const int hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (hold < 0 || ::tcgetattr(hold, &tio) != 0) {
    if (hold >= 0) ::close(hold);
    ::close(master);
    return false;
  }
  ::cfmakeraw(&tio);
  ::tcsetattr(hold, TCSANOW, &tio);
  out->master = master;
  out->hold = hold;
  out->slave_path = name;
  return true;
}

// Resetting to an empty Pty makes a second call close nothing.
void closePty(Pty* pty) {
  if (pty->hold >= 0) ::close(pty->hold);
  if (pty->master >= 0) ::close(pty->master);
  *pty = Pty{};
}

namespace {

// Points `name` at `target` in one step (a rename over whatever the name was).
bool pointName(const std::string& name, const std::string& target) {
  // A leftover name.new is removed first, since symlink refuses a path that already exists.
  const std::string fresh = name + ".new";
  ::unlink(fresh.c_str());
  return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
         ::rename(fresh.c_str(), name.c_str()) == 0;
}

// Keeps the descriptor's existing flags; the read and write loops rely on EAGAIN instead of
// blocking.
bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Everything the arm's thread owns.
struct SimArm::Impl {
  enum class Mode { Udp, Stream, Fd };
  // An outgoing wire frame held back by delay_out_ms; run() sends it through raw once due_us has
  // passed.
  struct Delayed {
    std::uint64_t due_us;
    std::vector<std::uint8_t> bytes;
  };
  // A reliable message to send once due_us has passed; injected marks frames from injectFrame so
  // their acknowledgement can be counted.
  struct Response {
    std::uint64_t due_us;
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
    bool injected = false;
  };
  // Whatever the host sent and the link has not taken yet is bounded: a stream without
  // delimiters or a host that outruns the arm loses bytes, as a real port would.
  static constexpr std::size_t kMaxFrameBytes = 4096;
  static constexpr std::size_t kMaxPendingFrames = 1024;
  // Bounds both the descriptor output queue and the stream inbox, at 1 MiB.
  static constexpr std::size_t kMaxOutBytes = 1 << 20;

  Mode mode = Mode::Udp;
  int sock = -1;  // UDP
  sockaddr_in host{};
  // When the last datagram arrived; sayHello greets again after 250 ms without one.
  std::uint64_t last_heard_us = 0;
  int fd = -1;  // descriptor mode; the caller's
  // After end of file or a read error, descriptor reads pause until this time.
  std::uint64_t fd_quiet_until_us = 0;
  std::vector<std::uint8_t> out_queue;  // descriptor mode: written as the descriptor takes it
  HostWriter writer;                    // stream mode
  int wake = -1;

  QrvLinkContext link{};
  // Fixed buffers handed to the link by launch; their sizes match its 256-byte payload and
  // 320-byte wire frame limits.
  std::uint8_t staging[256]{};
  std::uint8_t tx[320]{};
  std::uint8_t ack[64]{};
  std::uint8_t ring[8192]{};
  std::uint8_t scratch[320]{};

  std::vector<std::uint8_t> partial;              // bytes behind the last delimiter
  std::deque<std::vector<std::uint8_t>> pending;  // whole wire frames for the ring
  std::uint8_t decoded[kMaxFrameBytes]{};         // a frame decoded to be looked at
  bool have_last = false;                         // the newest reliable frame seen
  std::uint64_t last_session = 0;
  std::uint32_t last_seq = 0;
  // Set when that frame's request was held back for an unacknowledged reply; its repeats are then
  // held back as well.
  bool last_dropped = false;
  // Session id of the current host; 0 until the first reliable frame.
  std::uint64_t host_session = 0;

  // Seeded from the fault seed by launch, so loss and duplication draws repeat from run to run.
  std::mt19937 rng;
  FaultConfig faults;
  std::vector<Delayed> delayed;
  std::vector<Response> responses;
  std::uint32_t inflight_rid = 0;            // the response awaiting its acknowledgement
  std::vector<std::uint32_t> injected_rids;  // injected reliable frames awaiting their ack
  DeviceState device;  // what the answers change: the stored settings, name and lease
  bool mute = false;

  std::uint64_t next_hello_us = 0;
  std::uint64_t next_state_us = 0;
  std::uint64_t next_diag_us = 0;
  std::uint8_t rx[2048]{};
  alignas(8) std::uint8_t record[1024]{};  // a decoded message

  // Fd mode's descriptor is not closed here; the pseudo-terminal is closed by closePty.
  ~Impl() {
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }

  // A fault fires when the draw falls below its probability, so a probability of 0.25 drops about
  // one frame in four.
  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  // Erases only what was written, so after a partial write the rest stays at the front for a later
  // pass.
  void flushFd() {
    std::size_t done = 0;
    while (done < out_queue.size()) {
      const ssize_t n = ::write(fd, out_queue.data() + done, out_queue.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN waits for POLLOUT; anything else means nobody is there to read.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done = out_queue.size();
        break;
      }
    }
    out_queue.erase(out_queue.begin(), out_queue.begin() + static_cast<std::ptrdiff_t>(done));
  }

  void raw(const std::uint8_t* data, std::size_t len) {
    switch (mode) {
      case Mode::Udp:
        if (host.sin_port == 0) return;  // no host yet
        ::sendto(sock, data, len, 0, reinterpret_cast<const sockaddr*>(&host), sizeof(host));
        break;
      case Mode::Stream:
        writer(data, len);
        break;
      case Mode::Fd:
        if (fd < 0) return;                                 // the cable is out
        if (out_queue.size() + len > kMaxOutBytes) return;  // whole frames only
        out_queue.insert(out_queue.end(), data, data + len);
        flushFd();
        break;
    }
  }

  // Applies outgoing faults in order: loss, then duplication, then delay. With dup_out 1.0 and
  // delay_out_ms 5, each frame is queued twice, both due 5 ms later. Mute stops frames only here;
  // copies already in delayed still go out when due.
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

  // Send callback given to the link. It reports every frame as sent, so faults and delays stay
  // invisible to the link, and it reads the clock itself for emit's delay.
  static int sink(void* user, std::uint32_t, const std::uint8_t* frame, std::size_t len) {
    static_cast<Impl*>(user)->emit(frame, len, steadyUs());
    return QRV_LINK_SEND_RESULT_SENT;
  }

  // Moves whole frames into the link's ring while they fit.
  void feedRing() {
    while (!pending.empty()) {
      const std::vector<std::uint8_t>& f = pending.front();
      const std::uint64_t room = link.rx_ring.capacity - qrv_ring_readable(&link.rx_ring);
      // A frame that does not fit stays at the front, so frames enter the ring whole and in order;
      // the next poll makes room.
      if (f.size() > room) return;
      std::size_t written = 0;
      qrv_link_rx_write(&link, f.data(), f.size(), &written);
      pending.pop_front();
    }
  }

  void queueFrame(std::vector<std::uint8_t> frame) {
    // With 1024 frames waiting, the oldest is dropped, much as an overrun port loses data.
    if (pending.size() >= kMaxPendingFrames) pending.pop_front();
    pending.push_back(std::move(frame));
  }

  // A new host session: answers meant for the previous host must not reach this one, whose
  // call ids start over.
  void forgetHost() {
    responses.clear();
    injected_rids.clear();
    if (inflight_rid != 0) {
      // Cancelling the in-flight response and taking its result frees the link's single send slot
      // for the new host.
      qrv_link_cancel_request(&link, inflight_rid);
      QrvRequestResult rr{};
      qrv_link_take_request_result(&link, inflight_rid, &rr);
      inflight_rid = 0;
    }
  }
};

// The atomics start from the config, so setters can change them later without touching config_.
SimArm::SimArm(SimArmConfig config) : config_(std::move(config)) {
  state_rate_hz_.store(config_.state_rate_hz);
  host_port_.store(config_.host_port);
}

SimArm::~SimArm() {
  stop();
}

// Takes ownership of impl: on failure it is deleted, and on success it becomes impl_ until stop.
// The link sends through sink with a 20 ms acknowledgement time-out and the configured retries.
// The inbox opens only in stream mode, so feedFromHost drops bytes in the other modes.
bool SimArm::launch(Impl* impl) {
  impl->rng.seed(config_.faults.seed);
  impl->device.config = &config_;
  impl->faults = config_.faults;
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
  if (impl->wake < 0 || qrv_link_init(&impl->link, &lc, &lb) != 0 ||
      qrv_link_set_send_callback(&impl->link, &Impl::sink, impl) != 0) {
    delete impl;
    return false;
  }
  impl_ = impl;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    wake_fd_ = impl->wake;
    inbox_.clear();
    inbox_open_ = impl->mode == Impl::Mode::Stream;
  }
  // Set before the thread starts, so run's loop condition holds from its first check.
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  return true;
}

bool SimArm::start() {
  if (running_.load()) return true;
  auto* impl = new Impl();
  impl->mode = Impl::Mode::Udp;
  impl->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(config_.arm_port);
  socklen_t len = sizeof(local);
  if (impl->sock < 0 ||
      ::bind(impl->sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(impl->sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    delete impl;
    return false;
  }
  impl->host.sin_family = AF_INET;
  impl->host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  impl->host.sin_port = htons(host_port_.load());
  arm_port_.store(ntohs(local.sin_port));
  return launch(impl);
}

bool SimArm::startStream(HostWriter to_host) {
  if (running_.load() || !to_host) return false;
  auto* impl = new Impl();
  impl->mode = Impl::Mode::Stream;
  impl->writer = std::move(to_host);
  return launch(impl);
}

// The descriptor stays the caller's: nothing here closes it.
bool SimArm::startOnFd(int fd) {
  if (running_.load() || fd < 0 || !setNonBlocking(fd)) return false;
  auto* impl = new Impl();
  impl->mode = Impl::Mode::Fd;
  impl->fd = fd;
  return launch(impl);
}

// Creates a pseudo-terminal, serves its master and points port_name at the slave through a
// symbolic link. Each failure undoes what was already done; a failed link stops the thread before
// the terminal is closed, so the thread never reads a closed descriptor.
bool SimArm::startSerial(const std::string& port_name) {
  if (running_.load() || port_name.empty()) return false;
  Pty pty;
  if (!openPty(&pty)) return false;
  if (!startOnFd(pty.master)) {
    closePty(&pty);
    return false;
  }
  if (!pointName(port_name, pty.slave_path)) {
    stop();
    closePty(&pty);
    return false;
  }
  port_name_ = port_name;
  port_ = pty;
  serial_ = true;
  return true;
}

bool SimArm::unplug() {
  if (!serial_ || port_.master < 0) return false;
  // The name first: a terminal number may go to another process once it is closed.
  ::unlink(port_name_.c_str());
  // Handing the thread -1 first makes it stop using the master before closePty closes it.
  swapFd(-1);
  closePty(&port_);
  return true;
}

// Works only after unplug has closed the master. The new master is handed to the thread before the
// name is pointed at the new slave.
bool SimArm::replug() {
  if (!serial_ || port_.master >= 0) return false;
  Pty pty;
  if (!openPty(&pty)) return false;
  if (!setNonBlocking(pty.master) || !swapFd(pty.master)) {
    closePty(&pty);
    return false;
  }
  port_ = pty;
  return pointName(port_name_, pty.slave_path);
}

// Hands fd to the arm's thread and blocks until takeFdSwap picks it up or the arm stops. The
// eventfd write wakes the thread from ppoll; the wait releases inbox_mutex_ so takeFdSwap can take
// it. Returns false when stop ended the wait first. Only run() in descriptor mode takes the swap,
// so in other modes the wait lasts until stop.
bool SimArm::swapFd(int fd) {
  std::unique_lock<std::mutex> lock(inbox_mutex_);
  if (!running_.load() || wake_fd_ < 0) return false;
  fd_swap_ = fd;
  fd_swap_pending_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  fd_swapped_.wait(lock, [this] { return !fd_swap_pending_ || !running_.load(); });
  const bool taken = !fd_swap_pending_;
  fd_swap_pending_ = false;
  return taken;
}

// The arm's thread, between passes: a new cable has no partial frame and nothing queued on it.
void SimArm::takeFdSwap() {
  Impl& im = *impl_;
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  if (!fd_swap_pending_) return;
  im.fd = fd_swap_;
  im.partial.clear();
  im.out_queue.clear();
  // Reset so the new descriptor is read at once.
  im.fd_quiet_until_us = 0;
  fd_swap_pending_ = false;
  fd_swapped_.notify_all();
}

// Bytes are dropped whole when the inbox is closed (another mode, or stopped) or would grow past 1
// MiB; the eventfd write wakes the thread to take them.
void SimArm::feedFromHost(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return;
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  if (!inbox_open_ || inbox_.size() + length > Impl::kMaxOutBytes) return;
  inbox_.insert(inbox_.end(), data, data + length);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void SimArm::setHostPort(std::uint16_t port) {
  host_port_.store(port);
}

// Watches, on a thread of its own, for a new loopback UDP socket in process pid and makes its port
// the host port. A snapshot taken now excludes sockets that already exist, and the arm's own port
// is skipped. The watcher polls every 1 ms until a match, the time-out or stop. Returns false when
// not running in UDP mode, when a watch is active, or when the tables cannot be read.
bool SimArm::serveNextHost(int timeout_ms, int pid) {
  if (!running_.load() || impl_->mode != Impl::Mode::Udp || watching_.load()) return false;
  // A finished earlier watcher is joined first, since assigning to a joinable std::thread calls
  // std::terminate.
  if (watch_.joinable()) watch_.join();
  std::map<unsigned long, std::uint16_t> before;
  if (!loopbackUdpSockets(pid, &before)) return false;
  watching_.store(true);
  watch_cancel_.store(false);
  watch_ = std::thread([this, before = std::move(before), timeout_ms, pid] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::map<unsigned long, std::uint16_t> now;
    while (!watch_cancel_.load() && std::chrono::steady_clock::now() < end) {
      if (loopbackUdpSockets(pid, &now)) {
        for (const auto& [inode, port] : now) {
          if (before.count(inode) == 0 && port != arm_port_.load()) {
            setHostPort(port);
            watching_.store(false);
            return;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watching_.store(false);
  });
  return true;
}

// Order matters. The watcher is cancelled and joined, then running_ is cleared. Under inbox_mutex_
// the inbox closes, the thread is woken and a waiting swapFd is released. The thread is joined
// before the pseudo-terminal is closed and impl_ is freed, so it never uses either afterwards. A
// second call finds was_running false and frees nothing.
void SimArm::stop() {
  watch_cancel_.store(true);
  if (watch_.joinable()) watch_.join();
  const bool was_running = running_.exchange(false);
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    inbox_open_ = false;
    inbox_.clear();
    if (was_running && wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    }
    fd_swapped_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (serial_) {
    ::unlink(port_name_.c_str());
    closePty(&port_);
    port_name_.clear();
    serial_ = false;
  }
  // An arm that never ran has no impl_ to free.
  if (!was_running) return;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    // Cleared under the lock before impl_ is deleted, because deleting impl_ closes the eventfd.
    wake_fd_ = -1;
  }
  delete impl_;
  impl_ = nullptr;
  arm_port_.store(0);
}

// One fixed reply per request type, replacing any earlier one; replyFor falls back to it when no
// responder answers and the type's queue is empty.
void SimArm::setReply(std::uint16_t request_type, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[request_type] = std::move(reply);
}
// Queued replies are used once each, oldest first, ahead of the fixed reply.
void SimArm::queueReply(std::uint16_t request_type, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[request_type].push_back(std::move(reply));
}
void SimArm::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}
// run reads it each pass; a deaf arm still reads the host's bytes, then discards them.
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
// The extra states go out together on the next pass, on top of the regular rate.
void SimArm::burstStates(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  burst_ += count;
}
// run copies the faults into Impl at the start of its next pass; the random generator is not
// reseeded.
void SimArm::setFaults(const FaultConfig& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.faults = faults;
  faults_changed_ = true;
}

// Sent on the next pass: reliable frames as responses due at once, unreliable ones straight into
// the link.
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
std::vector<std::array<float, 6>> SimArm::sentStateQ() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {sent_q_.begin(), sent_q_.end()};
}
void SimArm::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  commands_.clear();
}

// Polls every 2 ms and checks pred once more at the deadline, so a condition reached during the
// last sleep still counts; a time-out of 0 or less checks pred at most twice.
bool SimArm::waitFor(const std::function<bool()>& pred, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Chooses, in order: the responder's reply when it returns one, then the oldest queued reply for
// the type, then the fixed one, else a default Reply.
Reply SimArm::replyFor(const RequestRecord& request) {
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    responder = responder_;
  }
  // Called without the lock: a responder may use the arm's other setters.
  if (responder) {
    if (std::optional<Reply> r = responder(request)) return *r;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = queued_.find(request.type);
  if (q != queued_.end() && !q->second.empty()) {
    std::optional<Reply> r(std::move(q->second.front()));
    q->second.pop_front();
    return *r;
  }
  auto it = replies_.find(request.type);
  return it != replies_.end() ? it->second : Reply{};
}

void SimArm::run() {
  Impl& im = *impl_;
  // State and diagnostics are due at once on the first pass.
  im.next_state_us = steadyUs();
  im.next_diag_us = im.next_state_us;
  while (running_.load()) {
    const std::uint64_t now_us = steadyUs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (faults_changed_) {
        im.faults = config_.faults;
        faults_changed_ = false;
      }
    }
    im.mute = mute_.load();
    if (im.mode == Impl::Mode::Udp && ntohs(im.host.sin_port) != host_port_.load()) {
      im.host.sin_port = htons(host_port_.load());
      im.last_heard_us = 0;  // a new host: greet it at once
      im.next_hello_us = 0;
    }
    if (im.mode == Impl::Mode::Fd) takeFdSwap();
    readHost(now_us, deaf_.load());

    // Whole frames go to the ring as it empties; each poll drains what the last feed put in.
    for (int round = 0; round < 16; ++round) {
      // At most 16 rounds per pass; frames still pending wait for the next pass, which
      // sleepUntilNext starts without sleeping.
      im.feedRing();
      pollLink(now_us);
      if (im.pending.empty()) break;
    }

    sendQueued(now_us);
    sayHello(now_us);
    const double rate = sendStreams(now_us);
    // Delayed frames go through raw, not emit, so faults are not applied a second time.
    for (auto it = im.delayed.begin(); it != im.delayed.end();) {
      if (it->due_us <= now_us) {
        im.raw(it->bytes.data(), it->bytes.size());
        it = im.delayed.erase(it);
      } else {
        ++it;
      }
    }
    sleepUntilNext(now_us, rate);
    // This final flush writes output that the sleep's POLLOUT reported writable.
    if (im.mode == Impl::Mode::Fd && !im.out_queue.empty()) im.flushFd();
  }
}

// Drains everything available without blocking. In UDP mode any datagram, from any sender, marks
// the host as heard, before deaf and empty datagrams are dropped. UDP loss is drawn per datagram
// here, so onFrame is told not to draw again; stream and descriptor bytes get their loss per frame
// there.
void SimArm::readHost(std::uint64_t now_us, bool deaf) {
  Impl& im = *impl_;
  switch (im.mode) {
    case Impl::Mode::Udp:
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        const ssize_t n = ::recvfrom(im.sock, im.rx, sizeof(im.rx), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        heard_host_.store(true);
        im.last_heard_us = now_us;
        if (deaf || n == 0) continue;
        if (im.faults.loss_in > 0.0 && im.draw() < im.faults.loss_in) continue;
        onBytes(im.rx, static_cast<std::size_t>(n), false, now_us);
      }
      break;
    case Impl::Mode::Stream: {
      std::vector<std::uint8_t> in;
      {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        // Takes the whole inbox in one swap under the lock, then works on it outside the lock.
        in.swap(inbox_);
      }
      if (!in.empty()) heard_host_.store(true);
      if (!deaf) onBytes(in.data(), in.size(), true, now_us);
      break;
    }
    case Impl::Mode::Fd:
      if (im.fd < 0 || now_us < im.fd_quiet_until_us) break;
      for (;;) {
        const ssize_t n = ::read(im.fd, im.rx, sizeof(im.rx));
        if (n > 0) {
          heard_host_.store(true);
          if (!deaf) onBytes(im.rx, static_cast<std::size_t>(n), true, now_us);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file or EIO: no one holds the other side; look again a little later.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          im.fd_quiet_until_us = now_us + 5000;
        }
        break;
      }
      break;
  }
}

// Cuts the byte stream at 0x00 delimiters, which stay in the frame. Bytes 05 01 02 00 07 give
// onFrame one frame, 05 01 02 00, and leave 07 in partial for the next call.
void SimArm::onBytes(const std::uint8_t* p, std::size_t n, bool frame_loss, std::uint64_t now_us) {
  Impl& im = *impl_;
  for (std::size_t i = 0; i < n; ++i) {
    im.partial.push_back(p[i]);
    if (p[i] == 0x00) {
      std::vector<std::uint8_t> frame;
      frame.swap(im.partial);
      onFrame(std::move(frame), frame_loss, now_us);
    } else if (im.partial.size() > Impl::kMaxFrameBytes) {
      im.partial.clear();  // no frame is this long: resynchronise at the next delimiter
    }
  }
}

// One whole wire frame from the host (delimiter included): looked at, then queued for the link,
// which acknowledges and de-duplicates it.
void SimArm::onFrame(std::vector<std::uint8_t> frame, bool frame_loss, std::uint64_t now_us) {
  Impl& im = *impl_;
  if (frame_loss && im.faults.loss_in > 0.0 && im.draw() < im.faults.loss_in) return;
  // n leaves out the delimiter; a lone 0x00 gives n = 0 and goes to the link without being looked
  // at.
  const std::size_t n = frame.size() - 1;
  std::size_t dn = 0;
  QrvFrameHeader h{};
  if (n == 0 || n > sizeof(im.decoded)) return im.queueFrame(std::move(frame));
  std::memcpy(im.decoded, frame.data(), n);
  if (qrv_cobs_decode(im.decoded, n, &dn) != 0 || qrv_frame_parse(im.decoded, dn, 0, &h) != 0 ||
      h.kind != QRV_FRAME_KIND_DATA) {
    // Frames that do not decode or carry no data still go to the link, which judges them itself.
    return im.queueFrame(std::move(frame));
  }
  if (h.ack_requested == 0) {
    // Realtime commands are the unreliable messages numbered 0x63xx.
    if ((h.message_type >> 8) == (qrv_msg_joint_mit_command_type >> 8)) {
      // Uses a fresh clock reading, not the pass's now_us.
      onCommand(h.message_type, h.payload, h.payload_length, steadyUs());
    }
    return im.queueFrame(std::move(frame));
  }
  // The link keeps the newest reliable frame for its duplicate filter; so does this.
  if (im.have_last && h.session_id == im.last_session && h.sequence == im.last_seq) {
    // A repeat of a frame whose request was held back stays held back, so the link never
    // acknowledges it either.
    if (!im.last_dropped) im.queueFrame(std::move(frame));
    return;
  }
  // A reliable frame from a new session means a new host, and what was queued for the old one is
  // dropped.
  if (h.session_id != im.host_session) {
    if (im.host_session != 0) im.forgetHost();
    im.host_session = h.session_id;
    host_sessions_.fetch_add(1);
  }
  im.have_last = true;
  im.last_session = h.session_id;
  im.last_seq = h.sequence;
  // onRequest returns true for an unacknowledged reply; the frame is then kept from the link,
  // which would otherwise acknowledge it.
  im.last_dropped = onRequest(h.message_type, h.payload, h.payload_length, h.session_id, now_us);
  if (!im.last_dropped) im.queueFrame(std::move(frame));
}

// Records a realtime command; newest_command_us_ is then echoed as host_timestamp_us in later
// states, from which the host derives its latency.
void SimArm::onCommand(std::uint16_t type, const std::uint8_t* p, std::size_t n,
                       std::uint64_t now_us) {
  Impl& im = *impl_;
  const QrvMessageInfo* info = qrv_msg_find(type);
  CommandRecord c;
  if (info == nullptr || qrv_codec_decode(info->descriptor, p, n, im.record) != QRV_CODEC_OK ||
      !readCommand(type, im.record, now_us, &c)) {
    return;
  }
  newest_command_us_.store(c.host_timestamp_us);
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(c);
}

// Decodes the request, looks up its response type (type + 1) and returns whether the frame must be
// kept from the link. A reply with delay_ms 30 queues its response due 30 ms after now_us. A
// silent reply records the request and sends nothing, but the frame is still acknowledged.
bool SimArm::onRequest(std::uint16_t type, const std::uint8_t* p, std::size_t n,
                       std::uint64_t session, std::uint64_t now_us) {
  Impl& im = *impl_;
  // Every request's response is numbered one above it.
  const QrvMessageInfo* info = qrv_msg_find(type);
  const QrvMessageInfo* rinfo = qrv_msg_find(static_cast<std::uint16_t>(type + 1));
  if (info == nullptr || rinfo == nullptr ||
      qrv_codec_decode(info->descriptor, p, n, im.record) != QRV_CODEC_OK) {
    return false;
  }
  RequestRecord rec;
  rec.type = type;
  rec.at_us = now_us;
  rec.session_id = session;
  // Every request starts with its call id, laid out alike.
  rec.call_id = reinterpret_cast<const QrvHomeRequest*>(im.record)->call_id;
  readRequest(im.record, &rec);

  const Reply reply = replyFor(rec);
  if (reply.unacknowledged) {
    rec.acknowledged = false;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(rec);
    return true;
  }
  std::vector<std::uint8_t> payload = answerRequest(rec, reply, rinfo->descriptor, &im.device);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(rec);
  }
  if (!reply.silent) {
    im.responses.push_back({now_us + reply.delay_ms * 1000ull, rinfo->type, std::move(payload)});
  }
  return false;
}

// Takes up to 64 events per call. Received data is released unread, since onFrame has already
// handled it. A request event ends a reliable send: it frees the slot when it is the in-flight
// one, counts an injected frame as acknowledged only on SEND_DONE, and takes the result in every
// case.
void SimArm::pollLink(std::uint64_t now_us) {
  Impl& im = *impl_;
  for (int i = 0; i < 64; ++i) {
    QrvLinkEvent ev{};
    if (qrv_link_poll(&im.link, nowMs32(now_us), &ev) != 0) break;
    if (ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED) {
      qrv_link_release_event(&im.link, &ev);
    } else if (ev.request_id != 0) {
      auto it = std::find(im.injected_rids.begin(), im.injected_rids.end(), ev.request_id);
      if (it != im.injected_rids.end()) {
        if (ev.kind == QRV_LINK_EVENT_SEND_DONE) injected_acked_.fetch_add(1);
        im.injected_rids.erase(it);
      }
      if (ev.request_id == im.inflight_rid) im.inflight_rid = 0;
      QrvRequestResult rr{};
      qrv_link_take_request_result(&im.link, ev.request_id, &rr);
    }
  }
}

// Injected frames, then the earliest due response once the link's single send slot is free.
void SimArm::sendQueued(std::uint64_t now_us) {
  Impl& im = *impl_;
  std::vector<Injected> injected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    injected.swap(injected_);
  }
  for (auto& f : injected) {
    if (f.reliable) {
      // Reliable injections join the responses due at once and compete for the same single send
      // slot.
      im.responses.push_back({now_us, f.type, std::move(f.payload), true});
    } else {
      qrv_link_send_unreliable(&im.link, f.type, f.payload.data(), f.payload.size());
    }
  }

  // Earliest due first; among equal due times min_element keeps the earliest in the vector.
  auto due = std::min_element(
      im.responses.begin(), im.responses.end(),
      [](const Impl::Response& a, const Impl::Response& b) { return a.due_us < b.due_us; });
  if (due == im.responses.end() || due->due_us > now_us) return;
  std::uint32_t rid = 0;
  const int rc = qrv_link_send_reliable(&im.link, due->type, due->payload.data(),
                                        due->payload.size(), nowMs32(now_us), &rid);
  if (rc == 0) {
    im.inflight_rid = rid;
    if (due->injected) im.injected_rids.push_back(rid);
  }
  // A busy slot keeps the response for a later pass; any other failure drops it.
  if (rc != QRV_ERR_BUSY) im.responses.erase(due);
}

// Over UDP the arm speaks first, and again after a silence of the host, so that a host that
// starts (or restarts) after it learns where it is.
void SimArm::sayHello(std::uint64_t now_us) {
  Impl& im = *impl_;
  // Silent means no datagram ever, or none for 250 ms. Hellos repeat every 10 ms until a host is
  // heard, then every 50 ms during a later silence.
  const bool silent_host = !heard_host_.load() || now_us - im.last_heard_us > 250000;
  if (im.mode != Impl::Mode::Udp || !silent_host || now_us < im.next_hello_us) return;
  // A stray acknowledgement: a valid frame that the host's link ignores.
  QrvFrameDesc hello{};
  hello.kind = QRV_FRAME_KIND_ACK;
  hello.session_id = 1;
  hello.sequence = 0xFFFFFFFFu;
  std::uint8_t wire[64];
  std::size_t wire_len = 0;
  // Goes out through raw, not emit, so outgoing faults never touch it; only mute stops it.
  if (!im.mute && qrv_frame_build(&hello, 0, wire, sizeof(wire), &wire_len) == 0) {
    im.raw(wire, wire_len);
  }
  im.next_hello_us = now_us + (heard_host_.load() ? 50000 : 10000);
}

// Sends at most one scheduled state per pass and moves the schedule on by one period, so a late
// pass does not shift later sends. After more than 20 periods behind, it restarts from now. At
// 1000 Hz the period is 1000 µs: a pass 30 ms late sends one state and jumps ahead, while one 10
// ms late catches up one state per pass.
double SimArm::sendStreams(std::uint64_t now_us) {
  Impl& im = *impl_;
  const double rate = state_rate_hz_.load();
  if (rate > 0.0) {
    const auto period = static_cast<std::uint64_t>(1e6 / rate);
    if (now_us >= im.next_state_us) {
      sendState(now_us);
      im.next_state_us += period;
      if (im.next_state_us + 20 * period < now_us) im.next_state_us = now_us + period;
    }
  } else {
    // With rate 0 the schedule follows the clock, so a later non-zero rate starts sending at once.
    im.next_state_us = now_us;
  }
  int burst;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    burst = burst_;
    burst_ = 0;
  }
  // Burst states go out back to back, each with its own clock reading.
  for (int i = 0; i < burst; ++i) sendState(steadyUs());

  if (config_.diag_rate_hz > 0.0 && now_us >= im.next_diag_us) {
    sendDiagnostics();
    // Scheduled from now rather than from the last due time, so diagnostics drift by the pass
    // latency instead of catching up.
    im.next_diag_us = now_us + static_cast<std::uint64_t>(1e6 / config_.diag_rate_hz);
  }
  return rate;
}

// Builds a made-up state: q rises by 0.001 per sequence number and wraps every 1000, so successive
// states differ. The mutator runs last, under mutex_, and may change any field, seq included. The
// counter advances to the sent seq only when encoding and sending succeed; otherwise
// states_skipped_ counts the state.
void SimArm::sendState(std::uint64_t now_us) {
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
  // The newest command's host timestamp, 0 before any command.
  m.host_timestamp_us = newest_command_us_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_mutator_) state_mutator_(m);
  }
  std::uint8_t buf[320];
  std::size_t size = 0;
  if (qrv_msg_encode(&qrv_msg_arm_state_descriptor, &m, buf, sizeof(buf), &size) != QRV_CODEC_OK ||
      qrv_link_send_unreliable(&impl_->link, qrv_msg_arm_state_type, buf, size) != 0) {
    states_skipped_.fetch_add(1);
    return;
  }
  state_seq_.store(m.seq);
  states_sent_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the newest kSentStatesKept entries, dropping the oldest first.
  if (sent_q_.size() == kSentStatesKept) sent_q_.pop_front();
  sent_q_.emplace_back();
  std::copy(std::begin(m.q), std::end(m.q), sent_q_.back().begin());
}

// Fixed healthy values; tick_count is the number of diagnostics sent so far plus one. The mutator
// may change any field before encoding, and a failed encode or send is not counted.
void SimArm::sendDiagnostics() {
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
      qrv_link_send_unreliable(&impl_->link, qrv_msg_diagnostics_type, buf, size) == 0) {
    diag_sent_.fetch_add(1);
  }
}

// Sleeps until the next thing to do, at most 2 ms, or until the host's bytes or a stop wake it.
void SimArm::sleepUntilNext(std::uint64_t now_us, double rate) {
  Impl& im = *impl_;
  std::uint64_t wake = now_us + 2000;
  if (rate > 0.0) wake = std::min(wake, im.next_state_us);
  if (config_.diag_rate_hz > 0.0) wake = std::min(wake, im.next_diag_us);
  for (const auto& r : im.responses) wake = std::min(wake, r.due_us);
  for (const auto& d : im.delayed) wake = std::min(wake, d.due_us);
  // Pending frames mean the ring had no room, so the next pass starts without sleeping and can
  // feed them.
  if (!im.pending.empty()) wake = now_us;
  QrvLinkDeadline dl{};
  if (qrv_link_next_deadline(&im.link, nowMs32(now_us), nullptr, &dl) == 0) {
    // The link's deadlines are in milliseconds; ready_now skips the sleep.
    if (dl.ready_now)
      wake = now_us;
    else if (dl.wait_ms != QRV_LINK_NO_DEADLINE)
      wake = std::min<std::uint64_t>(wake, now_us + dl.wait_ms * 1000ull);
  }
  // Reads the clock again, since the pass took time; a wake time already past returns without
  // polling.
  now_us = steadyUs();
  if (wake <= now_us) return;
  pollfd pfd[2] = {{im.wake, POLLIN, 0}, {-1, 0, 0}};
  if (im.mode == Impl::Mode::Udp) {
    pfd[1] = {im.sock, POLLIN, 0};
  } else if (im.mode == Impl::Mode::Fd && now_us >= im.fd_quiet_until_us) {
    // POLLOUT is asked for only while output waits, so an idle writable descriptor does not end
    // the sleep.
    const short out = im.out_queue.empty() ? 0 : POLLOUT;
    pfd[1] = {im.fd, static_cast<short>(POLLIN | out), 0};
  }
  const std::uint64_t us = wake - now_us;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  ::ppoll(pfd, 2, &ts, nullptr);
  // Reading the eventfd resets its counter so the next poll blocks again; being non-blocking, the
  // read returns at once when nothing was written.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(im.wake, &count, sizeof(count));
}

}  // namespace tavrel::sim
