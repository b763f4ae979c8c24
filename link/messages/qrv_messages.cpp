/*
 * Builds, from the one catalogue table, each message's field descriptor array and public
 * descriptor, a straight-line codec per record with the init, decode and encode wrappers around
 * it, and a name, type and size lookup table. Descriptors hold field offsets into the generated
 * records, so the generic codec and the straight-line codecs work on the same layout. Encoding
 * goes through qrv_msg_encode, which sizes the record before it writes any byte. qrv_msg_find and
 * qrv_msg_catalogue expose the lookup table.
 */
#include "link/messages/qrv_messages.h"

#include <cstddef>
#include <iterator>

#include "link/messages/qrv_fixed_codec.h"

// Field descriptors, generated from the same table as the records. Every catalogue field is a
// single value or a fixed array with its presence flag.
#define QRV_DESC(R, num, name, field_label, T, req, size, count, max, sub) \
  QrvFieldDescriptor{.number = num,                                        \
                     .label = field_label,                                 \
                     .type = T,                                            \
                     .required = req,                                      \
                     .value_offset = offsetof(R, name),                    \
                     .presence_offset = offsetof(R, has_##name),           \
                     .count_offset = 0,                                    \
                     .capacity_offset = 0,                                 \
                     .element_size = size,                                 \
                     .array_length = count,                                \
                     .max_length = max,                                    \
                     .signed_default = 0,                                  \
                     .unsigned_default = 0,                                \
                     .string_default = nullptr,                            \
                     .message = sub},
// Single scalar: the element size is the whole field, and array_length and max_length stay 0.
#define QRV_DESC_F(R, num, name, T, req) \
  QRV_DESC(R, num, name, QRV_LABEL_SINGLE, QRV_TYPE_##T, req, sizeof(R::name), 0, 0, nullptr)
// Fixed array: element_size is one element, e.g. a std::int32_t[6] field gives 4 with array_length
// 6, so the field spans element_size times array_length bytes.
#define QRV_DESC_A(R, num, name, T, count, req)                                                  \
  QRV_DESC(R, num, name, QRV_LABEL_FIXED_ARRAY, QRV_TYPE_##T, req, sizeof(R::name[0]), count, 0, \
           nullptr)
// Strings are held as a QrvView, so element_size is the view's size, not the text's; max goes into
// max_length.
#define QRV_DESC_S(R, num, name, max, req) \
  QRV_DESC(R, num, name, QRV_LABEL_SINGLE, QRV_TYPE_STRING, req, sizeof(QrvView), 0, max, nullptr)
// Nested record: element_size is the sub-record's size and message points at its descriptor, which
// the header declares, so a table may refer to a descriptor defined later in this file.
#define QRV_DESC_M(R, num, name, Sub, snake, req)                                    \
  QRV_DESC(R, num, name, QRV_LABEL_SINGLE, QRV_TYPE_MESSAGE, req, sizeof(Sub), 0, 0, \
           &qrv_msg_##snake##_descriptor)

// The field array stays private to this file; the descriptor pairs it with its element count and
// is defined extern to match the header's declaration.
#define QRV_DEFINE_DESCRIPTOR(Name, snake, type, FIELDS, wi, wd, we)                \
  namespace {                                                                       \
  constexpr QrvFieldDescriptor snake##_fields[] = {                                 \
      FIELDS(QRV_DESC_F, QRV_DESC_A, QRV_DESC_S, QRV_DESC_M, Name)};                \
  }                                                                                 \
  extern const QrvMessageDescriptor qrv_msg_##snake##_descriptor = {snake##_fields, \
                                                                    std::size(snake##_fields)};
QRV_CATALOGUE(QRV_DEFINE_DESCRIPTOR)

// The straight-line codecs, from the same table: one field step per field, in number order.
#define QRV_STEP_F(R, num, name, T, req) \
  , qrv_fixed::Scalar<R, &R::has_##name, &R::name, num, QRV_TYPE_##T, req>
#define QRV_STEP_A(R, num, name, T, count, req) \
  , qrv_fixed::Array<R, &R::has_##name, &R::name, num, QRV_TYPE_##T, count, req>
#define QRV_STEP_S(R, num, name, max, req) , qrv_fixed::Unsupported
#define QRV_STEP_M(R, num, name, Sub, snake, req) , qrv_fixed::Unsupported

#define QRV_DEFINE_RECORD_CODEC(Name, snake, type, FIELDS, wi, wd, we)                            \
  namespace {                                                                                     \
  using snake##_codec =                                                                           \
      qrv_fixed::Codec<Name FIELDS(QRV_STEP_F, QRV_STEP_A, QRV_STEP_S, QRV_STEP_M, Name)>;        \
  }                                                                                               \
  QrvCodecStatus qrv_msg_encode_record(const Name* record, std::uint8_t* buffer, size_t capacity, \
                                       size_t* out_size) {                                        \
    return snake##_codec::encode(&qrv_msg_##snake##_descriptor, record, buffer, capacity,         \
                                 out_size, qrv_msg_encode);                                       \
  }                                                                                               \
  QrvCodecStatus qrv_msg_decode_record(const std::uint8_t* data, size_t length, Name* record) {   \
    return snake##_codec::decode(&qrv_msg_##snake##_descriptor, data, length, record);            \
  }
QRV_CATALOGUE(QRV_DEFINE_RECORD_CODEC)

#define QRV_DEFINE_WRAPPERS(Name, snake, type, FIELDS, wi, wd, we)                                 \
  QRV_IF_##wi(void qrv_msg_##snake##_init(Name* record) {                                          \
    if (record != nullptr) qrv_codec_init(&qrv_msg_##snake##_descriptor, record);                  \
  }) QRV_IF_##wd(QrvCodecStatus qrv_msg_##snake##_decode(const std::uint8_t* data, size_t length,  \
                                                         Name* record) {                           \
    return qrv_msg_decode_record(data, length, record);                                            \
  }) QRV_IF_##we(QrvCodecStatus qrv_msg_##snake##_encode(const Name* record, std::uint8_t* buffer, \
                                                         size_t capacity, size_t* out_size) {      \
    return qrv_msg_encode_record(record, buffer, capacity, out_size);                              \
  })
QRV_CATALOGUE(QRV_DEFINE_WRAPPERS)

QrvCodecStatus qrv_msg_encode(const QrvMessageDescriptor* desc, const void* record,
                              std::uint8_t* buffer, size_t capacity, size_t* out_size) {
  // The size is worked out first, so a failing record or a short buffer is reported before any
  // byte is written, and size errors come back ahead of the argument checks.
  size_t size = 0;
  QrvCodecStatus s = qrv_codec_encoded_size(desc, record, &size);
  if (s != QRV_CODEC_OK) return s;
  // This check follows sizing because a record that encodes to 0 bytes needs no buffer, so a null
  // buffer is accepted then.
  if (out_size == nullptr || (size != 0 && buffer == nullptr)) return QRV_CODEC_INVALID;
  // Example: a 12-byte encoding with capacity 8 returns NO_SPACE and leaves the buffer and
  // *out_size untouched.
  if (capacity < size) return QRV_CODEC_NO_SPACE;
  // qrv_codec_encode receives the cursor's address and may move it, so it works on a copy and
  // buffer keeps the value passed in.
  std::uint8_t* cursor = buffer;
  s = qrv_codec_encode(desc, record, &cursor);
  if (s != QRV_CODEC_OK) return s;
  *out_size = size;
  return QRV_CODEC_OK;
}

namespace {

// #Name turns the record name into the entry's name string; size and alignment come from the
// generated struct.
#define QRV_INFO_ENTRY(Name, snake, type, FIELDS, wi, wd, we) \
  {#Name, type, &qrv_msg_##snake##_descriptor, sizeof(Name), alignof(Name)},
// Entries follow table order, one per catalogue record, including the nested and spare ones with
// type 0.
constexpr QrvMessageInfo catalogue[] = {QRV_CATALOGUE(QRV_INFO_ENTRY)};

}  // namespace

// The array is static, so the returned pointer stays valid for the whole program; count may be
// null.
const QrvMessageInfo* qrv_msg_catalogue(size_t* count) {
  if (count != nullptr) *count = std::size(catalogue);
  return catalogue;
}

const QrvMessageInfo* qrv_msg_find(std::uint16_t type) {
  // Type 0 is shared by nested and spare records, so it could match several entries; rejecting it
  // first keeps 0 from resolving to whichever comes first.
  if (type == 0) return nullptr;
  // Linear scan in table order; if two entries had the same non-zero type, the first would win.
  for (const QrvMessageInfo& m : catalogue) {
    if (m.type == type) return &m;
  }
  return nullptr;
}
