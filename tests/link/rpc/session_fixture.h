// A session on side a of two links joined in memory; side b plays the device with raw link
// calls. The clock is the pair's number.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "link/rpc/qrv_session.h"
#include "tests/link/core/link_pair.h"
#include "tests/support/guarded_buffer.h"

namespace sessiontest {

constexpr std::uint64_t kHostSession = 0x1122334455667788ull;
constexpr std::uint64_t kDeviceSession = 0x0DE71CE0DE71CE01ull;

// The descriptor an endpoint builds: 8 calls, 256-byte responses, client role only.
inline QrvSessionDescriptor endpoint_descriptor(std::uint32_t seed = 100) {
  QrvSessionDescriptor d{};
  qrv_session_descriptor_init(&d);
  d.client_max_calls = 8;
  d.client_max_response_bytes = 256;
  d.call_id_seed = seed;
  qrv_session_descriptor_enable_client(&d);
  return d;
}

// A record buffer large enough and aligned for any message of the catalogue.
struct Record {
  alignas(8) std::uint8_t bytes[1024];
  Record() { std::memset(bytes, 0, sizeof(bytes)); }
  void* data() { return bytes; }
};

inline const QrvFieldDescriptor* field(const QrvMessageDescriptor* d, std::uint16_t number) {
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    if (d->fields[i].number == number) return &d->fields[i];
  }
  return nullptr;
}

template <class T>
void set_field(const QrvMessageDescriptor* d, void* record, std::uint16_t number, T value) {
  const QrvFieldDescriptor* f = field(d, number);
  ASSERT_NE(f, nullptr);
  auto* r = static_cast<std::uint8_t*>(record);
  r[f->presence_offset] = 1;
  std::memcpy(r + f->value_offset, &value, sizeof(T));
}

template <class T>
T get_field(const QrvMessageDescriptor* d, const void* record, std::uint16_t number) {
  const QrvFieldDescriptor* f = field(d, number);
  T value{};
  if (f != nullptr)
    std::memcpy(&value, static_cast<const std::uint8_t*>(record) + f->value_offset, sizeof(T));
  return value;
}

// Marks every required field present (zero values), nested records included.
inline void fill_required(const QrvMessageDescriptor* d, void* record) {
  auto* r = static_cast<std::uint8_t*>(record);
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    const QrvFieldDescriptor& f = d->fields[i];
    if (f.required == 0) continue;
    r[f.presence_offset] = 1;
    if (f.type == QRV_TYPE_MESSAGE) fill_required(f.message, r + f.value_offset);
  }
}

inline std::vector<std::uint8_t> encode(const QrvMessageDescriptor* d, const void* record) {
  std::vector<std::uint8_t> out(512);
  size_t n = 0;
  EXPECT_EQ(qrv_msg_encode(d, record, out.data(), out.size(), &n), QRV_CODEC_OK);
  out.resize(n);
  return out;
}

// A response of the given type: call id and status only.
inline std::vector<std::uint8_t> response_bytes(std::uint16_t type, std::uint32_t call_id,
                                                std::int32_t status) {
  const QrvMessageInfo* info = qrv_msg_find(type);
  EXPECT_NE(info, nullptr);
  if (info == nullptr) return {};
  Record r;
  set_field<std::uint32_t>(info->descriptor, r.data(), 1, call_id);
  set_field<std::int32_t>(info->descriptor, r.data(), 2, status);
  return encode(info->descriptor, r.data());
}

class SessionFixture {
 public:
  linktest::LinkPair pair{linktest::system_config(kHostSession),
                          linktest::system_config(kDeviceSession)};
  linktest::LinkSide& host = pair.a;
  linktest::LinkSide& device = pair.b;
  // Exactly the size the descriptor asks for, ending against a guarded page.
  std::unique_ptr<testsupport::GuardedBuffer> arena;
  QrvRpcSession session{};
  std::vector<QrvRpcResult> results;  // every dispatch result, in order

  int create(const QrvSessionDescriptor& d) {
    QrvSessionArenaNeed need{};
    if (qrv_session_arena_size(&d, &need) != 0) need = {8192, 8};
    // Rounded up to the alignment: the guarded end is page-aligned, so the start stays aligned.
    const std::size_t bytes = (need.bytes + need.alignment - 1) / need.alignment * need.alignment;
    arena = std::make_unique<testsupport::GuardedBuffer>(bytes, 0);
    const QrvSessionArena a{arena->data(), arena->size()};
    return qrv_session_create(&session, &d, &a);
  }

  // One pass of the host as the engine runs it: batch poll with the dispatcher as event hook.
  void pump() {
    QrvEndpointHooks hooks{};
    hooks.handler_user = this;
    hooks.on_message = [](void* user, QrvLinkContext* link, const QrvLinkEvent* ev,
                          std::uint32_t now) {
      auto* self = static_cast<SessionFixture*>(user);
      QrvRpcResult r{};
      qrv_session_dispatch(&r, link, ev, &self->session, now);
      self->results.push_back(r);
      return int(r.released);
    };
    QrvLinkPollStats stats{};
    qrv_link_poll_batch(&host.link, pair.now, 64, &hooks, &stats);
  }

  // The device's events; data events released, its own send results taken.
  std::vector<linktest::Received> device_drain() { return pair.drain(device); }

  // Data frames the device received.
  std::vector<linktest::Received> device_frames() {
    std::vector<linktest::Received> frames;
    for (auto& r : device_drain()) {
      if (r.event.kind == QRV_LINK_EVENT_DATA || r.event.kind == QRV_LINK_EVENT_DATA_ACKED) {
        frames.push_back(r);
      }
    }
    return frames;
  }

  int device_send_reliable(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    std::uint32_t id = 0;
    return qrv_link_send_reliable(&device.link, type, payload.data(), payload.size(), pair.now,
                                  &id);
  }

  int device_send_unreliable(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    return qrv_link_send_unreliable(&device.link, type, payload.data(), payload.size());
  }

  // Device sends a reliable frame; host dispatches it and acknowledges; device takes its result.
  QrvRpcResult deliver_reliable(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    EXPECT_EQ(device_send_reliable(type, payload), 0);
    return last_dispatch_after_pump();
  }

  QrvRpcResult deliver_unreliable(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    EXPECT_EQ(device_send_unreliable(type, payload), 0);
    return last_dispatch_after_pump();
  }

  // The dispatch result of the newest data event handled by the next pump.
  QrvRpcResult last_dispatch_after_pump() {
    const size_t before = results.size();
    pump();
    device_drain();
    QrvRpcResult found{};
    found.status = 0xFFFF;
    for (size_t i = before; i < results.size(); ++i) {
      if (results[i].event_kind == QRV_LINK_EVENT_DATA ||
          results[i].event_kind == QRV_LINK_EVENT_DATA_ACKED) {
        found = results[i];
      }
    }
    return found;
  }

  QrvRpcCallView query(std::uint32_t call_id) {
    QrvRpcCallView v{};
    EXPECT_EQ(qrv_rpcc_query(session.client, call_id, &v), 0);
    return v;
  }
};

}  // namespace sessiontest
