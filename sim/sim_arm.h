// A simulated arm for tests and examples: the device side of the link over UDP loopback.
//
// It speaks first (so that the host's UDP transport learns its address), acknowledges reliable
// frames and drops duplicates (through its own link), answers every request of the catalogue
// with configurable identity, settings, lease grant, status, silence or delay, streams ArmState
// and Diagnostics at a configurable rate with field 14 echoing the newest command timestamp,
// records the realtime commands it receives, and injects seeded faults (loss, duplication,
// delay). Test support only; it runs one thread of its own on real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/records.h"

struct QrvArmState;
struct QrvDiagnostics;

namespace tavrel::sim {

// Faults applied to datagrams, drawn from one seeded generator.
struct FaultConfig {
  double loss_in = 0.0;            // probability that a datagram from the host is dropped
  double loss_out = 0.0;           // probability that a datagram to the host is dropped
  double dup_out = 0.0;            // probability that a datagram to the host is sent twice
  std::uint32_t delay_out_ms = 0;  // every datagram to the host is held this long
  std::uint32_t seed = 1;
};

// How the arm answers one request type.
struct Reply {
  bool silent = false;         // acknowledge at the link, never answer
  std::int32_t status = 0;     // the response's status field
  std::uint32_t delay_ms = 0;  // answer this much later
};

struct SimArmConfig {
  std::uint16_t host_port = 0;  // the host's bound UDP port on 127.0.0.1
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
};

struct CommandRecord {
  std::uint16_t type = 0;
  std::uint32_t command_seq = 0;
  std::uint64_t lease_id = 0;
  std::uint32_t period_us = 0;  // 0 for commands without a period
  std::uint64_t host_timestamp_us = 0;
  float first_value = 0.0f;  // q[0] (or v[0], T[0], dq[0]): tells commands apart
  std::uint64_t at_us = 0;   // arrival, steady clock
};

// Microseconds of the steady clock (the clock both sides of a loopback test share).
std::uint64_t steadyUs();
// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t pickFreeUdpPort();

class SimArm {
 public:
  explicit SimArm(SimArmConfig config);
  ~SimArm();
  SimArm(const SimArm&) = delete;
  SimArm& operator=(const SimArm&) = delete;

  // Opens the socket and starts the thread; false when the socket cannot be set up.
  bool start();
  void stop();

  void setReply(std::uint16_t request_type, Reply reply);
  // Drop every datagram from the host (nothing is acknowledged).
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
  // Polls until pred() holds or timeout_ms passes; returns pred().
  bool waitFor(const std::function<bool()>& pred, int timeout_ms) const;

  std::uint64_t statesSent() const { return states_sent_.load(); }
  std::uint64_t statesSkipped() const { return states_skipped_.load(); }
  std::uint64_t diagnosticsSent() const { return diag_sent_.load(); }
  std::uint32_t lastStateSeq() const { return state_seq_.load(); }
  bool heardHost() const { return heard_host_.load(); }

 private:
  struct Impl;
  void run();

  SimArmConfig config_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, Reply> replies_;
  std::vector<RequestRecord> requests_;
  std::vector<CommandRecord> commands_;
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
  Impl* impl_ = nullptr;
  std::thread thread_;
};

}  // namespace tavrel::sim
