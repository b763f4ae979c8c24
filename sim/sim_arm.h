// A simulated arm for tests and examples: the device side of the link.
//
// It runs over UDP loopback (start), over a byte stream handed to a callback (startStream), over
// a descriptor such as a pty master (startOnFd), or as a serial device under a port name whose
// cable can be pulled and put back (startSerial); frames are COBS-framed in every mode.
// Over UDP it speaks first (so that the host's UDP transport learns its address) once it knows
// the host's port; over a byte stream it waits for the host. It acknowledges reliable frames and
// drops duplicates (through its own link), answers every request of the catalogue with configurable
// identity, settings, lease grant, status, silence, delay or a broken response, streams ArmState
// and Diagnostics at a configurable rate with field 14 echoing the newest command timestamp,
// records the requests and realtime commands it receives, and injects seeded faults (loss,
// duplication, delay). Test and example support only; it runs one thread of its own on real time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/records/records.h"

struct QrvArmState;
struct QrvDiagnostics;

namespace tavrel::sim {

// Faults applied to frames, drawn from one seeded generator. Over UDP a frame is a datagram.
struct FaultConfig {
  double loss_in = 0.0;            // probability that a frame from the host is dropped
  double loss_out = 0.0;           // probability that a frame to the host is dropped
  double dup_out = 0.0;            // probability that a frame to the host is sent twice
  std::uint32_t delay_out_ms = 0;  // every frame to the host is held this long
  std::uint32_t seed = 1;
};

// How the arm answers one request.
struct Reply {
  bool silent = false;         // acknowledge at the link, never answer
  std::int32_t status = 0;     // the response's status field
  std::uint32_t delay_ms = 0;  // answer this much later

  // Drop the request before the link sees it, retransmissions included: no acknowledgement,
  // no answer. The request is still logged once (acknowledged = false).
  bool unacknowledged = false;
  // Answer with call id and status only: every further field (device info, settings, lease
  // id, register value) is left out, so the response decodes but lacks what the request needs.
  bool bare = false;
  // Answer with a payload that does not decode (the response with a truncated field behind it).
  bool malformed = false;
  // Answer with exactly these payload bytes (of the reply's other fields only silent, delay and
  // status, for what the arm itself stores, still apply).
  std::optional<std::vector<std::uint8_t>> payload{};
  // Value of a register read (else SimArmConfig::register_value).
  std::optional<float> register_value{};
  // Settings that a settings request answers with and a SetDeviceSettings stores, in place of
  // the stored or requested ones (a device that clamps what it is given).
  std::optional<DeviceSettings> settings{};
  // Lease time granted (else SimArmConfig::lease_grant_ms, else what was asked).
  std::optional<std::uint32_t> lease_grant_ms{};
};

struct SimArmConfig {
  std::uint16_t host_port = 0;  // the host's bound UDP port on 127.0.0.1; 0: none yet
  Version protocol_version{0, 0, 1};
  Version fw_version{1, 2, 3};
  std::string board_name = "sim-board";
  std::string custom_name = "sim-arm";
  std::string serial_number = "SIM-0001";
  std::int32_t fw_type = 0;
  bool send_capabilities = true;
  std::uint64_t capabilities = 0x7F;
  DeviceSettings settings = defaultSettings();
  std::uint32_t lease_grant_ms = 0;  // 0: grant the duration asked for
  bool lease_without_id = false;     // answer AcquireControlLease without a lease id
  float register_value = 1.5f;
  std::uint8_t register_reply_offset = 0;  // answer a register read for register + offset
  double state_rate_hz = 0.0;              // 0: no state stream
  double diag_rate_hz = 0.0;               // 0: no diagnostics stream
  std::uint32_t mode = 2;
  std::uint16_t link_retries = 5;
  FaultConfig faults{};
  std::uint16_t arm_port = 0;  // the arm's own UDP port on 127.0.0.1; 0: any free one

  static DeviceSettings defaultSettings();
};

struct RequestRecord {
  std::uint16_t type = 0;
  std::uint32_t call_id = 0;
  std::uint32_t lease_duration_ms = 0;  // AcquireControlLease
  bool has_lease_id = false;            // AcquireControlLease: an extension or renewal
  std::uint64_t lease_id = 0;           // AcquireControlLease, ReleaseControlLease
  std::int64_t joint = -1;              // joint requests
  std::int64_t mode = -1;               // mode requests
  std::string name;                     // SetCustomName
  std::uint64_t at_us = 0;              // arrival, steady clock
  std::int64_t register_id = -1;        // motor register requests
  float value = 0.0f;                   // WriteMotorRegister
  bool has_settings = false;            // SetDeviceSettings
  DeviceSettings settings{};            // SetDeviceSettings: what the host asked for
  bool acknowledged = true;             // false: dropped unacknowledged by a script
  std::uint64_t session_id = 0;         // the host link's session
};

struct CommandRecord {
  std::uint16_t type = 0;
  std::uint32_t command_seq = 0;
  std::uint64_t lease_id = 0;
  std::uint32_t period_us = 0;  // 0 for commands without a period
  std::uint64_t host_timestamp_us = 0;
  float first_value = 0.0f;  // q[0] (or v[0], T[0], dq[0]): tells commands apart
  std::uint64_t at_us = 0;   // arrival, steady clock
  std::array<float, 6> q{};  // joint MIT only: the pose commanded
};

// The UDP sockets on 127.0.0.1 that process `pid` (0: this one) holds: socket inode to port.
// False when its descriptors or the system's socket table cannot be read.
bool loopbackUdpSockets(int pid, std::map<unsigned long, std::uint16_t>* out);

// A pseudo-terminal for the serial path: the master for SimArm::startOnFd, the slave's path
// for the host's serial port. The slave is set to raw mode and kept open by `hold`, so that
// the master never reports a hang-up while the host reopens the port.
struct Pty {
  int master = -1;
  int hold = -1;
  std::string slave_path;
};
// False when no pseudo-terminal can be opened. closePty closes both descriptors.
bool openPty(Pty* out);
void closePty(Pty* pty);

// Writes bytes to the host; called on the arm's thread.
using HostWriter = std::function<void(const std::uint8_t* data, std::size_t length)>;
// Decides the reply to one request on the arm's thread: a reply to use it, nothing to fall
// through to the queued and standing replies.
using Responder = std::function<std::optional<Reply>(const RequestRecord& request)>;

class SimArm {
 public:
  explicit SimArm(SimArmConfig config);
  ~SimArm();
  SimArm(const SimArm&) = delete;
  SimArm& operator=(const SimArm&) = delete;

  // Each start runs the arm in one mode and starts its thread; stop() before another mode.
  // UDP (true when already running): opens the socket on 127.0.0.1 (arm_port) and sends to
  // host_port, or nothing until a host port is set; false when the socket cannot be set up.
  bool start();
  // UDP: the host's port from now on (0: none; nothing is sent), also for the next start. A new
  // host is greeted at once, as after a silence.
  void setHostPort(std::uint16_t port);
  // UDP, while running: for a host bound to a port of the system's choice that nobody reports
  // (a "udp://127.0.0.1:0" URI), the first UDP socket on 127.0.0.1 that process `pid` (0: this
  // one) opens after this call is taken as the host's. A thread of its own watches for it, for
  // at most timeout_ms, and then sets it as the host port. Returns at once; false when not
  // running over UDP, when a watch is under way, or when the process's sockets cannot be read.
  bool serveNextHost(int timeout_ms, int pid = 0);
  // Byte stream: to_host gets every outgoing frame (COBS with its delimiter, whole frames
  // only); false for an empty writer or when already running.
  bool startStream(HostWriter to_host);
  // Any thread: bytes the host sent, in any chunks. Ignored unless running in stream mode.
  void feedFromHost(const std::uint8_t* data, std::size_t length);
  // Descriptor: reads and writes fd (made non-blocking; not closed by the arm). False for a
  // negative descriptor or when already running.
  bool startOnFd(int fd);
  // Serial: a pseudo-terminal of its own, in raw mode, under `port_name` (a symlink it makes,
  // replacing one that is there). False when no terminal can be opened, the name cannot be made,
  // or when already running.
  bool startSerial(const std::string& port_name);
  // Serial only, from one thread at a time: the cable pulled (the name goes away, then the
  // terminal closes, so the host's port fails and cannot reopen) and put back (a fresh terminal
  // under the same name). The arm runs on through both: its link, lease and logs are kept, and
  // what it was sending when pulled is lost. False when not serving a port, or when already
  // pulled (unplug) or plugged (replug).
  bool unplug();
  bool replug();
  // Ends every mode and joins the thread; the writer is not called afterwards. A serial port's
  // name and terminal are removed.
  void stop();

  // The standing reply of one request type.
  void setReply(std::uint16_t request_type, Reply reply);
  // One-shot replies, used in order by the next requests of this type before the standing one.
  void queueReply(std::uint16_t request_type, Reply reply);
  // When set and it returns a reply, that reply is used (before queued and standing ones).
  void setResponder(Responder responder);
  // Drop every frame from the host (nothing is acknowledged).
  void setDeaf(bool deaf);
  // Send nothing at all.
  void setMute(bool mute);
  void setStateRate(double hz);
  // Changes each state sample before it is sent (invalid values, missing fields...).
  void setStateMutator(std::function<void(QrvArmState&)> fn);
  void setDiagnosticsMutator(std::function<void(QrvDiagnostics&)> fn);
  // Sends `count` state samples back to back on the next loop pass.
  void burstStates(int count);
  void setFaults(const FaultConfig& faults);
  // Sends one frame of the host's choosing on the next loop pass: a reliable one waits for the
  // single send slot like a response does, an unreliable one goes out at once.
  void injectFrame(std::uint16_t type, std::vector<std::uint8_t> payload, bool reliable);
  // Injected reliable frames the host's link has acknowledged.
  std::uint64_t injectedAcked() const { return injected_acked_.load(); }

  std::vector<RequestRecord> requests() const;
  std::vector<CommandRecord> commands() const;
  std::size_t countRequests(std::uint16_t type) const;
  // Forgets the recorded requests and commands (say, those of the connection handshake).
  void clearRecords();
  // Polls until pred() holds or timeout_ms passes; returns pred().
  bool waitFor(const std::function<bool()>& pred, int timeout_ms) const;

  std::uint64_t statesSent() const { return states_sent_.load(); }
  std::uint64_t statesSkipped() const { return states_skipped_.load(); }
  std::uint64_t diagnosticsSent() const { return diag_sent_.load(); }
  std::uint32_t lastStateSeq() const { return state_seq_.load(); }
  // The q of the state samples sent, oldest first; only the newest kSentStatesKept are kept,
  // so that a long-running arm does not grow.
  static constexpr std::size_t kSentStatesKept = 1u << 16;
  std::vector<std::array<float, 6>> sentStateQ() const;
  bool heardHost() const { return heard_host_.load(); }
  // Host link sessions served so far (a reconnecting host starts a new one).
  std::uint64_t hostSessions() const { return host_sessions_.load(); }
  // The arm's own UDP port while running over UDP, else 0.
  std::uint16_t armPort() const { return arm_port_.load(); }
  // The host port the arm sends to (0: none).
  std::uint16_t hostPort() const { return host_port_.load(); }

 private:
  struct Impl;
  bool launch(Impl* impl);
  // Hands the arm's thread another descriptor (-1: none) and waits until it has taken it, so
  // that the old one may be closed.
  bool swapFd(int fd);
  void takeFdSwap();
  Reply replyFor(const RequestRecord& request);

  // The arm's thread: each pass of run() reads the host, drains the link, sends what is due
  // and sleeps until the next thing to do.
  void run();
  void readHost(std::uint64_t now_us, bool deaf);
  void onBytes(const std::uint8_t* p, std::size_t n, bool frame_loss, std::uint64_t now_us);
  void onFrame(std::vector<std::uint8_t> frame, bool frame_loss, std::uint64_t now_us);
  void onCommand(std::uint16_t type, const std::uint8_t* p, std::size_t n, std::uint64_t now_us);
  // A new request: logged, answered as scripted. True when the script drops it unacknowledged.
  bool onRequest(std::uint16_t type, const std::uint8_t* p, std::size_t n, std::uint64_t session,
                 std::uint64_t now_us);
  void pollLink(std::uint64_t now_us);
  void sendQueued(std::uint64_t now_us);
  void sayHello(std::uint64_t now_us);
  // Sends the state and diagnostics samples that are due; returns the state rate it used.
  double sendStreams(std::uint64_t now_us);
  void sendState(std::uint64_t now_us);
  void sendDiagnostics();
  void sleepUntilNext(std::uint64_t now_us, double state_rate_hz);

  SimArmConfig config_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, Reply> replies_;
  std::map<std::uint16_t, std::deque<Reply>> queued_;
  Responder responder_;
  std::vector<RequestRecord> requests_;
  std::vector<CommandRecord> commands_;
  std::deque<std::array<float, 6>> sent_q_;
  std::function<void(QrvArmState&)> state_mutator_;
  std::function<void(QrvDiagnostics&)> diag_mutator_;
  int burst_ = 0;
  struct Injected {
    std::uint16_t type;
    std::vector<std::uint8_t> payload;
    bool reliable;
  };
  std::vector<Injected> injected_;
  bool faults_changed_ = false;

  // Bytes from feedFromHost, taken by the arm's thread.
  std::mutex inbox_mutex_;
  std::vector<std::uint8_t> inbox_;
  bool inbox_open_ = false;

  // Serial mode: the port's name and its terminal (closed while unplugged); caller threads.
  std::string port_name_;
  Pty port_{};
  bool serial_ = false;
  // A descriptor for the arm's thread to take, under inbox_mutex_.
  int fd_swap_ = -1;
  bool fd_swap_pending_ = false;
  std::condition_variable fd_swapped_;

  std::atomic<bool> running_{false};
  std::atomic<bool> deaf_{false};
  std::atomic<bool> mute_{false};
  std::atomic<double> state_rate_hz_{0.0};
  std::atomic<std::uint64_t> states_sent_{0};
  std::atomic<std::uint64_t> states_skipped_{0};
  std::atomic<std::uint64_t> diag_sent_{0};
  std::atomic<std::uint32_t> state_seq_{0};
  std::atomic<bool> heard_host_{false};
  std::atomic<std::uint64_t> newest_command_us_{0};
  std::atomic<std::uint64_t> injected_acked_{0};
  std::atomic<std::uint64_t> host_sessions_{0};
  std::atomic<std::uint16_t> arm_port_{0};
  std::atomic<std::uint16_t> host_port_{0};
  std::thread watch_;  // serveNextHost
  std::atomic<bool> watching_{false};
  std::atomic<bool> watch_cancel_{false};
  int wake_fd_ = -1;  // eventfd of the running arm; feedFromHost uses it under inbox_mutex_
  Impl* impl_ = nullptr;
  std::thread thread_;
};

}  // namespace tavrel::sim
