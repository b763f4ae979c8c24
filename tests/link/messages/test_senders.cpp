/*
 * Drives the generated per-message senders over a pair of test links: each sender encodes its
 * record as the frame payload under its request type and returns a result holding a send status,
 * the codec and link statuses, the encoded size and the request id. The tests pin the wire bytes
 * in datagram and stream form, send every sender's record both reliably and unreliably to the
 * peer, and walk through each failure (busy link, encoding errors, bad arguments, transport
 * refusal, payload too small). After each failure link_is_free checks that the link can take a new
 * reliable request again.
 */
#include "link/messages/qrv_senders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/link/core/link_pair.h"
#include "tests/link/messages/record_tools.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using linktest::LinkPair;

// Starts from the system config and switches to transport mode 1 with the given max_payload;
// frames sent with it are the raw datagram form expected below.
QrvLinkConfig datagram_config(std::uint64_t session, std::uint16_t max_payload = 256) {
  QrvLinkConfig c = linktest::system_config(session);
  c.transport_mode = 1;
  c.max_payload = max_payload;
  c.max_wire_frame = 0;
  return c;
}

// The low `bytes` bytes of v, most significant first; be(0x0102, 2) gives 01 02.
Bytes be(std::uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

QrvAcquireControlLeaseRequest lease_request() {
  QrvAcquireControlLeaseRequest r;
  qrv_msg_acquire_control_lease_request_init(&r);
  r.has_call_id = r.has_lease_duration_ms = 1;
  r.call_id = 1;
  r.lease_duration_ms = 2000;
  return r;
}

// Sends a reliable probe request, which succeeds only when no reliable request is still
// outstanding. Settling afterwards lets the probe itself complete, so the next probe in the same
// test can succeed too.
bool link_is_free(LinkPair& p) {
  QrvHomeRequest h;
  qrv_msg_home_request_init(&h);
  h.has_call_id = 1;
  h.call_id = 99;
  QrvSendResult r = qrv_msg_home_request_send(nullptr, &p.a.link, &h, 1, p.now);
  p.settle();
  return r.status == QRV_SEND_OK;
}

TEST(Senders, LeaseRequestWireFrame) {
  LinkPair p(datagram_config(0x1122334455667788));
  ASSERT_EQ(p.init_result, 0);
  const QrvAcquireControlLeaseRequest req = lease_request();
  QrvSendResult out{};
  // out receives the same result as the return value, which the checks below compare.
  QrvSendResult r = qrv_msg_acquire_control_lease_request_send(&out, &p.a.link, &req, 1, 5);
  EXPECT_EQ(r.status, QRV_SEND_OK);
  EXPECT_EQ(r.codec_status, 0);
  EXPECT_EQ(r.link_status, 0);
  EXPECT_EQ(r.encoded_size, 7u);
  EXPECT_EQ(r.request_id, 0x00010001u);
  EXPECT_TRUE(out.status == r.status && out.encoded_size == 7 && out.request_id == r.request_id);
  ASSERT_EQ(p.a.sent.size(), 1u);
  const Bytes payload = {0x08, 0x01, 0x15, 0x00, 0x00, 0x07, 0xD0};
  // Four header bytes, the session value in 8 big-endian bytes, four zero bytes, then the 7-byte
  // payload unchanged.
  EXPECT_EQ(p.a.sent[0].bytes,
            cat({{0xA5, 0x00, 0x62, 0x09}, be(0x1122334455667788, 8), be(0, 4), payload}));

  std::vector<linktest::Received> at_b;
  // The peer must report the request type from the header and hand back the payload bytes
  // unchanged.
  p.settle(nullptr, &at_b);
  ASSERT_FALSE(at_b.empty());
  EXPECT_EQ(at_b[0].event.message_type, 0x6209);
  EXPECT_EQ(at_b[0].payload, payload);
}

// The joint velocity command as an unacknowledged frame without CRC, in both wire forms: the raw
// datagram and the COBS-stuffed stream form with its 0x00 delimiter that this system runs.
TEST(Senders, RealtimeCommandWireFrame) {
  const struct {
    const char* form;
    QrvLinkConfig config;
    const char* wire;
  } forms[] = {
      {"datagram", datagram_config(7),
       "A4 00 63 07 0A 18 00 x23 10 3F 1D 00 00 00 01 21 00 x7 29 00 x7"},
      {"stream", linktest::system_config(7),
       "02 A4 05 63 07 0A 18 01 x22 04 10 3F 1D 01 01 03 01 21 01 x6 02 29 01 x7 00"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    LinkPair p(f.config);
    ASSERT_EQ(p.init_result, 0);
    QrvJointVelocityCommand c;
    qrv_msg_joint_velocity_command_init(&c);
    c.has_dq = c.has_joint_mask = c.has_command_seq = c.has_host_timestamp_us = c.has_lease_id = 1;
    c.joint_mask = 0x3F;
    c.command_seq = 1;
    std::uint8_t buf[256];
    size_t size = 0;
    // The same record as the catalogue golden test, so the datagram wire here is that 51-byte
    // payload after a four-byte header.
    ASSERT_EQ(qrv_msg_joint_velocity_command_encode(&c, buf, sizeof buf, &size), QRV_CODEC_OK);
    ASSERT_EQ(size, 51u);
    // Sent unreliably, so the peer receives a single plain data event.
    ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, qrv_msg_joint_velocity_command_type, buf, size),
              0);
    ASSERT_EQ(p.a.sent.size(), 1u);
    EXPECT_EQ(p.a.sent[0].bytes, record_tools::hex(f.wire));
    std::vector<linktest::Received> at_b;
    p.settle(nullptr, &at_b);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].event.message_type, 0x6307);
    EXPECT_EQ(at_b[0].payload, Bytes(buf, buf + size));
  }
}

// Every sender puts its request type on the frame and the record, encoded, in the payload.
TEST(Senders, EverySenderReachesThePeer) {
  struct Sender {
    const char* name;
    std::uint16_t type;
    const QrvMessageDescriptor* desc;
    QrvSendResult (*send)(QrvLinkContext*, const void*, std::uint8_t, std::uint32_t);
  };
#define SENDER_ENTRY(Name, snake)                                                      \
  {#Name, qrv_msg_##snake##_type, &qrv_msg_##snake##_descriptor,                       \
   [](QrvLinkContext* l, const void* r, std::uint8_t rel, std::uint32_t now) {         \
     return qrv_msg_##snake##_send(nullptr, l, static_cast<const Name*>(r), rel, now); \
   }},
  const Sender senders[] = {QRV_SENDERS(SENDER_ENTRY)};
#undef SENDER_ENTRY
  // Pins the number of entries QRV_SENDERS expands to.
  ASSERT_EQ(std::size(senders), 18u);

  LinkPair p;
  ASSERT_EQ(p.init_result, 0);
  record_tools::Filler filler(3);
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.name);
    const QrvMessageInfo* info = qrv_msg_find(s.type);
    ASSERT_NE(info, nullptr);
    // Each sender's type must look up the very descriptor used to decode its payload below.
    EXPECT_EQ(info->descriptor, s.desc);
    // Reliable first, then unreliable: only the reliable send gets a nonzero request id and
    // arrives as an acknowledged data event.
    for (std::uint8_t reliable : {1, 0}) {
      std::vector<std::uint64_t> rec(info->record_size / 8 + 1), back(info->record_size / 8 + 1);
      filler.fill(s.desc, rec.data(), record_tools::Fill::Random);
      // p.now advances before every send, so no two sends share a time.
      QrvSendResult r = s.send(&p.a.link, rec.data(), reliable, ++p.now);
      ASSERT_EQ(r.status, QRV_SEND_OK) << r.codec_status << " " << r.link_status;
      EXPECT_EQ(r.request_id != 0, reliable == 1);
      std::vector<linktest::Received> at_b;
      p.settle(nullptr, &at_b);
      ASSERT_EQ(at_b.size(), 1u);
      EXPECT_EQ(at_b[0].event.kind, reliable ? QRV_LINK_EVENT_DATA_ACKED : QRV_LINK_EVENT_DATA);
      EXPECT_EQ(at_b[0].event.message_type, s.type);
      // The payload size must equal encoded_size, and decoding it must give back the filled
      // record.
      EXPECT_EQ(at_b[0].payload.size(), r.encoded_size);
      const Bytes& pl = at_b[0].payload;
      ASSERT_EQ(qrv_codec_decode(s.desc, pl.data(), pl.size(), back.data()), QRV_CODEC_OK);
      std::string where;
      EXPECT_TRUE(record_tools::equal(s.desc, rec.data(), back.data(), &where)) << where;
    }
  }
}

TEST(Senders, FailuresLeaveTheLinkFree) {
  // The two ends get different session values.
  LinkPair p(linktest::system_config(0xABC), linktest::system_config(0xDEF));
  ASSERT_EQ(p.init_result, 0);
  const QrvAcquireControlLeaseRequest lease = lease_request();

  // Busy: the previous reliable request's result was not taken yet.
  QrvSendResult first =
      qrv_msg_acquire_control_lease_request_send(nullptr, &p.a.link, &lease, 1, 0);
  ASSERT_EQ(first.status, QRV_SEND_OK);
  // The first reliable request is still outstanding until settle, so the second is refused with
  // BUSY before encoding: codec_status stays 0, request_id is 0 and no frame is added.
  QrvSendResult busy = qrv_msg_acquire_control_lease_request_send(nullptr, &p.a.link, &lease, 1, 0);
  EXPECT_EQ(busy.status, QRV_SEND_LINK_REFUSED);
  EXPECT_EQ(busy.link_status, QRV_ERR_BUSY);
  EXPECT_EQ(busy.codec_status, 0);
  EXPECT_EQ(busy.request_id, 0u);
  EXPECT_EQ(p.a.sent.size(), 1u);
  p.settle();
  EXPECT_TRUE(link_is_free(p));

  // A name above 31 bytes: nothing is sent and the reservation is given back.
  const std::string name(32, 'n');
  // The 32-byte name is one above the 31 accepted, so encoding fails; no frame is sent and the
  // link must still take a reliable request.
  QrvSetCustomNameRequest named;
  qrv_msg_set_custom_name_request_init(&named);
  named.has_call_id = named.has_custom_name = 1;
  named.call_id = 3;
  named.custom_name = {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
  size_t sent_before = p.a.sent.size();
  QrvSendResult too_long = qrv_msg_set_custom_name_request_send(nullptr, &p.a.link, &named, 1, 0);
  EXPECT_EQ(too_long.status, QRV_SEND_ENCODE_FAILED);
  EXPECT_EQ(too_long.codec_status, QRV_CODEC_INVALID);
  EXPECT_EQ(too_long.link_status, 0);
  EXPECT_EQ(p.a.sent.size(), sent_before);
  EXPECT_TRUE(link_is_free(p));

  // A missing required field and a null request are encoding failures too.
  named.has_custom_name = 0;
  // A cleared presence flag on a required field and a null record both fail in the codec, not the
  // link.
  EXPECT_EQ(qrv_msg_set_custom_name_request_send(nullptr, &p.a.link, &named, 1, 0).codec_status,
            QRV_CODEC_MISSING_REQUIRED);
  EXPECT_EQ(qrv_msg_set_custom_name_request_send(nullptr, &p.a.link, nullptr, 1, 0).codec_status,
            QRV_CODEC_INVALID);
  EXPECT_TRUE(link_is_free(p));

  // Bad arguments are refused by the reservation.
  EXPECT_EQ(qrv_msg_acquire_control_lease_request_send(nullptr, nullptr, &lease, 1, 0).link_status,
            QRV_ERR_ARGUMENT);
  // A null link, and a reliable flag of 2, are refused by the link as argument errors.
  QrvSendResult bad = qrv_msg_acquire_control_lease_request_send(nullptr, &p.a.link, &lease, 2, 0);
  EXPECT_EQ(bad.status, QRV_SEND_LINK_REFUSED);
  EXPECT_EQ(bad.link_status, QRV_ERR_ARGUMENT);

  // The transport refuses the frame at commit.
  p.a.script.push_back(-1);
  // The scripted -1 makes the transport refuse this frame; encoding already succeeded, so
  // encoded_size is 7 while request_id is 0.
  QrvSendResult io = qrv_msg_acquire_control_lease_request_send(nullptr, &p.a.link, &lease, 1, 0);
  EXPECT_EQ(io.status, QRV_SEND_LINK_REFUSED);
  EXPECT_EQ(io.link_status, QRV_ERR_IO);
  EXPECT_EQ(io.encoded_size, 7u);
  EXPECT_EQ(io.request_id, 0u);
  EXPECT_TRUE(link_is_free(p));
}

TEST(Senders, RequestLargerThanThePayload) {
  // A max_payload of 64 is below the 208 bytes a zero-filled set device settings request encodes
  // to in the size table, so encoding into the payload space fails with NO_SPACE, encoded_size
  // stays 0 and nothing is sent.
  QrvLinkConfig small = datagram_config(0x51, 64);
  LinkPair p(small);
  ASSERT_EQ(p.init_result, 0);
  QrvSetDeviceSettingsRequest req;
  record_tools::Filler filler;
  filler.fill(&qrv_msg_set_device_settings_request_descriptor, &req, record_tools::Fill::Zero);
  QrvSendResult r = qrv_msg_set_device_settings_request_send(nullptr, &p.a.link, &req, 1, 0);
  EXPECT_EQ(r.status, QRV_SEND_ENCODE_FAILED);
  EXPECT_EQ(r.codec_status, QRV_CODEC_NO_SPACE);
  EXPECT_EQ(r.encoded_size, 0u);
  EXPECT_TRUE(p.a.sent.empty());
  EXPECT_TRUE(link_is_free(p));
}

}  // namespace
