// Joins one link to one non-blocking UDP socket. No thread: poll() and sink() run on the
// endpoint's worker. The socket is bound to a local address; the device's address is learnt
// from the first datagram that carries a well-formed frame for this link, and from then on
// datagrams are exchanged with that address and port only. Until then nothing is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "link/core/qrv_link.h"

namespace tavrel {

struct UdpAdapterConfig {
  std::string host = "0.0.0.0";           // numeric local address to bind (IPv4 or IPv6)
  std::uint16_t port = 0;                 // local port; 0 lets the system choose
  std::uint64_t maxPayload = 0;           // datagram limit; 0 = the link's largest wire frame
  std::int64_t pollIntervalMs = 1;        // longest sleep between polls; must be above 0
  bool learnPeer = false;                 // take the first good sender as the peer
  std::uint8_t bufferCount = 4;           // datagram-mode slots, 2 to 8
  std::uint64_t maxDatagramsPerPoll = 8;  // datagrams taken per poll, at least 1
  // Kernel receive buffer to ask for; 0 sizes it for a flood of kFloodDatagramsPerSecond over
  // pollIntervalMs plus kSchedulingSlackMs. What the system granted is receiveBufferBytes().
  std::uint64_t receiveBufferBytes = 0;

  // The sizing rule of the receive buffer: a foreign sender flooding the port must not push the
  // device's own datagrams out of the kernel's queue while the worker sleeps or is scheduled
  // late. The kernel charges each queued datagram far more than its bytes.
  static constexpr std::uint64_t kFloodDatagramsPerSecond = 300000;
  static constexpr std::uint64_t kSchedulingSlackMs = 10;
  static constexpr std::uint64_t kKernelBytesPerDatagram = 1024;
};

struct UdpAdapterCounters {
  std::uint64_t datagramsAccepted = 0;
  std::uint64_t bytesAccepted = 0;
  std::uint64_t datagramsDropped = 0;
  std::uint64_t deliveryFailures = 0;
  std::uint64_t peersLearned = 0;
  std::uint64_t datagramsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t ioErrors = 0;
  std::uint64_t polls = 0;
  // Also counted in datagramsDropped: datagrams that arrived before a peer was known and did
  // not hold a well-formed frame, so their sender was not taken as the peer.
  std::uint64_t peerCandidatesRefused = 0;
};

class UdpAdapter {
 public:
  // Opens and binds the socket and registers sink() as the link's send callback.
  // Returns null on failure with error set:
  //   std::errc::invalid_argument: pollIntervalMs not above 0, maxDatagramsPerPoll 0,
  //     bufferCount outside 2..8, the link's configuration or sizes unreadable, a transport
  //     mode other than stream or datagram, the slot pool or the send callback refused;
  //   std::errc::message_size: the datagram limit below the link's largest wire frame or
  //     above 65507;
  //   the address parser's error for a host that is not a numeric address, and EINVAL
  //     (system category) for one holding a zero byte;
  //   the system's error when the socket cannot be opened or bound.
  static std::unique_ptr<UdpAdapter> create(QrvLinkContext* link, const UdpAdapterConfig& config,
                                            std::error_code& error);

  UdpAdapter(const UdpAdapter&) = delete;
  UdpAdapter& operator=(const UdpAdapter&) = delete;
  ~UdpAdapter();

  // Moves waiting datagrams into the link, at most maxDatagramsPerPoll. A datagram goes into
  // the stream ring across the ring's end when its free space wraps; what finds the ring full
  // stays held, however long the link takes to read (no immediate repoll is asked for until it
  // has), and nothing else is received meanwhile.
  // Returns 0, or: QRV_ERR_NOTHING_AVAILABLE the first receive found nothing; QRV_ERR_WRONG_STATE
  // stopped; QRV_ERR_FULL no room in the receive ring (the rest of the datagram stays held);
  // QRV_ERR_IO socket error; or another link code from handing a datagram over.
  int poll();

  // The link's send callback (user = the adapter): QRV_LINK_SEND_RESULT_SENT,
  // QRV_LINK_SEND_RESULT_BUSY (no peer yet, or the socket would block) or
  // QRV_LINK_SEND_RESULT_FAILED (stopped, null or empty frame, frame above the datagram limit,
  // send error or short send).
  static int sink(void* user, std::uint32_t send_id, const std::uint8_t* frame, std::size_t length);

  // Removes the send callback and closes the socket. Idempotent.
  void stop();

  // -1 when stopped, 0 when the last poll wants an immediate repoll or the link has read since
  // a held datagram found the ring full, else the configured interval limited to 4294967294
  // (as a 32-bit value).
  int pollIntervalMs() const;

  bool stopped() const;
  bool peerKnown() const;
  // Port the socket is bound to (the system's choice when configured 0); 0 when stopped.
  std::uint16_t localPort() const;
  std::uint64_t datagramLimit() const;
  // The kernel receive buffer the socket got, as the system reports it (Linux reports twice
  // the bytes usable for data); 0 when it cannot be read.
  std::uint64_t receiveBufferBytes() const;
  const UdpAdapterCounters& counters() const;

 private:
  struct State;
  explicit UdpAdapter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
