// Link frames: header, payload and optional CRC trailer, in three wire forms (stream, datagram,
// bulk). Builder and parser are pure: caller storage only, nothing allocated, any thread.
//
// Frame layout (big-endian fields):
//   header byte 0xA<version 1><wire kind>, reserved 0x00, message type (2),
//   [session id (8), sequence (4)]   -- only for wire kinds 1 and 2 (16-byte header)
//   payload (0..2048), CRC trailer (0, 2 or 4 bytes over everything before it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/qrv_link_error.h"

// Two low bits of the header byte.
enum QrvFrameKind : std::uint32_t {
  QRV_WIRE_DATA = 0,      // data, no acknowledgement requested (4-byte header), 0xA4
  QRV_WIRE_DATA_ACK = 1,  // data, acknowledgement requested (16-byte header), 0xA5
  QRV_WIRE_ACK = 2,       // acknowledgement (16-byte header, type 0, no payload), 0xA6
  QRV_WIRE_INVALID = 3,   // 0xA7, always refused
};

enum QrvCrcMode : std::uint32_t {
  QRV_CRC_NONE = 0,
  QRV_CRC_16 = 1,   // CRC-16/CCITT-FALSE, 2-byte trailer
  QRV_CRC_32C = 2,  // CRC-32C, 4-byte trailer
};

enum QrvTransportMode : std::uint32_t {
  QRV_TRANSPORT_STREAM = 0,    // COBS(frame) then 0x00
  QRV_TRANSPORT_DATAGRAM = 1,  // raw frame, one per datagram
  QRV_TRANSPORT_BULK = 2,      // big-endian 16-bit frame length, raw frame, zero padding
};

// Values of QrvFrameDesc::kind and QrvFrameHeader::kind (not the wire kind).
inline constexpr std::uint32_t QRV_FRAME_KIND_DATA = 1;
inline constexpr std::uint32_t QRV_FRAME_KIND_ACK = 2;

inline constexpr std::uint8_t QRV_FRAME_MAGIC = 0xA0;  // high nibble of the header byte
inline constexpr std::uint8_t QRV_FRAME_VERSION = 1;
inline constexpr std::size_t QRV_FRAME_SHORT_HEADER = 4;
inline constexpr std::size_t QRV_FRAME_LONG_HEADER = 16;
inline constexpr std::size_t QRV_FRAME_MAX_PAYLOAD = 2048;
inline constexpr std::size_t QRV_FRAME_MAX_SIZE = 2068;  // 16 + 2048 + 4

struct QrvFrameDesc {
  std::uint32_t kind;           // QRV_FRAME_KIND_DATA or QRV_FRAME_KIND_ACK
  std::uint32_t crc_mode;       // QrvCrcMode
  std::uint8_t ack_requested;   // 0 or 1 (data only)
  std::uint16_t message_type;   // non-zero for data, 0 for acknowledgements
  std::uint64_t session_id;     // 16-byte headers only; never 0 there
  std::uint32_t sequence;       // 16-byte headers only; any value
  const std::uint8_t* payload;  // may be null when payload_length is 0; may lie in the destination
  std::uint64_t payload_length;
};

struct QrvFrameHeader {
  std::uint32_t kind;          // QRV_FRAME_KIND_DATA (wire kinds 0, 1) or QRV_FRAME_KIND_ACK
  std::uint8_t ack_requested;  // 1 for wire kind 1
  std::uint16_t message_type;
  std::uint64_t session_id;     // 0 for a 4-byte header
  std::uint32_t sequence;       // 0 for a 4-byte header
  std::uint32_t crc_mode;       // mode the frame was parsed with
  const std::uint8_t* payload;  // directly behind the header, inside the parsed buffer
  std::uint64_t payload_length;
  const std::uint8_t* trailer;   // null without CRC
  std::uint64_t trailer_length;  // 0, 2 or 4
  std::uint64_t frame_length;    // the parsed length
};

// Builds one frame in the wire form of transport_mode into dst and stores the wire length
// (set to 0 first, left 0 on failure). The payload may already lie in dst: in datagram mode a
// payload at dst + header size (bulk: dst + 2 + header size) is used where it lies.
// Returns:
//   0 success;
//   QRV_ERR_ARGUMENT null out_wire_length, null desc, null payload with a non-zero length,
//     transport or CRC mode above 2; data: message type 0, ack_requested above 1, ack
//     requested with session 0; acknowledgement: non-zero message type or payload,
//     ack_requested set, session 0; null dst (checked after the capacity);
//   QRV_ERR_MALFORMED kind neither data nor acknowledgement;
//   QRV_ERR_TOO_LARGE data payload above 2,048 bytes, or frame above 2,068 bytes;
//   QRV_ERR_BUFFER_TOO_SMALL capacity below the wire length.
int qrv_frame_build(const QrvFrameDesc* desc, std::uint32_t transport_mode, std::uint8_t* dst,
                    std::size_t capacity, std::size_t* out_wire_length);

// Checks one raw frame (a COBS-decoded stream frame, a datagram, or the frame behind a bulk
// length prefix) against crc_mode and fills *out, which points into data. Returns:
//   0 success;
//   QRV_ERR_ARGUMENT null out, null data, CRC mode above 2;
//   QRV_ERR_MALFORMED too short, magic nibble not 0xA, reserved byte not 0, data with type 0
//     or a 16-byte header with session 0, acknowledgement with a type or a payload;
//   QRV_ERR_VERSION version bits not 1;
//   QRV_ERR_UNSUPPORTED wire kind 3;
//   QRV_ERR_PAYLOAD_TOO_LARGE payload above 2,048 bytes;
//   QRV_ERR_CRC CRC trailer mismatch.
int qrv_frame_parse(const std::uint8_t* data, std::size_t length, std::uint32_t crc_mode,
                    QrvFrameHeader* out);

// Trailer size of a CRC mode: 2 for mode 1, 4 for mode 2, 0 for anything else.
std::size_t qrv_crc_size(std::uint32_t crc_mode);

// Header size: 4 for data without, 16 for data with an acknowledgement request, 16 for an
// acknowledgement with the flag 0; 0 for any other combination.
std::size_t qrv_frame_header_size(std::uint32_t kind, std::uint32_t ack_requested);

// Largest raw frame for a payload limit: 16 + max_payload + CRC size; 0 when the CRC mode is
// above 2 or the sum overflows.
std::size_t qrv_frame_max_size(std::size_t max_payload, std::uint32_t crc_mode);

// Wire size of an acknowledgement: stream cobs_max_encoded(16 + crc) + 1, datagram 16 + crc,
// bulk 18 + crc; 0 when either mode is above 2.
std::size_t qrv_frame_ack_wire_size(std::uint32_t transport_mode, std::uint32_t crc_mode);
