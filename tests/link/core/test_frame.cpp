/*
 * Checks the frame builder and parser across three transport modes and three CRC modes. Mode 0 is
 * a COBS stream ended by a zero delimiter, mode 1 is the raw datagram, and mode 2 is bulk with a
 * two-byte length prefix. The build and parse helpers route every buffer through GuardedBuffer, so
 * an over-read or overrun faults. unwrap strips the transport framing back to the raw frame, and
 * reference_cobs is an independent encoder that the builder's stream output is held against. The
 * tests cover fixed vectors, size formulas, the order in which bad input is refused, CRC detection
 * of flipped bits, randomized round trips, and payloads that already lie in the destination.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_crc.h"
#include "link/core/qrv_frame.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::GuardedBuffer;
using testsupport::hex;

// Joins the parts in the order given; used to assemble expected frames from a header and a
// payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Straightforward byte-at-a-time encoder to hold the builder's stream form against.
Bytes reference_cobs(const Bytes& in) {
  // Index 0 is a placeholder for the first block's code byte. code_at tracks where the open
  // block's code goes, and code is that block's byte count plus one. For example, 11 00 22 encodes
  // to 02 11 02 22 00.
  Bytes out{0};
  std::size_t code_at = 0;
  std::uint8_t code = 1;
  for (std::uint8_t b : in) {
    // A zero closes the block: its count is written back and a new placeholder opens. The zero
    // itself is never copied, since the decoder restores it from the count.
    if (b == 0) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(b);
    // After 254 non-zero bytes the count reaches 0xFF, which closes the block with no implied
    // zero. If the input ends right here, a final empty block (code 01) follows, as in the full
    // last block vector.
    if (++code == 0xFF) {
      out[code_at] = code;
      code_at = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  // The open block is always closed, even when it is empty, and then the zero delimiter is
  // appended.
  out[code_at] = code;
  out.push_back(0);
  return out;
}

// Unreliable data: the ack flag is 0, and session and sequence are 0. The payload pointer aliases
// the vector, so the vector must outlive the descriptor.
QrvFrameDesc data_desc(std::uint16_t type, const Bytes& payload, std::uint32_t crc = QRV_CRC_NONE) {
  return QrvFrameDesc{QRV_FRAME_KIND_DATA, crc, 0, type, 0, 0, payload.data(), payload.size()};
}

// The ack flag is 1, so the 16-byte header carries both session and sequence.
QrvFrameDesc reliable_desc(std::uint16_t type, std::uint64_t session, std::uint32_t seq,
                           const Bytes& payload, std::uint32_t crc = QRV_CRC_NONE) {
  return QrvFrameDesc{QRV_FRAME_KIND_DATA, crc,           1, type, session, seq,
                      payload.data(),      payload.size()};
}

// Acks carry type 0, a null payload and flag 0, which is the only combination the builder accepts
// for acks (see Refusals).
QrvFrameDesc ack_desc(std::uint64_t session, std::uint32_t seq, std::uint32_t crc = QRV_CRC_NONE) {
  return QrvFrameDesc{QRV_FRAME_KIND_ACK, crc, 0, 0, session, seq, nullptr, 0};
}

// Builds from a guarded copy of the payload into a guarded buffer of exactly `capacity` bytes,
// so that an over-read or overrun faults.
int build(const QrvFrameDesc& d, std::uint32_t mode, std::size_t capacity, Bytes& wire) {
  // The destination holds exactly capacity bytes, so a build that needs one more byte either
  // refuses or faults.
  GuardedBuffer dst(capacity);
  const bool has_payload = d.payload != nullptr;
  // A null payload stays null, so that null-payload refusals still reach the builder unchanged.
  GuardedBuffer payload(has_payload ? Bytes(d.payload, d.payload + d.payload_length) : Bytes{});
  QrvFrameDesc guarded = d;
  if (has_payload) guarded.payload = payload.data();
  // A sentinel value shows whether the builder set the out-length: it must be at most capacity on
  // success and zero on any error.
  std::size_t n = 12345;
  const int rc = qrv_frame_build(&guarded, mode, dst.data(), dst.size(), &n);
  if (rc == QRV_OK) {
    EXPECT_LE(n, capacity);
    wire = dst.bytes(n);
  } else {
    EXPECT_EQ(n, 0u);
    // On failure the whole destination is returned, so Refusals can check that it still holds the
    // 0xEE fill untouched.
    wire = dst.bytes();
  }
  return rc;
}

// Parses a guarded copy of the frame: the parser must not read past its end.
int parse(const Bytes& frame, std::uint32_t crc, QrvFrameHeader* h) {
  GuardedBuffer in(frame);
  // Passes the guarded copy's exact size, so the parser can only see bytes that belong to the
  // frame.
  return qrv_frame_parse(in.data(), in.size(), crc, h);
}

// Recovers the raw frame from a wire form, checking the form's own framing.
Bytes unwrap(std::uint32_t mode, Bytes wire) {
  // Stream form needs exactly one zero, the final delimiter. The body is decoded in place and n
  // receives the decoded length.
  if (mode == QRV_TRANSPORT_STREAM) {
    EXPECT_EQ(wire.back(), 0);
    wire.pop_back();
    for (std::uint8_t b : wire) EXPECT_NE(b, 0) << "delimiter inside a stream frame";
    std::size_t n = 0;
    EXPECT_EQ(qrv_cobs_decode(wire.data(), wire.size(), &n), QRV_OK);
    wire.resize(n);
    return wire;
  }
  if (mode == QRV_TRANSPORT_BULK) {
    EXPECT_GE(wire.size(), 2u);
    // Bulk prefix is the raw frame length, high byte first.
    EXPECT_EQ((std::size_t{wire[0]} << 8 | wire[1]), wire.size() - 2);
    return Bytes(wire.begin() + 2, wire.end());
  }
  return wire;
}

// Each case is built in all three modes, each time into a capacity of exactly the expected size,
// so any stray byte would fault. Cases with an empty stream field take their expected stream from
// reference_cobs.
TEST(FrameBuild, GoldenVectors) {
  const Bytes p3 = hex("11 00 22");
  const Bytes p2 = hex("08 07");
  const Bytes run252(252, 0x11);
  const std::uint64_t sid = 0x0102030405060708ull;
  struct Case {
    const char* name;
    QrvFrameDesc desc;
    Bytes raw;
    Bytes stream;  // empty: only checked against the raw form
  };
  const Case cases[] = {
      {"unreliable data", data_desc(0x6301, p3), hex("A4 00 63 01 11 00 22"),
       hex("02 A4 04 63 01 11 02 22 00")},
      {"unreliable data ignores session and sequence",
       QrvFrameDesc{QRV_FRAME_KIND_DATA, QRV_CRC_NONE, 0, 0x6301, 77, 9, p3.data(), p3.size()},
       hex("A4 00 63 01 11 00 22"), hex("02 A4 04 63 01 11 02 22 00")},
      {"acknowledgement", ack_desc(sid, 5), hex("A6 00 00 00 01 02 03 04 05 06 07 08 00 00 00 05"),
       hex("02 A6 01 01 09 01 02 03 04 05 06 07 08 01 01 02 05 00")},
      {"reliable data with crc32c",
       reliable_desc(0x6215, sid, 0, p2, QRV_CRC_32C),
       hex("A5 00 62 15 01 02 03 04 05 06 07 08 00 00 00 00 08 07 A5 3E 84 66"),
       {}},
      // After the reserved 0x00, type and payload form one full 254-byte block: a final empty block
      // follows.
      {"full last block", data_desc(0x6301, run252), cat({hex("A4 00 63 01"), run252}),
       cat({hex("02 A4 FF 63 01"), run252, hex("01 00")})},
  };
  for (const Case& c : cases) {
    Bytes wire;
    // Datagram output must equal the raw frame byte for byte.
    ASSERT_EQ(build(c.desc, QRV_TRANSPORT_DATAGRAM, c.raw.size(), wire), QRV_OK) << c.name;
    EXPECT_EQ(wire, c.raw) << c.name;
    ASSERT_EQ(build(c.desc, QRV_TRANSPORT_BULK, c.raw.size() + 2, wire), QRV_OK) << c.name;
    // Big-endian length prefix, e.g. 7 for the three-byte payload frame gives 00 07.
    const Bytes prefix{static_cast<std::uint8_t>(c.raw.size() >> 8),
                       static_cast<std::uint8_t>(c.raw.size())};
    EXPECT_EQ(wire, cat({prefix, c.raw})) << c.name;
    const Bytes stream = c.stream.empty() ? reference_cobs(c.raw) : c.stream;
    ASSERT_EQ(build(c.desc, QRV_TRANSPORT_STREAM, stream.size(), wire), QRV_OK) << c.name;
    EXPECT_EQ(wire, stream) << c.name;
  }
}

// With CRC-16 a 16-byte ack datagram grows to 18 bytes, and its last two bytes are the trailer. In
// stream form COBS adds one code byte and the delimiter, giving 20 bytes.
TEST(FrameBuild, AcknowledgementWithCrc16) {
  Bytes wire;
  ASSERT_EQ(build(ack_desc(0x0102030405060708ull, 5, QRV_CRC_16), QRV_TRANSPORT_DATAGRAM, 18, wire),
            QRV_OK);
  EXPECT_EQ(wire[16], 0x19);
  EXPECT_EQ(wire[17], 0x60);
  ASSERT_EQ(build(ack_desc(0x0102030405060708ull, 5, QRV_CRC_16), QRV_TRANSPORT_STREAM, 64, wire),
            QRV_OK);
  EXPECT_EQ(wire.size(), 20u);
  EXPECT_EQ(wire.size(), qrv_frame_ack_wire_size(QRV_TRANSPORT_STREAM, QRV_CRC_16));
}

// Header size is 4 for unreliable data and 16 for reliable data or acks. Any other kind and flag
// pair, including an ack with the flag set, yields 0.
TEST(FrameSizes, Formulas) {
  struct Header {
    std::uint32_t kind, ack;
    std::size_t size;
  };
  const Header headers[] = {
      {QRV_FRAME_KIND_DATA, 0, 4},
      {QRV_FRAME_KIND_DATA, 1, 16},
      {QRV_FRAME_KIND_ACK, 0, 16},
      {QRV_FRAME_KIND_DATA, 2, 0},
      {QRV_FRAME_KIND_ACK, 1, 0},
      {0, 0, 0},
      {3, 0, 0},
  };
  for (const Header& h : headers)
    EXPECT_EQ(qrv_frame_header_size(h.kind, h.ack), h.size) << h.kind << "/" << h.ack;

  // CRC modes 0, 1 and 2 add 0, 2 and 4 trailer bytes; an unknown mode adds none.
  EXPECT_EQ(qrv_crc_size(0), 0u);
  EXPECT_EQ(qrv_crc_size(1), 2u);
  EXPECT_EQ(qrv_crc_size(2), 4u);
  EXPECT_EQ(qrv_crc_size(3), 0u);

  // Max size is the payload plus the 16-byte header plus the CRC, so 256 + 16 = 272. 2048 + 16 + 4
  // = 2068 equals QRV_FRAME_MAX_SIZE. An unknown CRC mode, or a sum that overflows SIZE_MAX, gives
  // 0, while SIZE_MAX itself is still returned.
  EXPECT_EQ(qrv_frame_max_size(256, QRV_CRC_NONE), 272u);
  EXPECT_EQ(qrv_frame_max_size(2048, QRV_CRC_32C), QRV_FRAME_MAX_SIZE);
  EXPECT_EQ(qrv_frame_max_size(256, 3), 0u);
  EXPECT_EQ(qrv_frame_max_size(SIZE_MAX - 16, QRV_CRC_NONE), SIZE_MAX);
  EXPECT_EQ(qrv_frame_max_size(SIZE_MAX - 16, QRV_CRC_16), 0u);
  // The system's link (256-byte payloads, stream, no CRC) needs 275-byte wire buffers.
  EXPECT_EQ(qrv_cobs_max_encoded(qrv_frame_max_size(256, QRV_CRC_NONE)) + 1, 275u);

  struct Ack {
    std::uint32_t mode, crc;
    std::size_t size;
  };
  // Datagram acks are 16 bytes plus the CRC. Stream adds one code byte and the delimiter, and bulk
  // adds the two-byte prefix, so both come to two more. An unknown mode or CRC gives 0.
  const Ack acks[] = {
      {0, 0, 18}, {0, 1, 20}, {0, 2, 22}, {1, 0, 16}, {1, 1, 18}, {1, 2, 20},
      {2, 0, 18}, {2, 1, 20}, {2, 2, 22}, {3, 0, 0},  {0, 3, 0},
  };
  for (const Ack& a : acks)
    EXPECT_EQ(qrv_frame_ack_wire_size(a.mode, a.crc), a.size) << a.mode << "/" << a.crc;
}

// Every case must fail with its exact code and leave the guarded destination untouched. The paired
// cases pin down the check order: type before size, and transport or CRC mode before kind. Each
// one short case gives one byte less than the known wire size: 9, 7 and 9 bytes for the data
// frame, and 22 for the CRC-32C ack stream.
TEST(FrameBuild, Refusals) {
  const Bytes p3 = hex("11 00 22");
  const Bytes big(2049, 0x5A);
  const std::uint64_t sid = 42;
  QrvFrameDesc null_payload = data_desc(0x10, p3);
  // The length stays 3 while the pointer is null.
  null_payload.payload = nullptr;
  QrvFrameDesc ack_with_type = ack_desc(sid, 1);
  ack_with_type.message_type = 7;
  QrvFrameDesc ack_with_payload = ack_desc(sid, 1);
  ack_with_payload.payload = p3.data();
  ack_with_payload.payload_length = p3.size();
  QrvFrameDesc ack_flagged = ack_desc(sid, 1);
  ack_flagged.ack_requested = 1;
  QrvFrameDesc flag2 = data_desc(0x10, p3);
  flag2.ack_requested = 2;
  QrvFrameDesc kind0 = data_desc(0x10, p3);
  kind0.kind = 0;
  QrvFrameDesc kind3 = data_desc(0x10, p3);
  kind3.kind = 3;
  QrvFrameDesc kind3_crc3 = kind3;
  kind3_crc3.crc_mode = 3;
  QrvFrameDesc type0_big = data_desc(0, big);

  struct Case {
    const char* name;
    QrvFrameDesc desc;
    std::uint32_t mode;
    std::size_t capacity;
    int rc;
  };
  const Case cases[] = {
      {"null payload with length", null_payload, 0, 64, QRV_ERR_ARGUMENT},
      {"transport mode 3", data_desc(0x10, p3), 3, 64, QRV_ERR_ARGUMENT},
      {"crc mode 3", data_desc(0x10, p3, 3), 0, 64, QRV_ERR_ARGUMENT},
      {"data type 0", data_desc(0, p3), 1, 64, QRV_ERR_ARGUMENT},
      {"data flag 2", flag2, 1, 64, QRV_ERR_ARGUMENT},
      {"reliable session 0", reliable_desc(0x10, 0, 1, p3), 1, 64, QRV_ERR_ARGUMENT},
      {"data payload 2049", data_desc(0x10, big), 1, 4096, QRV_ERR_TOO_LARGE},
      {"type checked before size", type0_big, 1, 4096, QRV_ERR_ARGUMENT},
      {"ack with type", ack_with_type, 1, 64, QRV_ERR_ARGUMENT},
      {"ack with payload", ack_with_payload, 1, 64, QRV_ERR_ARGUMENT},
      {"ack with flag", ack_flagged, 1, 64, QRV_ERR_ARGUMENT},
      {"ack session 0", ack_desc(0, 1), 1, 64, QRV_ERR_ARGUMENT},
      {"kind 0", kind0, 1, 64, QRV_ERR_MALFORMED},
      {"kind 3", kind3, 0, 64, QRV_ERR_MALFORMED},
      {"modes checked before kind", kind3_crc3, 0, 64, QRV_ERR_ARGUMENT},
      {"stream one short", data_desc(0x6301, p3), 0, 8, QRV_ERR_BUFFER_TOO_SMALL},
      {"datagram one short", data_desc(0x6301, p3), 1, 6, QRV_ERR_BUFFER_TOO_SMALL},
      {"bulk one short", data_desc(0x6301, p3), 2, 8, QRV_ERR_BUFFER_TOO_SMALL},
      {"ack stream one short", ack_desc(sid, 1, QRV_CRC_32C), 0, 21, QRV_ERR_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    Bytes wire;
    EXPECT_EQ(build(c.desc, c.mode, c.capacity, wire), c.rc) << c.name;
    EXPECT_EQ(wire, Bytes(c.capacity, 0xEE)) << c.name << ": destination touched";
  }

  // A null out-length pointer or a null descriptor is an argument error, yet n is still zeroed
  // when it can be. A null destination is refused as an argument only when capacity is non-zero;
  // with capacity 0 the builder reports the buffer as too small.
  const QrvFrameDesc ok = data_desc(0x6301, p3);
  std::size_t n = 7;
  EXPECT_EQ(qrv_frame_build(&ok, 0, nullptr, 64, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_frame_build(nullptr, 0, nullptr, 64, &n), QRV_ERR_ARGUMENT);
  EXPECT_EQ(n, 0u);
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    n = 7;
    EXPECT_EQ(qrv_frame_build(&ok, mode, nullptr, 64, &n), QRV_ERR_ARGUMENT) << mode;
    EXPECT_EQ(qrv_frame_build(&ok, mode, nullptr, 0, &n), QRV_ERR_BUFFER_TOO_SMALL) << mode;
    EXPECT_EQ(n, 0u);
  }
}

// A 2048-byte payload with a reliable header and CRC-32C makes 16 + 2048 + 4 = 2068 bytes. That
// exactly fills the datagram buffer, and the bulk prefix is 0x0814 = 2068.
TEST(FrameBuild, LimitSizedFrames) {
  const Bytes max_payload(2048, 0x33);
  Bytes wire;
  ASSERT_EQ(build(reliable_desc(0x10, 9, 1, max_payload, QRV_CRC_32C), QRV_TRANSPORT_DATAGRAM, 2068,
                  wire),
            QRV_OK);
  EXPECT_EQ(wire.size(), 2068u);
  ASSERT_EQ(
      build(reliable_desc(0x10, 9, 1, max_payload, QRV_CRC_32C), QRV_TRANSPORT_BULK, 2070, wire),
      QRV_OK);
  EXPECT_EQ(wire[0], 0x08);
  EXPECT_EQ(wire[1], 0x14);
  // Stream capacity is the COBS worst case plus the delimiter. The result is decoded and parsed
  // back to prove the full payload survives.
  const std::size_t bound = qrv_cobs_max_encoded(2068) + 1;
  ASSERT_EQ(
      build(reliable_desc(0x10, 9, 1, max_payload, QRV_CRC_32C), QRV_TRANSPORT_STREAM, bound, wire),
      QRV_OK);
  QrvFrameHeader h{};
  const Bytes raw = unwrap(QRV_TRANSPORT_STREAM, wire);
  ASSERT_EQ(qrv_frame_parse(raw.data(), raw.size(), QRV_CRC_32C, &h), QRV_OK);
  EXPECT_EQ(h.payload_length, 2048u);
  // An empty unreliable payload still makes a valid 4-byte frame.
  ASSERT_EQ(build(data_desc(0x10, {}), QRV_TRANSPORT_DATAGRAM, 4, wire), QRV_OK);
  EXPECT_EQ(wire, hex("A4 00 00 10"));
}

// The parser copies nothing: payload and trailer point into the input, here at offsets 16 and 18
// with CRC-32C.
TEST(FrameParse, GoldenVectors) {
  const Bytes reliable = hex("A5 00 62 15 01 02 03 04 05 06 07 08 00 00 00 00 08 07 A5 3E 84 66");
  QrvFrameHeader h{};
  ASSERT_EQ(qrv_frame_parse(reliable.data(), reliable.size(), QRV_CRC_32C, &h), QRV_OK);
  EXPECT_EQ(h.kind, QRV_FRAME_KIND_DATA);
  EXPECT_EQ(h.ack_requested, 1);
  EXPECT_EQ(h.message_type, 0x6215);
  EXPECT_EQ(h.session_id, 0x0102030405060708ull);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.crc_mode, QRV_CRC_32C);
  EXPECT_EQ(h.payload, reliable.data() + 16);
  EXPECT_EQ(h.payload_length, 2u);
  EXPECT_EQ(h.trailer, reliable.data() + 18);
  EXPECT_EQ(h.trailer_length, 4u);
  EXPECT_EQ(h.frame_length, reliable.size());

  // Without CRC the trailer bytes are simply payload.
  ASSERT_EQ(qrv_frame_parse(reliable.data(), reliable.size(), QRV_CRC_NONE, &h), QRV_OK);
  EXPECT_EQ(h.payload_length, 6u);
  EXPECT_EQ(h.trailer, nullptr);
  EXPECT_EQ(h.trailer_length, 0u);

  // Decoded in place without the delimiter, then parsed over the decoded length only. Unreliable
  // frames report session and sequence as 0.
  Bytes stream = hex("02 A4 04 63 01 11 02 22");
  std::size_t n = 0;
  ASSERT_EQ(qrv_cobs_decode(stream.data(), stream.size(), &n), QRV_OK);
  ASSERT_EQ(qrv_frame_parse(stream.data(), n, QRV_CRC_NONE, &h), QRV_OK);
  EXPECT_EQ(h.kind, QRV_FRAME_KIND_DATA);
  EXPECT_EQ(h.ack_requested, 0);
  EXPECT_EQ(h.message_type, 0x6301);
  EXPECT_EQ(h.session_id, 0u);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(Bytes(h.payload, h.payload + h.payload_length), hex("11 00 22"));

  const Bytes ack = hex("A6 00 00 00 01 02 03 04 05 06 07 08 00 00 00 05");
  ASSERT_EQ(qrv_frame_parse(ack.data(), ack.size(), QRV_CRC_NONE, &h), QRV_OK);
  EXPECT_EQ(h.kind, QRV_FRAME_KIND_ACK);
  EXPECT_EQ(h.ack_requested, 0);
  EXPECT_EQ(h.sequence, 5u);
  EXPECT_EQ(h.payload_length, 0u);
}

TEST(FrameParse, Refusals) {
  const Bytes sid = hex("01 02 03 04 05 06 07 08");
  const Bytes zero_sid(8, 0);
  const Bytes seq = hex("00 00 00 01");
  // One byte over the 2048 payload limit. The copy also sets the second header byte, which the
  // later case must still report as too large, so size is checked first.
  Bytes too_big = cat({hex("A4 00 63 01"), Bytes(2049, 0x11)});
  Bytes too_big_reserved = too_big;
  too_big_reserved[1] = 1;
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t crc;
    int rc;
  };
  // Truncation and field errors are MALFORMED, wire kind 3 is UNSUPPORTED and bad versions are
  // VERSION. An unknown CRC mode is the caller's ARGUMENT error. The magic before version and
  // version before kind cases pin down that order.
  const Case cases[] = {
      {"3 bytes", hex("A4 00 63"), 0, QRV_ERR_MALFORMED},
      {"short for crc32c", hex("A4 00 63 01 11 22 33"), 2, QRV_ERR_MALFORMED},
      {"type 0", hex("A4 00 00 00"), 0, QRV_ERR_MALFORMED},
      {"wire kind 3", hex("A7 00 63 01"), 0, QRV_ERR_UNSUPPORTED},
      {"version 0", hex("A0 00 63 01"), 0, QRV_ERR_VERSION},
      {"version 2", hex("A8 00 63 01"), 0, QRV_ERR_VERSION},
      {"magic B", hex("B4 00 63 01"), 0, QRV_ERR_MALFORMED},
      {"magic before version", hex("B0 00 63 01"), 0, QRV_ERR_MALFORMED},
      {"version before kind", hex("A3 00 63 01"), 0, QRV_ERR_VERSION},
      {"short 16-byte header", cat({hex("A5 00 63 01"), sid}), 0, QRV_ERR_MALFORMED},
      {"short ack with crc16", cat({hex("A6 00 00 00"), sid, seq}), 1, QRV_ERR_MALFORMED},
      {"payload 2049", too_big, 0, QRV_ERR_PAYLOAD_TOO_LARGE},
      {"payload size before reserved byte", too_big_reserved, 0, QRV_ERR_PAYLOAD_TOO_LARGE},
      {"reserved byte", hex("A4 01 63 01"), 0, QRV_ERR_MALFORMED},
      {"reliable session 0", cat({hex("A5 00 63 01"), zero_sid, seq}), 0, QRV_ERR_MALFORMED},
      {"reliable type 0", cat({hex("A5 00 00 00"), sid, seq}), 0, QRV_ERR_MALFORMED},
      {"ack session 0", cat({hex("A6 00 00 00"), zero_sid, seq}), 0, QRV_ERR_MALFORMED},
      {"ack with type", cat({hex("A6 00 00 01"), sid, seq}), 0, QRV_ERR_MALFORMED},
      {"ack with payload", cat({hex("A6 00 00 00"), sid, seq, hex("11")}), 0, QRV_ERR_MALFORMED},
      {"crc mode 3", hex("A4 00 63 01"), 3, QRV_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    QrvFrameHeader h{};
    EXPECT_EQ(parse(c.frame, c.crc, &h), c.rc) << c.name;
  }
  const Bytes ok = hex("A4 00 63 01");
  QrvFrameHeader h{};
  // A null input is refused even with length 0, and a null header pointer is refused as well.
  EXPECT_EQ(qrv_frame_parse(nullptr, 4, 0, &h), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_frame_parse(nullptr, 0, 0, &h), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_frame_parse(ok.data(), ok.size(), 0, nullptr), QRV_ERR_ARGUMENT);
  // A valid reliable frame with sequence 0 is fine (see the golden vectors); 2,048 bytes is the
  // limit.
  const Bytes limit = cat({hex("A4 00 63 01"), Bytes(2048, 0x11)});
  EXPECT_EQ(parse(limit, 0, &h), QRV_OK);
}

// Each flip of one bit from offset 12 to the end must surface as a CRC error. That range is the
// sequence, the payload and the trailer, where the CRC is the only thing that can catch the flip.
TEST(FrameParse, EveryFlippedBitBreaksTheCrc) {
  const Bytes payload = hex("10 20 00 30 40");
  for (std::uint32_t crc : {QRV_CRC_16, QRV_CRC_32C}) {
    Bytes frame;
    ASSERT_EQ(
        build(reliable_desc(0x6215, 0x99, 3, payload, crc), QRV_TRANSPORT_DATAGRAM, 64, frame),
        QRV_OK);
    // Sequence, payload and trailer bytes: flipping them keeps the frame well formed otherwise.
    for (std::size_t i = 12; i < frame.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = frame;
        bad[i] ^= static_cast<std::uint8_t>(1u << bit);
        QrvFrameHeader h{};
        EXPECT_EQ(parse(bad, crc, &h), QRV_ERR_CRC) << crc << " " << i << ":" << bit;
      }
    }
  }
}

// Each byte is zero with probability zero_percent/100 and otherwise uniform in 1..255, so 0
// percent gives runs with no zero at all.
Bytes random_payload(std::mt19937& rng, std::size_t n, int zero_percent) {
  Bytes p(n);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> pct(0, 99);
  for (auto& b : p) b = pct(rng) < zero_percent ? 0 : static_cast<std::uint8_t>(byte(rng));
  return p;
}

// Payload shapes that stress COBS block boundaries: non-zero runs around the 254-byte block size.
std::vector<Bytes> payload_shapes(std::mt19937& rng) {
  // Fixed shapes: empty, a single zero, all zeros and a maximum non-zero run. Runs of 253, 254 and
  // 255 bytes then appear alone, between zeros and split by a zero, followed by random lengths
  // with sparse and dense zeros.
  std::vector<Bytes> shapes = {{}, {0x00}, Bytes(300, 0x00), Bytes(2048, 0x7F)};
  for (std::size_t run : {253u, 254u, 255u}) {
    shapes.push_back(random_payload(rng, run, 0));
    shapes.push_back(cat({{0x00}, random_payload(rng, run, 0), {0x00}}));
    shapes.push_back(cat({random_payload(rng, run, 0), {0x00}, random_payload(rng, run, 0)}));
  }
  for (std::size_t n : {1u, 17u, 256u, 509u, 1000u, 2048u}) {
    shapes.push_back(random_payload(rng, n, 3));
    shapes.push_back(random_payload(rng, n, 40));
  }
  return shapes;
}

TEST(FrameRoundTrip, EveryModeKindAndFlag) {
  // Fixed seed, so a failure repeats with the same payloads, sessions and sequences.
  std::mt19937 rng(20261215);
  const std::vector<Bytes> shapes = payload_shapes(rng);
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    for (std::uint32_t crc : {0u, 1u, 2u}) {
      for (int variant = 0; variant < 3; ++variant) {  // unreliable data, reliable data, ack
        for (const Bytes& payload : shapes) {
          // Acks cannot carry a payload, so they run only with the empty shape.
          if (variant == 2 && !payload.empty()) continue;
          const std::uint64_t sid =
              std::uniform_int_distribution<std::uint64_t>(1, UINT64_MAX)(rng);
          const std::uint32_t seq = static_cast<std::uint32_t>(rng());
          const std::uint16_t type = static_cast<std::uint16_t>(1 + rng() % 0xFFFF);
          const QrvFrameDesc d = variant == 0   ? data_desc(type, payload, crc)
                                 : variant == 1 ? reliable_desc(type, sid, seq, payload, crc)
                                                : ack_desc(sid, seq, crc);
          const std::string where = "mode " + std::to_string(mode) + " crc " + std::to_string(crc) +
                                    " variant " + std::to_string(variant) + " n " +
                                    std::to_string(payload.size());
          const std::size_t head = variant == 0 ? 4 : 16;
          const std::size_t frame_len = head + payload.size() + qrv_crc_size(crc);
          // Stream needs the COBS worst case plus the delimiter, datagram the exact frame, and
          // bulk the frame plus the two-byte prefix.
          const std::size_t bound = mode == 0   ? qrv_cobs_max_encoded(frame_len) + 1
                                    : mode == 1 ? frame_len
                                                : frame_len + 2;
          Bytes wire;
          ASSERT_EQ(build(d, mode, bound, wire), QRV_OK) << where;
          // The exact length is the smallest capacity that builds, and builds the same bytes
          // (in stream form the builder then counts the encoding before it writes).
          Bytes scratch;
          ASSERT_EQ(build(d, mode, wire.size() - 1, scratch), QRV_ERR_BUFFER_TOO_SMALL) << where;
          ASSERT_EQ(build(d, mode, wire.size(), scratch), QRV_OK) << where;
          EXPECT_EQ(scratch, wire) << where;

          const Bytes raw = unwrap(mode, wire);
          ASSERT_EQ(raw.size(), frame_len) << where;
          if (mode == 0) {
            // Stream output must match the independent encoder byte for byte, not just decode
            // correctly.
            EXPECT_EQ(wire, reference_cobs(raw)) << where;
          }
          GuardedBuffer guarded_raw(raw);
          QrvFrameHeader h{};
          // Unreliable frames must read back session and sequence as 0 and acks type 0, whatever
          // the descriptor held.
          ASSERT_EQ(qrv_frame_parse(guarded_raw.data(), raw.size(), crc, &h), QRV_OK) << where;
          EXPECT_EQ(h.kind, variant == 2 ? QRV_FRAME_KIND_ACK : QRV_FRAME_KIND_DATA) << where;
          EXPECT_EQ(h.ack_requested, variant == 1 ? 1 : 0) << where;
          EXPECT_EQ(h.message_type, variant == 2 ? 0 : type) << where;
          EXPECT_EQ(h.session_id, variant == 0 ? 0 : sid) << where;
          EXPECT_EQ(h.sequence, variant == 0 ? 0 : seq) << where;
          EXPECT_EQ(Bytes(h.payload, h.payload + h.payload_length), payload) << where;
          EXPECT_EQ(h.trailer_length, qrv_crc_size(crc)) << where;
        }
      }
    }
  }
}

// The builder may be handed a payload that already lies in its destination: wherever it lies,
// the output must equal a build from a separate copy.
TEST(FrameBuild, PayloadInsideDestination) {
  // Expected output comes from a build with a separate payload copy, and each overlapping build
  // must reproduce it exactly.
  std::mt19937 rng(7);
  std::vector<Bytes> payloads;
  for (std::size_t run : {253u, 254u, 255u}) payloads.push_back(random_payload(rng, run, 0));
  payloads.push_back(cat({random_payload(rng, 254, 0), {0x00}, random_payload(rng, 300, 0)}));
  payloads.push_back(random_payload(rng, 256, 10));
  payloads.push_back(Bytes(600, 0x00));
  for (std::uint32_t mode : {0u, 1u, 2u}) {
    for (std::uint32_t crc : {0u, 1u, 2u}) {
      for (int reliable = 0; reliable < 2; ++reliable) {
        for (const Bytes& payload : payloads) {
          const std::size_t head = reliable ? 16 : 4;
          const std::size_t frame_len = head + payload.size() + qrv_crc_size(crc);
          // Eight spare bytes beyond the stream bound leave room for offsets past the written
          // frame.
          const std::size_t capacity = qrv_cobs_max_encoded(frame_len) + 1 + 8;
          QrvFrameDesc d = reliable ? reliable_desc(0x6001, 5, 6, payload, crc)
                                    : data_desc(0x6001, payload, crc);
          Bytes expected;
          ASSERT_EQ(build(d, mode, capacity, expected), QRV_OK);

          // In stream mode the delimiter is excluded, so encoded counts the COBS bytes only.
          std::size_t encoded = mode == 0 ? expected.size() - 1 : expected.size();
          std::vector<std::size_t> offsets = {0, 1, head, head + (mode == 2 ? 2 : 0),
                                              capacity - payload.size()};
          if (encoded + payload.size() <= capacity)
            offsets.push_back(encoded);                                  // just past the frame
          if (mode == 0) offsets.push_back(encoded - frame_len + head);  // the encoder's own spot
          for (std::size_t off : offsets) {
            // Offsets whose payload copy would not fit in the buffer are skipped.
            if (off + payload.size() > capacity) continue;
            Bytes dst(capacity, 0xEE);
            // Bytes outside the payload keep the 0xEE fill, so anything the builder reads there
            // would change the output.
            std::memcpy(dst.data() + off, payload.data(), payload.size());
            d.payload = dst.data() + off;
            std::size_t n = 0;
            ASSERT_EQ(qrv_frame_build(&d, mode, dst.data(), dst.size(), &n), QRV_OK) << off;
            EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n)), expected)
                << "mode " << mode << " crc " << crc << " reliable " << reliable << " n "
                << payload.size() << " offset " << off;
          }
        }
      }
    }
  }
}

}  // namespace
