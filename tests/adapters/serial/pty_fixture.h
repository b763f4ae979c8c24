// Test helpers for the serial path: a pseudo-terminal whose master the test holds while the
// code under test opens the slave by path, a symlink that can be re-pointed to a fresh terminal
// (unplug and replug), a watchdog that turns a hang into a failure, and polling with a deadline.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptytest {

using Bytes = std::vector<std::uint8_t>;

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      closeMaster();
      return;
    }
    slave_ = name;
    // Raw from the start, so that nothing is echoed or edited before the port configures it.
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  ~Pty() { closeMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slave_; }

  // Unplugs the device: the port sees its reads and writes fail.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Line settings of the terminal (set on the slave by the port, read through the master).
  termios attributes() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  void setAttributes(const termios& t) const { ::tcsetattr(master_, TCSANOW, &t); }

  // Writes every byte, waiting for room; false when that takes longer than timeout_ms.
  bool write(const Bytes& data, int timeout_ms = 5000) const {
    std::size_t done = 0;
    const auto end = deadline(timeout_ms);
    while (done < data.size()) {
      const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

  // Reads until n bytes arrived or timeout_ms passed; returns what arrived.
  Bytes read(std::size_t n, int timeout_ms = 5000) const {
    Bytes out;
    const auto end = deadline(timeout_ms);
    std::uint8_t buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1 || (p.revents & POLLIN) == 0) continue;
      const std::size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t got = ::read(master_, buf, want);
      if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // Fills the terminal's output queue (the port's direction) through a second descriptor on the
  // slave, so that the port's next write stays in progress until the master reads. The kernel
  // moves bytes into the master's 4,095-byte line buffer in the background; once that is full
  // nothing moves any more, and a write refused after that means the queue is full for good.
  bool fillOutput() const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    std::uint8_t chunk[4096] = {};
    bool full = false;
    for (int round = 0; round < 1000 && !full; ++round) {
      const bool lineFull = readable() >= 4095;
      ssize_t n = 0;
      while ((n = ::write(fd, chunk, sizeof chunk)) > 0) {
      }
      if (n < 0 && errno != EAGAIN) break;
      full = lineFull;
      if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    return full;
  }

  // Bytes written by the port that the master has not read yet.
  std::size_t readable() const {
    int n = 0;
    ::ioctl(master_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

 private:
  static std::chrono::steady_clock::time_point deadline(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  int master_ = -1;
  std::string slave_;
};

// A stable port name: a symlink the test re-points to a fresh terminal.
class PortLink {
 public:
  PortLink() {
    char dir[] = "/tmp/serial-test-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/tty";
  }
  ~PortLink() {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".new").c_str());
    ::rmdir(dir_.c_str());
  }
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  // Atomically re-points the name (a rename over the old link).
  bool pointAt(const std::string& target) const {
    const std::string fresh = path_ + ".new";
    ::unlink(fresh.c_str());
    return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
           ::rename(fresh.c_str(), path_.c_str()) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Ends the test program when the test is still running after `seconds`: a hang becomes a
// failure with a message instead of a stuck run.
class Watchdog {
 public:
  Watchdog(int seconds, const char* what) : what_(what) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: '%s' still running after %d s\n", what_, seconds);
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const char* what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Calls pred until it holds, for at most timeout_ms; short sleeps in between.
template <typename F>
bool eventually(F pred, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process (for checks that a thread has ended).
inline int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace ptytest
