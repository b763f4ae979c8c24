// The message catalogue: one plain record, one public descriptor and one type number per message,
// all generated from link/messages/qrv_message_table.h, plus the per-message codec wrappers.
//
// Record layout: for every field in number order, an 8-bit presence flag has_<name> (1 = present)
// followed by the value named as in the table: a scalar, a fixed array, a QrvView for a string,
// or the nested record itself. Booleans are 8-bit values 0 or 1; enums are std::int32_t.
//
// Strings in a decoded record are QrvView values that point INTO THE DECODED BUFFER (they are not
// terminated and not copied). Every consumer must copy them before that buffer is released or
// reused.
//
// The motor register field is named register_ (register is a C++ keyword).
//
// Generated names, for a record QrvFooBar (snake foo_bar):
//   qrv_msg_foo_bar_descriptor   const QrvMessageDescriptor, usable with the generic codec
//   qrv_msg_foo_bar_type         std::uint16_t message type number (0 for nested and spare records)
//   qrv_msg_foo_bar_init/decode/encode   where the catalogue provides them (see the table)
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/qrv_codec.h"
#include "link/messages/qrv_message_table.h"

#define QRV_CTYPE_BOOL std::uint8_t
#define QRV_CTYPE_UINT8 std::uint8_t
#define QRV_CTYPE_UINT16 std::uint16_t
#define QRV_CTYPE_UINT32 std::uint32_t
#define QRV_CTYPE_UINT64 std::uint64_t
#define QRV_CTYPE_SINT8 std::int8_t
#define QRV_CTYPE_SINT16 std::int16_t
#define QRV_CTYPE_SINT32 std::int32_t
#define QRV_CTYPE_SINT64 std::int64_t
#define QRV_CTYPE_FIXED32 std::uint32_t
#define QRV_CTYPE_FIXED64 std::uint64_t
#define QRV_CTYPE_FLOAT float
#define QRV_CTYPE_DOUBLE double
#define QRV_CTYPE_BYTES QrvView
#define QRV_CTYPE_ENUM std::int32_t

#define QRV_REC_F(R, num, name, T, req) \
  std::uint8_t has_##name;              \
  QRV_CTYPE_##T name;
#define QRV_REC_A(R, num, name, T, count, req) \
  std::uint8_t has_##name;                     \
  QRV_CTYPE_##T name[count];
#define QRV_REC_S(R, num, name, max, req) \
  std::uint8_t has_##name;                \
  QrvView name;
#define QRV_REC_M(R, num, name, Sub, snake, req) \
  std::uint8_t has_##name;                       \
  Sub name;

#define QRV_REC_STRUCT(Name, snake, type, FIELDS, wi, wd, we) \
  struct Name {                                               \
    FIELDS(QRV_REC_F, QRV_REC_A, QRV_REC_S, QRV_REC_M, Name)  \
  };
QRV_CATALOGUE(QRV_REC_STRUCT)
#undef QRV_REC_STRUCT

#define QRV_IF_0(...)
#define QRV_IF_1(...) __VA_ARGS__

// init (record): resets the record to its defaults (all absent, all zero); null: nothing.
// decode (data, length, record): as qrv_codec_decode with this message's descriptor.
// encode (record, buffer, capacity, out size): as qrv_msg_encode with it.
#define QRV_DECLARE_MESSAGE(Name, snake, type, FIELDS, wi, wd, we)                                 \
  extern const QrvMessageDescriptor qrv_msg_##snake##_descriptor;                                  \
  inline constexpr std::uint16_t qrv_msg_##snake##_type = type;                                    \
  QRV_IF_##wi(void qrv_msg_##snake##_init(Name* record);)                                          \
      QRV_IF_##wd(QrvCodecStatus qrv_msg_##snake##_decode(const std::uint8_t* data, size_t length, \
                                                          Name* record);)                          \
          QRV_IF_##we(QrvCodecStatus qrv_msg_##snake##_encode(const Name* record,                  \
                                                              std::uint8_t* buffer,                \
                                                              size_t capacity, size_t* out_size);)
QRV_CATALOGUE(QRV_DECLARE_MESSAGE)
#undef QRV_DECLARE_MESSAGE

// Encodes record into [buffer, buffer + capacity) and stores the byte count in *out_size.
// Failures: those of qrv_codec_encoded_size and qrv_codec_encode; INVALID for a null out_size or
// a null buffer with a non-zero size; NO_SPACE when capacity is below the size. *out_size is
// written only on success.
QrvCodecStatus qrv_msg_encode(const QrvMessageDescriptor* desc, const void* record,
                              std::uint8_t* buffer, size_t capacity, size_t* out_size);

// The straight-line codec of each record, generated from the same table. For every record and
// input they give the same status, bytes and record as qrv_msg_encode and qrv_codec_decode with
// the record's descriptor (which stay the general path); they are only faster, above all for
// records of fixed layout. The per-message wrappers above call them.
#define QRV_DECLARE_RECORD_CODEC(Name, snake, type, FIELDS, wi, wd, we)                           \
  QrvCodecStatus qrv_msg_encode_record(const Name* record, std::uint8_t* buffer, size_t capacity, \
                                       size_t* out_size);                                         \
  QrvCodecStatus qrv_msg_decode_record(const std::uint8_t* data, size_t length, Name* record);
QRV_CATALOGUE(QRV_DECLARE_RECORD_CODEC)
#undef QRV_DECLARE_RECORD_CODEC

// One entry per description of the catalogue, in table order.
struct QrvMessageInfo {
  const char* name;    // the record's name, e.g. "QrvArmState"
  std::uint16_t type;  // 0 for nested and spare records
  const QrvMessageDescriptor* descriptor;
  std::uint64_t record_size;
  std::uint64_t record_align;
};

// The whole catalogue; *count receives its length (54) when count is not null.
const QrvMessageInfo* qrv_msg_catalogue(size_t* count);
// The entry of a message type number; null for 0 or an unknown type.
const QrvMessageInfo* qrv_msg_find(std::uint16_t type);

// Compile-time lookup of a record's type number and descriptor, for generic C++ callers.
template <class Record>
struct QrvMessageTraits;
#define QRV_DECLARE_TRAITS(Name, snake, type_number, FIELDS, wi, wd, we) \
  template <>                                                            \
  struct QrvMessageTraits<Name> {                                        \
    static constexpr std::uint16_t type = type_number;                   \
    static const QrvMessageDescriptor* descriptor() {                    \
      return &qrv_msg_##snake##_descriptor;                              \
    }                                                                    \
  };
QRV_CATALOGUE(QRV_DECLARE_TRAITS)
#undef QRV_DECLARE_TRAITS

// Element sizes the session lays its stream buffers out with.
static_assert(sizeof(QrvArmState) == 272 && alignof(QrvArmState) == 8);
static_assert(sizeof(QrvStream6002) == 140 && alignof(QrvStream6002) == 4);
static_assert(sizeof(QrvDiagnostics) == 76 && alignof(QrvDiagnostics) == 4);
