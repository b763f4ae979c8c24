// Two links joined in memory, for tests of the link and of the layers above it.
//
// Each side's send callback answers from a script (0 sent, 1 pending, 2 busy, anything else
// failure; the default answer when the script is empty) and, for answers 0 and 1, passes the
// wire bytes through the side's channel into the peer's receive buffers (the byte ring in
// stream mode, a slot otherwise). The clock is a plain number that the test moves.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_frame.h"
#include "link/core/qrv_link.h"
#include "tests/support/guarded_buffer.h"

namespace linktest {

struct SentFrame {
  std::uint32_t send_id;
  std::vector<std::uint8_t> bytes;
  int result;
};

// One received event with its payload copied out (the link's view ends at release).
struct Received {
  QrvLinkEvent event;
  std::vector<std::uint8_t> payload;
};

struct LinkSide {
  QrvLinkContext link{};
  std::vector<std::uint8_t> staging, tx_frame, ack_frame, rx_scratch, slot_pool;
  // The byte ring ends against a guarded page: a write past its end faults at once.
  struct GuardedRing {
    std::unique_ptr<testsupport::GuardedBuffer> buffer;
    std::uint8_t* data() { return buffer ? buffer->data() : nullptr; }
    std::size_t size() const { return buffer ? buffer->size() : 0; }
  } rx_ring;

  std::deque<int> script;  // answers for the next hand-overs
  int default_result = QRV_LINK_SEND_RESULT_SENT;
  std::vector<SentFrame> sent;  // every hand-over, in order
  // Runs inside the send callback before it answers (re-entrancy tests).
  std::function<void(LinkSide&)> inside_send;
  // Carries an accepted frame to the peer; the default delivers it once. A lossy channel may
  // call deliver zero or more times.
  std::function<void(LinkSide& from, const std::uint8_t*, std::size_t)> channel;
  LinkSide* peer = nullptr;
  int last_rx_result = 0;  // result of the last write into the peer

  std::uint32_t last_send_id() const { return sent.empty() ? 0 : sent.back().send_id; }

  // Writes wire bytes into this side's receive buffers as its adapter would.
  int receive(const std::uint8_t* bytes, std::size_t length) {
    QrvLinkConfig cfg{};
    qrv_link_get_config(&link, &cfg);
    if (cfg.transport_mode == 0) {
      std::size_t written = 0;
      return qrv_link_rx_write(&link, bytes, length, &written);
    }
    QrvRxReservation r{};
    int rc = qrv_link_rx_slot_reserve(&link, length, &r);
    if (rc != 0) return rc;
    std::memcpy(r.data, bytes, length);
    return qrv_link_rx_slot_commit(&link, &r, length);
  }

  void deliver(const std::uint8_t* bytes, std::size_t length) {
    if (peer != nullptr) peer->last_rx_result = peer->receive(bytes, length);
  }

  static int send_cb(void* user, std::uint32_t send_id, const std::uint8_t* frame,
                     std::size_t length) {
    auto* self = static_cast<LinkSide*>(user);
    if (self->inside_send) self->inside_send(*self);
    int result = self->default_result;
    if (!self->script.empty()) {
      result = self->script.front();
      self->script.pop_front();
    }
    self->sent.push_back(
        SentFrame{send_id, std::vector<std::uint8_t>(frame, frame + length), result});
    if (result == QRV_LINK_SEND_RESULT_SENT || result == QRV_LINK_SEND_RESULT_PENDING) {
      if (self->channel) {
        self->channel(*self, frame, length);
      } else {
        self->deliver(frame, length);
      }
    }
    return result;
  }

  int init(const QrvLinkConfig& cfg, std::size_t ring_size = 4096) {
    QrvLinkSizes sz{};
    int rc = qrv_link_required_sizes(&cfg, &sz);
    if (rc != 0) return rc;
    staging.assign(sz.max_payload, 0);
    tx_frame.assign(sz.max_wire_frame, 0);
    ack_frame.assign(sz.ack_wire_frame, 0);
    rx_ring.buffer.reset();
    if (cfg.transport_mode == 0) {
      rx_ring.buffer = std::make_unique<testsupport::GuardedBuffer>(ring_size, 0);
    }
    rx_scratch.assign(sz.rx_scratch, 0);
    QrvLinkBuffers b{{staging.data(), staging.size()},
                     {tx_frame.data(), tx_frame.size()},
                     {ack_frame.data(), ack_frame.size()},
                     {rx_ring.data(), rx_ring.size()},
                     {rx_scratch.data(), rx_scratch.size()}};
    rc = qrv_link_init(&link, &cfg, &b);
    if (rc != 0) return rc;
    if (cfg.transport_mode != 0) {
      const std::size_t slot = sz.max_wire_frame;
      slot_pool.assign(slot * 4, 0);
      QrvSlotPool pool{slot_pool.data(), slot_pool.size(), slot, 4};
      rc = qrv_link_attach_rx_slots(&link, &pool);
      if (rc != 0) return rc;
    }
    return qrv_link_set_send_callback(&link, &LinkSide::send_cb, this);
  }
};

// The configuration this system runs: 256-byte payloads, stream framing, no CRC, 2 retries,
// 20 ms acknowledgement time-out, 320-byte frame cap.
inline QrvLinkConfig system_config(std::uint64_t session_id) {
  QrvLinkConfig c{};
  c.max_payload = 256;
  c.transport_mode = 0;
  c.crc_mode = 0;
  c.session_id = session_id;
  c.retries = 2;
  c.ack_timeout_ms = 20;
  c.max_wire_frame = 320;
  return c;
}

// A frame in its wire form (empty when the builder refuses it).
inline std::vector<std::uint8_t> wire_frame(const QrvFrameDesc& desc, std::uint32_t mode) {
  std::vector<std::uint8_t> out(QRV_FRAME_MAX_SIZE * 2);
  std::size_t n = 0;
  if (qrv_frame_build(&desc, mode, out.data(), out.size(), &n) != 0) return {};
  out.resize(n);
  return out;
}

inline std::vector<std::uint8_t> data_wire(std::uint16_t type, std::vector<std::uint8_t> payload,
                                           bool reliable = false, std::uint64_t session = 0,
                                           std::uint32_t sequence = 0, std::uint32_t crc = 0,
                                           std::uint32_t mode = 0) {
  const QrvFrameDesc d{QRV_FRAME_KIND_DATA,
                       crc,
                       static_cast<std::uint8_t>(reliable ? 1 : 0),
                       type,
                       session,
                       sequence,
                       payload.data(),
                       payload.size()};
  return wire_frame(d, mode);
}

inline std::vector<std::uint8_t> ack_wire(std::uint64_t session, std::uint32_t sequence,
                                          std::uint32_t crc = 0, std::uint32_t mode = 0) {
  const QrvFrameDesc d{QRV_FRAME_KIND_ACK, crc, 0, 0, session, sequence, nullptr, 0};
  return wire_frame(d, mode);
}

// Parses wire bytes back into a header; storage keeps the bytes the header points into.
inline int parse_wire(const std::vector<std::uint8_t>& wire, std::uint32_t mode, std::uint32_t crc,
                      std::vector<std::uint8_t>& storage, QrvFrameHeader* h) {
  storage = wire;
  std::size_t offset = 0;
  std::size_t length = storage.size();
  if (mode == 0) {
    if (length == 0 || storage.back() != 0) return QRV_ERR_MALFORMED;
    int rc = qrv_cobs_decode(storage.data(), length - 1, &length);
    if (rc != 0) return rc;
  } else if (mode == 2) {
    if (length < 2) return QRV_ERR_MALFORMED;
    offset = 2;
    length = (std::size_t{storage[0]} << 8) | storage[1];
  }
  return qrv_frame_parse(storage.data() + offset, length, crc, h);
}

struct LinkPair {
  // Heap-held so that the callbacks' user pointers stay valid if the pair is moved.
  std::unique_ptr<LinkSide> a_ = std::make_unique<LinkSide>();
  std::unique_ptr<LinkSide> b_ = std::make_unique<LinkSide>();
  LinkSide& a = *a_;
  LinkSide& b = *b_;
  std::uint32_t now = 0;  // the fake millisecond clock
  int init_result = 0;

  explicit LinkPair(QrvLinkConfig ca = system_config(0xA11CE), QrvLinkConfig cb = {}) {
    if (cb.session_id == 0) {
      cb = ca;
      cb.session_id = ca.session_id ^ 0xB0B0B0B0ull;
    }
    a.peer = &b;
    b.peer = &a;
    init_result = a.init(ca);
    if (init_result == 0) init_result = b.init(cb);
  }

  int poll(LinkSide& s, QrvLinkEvent* ev) { return qrv_link_poll(&s.link, now, ev); }

  // Polls until nothing is left, copying every event out; data events are released and
  // reliable send results taken, so the side is free to send again.
  std::vector<Received> drain(LinkSide& s, int max_polls = 64) {
    std::vector<Received> got;
    for (int i = 0; i < max_polls; ++i) {
      QrvLinkEvent ev{};
      if (poll(s, &ev) != 0) break;
      Received r{ev, {}};
      if (ev.payload != nullptr) r.payload.assign(ev.payload, ev.payload + ev.payload_length);
      got.push_back(r);
      if (ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED) {
        qrv_link_release_event(&s.link, &ev);
      } else if (ev.request_id != 0) {
        QrvRequestResult res{};
        qrv_link_take_request_result(&s.link, ev.request_id, &res);
      }
    }
    return got;
  }

  // Both sides in turn until neither has anything more to say.
  void settle(std::vector<Received>* to_a = nullptr, std::vector<Received>* to_b = nullptr) {
    for (int round = 0; round < 16; ++round) {
      auto ea = drain(a);
      auto eb = drain(b);
      if (to_a != nullptr) to_a->insert(to_a->end(), ea.begin(), ea.end());
      if (to_b != nullptr) to_b->insert(to_b->end(), eb.begin(), eb.end());
      if (ea.empty() && eb.empty()) return;
    }
  }
};

}  // namespace linktest
