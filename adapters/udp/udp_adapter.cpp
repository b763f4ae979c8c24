/*
 * Runs a link over one non-blocking UDP socket. create checks the configuration against the link's
 * sizes, binds the socket, attaches receive slots in datagram mode and registers sink as the send
 * callback. poll receives datagrams and learns the peer from the first one that holdsLinkFrame
 * accepts. It hands each datagram to the link, either by copying it into the stream ring or by
 * committing the slot it landed in. sink sends frames to that peer.
 */
#include "adapters/udp/udp_adapter.h"

#include <asio.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"

namespace tavrel {

namespace {

constexpr std::uint64_t kMaxUdpPayload = 65507;

// Socket failures are reported in the standard system category, not the library's own.
std::error_code systemError(const std::error_code& ec) {
  if (ec.category() == asio::system_category())
    return std::error_code(ec.value(), std::system_category());
  return ec;
}

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::uint64_t wantedReceiveBuffer(const UdpAdapterConfig& c) {
  if (c.receiveBufferBytes != 0) return c.receiveBufferBytes;
  // Multiplied before dividing so short windows are not truncated to zero: with the defaults, 1 ms
  // plus 10 ms slack gives 300000 × 11 / 1000 = 3300 datagrams, times 1024 = 3,379,200 bytes.
  const auto window = static_cast<std::uint64_t>(c.pollIntervalMs) + c.kSchedulingSlackMs;
  return c.kFloodDatagramsPerSecond * window / 1000 * c.kKernelBytesPerDatagram;
}

// Asks for the receive buffer; the system may grant less (Linux caps it at net.core.rmem_max
// unless the process may override that). Failing to get it is not fatal: what the socket got is
// reported instead.
void sizeReceiveBuffer(asio::ip::udp::socket& sock, std::uint64_t wanted) {
  const int bytes = static_cast<int>(std::min<std::uint64_t>(wanted, 0x40000000u));
  std::error_code ec;
  sock.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
#if defined(__linux__) && defined(SO_RCVBUFFORCE)
  asio::socket_base::receive_buffer_size got;
  sock.get_option(got, ec);
  // The read-back is compared with the wanted size; when it is lower or cannot be read, the
  // forcing option is tried, and its result is not checked.
  if (ec || static_cast<std::uint64_t>(got.value()) < wanted) {
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
#endif
}

}  // namespace

struct UdpAdapter::State {
  State(QrvLinkContext* l, const UdpAdapterConfig& c) : link(l), socket(io), config(c) {}

  QrvLinkContext* link;
  asio::io_context io;
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint peer;
  UdpAdapterConfig config;
  std::uint64_t datagramLimit = 0;
  // True for a stream-mode link, where datagrams are copied into the link's ring through rxBuffer;
  // false in datagram mode, where each is received straight into a reserved link slot.
  bool copyMode = true;
  std::uint64_t linkFrameSize = 0;
  std::vector<std::uint8_t> rxBuffer;
  std::uint64_t heldLength = 0;
  std::uint64_t heldOffset = 0;  // bytes of the held datagram already in the ring
  bool peerKnown = false;
  bool stopped = false;
  // Set when the last poll stopped for a reason the next poll may clear at once: the per-poll
  // datagram limit was reached, or no link slot could be reserved.
  bool pollAgain = false;
  UdpAdapterCounters counters;
  QrvRxStall stall{};  // the held datagram's wait for room

  // What a would-be peer's first datagram is checked against.
  std::uint32_t crcMode = 0;
  std::uint64_t maxPayload = 0;
  std::vector<std::uint8_t> checkBuffer;  // stream mode: room to COBS-decode one frame
};

UdpAdapter::UdpAdapter(std::unique_ptr<State> state) : state_(std::move(state)) {}

UdpAdapter::~UdpAdapter() {
  stop();
}

std::unique_ptr<UdpAdapter> UdpAdapter::create(QrvLinkContext* link, const UdpAdapterConfig& config,
                                               std::error_code& error) {
  error = std::error_code(0, std::system_category());
  const auto invalid = std::make_error_code(std::errc::invalid_argument);

  if (config.pollIntervalMs <= 0 || config.maxDatagramsPerPoll == 0 || config.bufferCount < 2 ||
      config.bufferCount > 8) {
    error = invalid;
    return nullptr;
  }
  QrvLinkConfig lc{};
  QrvLinkSizes sizes{};
  if (link == nullptr || qrv_link_get_config(link, &lc) != 0 ||
      (lc.transport_mode != QRV_TRANSPORT_STREAM && lc.transport_mode != QRV_TRANSPORT_DATAGRAM) ||
      qrv_link_required_sizes(&lc, &sizes) != 0) {
    error = invalid;
    return nullptr;
  }

  // Example: maxPayload 0 takes the link's largest wire frame as the limit; maxPayload 2048 is
  // accepted only when that frame is at most 2048 bytes.
  const std::uint64_t limit = config.maxPayload != 0 ? config.maxPayload : sizes.max_wire_frame;
  if (limit < sizes.max_wire_frame || limit > kMaxUdpPayload) {
    error = std::make_error_code(std::errc::message_size);
    return nullptr;
  }

  // The parser reads a C string: a zero byte would cut the host short and bind what precedes it.
  if (config.host.find('\0') != std::string::npos) {
    error = std::error_code(EINVAL, std::system_category());
    return nullptr;
  }
  std::error_code ec;
  // An IPv6 parse is tried first and IPv4 only if it fails, so either numeric form binds; a host
  // name is not resolved and fails with the IPv4 parser's error.
  asio::ip::address address = asio::ip::make_address_v6(config.host, ec);
  if (ec) {
    ec.clear();
    address = asio::ip::make_address_v4(config.host, ec);
    if (ec) {
      error = systemError(ec);
      return nullptr;
    }
  }

  auto state = std::make_unique<State>(link, config);
  state->datagramLimit = limit;
  state->copyMode = lc.transport_mode == QRV_TRANSPORT_STREAM;
  state->linkFrameSize = sizes.max_wire_frame;
  state->crcMode = lc.crc_mode;
  state->maxPayload = lc.max_payload;
  // Each slot is limit + 1 bytes so that an oversized datagram fills the extra byte and shows as n
  // > datagramLimit, instead of passing as a truncated frame; stream mode needs only one slot, for
  // the held datagram.
  const std::size_t slots = state->copyMode ? 1 : config.bufferCount;
  state->rxBuffer.assign(slots * (limit + 1), 0);
  if (state->copyMode) state->checkBuffer.assign(sizes.max_wire_frame, 0);

  auto& sock = state->socket;
  const asio::ip::udp::endpoint local(address, config.port);
  sock.open(local.protocol(), ec);
  if (!ec && address.is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(local, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (!ec) sizeReceiveBuffer(sock, wantedReceiveBuffer(config));
  if (ec) {
    error = systemError(ec);
    return nullptr;
  }

  if (!state->copyMode) {
    const QrvSlotPool pool{state->rxBuffer.data(), state->rxBuffer.size(), limit + 1,
                           config.bufferCount};
    if (qrv_link_attach_rx_slots(link, &pool) != 0) {
      error = invalid;
      return nullptr;
    }
  }

  std::unique_ptr<UdpAdapter> adapter(new UdpAdapter(std::move(state)));
  // Registered last, after the socket is bound, so the link cannot call sink before there is a
  // socket to send on; on refusal, stop closes the socket before the adapter is freed.
  if (qrv_link_set_send_callback(link, &UdpAdapter::sink, adapter.get()) != 0) {
    adapter->stop();
    error = invalid;
    return nullptr;
  }
  return adapter;
}

namespace {

// Whether a datagram from an unknown sender carries a frame this link would accept: in stream
// mode the first delimited block must COBS-decode and parse, in datagram mode the datagram
// itself must parse; either way under the link's CRC mode and within its payload limit.
bool holdsLinkFrame(bool stream, std::uint32_t crcMode, std::uint64_t maxPayload,
                    std::vector<std::uint8_t>& scratch, const std::uint8_t* data, std::size_t n) {
  const std::uint8_t* frame = data;
  std::size_t length = n;
  if (stream) {
    std::size_t begin = 0;
    while (begin < n && data[begin] == 0) ++begin;  // empty frames before the first one
    const void* delim = std::memchr(data + begin, 0, n - begin);
    if (delim == nullptr) return false;  // no complete frame
    const std::size_t encoded = static_cast<const std::uint8_t*>(delim) - (data + begin);
    if (encoded > scratch.size()) return false;
    std::memcpy(scratch.data(), data + begin, encoded);
    // Decoded in scratch, so the received bytes stay as they are for delivery; an empty decode is
    // refused.
    if (qrv_cobs_decode(scratch.data(), encoded, &length) != 0 || length == 0) return false;
    frame = scratch.data();
  }
  QrvFrameHeader header{};
  if (qrv_frame_parse(frame, length, crcMode, &header) != 0) return false;
  return header.payload_length <= maxPayload;
}

}  // namespace

int UdpAdapter::poll() {
  State& s = *state_;
  if (s.stopped) return QRV_ERR_WRONG_STATE;
  ++s.counters.polls;
  s.pollAgain = false;

  const std::uint64_t room = s.datagramLimit + 1;
  std::uint64_t passes = 0;
  // passes counts every datagram taken off the socket, dropped ones included, so a flood of
  // rejected datagrams still ends the poll after maxDatagramsPerPoll.
  while (passes < s.config.maxDatagramsPerPoll) {
    if (s.copyMode && s.heldLength != 0) {
      // As much as fits; the rest stays held until the link has read, however long that takes,
      // and the worker sleeps its interval meanwhile instead of spinning on it.
      std::size_t written = 0;
      const int rc = qrv_link_rx_stream_put(s.link, s.rxBuffer.data() + s.heldOffset,
                                            s.heldLength - s.heldOffset, &written);
      // Advanced even on failure, so the next poll resumes after the bytes the ring already took.
      s.heldOffset += written;
      if (rc != 0) {
        // Only a full ring is recorded as a stall; pollAgain stays false, so pollIntervalMs
        // returns 0 only once the link reports the stall resumable.
        if (rc == QRV_ERR_FULL) qrv_link_rx_stream_stalled(s.link, &s.stall);
        ++s.counters.deliveryFailures;
        return rc;
      }
      qrv_rx_stall_clear(&s.stall);
      s.heldLength = 0;
      s.heldOffset = 0;
    }

    std::uint8_t* buffer = s.rxBuffer.data();
    QrvRxReservation slot{};
    if (!s.copyMode) {
      // Reserving before the receive lets the datagram land in link memory; when reserving fails,
      // the datagram stays queued in the socket and an immediate repoll is asked for.
      const int rc = qrv_link_rx_slot_reserve(s.link, room, &slot);
      if (rc != 0) {
        ++s.counters.deliveryFailures;
        s.pollAgain = true;
        return rc;
      }
      buffer = slot.data;
    }
    auto abandon = [&] {
      if (!s.copyMode) qrv_link_rx_slot_abort(s.link, &slot);
    };
    auto drop = [&] {
      abandon();
      ++s.counters.datagramsDropped;
    };

    asio::ip::udp::endpoint sender;
    std::error_code ec;
    const std::size_t n = s.socket.receive_from(asio::buffer(buffer, room), sender, 0, ec);
    if (wouldBlock(ec)) {
      abandon();
      return passes == 0 ? QRV_ERR_NOTHING_AVAILABLE : QRV_OK;
    }
    ++passes;
    // A datagram larger than room may be reported as this error rather than as a truncated length;
    // either way it is dropped.
    if (ec == asio::error::message_size) {
      drop();
      continue;
    }
    if (ec) {
      abandon();
      ++s.counters.ioErrors;
      return QRV_ERR_IO;
    }
    // Example: in stream mode, with a limit of 2048 and a 1500-byte wire frame, a 1600-byte
    // datagram is dropped here.
    if (n == 0 || n > s.datagramLimit || (s.copyMode && n > s.linkFrameSize)) {
      drop();
      continue;
    }
    if (!s.peerKnown) {
      // With learnPeer false this branch drops every datagram and no peer is ever set, so sink
      // stays busy.
      if (!s.config.learnPeer ||
          !holdsLinkFrame(s.copyMode, s.crcMode, s.maxPayload, s.checkBuffer, buffer, n)) {
        if (s.config.learnPeer) ++s.counters.peerCandidatesRefused;
        drop();
        continue;
      }
      s.peer = sender;
      s.peerKnown = true;
      ++s.counters.peersLearned;
    } else if (sender != s.peer) {
      drop();
      continue;
    }

    if (s.copyMode) {
      // Held rather than delivered here: the next pass copies it into the ring at the top of the
      // loop, or the next poll does when this was the last pass.
      s.heldLength = n;
    } else if (qrv_link_rx_slot_commit(s.link, &slot, n) != 0) {
      abandon();
      ++s.counters.ioErrors;
      return QRV_ERR_IO;
    }
    ++s.counters.datagramsAccepted;
    s.counters.bytesAccepted += n;
  }
  // The pass limit was reached with datagrams possibly still queued, and a datagram just received
  // may still be held, so an immediate repoll is asked for.
  s.pollAgain = true;
  return QRV_OK;
}

int UdpAdapter::sink(void* user, std::uint32_t /*send_id*/, const std::uint8_t* frame,
                     std::size_t length) {
  auto* self = static_cast<UdpAdapter*>(user);
  if (self == nullptr) return QRV_LINK_SEND_RESULT_FAILED;
  State& s = *self->state_;
  if (s.stopped || frame == nullptr || length == 0 || length > s.datagramLimit) {
    return QRV_LINK_SEND_RESULT_FAILED;
  }
  if (!s.peerKnown) return QRV_LINK_SEND_RESULT_BUSY;

  std::error_code ec;
  const std::size_t sent = s.socket.send_to(asio::buffer(frame, length), s.peer, 0, ec);
  if (wouldBlock(ec)) return QRV_LINK_SEND_RESULT_BUSY;
  if (ec || sent < length) {
    ++s.counters.ioErrors;
    return QRV_LINK_SEND_RESULT_FAILED;
  }
  ++s.counters.datagramsSent;
  s.counters.bytesSent += sent;
  return QRV_LINK_SEND_RESULT_SENT;
}

void UdpAdapter::stop() {
  if (!state_ || state_->stopped) return;
  State& s = *state_;
  s.stopped = true;
  // The callback is removed before the socket closes, so the link stops calling sink; sink also
  // refuses once stopped is set.
  qrv_link_set_send_callback(s.link, nullptr, nullptr);
  std::error_code ec;
  s.socket.close(ec);
}

int UdpAdapter::pollIntervalMs() const {
  const State& s = *state_;
  if (s.stopped) return -1;
  // A held datagram goes on at once when the link has read since it found the ring full.
  if (s.pollAgain || qrv_link_rx_stream_resumable(s.link, &s.stall)) return 0;
  const std::uint64_t cap = 4294967294u;
  const auto configured = static_cast<std::uint64_t>(s.config.pollIntervalMs);
  return static_cast<int>(static_cast<std::uint32_t>(configured > cap ? cap : configured));
}

bool UdpAdapter::stopped() const {
  return state_->stopped;
}
bool UdpAdapter::peerKnown() const {
  return state_->peerKnown;
}

std::uint16_t UdpAdapter::localPort() const {
  if (state_->stopped) return 0;
  std::error_code ec;
  const auto local = state_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::uint64_t UdpAdapter::datagramLimit() const {
  return state_->datagramLimit;
}
std::uint64_t UdpAdapter::receiveBufferBytes() const {
  if (state_->stopped) return 0;
  asio::socket_base::receive_buffer_size got;
  std::error_code ec;
  state_->socket.get_option(got, ec);
  return ec || got.value() < 0 ? 0 : static_cast<std::uint64_t>(got.value());
}

const UdpAdapterCounters& UdpAdapter::counters() const {
  return state_->counters;
}

}  // namespace tavrel
