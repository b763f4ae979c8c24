/*
 * Builds and checks link frames. qrv_frame_build validates a descriptor, assembles the header in a
 * local array, and computes the CRC over header then payload before any byte of the destination is
 * written. It then emits the frame in one of three wire forms: COBS-encoded with a zero delimiter,
 * raw, or raw behind a 2-byte length. Stream output uses a one-pass COBS encoder when the
 * worst-case encoding fits and the payload lies outside it; otherwise it counts the exact encoded
 * length and encodes forward with moves. qrv_frame_parse checks only the raw form and points its
 * results into the caller's buffer.
 */
#include "link/core/qrv_frame.h"

#include <cstring>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_crc.h"

namespace {

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint64_t get_be64(const std::uint8_t* p) {
  return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}

// The bytes of p[0, n) that join the current COBS block (whose code is `code`): up to the next
// zero, which then ends the block (*zero set), or up to the block's 254-byte limit.
std::size_t block_run(const std::uint8_t* p, std::size_t n, std::size_t code, bool* zero) {
  // code counts the open block's code byte plus its data bytes, so a block holds at most 254 data
  // bytes: with code 1 the room is 254, with code 200 it is 55.
  const std::size_t room = 0xFF - code;
  const std::size_t k = n < room ? n : room;
  // Only the first k bytes are searched, so a zero beyond the block's room is left for a later
  // block.
  const void* hit = std::memchr(p, 0, k);
  *zero = hit != nullptr;
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p) : k;
}

// Exact COBS length of a byte sequence fed in pieces, delimiter excluded.
struct CobsCounter {
  std::size_t length = 1;  // the first block's code byte
  std::size_t code = 1;

  // Example: the bytes 11 00 22 give a run of 1 (length 2), the zero opens a new block (length 3),
  // then a run of 1 (length 4), matching the encoding 02 11 02 22. Pieces may split anywhere
  // because code carries across calls.
  void feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      bool zero = false;
      const std::size_t run = block_run(p, n, code, &zero);
      length += run;
      code += run;
      p += run;
      n -= run;
      if (zero) {  // the zero becomes the next block's code byte
        ++length;
        code = 1;
        ++p;
        --n;
      } else if (code == 0xFF) {
        ++length;
        code = 1;
      }
    }
  }
};

// Forward COBS encoder fed in pieces. The write position never passes the read position of a
// payload placed at the end of the encoded region, so it may encode a payload lying in dst.
struct CobsWriter {
  std::uint8_t* dst;
  // out is the next write offset and starts at 1 because offset 0 is held for the first code byte;
  // code_at is the offset reserved for the open block's code, filled only when the block closes.
  std::size_t out = 1;
  std::size_t code_at = 0;
  std::size_t code = 1;

  // Stores the finished block's code in its reserved byte and reserves the byte at out for the
  // next block's code, which is why out advances by one here.
  void close_block() {
    dst[code_at] = static_cast<std::uint8_t>(code);
    code_at = out++;
    code = 1;
  }

  void feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      bool zero = false;
      const std::size_t run = block_run(p, n, code, &zero);
      // memmove rather than memcpy because, once the payload has been moved into dst, its bytes
      // and the write position can overlap.
      std::memmove(dst + out, p, run);
      out += run;
      code += run;
      p += run;
      n -= run;
      if (zero) {
        close_block();
        ++p;
        --n;
      } else if (code == 0xFF) {
        close_block();
      }
    }
  }

  // The last block stays open until here; its code is stored and the encoded length is returned
  // without the delimiter, which the caller writes at dst[out].
  std::size_t finish() {
    dst[code_at] = static_cast<std::uint8_t>(code);
    return out;
  }
};

// One-pass COBS encoder for a destination that has room for the largest encoding and does not
// overlap the input: no counting pass, no search, one test per byte.
struct CobsLoop {
  // code_at points at the open block's placeholder byte and out at the next data byte; built as
  // {dst, dst + 1}, so dst[0] is the first placeholder.
  std::uint8_t* code_at;
  std::uint8_t* out;
  std::uint8_t code = 1;

  void feed(const std::uint8_t* p, std::size_t n) {
    // The members are copied into locals for the loop and stored back at the end, so consecutive
    // feed calls continue one encoding.
    std::uint8_t* o = out;
    std::uint8_t* at = code_at;
    std::uint8_t c = code;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p[i];
      // A zero is not copied: the open block's code is stored and the byte at o becomes the next
      // placeholder.
      if (b == 0) {
        *at = c;
        at = o++;
        c = 1;
        continue;
      }
      *o++ = b;
      // After 254 data bytes c reaches 0xFF and the block is closed even though the input had no
      // zero there.
      if (++c == 0xFF) {
        *at = c;
        at = o++;
        c = 1;
      }
    }
    out = o;
    code_at = at;
    code = c;
  }
};

// The half-open ranges [a, a + a_len) and [b, b + b_len) are compared as integer addresses; they
// meet when each starts before the other ends.
bool overlaps(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

// Copies header, payload and trailer into the raw frame at dst; the payload moves first because
// it may already lie anywhere in the destination.
void write_raw(std::uint8_t* dst, const std::uint8_t* head, std::size_t head_len,
               const std::uint8_t* payload, std::size_t payload_len, const std::uint8_t* trailer,
               std::size_t trailer_len) {
  // A payload already sitting at dst + head_len is left in place; otherwise it is moved before the
  // header and trailer copies, which could land on its bytes.
  if (payload_len != 0 && payload != dst + head_len)
    std::memmove(dst + head_len, payload, payload_len);
  std::memcpy(dst, head, head_len);
  if (trailer_len != 0) std::memcpy(dst + head_len + payload_len, trailer, trailer_len);
}

}  // namespace

// Unknown modes give 0 here, so callers that need a valid mode test it first.
std::size_t qrv_crc_size(std::uint32_t crc_mode) {
  return crc_mode == QRV_CRC_16 ? 2 : crc_mode == QRV_CRC_32C ? 4 : 0;
}

std::size_t qrv_frame_header_size(std::uint32_t kind, std::uint32_t ack_requested) {
  if (kind == QRV_FRAME_KIND_DATA && ack_requested <= 1)
    return ack_requested ? QRV_FRAME_LONG_HEADER : QRV_FRAME_SHORT_HEADER;
  if (kind == QRV_FRAME_KIND_ACK && ack_requested == 0) return QRV_FRAME_LONG_HEADER;
  return 0;
}

std::size_t qrv_frame_max_size(std::size_t max_payload, std::uint32_t crc_mode) {
  if (crc_mode > QRV_CRC_32C) return 0;
  const std::size_t fixed = QRV_FRAME_LONG_HEADER + qrv_crc_size(crc_mode);
  // Guards fixed + max_payload against wrapping size_t; with CRC-32C fixed is 20, so a max_payload
  // of 2048 gives 2068.
  if (max_payload > SIZE_MAX - fixed) return 0;
  return fixed + max_payload;
}

std::size_t qrv_frame_ack_wire_size(std::uint32_t transport_mode, std::uint32_t crc_mode) {
  if (transport_mode > QRV_TRANSPORT_BULK || crc_mode > QRV_CRC_32C) return 0;
  const std::size_t frame = QRV_FRAME_LONG_HEADER + qrv_crc_size(crc_mode);
  // Example with CRC-32C: the frame is 20 bytes, so a datagram acknowledgement is 20 bytes and a
  // bulk one 22 with its length prefix; the stream size adds the zero delimiter to the COBS bound.
  switch (transport_mode) {
    case QRV_TRANSPORT_STREAM:
      return qrv_cobs_max_encoded(frame) + 1;
    case QRV_TRANSPORT_DATAGRAM:
      return frame;
    default:
      return frame + 2;
  }
}

int qrv_frame_build(const QrvFrameDesc* desc, std::uint32_t transport_mode, std::uint8_t* dst,
                    std::size_t capacity, std::size_t* out_wire_length) {
  // out_wire_length is tested and zeroed before anything else so that every later failure leaves
  // it at 0.
  if (out_wire_length == nullptr) return QRV_ERR_ARGUMENT;
  *out_wire_length = 0;
  if (desc == nullptr) return QRV_ERR_ARGUMENT;
  if (desc->payload_length != 0 && desc->payload == nullptr) return QRV_ERR_ARGUMENT;
  if (transport_mode > QRV_TRANSPORT_BULK || desc->crc_mode > QRV_CRC_32C) return QRV_ERR_ARGUMENT;

  std::uint32_t wire_kind;
  if (desc->kind == QRV_FRAME_KIND_DATA) {
    if (desc->message_type == 0 || desc->ack_requested > 1) return QRV_ERR_ARGUMENT;
    if (desc->ack_requested == 1 && desc->session_id == 0) return QRV_ERR_ARGUMENT;
    if (desc->payload_length > QRV_FRAME_MAX_PAYLOAD) return QRV_ERR_TOO_LARGE;
    wire_kind = desc->ack_requested ? QRV_WIRE_DATA_ACK : QRV_WIRE_DATA;
  } else if (desc->kind == QRV_FRAME_KIND_ACK) {
    if (desc->message_type != 0 || desc->payload_length != 0) return QRV_ERR_ARGUMENT;
    if (desc->ack_requested != 0 || desc->session_id == 0) return QRV_ERR_ARGUMENT;
    wire_kind = QRV_WIRE_ACK;
  } else {
    return QRV_ERR_MALFORMED;
  }

  const std::size_t head_len =
      wire_kind == QRV_WIRE_DATA ? QRV_FRAME_SHORT_HEADER : QRV_FRAME_LONG_HEADER;
  const std::size_t payload_len = static_cast<std::size_t>(desc->payload_length);
  const std::size_t crc_len = qrv_crc_size(desc->crc_mode);
  const std::size_t frame_len = head_len + payload_len + crc_len;
  if (frame_len == 0 || frame_len > QRV_FRAME_MAX_SIZE) return QRV_ERR_TOO_LARGE;

  // The header is built on the stack, so only the payload can lie in dst; the encoders read header
  // and trailer from these local arrays.
  std::uint8_t head[QRV_FRAME_LONG_HEADER];
  // Byte 0 packs the magic nibble, the version in bits 2-3 and the wire kind in bits 0-1; the
  // 4-byte header stops after the message type.
  head[0] = static_cast<std::uint8_t>(QRV_FRAME_MAGIC | (QRV_FRAME_VERSION << 2) | wire_kind);
  head[1] = 0;
  put_be16(head + 2, desc->message_type);
  if (head_len == QRV_FRAME_LONG_HEADER) {
    put_be64(head + 4, desc->session_id);
    put_be32(head + 12, desc->sequence);
  }

  const std::uint8_t* payload = desc->payload;
  std::uint8_t trailer[4];
  // The CRC is run over header then payload in two pieces and finished before dst is touched,
  // because a payload lying in dst may be moved or overwritten by the encoding. The ~ is CRC-32C's
  // final XOR; CRC-16 has none. With no CRC, crc_len is 0 and the trailer is never read.
  if (desc->crc_mode == QRV_CRC_16) {
    std::uint16_t reg = qrv_crc16_update(0xFFFFu, head, head_len);
    reg = qrv_crc16_update(reg, payload, payload_len);
    put_be16(trailer, reg);
  } else if (desc->crc_mode == QRV_CRC_32C) {
    std::uint32_t reg = qrv_crc32c_update(0xFFFFFFFFu, head, head_len);
    reg = qrv_crc32c_update(reg, payload, payload_len);
    put_be32(trailer, ~reg);
  }

  switch (transport_mode) {
    case QRV_TRANSPORT_STREAM: {
      // With room for the largest encoding and a payload outside it, the frame is encoded in one
      // pass; otherwise its exact length is counted first (the capacity check needs it, and a
      // payload inside the destination must be moved behind the encoded region).
      const std::size_t bound = qrv_cobs_max_encoded(frame_len);
      // capacity > bound leaves room for the worst-case encoding plus the delimiter; the overlap
      // test covers those bound + 1 bytes because CobsLoop copies without moves and could
      // overwrite payload bytes before reading them.
      if (dst != nullptr && capacity > bound &&
          (payload_len == 0 || !overlaps(payload, payload_len, dst, bound + 1))) {
        CobsLoop loop{dst, dst + 1};
        loop.feed(head, head_len);
        if (payload_len != 0) loop.feed(payload, payload_len);
        loop.feed(trailer, crc_len);
        *loop.code_at = loop.code;
        *loop.out = 0;
        *out_wire_length = static_cast<std::size_t>(loop.out - dst) + 1;
        // loop.out is one past the last encoded byte, where the delimiter went, so the wire length
        // is the encoded bytes plus that delimiter.
        return QRV_OK;
      }
      CobsCounter counter;
      counter.feed(head, head_len);
      if (payload_len != 0) counter.feed(payload, payload_len);
      counter.feed(trailer, crc_len);
      const std::size_t encoded = counter.length;
      // Capacity is tested before dst, so a null dst with too small a capacity reports
      // QRV_ERR_BUFFER_TOO_SMALL rather than QRV_ERR_ARGUMENT.
      if (capacity < encoded + 1) return QRV_ERR_BUFFER_TOO_SMALL;
      if (dst == nullptr) return QRV_ERR_ARGUMENT;
      if (payload_len != 0 && overlaps(payload, payload_len, dst, encoded)) {
        // The payload goes where it would sit if the raw frame ended at dst + encoded, so each
        // encoded byte lands at or before the raw byte it comes from. Example: frame_len 100,
        // encoded 101 and head_len 16 put the payload at dst + 17.
        std::uint8_t* moved = dst + encoded - frame_len + head_len;
        std::memmove(moved, payload, payload_len);
        payload = moved;
      }
      CobsWriter writer{dst};
      writer.feed(head, head_len);
      if (payload_len != 0) writer.feed(payload, payload_len);
      writer.feed(trailer, crc_len);
      const std::size_t written = writer.finish();
      dst[written] = 0;
      *out_wire_length = written + 1;
      return QRV_OK;
    }
    case QRV_TRANSPORT_DATAGRAM:
      if (capacity < frame_len) return QRV_ERR_BUFFER_TOO_SMALL;
      if (dst == nullptr) return QRV_ERR_ARGUMENT;
      write_raw(dst, head, head_len, payload, payload_len, trailer, crc_len);
      *out_wire_length = frame_len;
      return QRV_OK;
    default:
      // Bulk puts a big-endian 16-bit length ahead of the raw frame; frame_len is at most 2,068,
      // so it fits.
      if (capacity < frame_len + 2) return QRV_ERR_BUFFER_TOO_SMALL;
      if (dst == nullptr) return QRV_ERR_ARGUMENT;
      write_raw(dst + 2, head, head_len, payload, payload_len, trailer, crc_len);
      // The prefix is written only after write_raw, so a payload lying in dst's first two bytes
      // has already been moved before they are overwritten.
      put_be16(dst, static_cast<std::uint16_t>(frame_len));
      *out_wire_length = frame_len + 2;
      return QRV_OK;
  }
}

int qrv_frame_parse(const std::uint8_t* data, std::size_t length, std::uint32_t crc_mode,
                    QrvFrameHeader* out) {
  if (out == nullptr || data == nullptr || crc_mode > QRV_CRC_32C) return QRV_ERR_ARGUMENT;
  const std::size_t crc_len = qrv_crc_size(crc_mode);
  // This first test asks only for the short header plus trailer, enough to read byte 0; the
  // second, once the kind is known, asks for the full header. Example with CRC-16: 6 bytes pass
  // here, but wire kind 1 then needs 18.
  if (length < crc_len + QRV_FRAME_SHORT_HEADER) return QRV_ERR_MALFORMED;
  const std::uint8_t b0 = data[0];
  if ((b0 & 0xF0u) != QRV_FRAME_MAGIC) return QRV_ERR_MALFORMED;
  if (((b0 >> 2) & 0x3u) != QRV_FRAME_VERSION) return QRV_ERR_VERSION;
  const std::uint32_t wire_kind = b0 & 0x3u;
  if (wire_kind == QRV_WIRE_INVALID) return QRV_ERR_UNSUPPORTED;
  const std::size_t head_len =
      wire_kind == QRV_WIRE_DATA ? QRV_FRAME_SHORT_HEADER : QRV_FRAME_LONG_HEADER;
  if (length < crc_len + head_len) return QRV_ERR_MALFORMED;
  // Cannot wrap: the test just above guarantees length covers header and trailer.
  const std::size_t payload_len = length - head_len - crc_len;
  if (payload_len > QRV_FRAME_MAX_PAYLOAD) return QRV_ERR_PAYLOAD_TOO_LARGE;
  if (data[1] != 0) return QRV_ERR_MALFORMED;

  const std::uint16_t message_type = get_be16(data + 2);
  std::uint64_t session_id = 0;
  std::uint32_t sequence = 0;
  if (head_len == QRV_FRAME_LONG_HEADER) {
    session_id = get_be64(data + 4);
    sequence = get_be32(data + 12);
  }
  if (wire_kind != QRV_WIRE_ACK) {
    if (message_type == 0) return QRV_ERR_MALFORMED;
    if (wire_kind == QRV_WIRE_DATA_ACK && session_id == 0) return QRV_ERR_MALFORMED;
  } else {
    if (message_type != 0 || payload_len != 0) return QRV_ERR_MALFORMED;
    if (session_id == 0) return QRV_ERR_MALFORMED;
  }

  // The CRC is checked last, so a structurally bad frame reports its structure error even when the
  // CRC also fails. The one-shot functions apply the same initial value, and for CRC-32C the same
  // final XOR, that the builder applied by hand.
  const std::size_t covered = length - crc_len;
  if (crc_mode == QRV_CRC_16 && get_be16(data + covered) != qrv_crc16(data, covered))
    return QRV_ERR_CRC;
  if (crc_mode == QRV_CRC_32C && get_be32(data + covered) != qrv_crc32c(data, covered))
    return QRV_ERR_CRC;

  // Wire kinds 0 and 1 both become data; the acknowledgement request survives only in
  // ack_requested.
  out->kind = wire_kind == QRV_WIRE_ACK ? QRV_FRAME_KIND_ACK : QRV_FRAME_KIND_DATA;
  out->ack_requested = wire_kind == QRV_WIRE_DATA_ACK ? 1 : 0;
  out->message_type = message_type;
  out->session_id = session_id;
  out->sequence = sequence;
  out->crc_mode = crc_mode;
  // Payload and trailer point into data, so they are valid only as long as the caller keeps that
  // buffer.
  out->payload = data + head_len;
  out->payload_length = payload_len;
  out->trailer = crc_len != 0 ? data + covered : nullptr;
  out->trailer_length = crc_len;
  out->frame_length = length;
  return QRV_OK;
}
