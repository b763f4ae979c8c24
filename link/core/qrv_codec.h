// Table-driven message codec.
//
// A message is a plain record described by a QrvMessageDescriptor. One generic decoder, encoder
// and size function serve every message. The wire form is tag-and-value: a tag is the varint of
// (field number * 8 + wire type); varints are base-128, least significant group first, and must
// be minimal; fixed-width values are big-endian; signed values and enums are zigzag-coded; fixed
// arrays travel as one length-delimited blob; strings are strict UTF-8; a field met twice is an
// error.
//
// Nothing is allocated. Decoded strings and byte strings are views into the input buffer: they are
// valid only while that buffer is, so a consumer that keeps them must copy them first.
#pragma once

#include <cstddef>
#include <cstdint>

enum QrvCodecStatus : std::int32_t {
  QRV_CODEC_OK = 0,
  QRV_CODEC_MALFORMED = 1,         // truncated input, non-minimal varint, bad tag, bad blob length
  QRV_CODEC_OVERFLOW = 2,          // varint too long, value too wide for its field, size overflow
  QRV_CODEC_NO_SPACE = 3,          // repeated field full (decode), encode buffer too small
  QRV_CODEC_WIRE_MISMATCH = 4,     // a known field arrived with another wire type
  QRV_CODEC_DUPLICATE = 5,         // a single field or fixed array arrived twice
  QRV_CODEC_BAD_UTF8 = 6,          // a string failed the UTF-8 check
  QRV_CODEC_INVALID = 7,           // bad argument, bool above 1, too long, unsupported type
  QRV_CODEC_MISSING_REQUIRED = 8,  // a required field is absent
};

enum QrvFieldLabel : std::uint8_t {
  QRV_LABEL_SINGLE = 0,       // optional or required, with a presence flag
  QRV_LABEL_REPEATED = 1,     // one tag and value per element, caller-supplied element array
  QRV_LABEL_FIXED_ARRAY = 2,  // exactly array_length fixed-width elements as one blob
};

enum QrvFieldType : std::uint8_t {
  QRV_TYPE_BOOL = 3,
  QRV_TYPE_UINT8 = 4,
  QRV_TYPE_UINT16 = 5,
  QRV_TYPE_UINT32 = 6,
  QRV_TYPE_UINT64 = 7,
  QRV_TYPE_SINT8 = 8,
  QRV_TYPE_SINT16 = 9,
  QRV_TYPE_SINT32 = 10,
  QRV_TYPE_SINT64 = 11,
  QRV_TYPE_FIXED32 = 12,
  QRV_TYPE_FIXED64 = 13,
  QRV_TYPE_FLOAT = 14,
  QRV_TYPE_DOUBLE = 15,
  QRV_TYPE_BYTES = 16,
  QRV_TYPE_STRING = 17,
  QRV_TYPE_ENUM = 18,
  QRV_TYPE_MESSAGE = 19,
};

enum QrvWireType : std::uint8_t {
  QRV_WIRE_VARINT = 0,
  QRV_WIRE_FIXED64 = 1,
  QRV_WIRE_LENGTH = 2,
  QRV_WIRE_FIXED32 = 5,
};

// The record value of a bytes or string field. Not terminated; after a decode it points into the
// decoded input.
struct QrvView {
  const std::uint8_t* data;
  std::uint64_t length;
};

struct QrvMessageDescriptor;

struct QrvFieldDescriptor {
  std::uint16_t number;  // 1 to 65,535, unique within the message
  std::uint8_t label;    // QrvFieldLabel
  std::uint8_t type;     // QrvFieldType
  std::uint8_t required;
  std::uint64_t value_offset;     // the value; for repeated fields the pointer to the element array
  std::uint64_t presence_offset;  // 8-bit presence flag (single fields and fixed arrays)
  std::uint64_t count_offset;     // repeated only: std::uint64_t element count
  std::uint64_t capacity_offset;  // repeated only: std::uint64_t element capacity
  std::uint64_t element_size;     // bytes of one value in the record
  std::uint64_t array_length;     // fixed arrays: element count
  std::uint16_t max_length;       // bytes and strings; 0 = unlimited
  std::int64_t signed_default;
  std::uint64_t unsigned_default;  // for a string: the default's length
  const char* string_default;
  const QrvMessageDescriptor* message;  // QRV_TYPE_MESSAGE only
};

struct QrvMessageDescriptor {
  const QrvFieldDescriptor* fields;
  std::uint64_t field_count;
};

// Resets a record to the descriptor's defaults: presence flags 0, scalars to their defaults,
// floats 0, views empty (strings: the string default), nested records recursively, repeated
// counts 0 (array pointer and capacity kept). Null arguments: nothing happens.
void qrv_codec_init(const QrvMessageDescriptor* desc, void* record);

// Decodes one message from exactly [data, data + length) into record, which is reset first
// (also for empty input). A failure leaves the record partly filled: use it only after OK.
// Failures: INVALID (null descriptor/record or a descriptor with fields counted but no field
// array, null data with non-zero length, bool above 1, string/bytes above max_length,
// unsupported type, repeated field without array), MALFORMED, OVERFLOW, NO_SPACE (repeated
// field full), WIRE_MISMATCH, DUPLICATE, BAD_UTF8, MISSING_REQUIRED (checked after the whole
// input, nested records included).
QrvCodecStatus qrv_codec_decode(const QrvMessageDescriptor* desc, const std::uint8_t* data,
                                size_t length, void* record);

// The exact byte count qrv_codec_encode will write. Failures: INVALID (null argument, bool above
// 1, view too long or with null data, bad repeated count, unsupported type or fixed-array element
// type, present or not), BAD_UTF8, MISSING_REQUIRED, OVERFLOW.
QrvCodecStatus qrv_codec_encoded_size(const QrvMessageDescriptor* desc, const void* record,
                                      size_t* out_size);

// Writes the record at *cursor and advances it. The caller must have sized the buffer with
// qrv_codec_encoded_size, which also validates the record (lengths and UTF-8 are not checked
// again here). Failures: INVALID (null argument, unsupported type, bool above 1, view without
// data, bad repeated count), OVERFLOW, and a nested record's sizing failure.
QrvCodecStatus qrv_codec_encode(const QrvMessageDescriptor* desc, const void* record,
                                std::uint8_t** cursor);

// Helpers of the generic functions, usable on their own.

// Size of a varint carrying value (1 to 10).
size_t qrv_codec_varint_size(std::uint64_t value);
// Size of one value of a single or repeated field, without its tag. Failures as for
// qrv_codec_encoded_size.
QrvCodecStatus qrv_codec_value_size(const QrvFieldDescriptor* field, const void* value,
                                    size_t* out_size);
// Writes value as a minimal varint.
void qrv_codec_put_varint(std::uint8_t** cursor, std::uint64_t value);
// Writes the low width bytes (4 or 8) of value big-endian.
void qrv_codec_put_fixed(std::uint8_t** cursor, std::uint64_t value, unsigned width);
// Writes one value of a single or repeated field, without its tag. Failures: INVALID.
QrvCodecStatus qrv_codec_put_value(const QrvFieldDescriptor* field, const void* value,
                                   std::uint8_t** cursor);
// Writes a fixed array's blob (length varint and big-endian elements), without its tag.
// Failures: INVALID (element type not fixed32/fixed64/float/double), OVERFLOW.
QrvCodecStatus qrv_codec_put_fixed_array(const QrvFieldDescriptor* field, const void* values,
                                         std::uint8_t** cursor);
// Reads a varint from [*cursor, end) and advances the cursor. Failures: MALFORMED (input ends
// inside it, or not minimal), OVERFLOW (an 11th byte, or a 10th byte above 1).
QrvCodecStatus qrv_codec_get_varint(const std::uint8_t** cursor, const std::uint8_t* end,
                                    std::uint64_t* out);
// Reads one value of a single or repeated field (its tag already consumed) into value and
// advances the cursor. Views point into the input. Failures as for qrv_codec_decode.
QrvCodecStatus qrv_codec_get_value(const QrvFieldDescriptor* field, const std::uint8_t** cursor,
                                   const std::uint8_t* end, void* value);
// Reads a fixed array's blob (length varint and elements) into values. Failures: OVERFLOW
// (length product overflows), MALFORMED (blob length differs, or beyond the input), INVALID
// (element type not fixed32/fixed64/float/double).
QrvCodecStatus qrv_codec_get_fixed_array(const QrvFieldDescriptor* field,
                                         const std::uint8_t** cursor, const std::uint8_t* end,
                                         void* values);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncation.
bool qrv_codec_utf8_valid(const std::uint8_t* data, size_t length);
// Bytes one value of the field's type occupies in a record: 1, 2, 4 or 8 for scalars,
// sizeof(QrvView) for strings and bytes, the field's element size for a nested record; 0 for a
// null field or an unknown type.
std::uint64_t qrv_codec_record_width(const QrvFieldDescriptor* field);
