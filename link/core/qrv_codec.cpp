/*
 * Converts records to and from a tagged binary wire format, steered by message descriptors that
 * give each field's number, type, label and byte offsets in the record. Each field goes out as a
 * varint tag, number shifted left by 3 or-ed with the wire type, then a varint, a big-endian fixed
 * value, or a length-prefixed body for bytes, strings, nested messages and fixed arrays; signed
 * types are zigzagged. The writers take a cursor with no end, so qrv_codec_encoded_size sizes the
 * buffer before qrv_codec_encode. Decoding reinitialises the record and leaves bytes and string
 * views pointing into the input.
 */
#include "link/core/qrv_codec.h"

#include <bit>
#include <cstring>

namespace {

// Returned by wire_of for a type with no wire form; every caller turns it into QRV_CODEC_INVALID.
constexpr std::uint8_t kNoWire = 0xFF;

std::uint8_t* at(void* record, std::uint64_t offset) {
  return static_cast<std::uint8_t*>(record) + offset;
}
const std::uint8_t* at(const void* record, std::uint64_t offset) {
  return static_cast<const std::uint8_t*>(record) + offset;
}

// Bytes a value of this type occupies in a record (message: the descriptor's element size).
std::uint64_t record_width(const QrvFieldDescriptor* f) {
  // A message field's width comes from the descriptor, bytes and strings take one QrvView, and an
  // unknown type gives 0.
  switch (f->type) {
    case QRV_TYPE_BOOL:
    case QRV_TYPE_UINT8:
    case QRV_TYPE_SINT8:
      return 1;
    case QRV_TYPE_UINT16:
    case QRV_TYPE_SINT16:
      return 2;
    case QRV_TYPE_UINT32:
    case QRV_TYPE_SINT32:
    case QRV_TYPE_ENUM:
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
      return 4;
    case QRV_TYPE_UINT64:
    case QRV_TYPE_SINT64:
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      return 8;
    case QRV_TYPE_BYTES:
    case QRV_TYPE_STRING:
      return sizeof(QrvView);
    case QRV_TYPE_MESSAGE:
      return f->element_size;
    default:
      return 0;
  }
}

// Every integer type, bool and enum included, travels as a varint; the 32-bit and 64-bit fixed and
// floating types as fixed values; bytes, strings and messages length-prefixed.
std::uint8_t wire_of(std::uint8_t type) {
  switch (type) {
    case QRV_TYPE_BOOL:
    case QRV_TYPE_UINT8:
    case QRV_TYPE_UINT16:
    case QRV_TYPE_UINT32:
    case QRV_TYPE_UINT64:
    case QRV_TYPE_SINT8:
    case QRV_TYPE_SINT16:
    case QRV_TYPE_SINT32:
    case QRV_TYPE_SINT64:
    case QRV_TYPE_ENUM:
      return QRV_WIRE_VARINT;
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
      return QRV_WIRE_FIXED32;
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      return QRV_WIRE_FIXED64;
    case QRV_TYPE_BYTES:
    case QRV_TYPE_STRING:
    case QRV_TYPE_MESSAGE:
      return QRV_WIRE_LENGTH;
    default:
      return kNoWire;
  }
}

// Enums count as signed, so they are zigzagged like the SINT types.
bool is_signed(std::uint8_t type) {
  return type == QRV_TYPE_SINT8 || type == QRV_TYPE_SINT16 || type == QRV_TYPE_SINT32 ||
         type == QRV_TYPE_SINT64 || type == QRV_TYPE_ENUM;
}

// Width of a fixed-array element, 0 for a type that cannot form one.
std::uint64_t fixed_width(std::uint8_t type) {
  switch (type) {
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
      return 4;
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// Record fields of 1, 2, 4 or 8 bytes, read and written without alignment assumptions.
template <class T>
T load_as(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store_as(std::uint8_t* p, std::uint64_t value) {
  // The cast keeps only the low bytes, e.g. 0x1234 stored at width 1 writes 0x34.
  const T v = static_cast<T>(value);
  std::memcpy(p, &v, sizeof v);
}

std::uint64_t load_uint(const std::uint8_t* p, std::uint64_t width) {
  switch (width) {
    case 1:
      return load_as<std::uint8_t>(p);
    case 2:
      return load_as<std::uint16_t>(p);
    case 4:
      return load_as<std::uint32_t>(p);
    default:
      return load_as<std::uint64_t>(p);
  }
}

std::int64_t load_sint(const std::uint8_t* p, std::uint64_t width) {
  switch (width) {
    case 1:
      return load_as<std::int8_t>(p);
    case 2:
      return load_as<std::int16_t>(p);
    case 4:
      return load_as<std::int32_t>(p);
    default:
      // Values are sign-extended to 64 bits, e.g. the byte 0xFF at width 1 loads as -1.
      return load_as<std::int64_t>(p);
  }
}

void store_uint(std::uint8_t* p, std::uint64_t width, std::uint64_t value) {
  switch (width) {
    case 1:
      return store_as<std::uint8_t>(p, value);
    case 2:
      return store_as<std::uint16_t>(p, value);
    case 4:
      return store_as<std::uint32_t>(p, value);
    default:
      return store_as<std::uint64_t>(p, value);
  }
}

// Zigzag of a sign-extended value equals the zigzag at the value's own width.
std::uint64_t zigzag(std::int64_t v) {
  // Small magnitudes get small codes: 0 gives 0, -1 gives 1, 1 gives 2, -2 gives 3.
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t z) {
  // Reverses zigzag: 3 has its low bit set, so 3 >> 1 is xor-ed with all ones, giving -2.
  return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

std::uint64_t read_be(const std::uint8_t* p, std::uint64_t width) {
  std::uint64_t v = 0;
  // Most significant byte first: 00 00 01 02 at width 4 reads 0x102.
  for (std::uint64_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Copies count big-endian elements of width W to host order or back (the same byte reversal).
template <unsigned W>
void swap_elements(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t count) {
  // A big-endian host already holds the wire order, so a plain copy suffices.
  if constexpr (std::endian::native == std::endian::big) {
    std::memcpy(dst, src, count * W);
  } else {
    for (std::uint64_t k = 0; k < count; ++k, dst += W, src += W) {
      for (unsigned i = 0; i < W; ++i) dst[i] = src[W - 1 - i];
    }
  }
}

void swap_elements(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t count,
                   std::uint64_t width) {
  // Any width other than 4 goes the 8-byte way; callers pass only the 4 or 8 from fixed_width.
  if (width == 4) {
    swap_elements<4>(dst, src, count);
  } else {
    swap_elements<8>(dst, src, count);
  }
}

bool add(size_t* total, size_t n) {
  // Adds n to total, reporting false when the sum does not fit in size_t; every caller then gives
  // up.
  return !__builtin_add_overflow(*total, n, total);
}

size_t tag_size(std::uint16_t number, std::uint8_t wire) {
  // Field 1 with wire type 2 gives tag 10, one byte; field 16 gives a tag of at least 128, two
  // bytes.
  return qrv_codec_varint_size((static_cast<std::uint64_t>(number) << 3) | wire);
}

void put_tag(std::uint8_t** cursor, std::uint16_t number, std::uint8_t wire) {
  qrv_codec_put_varint(cursor, (static_cast<std::uint64_t>(number) << 3) | wire);
}

// A repeated field as the record holds it: an element pointer at value_offset, and 64-bit count
// and capacity at their own offsets.
struct Repeated {
  std::uint8_t* array;
  std::uint64_t count;
  std::uint64_t capacity;
};

Repeated load_repeated(const void* record, const QrvFieldDescriptor* f) {
  Repeated r;
  void* array;
  std::memcpy(&array, at(record, f->value_offset), sizeof array);
  r.array = static_cast<std::uint8_t*>(array);
  std::memcpy(&r.count, at(record, f->count_offset), sizeof r.count);
  std::memcpy(&r.capacity, at(record, f->capacity_offset), sizeof r.capacity);
  return r;
}

// A descriptor that counts fields but has no field array is refused like a null one.
bool fields_ok(const QrvMessageDescriptor* desc) {
  return desc->fields != nullptr || desc->field_count == 0;
}

// Steps past one value of a field the descriptor does not know, by wire type alone: a varint is
// read and dropped, fixed values span 8 or 4 bytes, and the remaining wire type reads a varint
// length; the decoder has refused other wire types before calling this.
QrvCodecStatus skip_unknown(std::uint8_t wire, const std::uint8_t** cursor,
                            const std::uint8_t* end) {
  std::uint64_t n = 0;
  switch (wire) {
    case QRV_WIRE_VARINT:
      return qrv_codec_get_varint(cursor, end, &n);
    case QRV_WIRE_FIXED64:
      n = 8;
      break;
    case QRV_WIRE_FIXED32:
      n = 4;
      break;
    default: {
      QrvCodecStatus s = qrv_codec_get_varint(cursor, end, &n);
      if (s != QRV_CODEC_OK) return s;
      break;
    }
  }
  // A size beyond the remaining input is malformed.
  if (n > static_cast<std::uint64_t>(end - *cursor)) return QRV_CODEC_MALFORMED;
  *cursor += n;
  return QRV_CODEC_OK;
}

}  // namespace

// Seven value bits per byte: 127 takes 1 byte, 128 and 300 take 2, UINT64_MAX takes 10.
size_t qrv_codec_varint_size(std::uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits first, each byte but the last with its top bit set: 300 becomes AC 02. Nothing
// bounds the writes; the caller reserves qrv_codec_varint_size bytes.
void qrv_codec_put_varint(std::uint8_t** cursor, std::uint64_t value) {
  std::uint8_t* p = *cursor;
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  *cursor = p;
}

// Most significant byte first: 0x01020304 at width 4 writes 01 02 03 04.
void qrv_codec_put_fixed(std::uint8_t** cursor, std::uint64_t value, unsigned width) {
  std::uint8_t* p = *cursor;
  for (unsigned i = 0; i < width; ++i)
    p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  *cursor = p + width;
}

// The cursor and out change only on success. A tenth byte may carry only bit 63, so wider values
// overflow, and an encoding ending in a zero group is refused, so each value has one accepted
// form: 80 00 for 0 is malformed while 00 is accepted.
QrvCodecStatus qrv_codec_get_varint(const std::uint8_t** cursor, const std::uint8_t* end,
                                    std::uint64_t* out) {
  const std::uint8_t* p = *cursor;
  std::uint64_t v = 0;
  for (unsigned i = 0;; ++i) {
    if (p == end) return QRV_CODEC_MALFORMED;
    std::uint8_t b = *p++;
    if (i == 9) {
      if (b > 1) return QRV_CODEC_OVERFLOW;
      if (b == 0) return QRV_CODEC_MALFORMED;
      v |= static_cast<std::uint64_t>(b) << 63;
      break;
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return QRV_CODEC_MALFORMED;  // a trailing zero group is never needed
      break;
    }
  }
  *out = v;
  *cursor = p;
  return QRV_CODEC_OK;
}

// Accepts only shortest-form UTF-8 without surrogates and up to U+10FFFF: lead bytes C0, C1, F5 to
// FF and stray continuation bytes fall to the else branch; a null pointer passes only with length
// 0.
bool qrv_codec_utf8_valid(const std::uint8_t* data, size_t length) {
  if (data == nullptr) return length == 0;
  size_t i = 0;
  while (i < length) {
    std::uint8_t b = data[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;  // below U+0800 would be overlong
      if (b == 0xED) hi = 0x9F;  // U+D800 and up are surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;  // below U+10000 would be overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the data fails, e.g. a lone E2 as the last byte.
    if (length - i - 1 < extra) return false;
    // Only the first continuation byte has a narrowed range; the others need just the 10xxxxxx
    // form, so E2 82 AC passes.
    if (data[i + 1] < lo || data[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Resets the record to its defaults. Repeated fields only get a zero count, keeping the array
// pointer and capacity the caller stored; every other field gets a cleared presence byte.
void qrv_codec_init(const QrvMessageDescriptor* desc, void* record) {
  if (desc == nullptr || record == nullptr || !fields_ok(desc)) return;
  for (std::uint64_t i = 0; i < desc->field_count; ++i) {
    const QrvFieldDescriptor* f = &desc->fields[i];
    if (f->label == QRV_LABEL_REPEATED) {
      std::uint64_t zero = 0;
      std::memcpy(at(record, f->count_offset), &zero, sizeof zero);
      continue;
    }
    *at(record, f->presence_offset) = 0;
    std::uint8_t* v = at(record, f->value_offset);
    if (f->label == QRV_LABEL_FIXED_ARRAY) {
      std::uint64_t bytes;
      // A fixed array whose byte size overflows is left as it was.
      if (!__builtin_mul_overflow(f->array_length, f->element_size, &bytes))
        std::memset(v, 0, bytes);
      continue;
    }
    switch (f->type) {
      case QRV_TYPE_BOOL:
        *v = f->unsigned_default != 0;
        break;
      case QRV_TYPE_UINT8:
      case QRV_TYPE_UINT16:
      case QRV_TYPE_UINT32:
      case QRV_TYPE_UINT64:
      case QRV_TYPE_FIXED32:
      case QRV_TYPE_FIXED64:
        store_uint(v, record_width(f), f->unsigned_default);
        break;
      case QRV_TYPE_SINT8:
      case QRV_TYPE_SINT16:
      case QRV_TYPE_SINT32:
      case QRV_TYPE_SINT64:
      case QRV_TYPE_ENUM:
        store_uint(v, record_width(f), static_cast<std::uint64_t>(f->signed_default));
        break;
      // Floats and doubles start as all-zero bytes.
      case QRV_TYPE_FLOAT:
        std::memset(v, 0, 4);
        break;
      case QRV_TYPE_DOUBLE:
        std::memset(v, 0, 8);
        break;
      case QRV_TYPE_BYTES: {
        QrvView empty{nullptr, 0};
        std::memcpy(v, &empty, sizeof empty);
        break;
      }
      case QRV_TYPE_STRING: {
        // The default string is a view of string_default with unsigned_default as its length;
        // nothing is copied.
        QrvView def{reinterpret_cast<const std::uint8_t*>(f->string_default), f->unsigned_default};
        std::memcpy(v, &def, sizeof def);
        break;
      }
      case QRV_TYPE_MESSAGE:
        // A nested record is initialised by its own descriptor, or zero-filled when there is none.
        if (f->message != nullptr) {
          qrv_codec_init(f->message, v);
        } else {
          std::memset(v, 0, f->element_size);
        }
        break;
      default:
        break;
    }
  }
}

// Size of one value without its tag, refusing what the encoder would refuse: a bool byte above 1,
// a bytes or string view over max_length (0 meaning no limit) or null with a non-zero length, and
// invalid UTF-8 in a string. The string abc takes 1 length byte plus 3.
QrvCodecStatus qrv_codec_value_size(const QrvFieldDescriptor* f, const void* value,
                                    size_t* out_size) {
  if (f == nullptr || value == nullptr || out_size == nullptr) return QRV_CODEC_INVALID;
  const std::uint8_t* v = static_cast<const std::uint8_t*>(value);
  switch (f->type) {
    case QRV_TYPE_BOOL:
      if (*v > 1) return QRV_CODEC_INVALID;
      *out_size = 1;
      return QRV_CODEC_OK;
    case QRV_TYPE_UINT8:
    case QRV_TYPE_UINT16:
    case QRV_TYPE_UINT32:
    case QRV_TYPE_UINT64:
      *out_size = qrv_codec_varint_size(load_uint(v, record_width(f)));
      return QRV_CODEC_OK;
    case QRV_TYPE_SINT8:
    case QRV_TYPE_SINT16:
    case QRV_TYPE_SINT32:
    case QRV_TYPE_SINT64:
    case QRV_TYPE_ENUM:
      *out_size = qrv_codec_varint_size(zigzag(load_sint(v, record_width(f))));
      return QRV_CODEC_OK;
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
      *out_size = 4;
      return QRV_CODEC_OK;
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      *out_size = 8;
      return QRV_CODEC_OK;
    case QRV_TYPE_BYTES:
    case QRV_TYPE_STRING: {
      QrvView view;
      std::memcpy(&view, v, sizeof view);
      if (f->max_length != 0 && view.length > f->max_length) return QRV_CODEC_INVALID;
      if (view.data == nullptr && view.length != 0) return QRV_CODEC_INVALID;
      if (f->type == QRV_TYPE_STRING && !qrv_codec_utf8_valid(view.data, view.length)) {
        return QRV_CODEC_BAD_UTF8;
      }
      size_t n = qrv_codec_varint_size(view.length);
      if (!add(&n, view.length)) return QRV_CODEC_OVERFLOW;
      *out_size = n;
      return QRV_CODEC_OK;
    }
    case QRV_TYPE_MESSAGE: {
      if (f->message == nullptr) return QRV_CODEC_INVALID;
      size_t nested = 0;
      // A nested message costs its own encoded size plus the varint of that size.
      QrvCodecStatus s = qrv_codec_encoded_size(f->message, v, &nested);
      if (s != QRV_CODEC_OK) return s;
      size_t n = qrv_codec_varint_size(nested);
      if (!add(&n, nested)) return QRV_CODEC_OVERFLOW;
      *out_size = n;
      return QRV_CODEC_OK;
    }
    default:
      return QRV_CODEC_INVALID;
  }
}

// Sums tag and value sizes of every present field; a missing required one fails. A fixed array of
// 6 floats as field 3 takes 1 tag byte, 1 length byte for 24 and 24 data bytes, 26 in all.
QrvCodecStatus qrv_codec_encoded_size(const QrvMessageDescriptor* desc, const void* record,
                                      size_t* out_size) {
  if (desc == nullptr || record == nullptr || out_size == nullptr || !fields_ok(desc)) {
    return QRV_CODEC_INVALID;
  }
  size_t total = 0;
  for (std::uint64_t i = 0; i < desc->field_count; ++i) {
    const QrvFieldDescriptor* f = &desc->fields[i];
    if (f->label == QRV_LABEL_FIXED_ARRAY) {
      if (*at(record, f->presence_offset) == 0) {
        if (f->required) return QRV_CODEC_MISSING_REQUIRED;
        continue;
      }
      // Checked here too, so that a size this function reports is one the encoder can write.
      std::uint64_t width = fixed_width(f->type);
      if (width == 0 || f->element_size != width) return QRV_CODEC_INVALID;
      std::uint64_t blob;
      if (__builtin_mul_overflow(f->array_length, width, &blob)) return QRV_CODEC_OVERFLOW;
      if (!add(&total, tag_size(f->number, QRV_WIRE_LENGTH)) ||
          !add(&total, qrv_codec_varint_size(blob)) || !add(&total, blob)) {
        return QRV_CODEC_OVERFLOW;
      }
      continue;
    }
    // A descriptor fault: refused whether or not the field is present.
    std::uint8_t wire = wire_of(f->type);
    if (wire == kNoWire) return QRV_CODEC_INVALID;
    if (f->label == QRV_LABEL_REPEATED) {
      Repeated r = load_repeated(record, f);
      // A repeated field with a null array but elements, or more elements than capacity, is
      // refused; the required flag does not apply to repeated fields.
      if ((r.count > 0 && r.array == nullptr) || r.count > r.capacity) return QRV_CODEC_INVALID;
      for (std::uint64_t k = 0; k < r.count; ++k) {
        size_t n = 0;
        QrvCodecStatus s = qrv_codec_value_size(f, r.array + k * f->element_size, &n);
        if (s != QRV_CODEC_OK) return s;
        if (!add(&total, tag_size(f->number, wire)) || !add(&total, n)) return QRV_CODEC_OVERFLOW;
      }
      continue;
    }
    // A label other than single, repeated or fixed array is invalid.
    if (f->label != QRV_LABEL_SINGLE) return QRV_CODEC_INVALID;
    if (*at(record, f->presence_offset) == 0) {
      if (f->required) return QRV_CODEC_MISSING_REQUIRED;
      continue;
    }
    size_t n = 0;
    QrvCodecStatus s = qrv_codec_value_size(f, at(record, f->value_offset), &n);
    if (s != QRV_CODEC_OK) return s;
    if (!add(&total, tag_size(f->number, wire)) || !add(&total, n)) return QRV_CODEC_OVERFLOW;
  }
  *out_size = total;
  return QRV_CODEC_OK;
}

// Writes one value without its tag and advances the cursor, with no end check, so the buffer must
// be sized beforehand.
QrvCodecStatus qrv_codec_put_value(const QrvFieldDescriptor* f, const void* value,
                                   std::uint8_t** cursor) {
  if (f == nullptr || value == nullptr || cursor == nullptr) return QRV_CODEC_INVALID;
  const std::uint8_t* v = static_cast<const std::uint8_t*>(value);
  switch (f->type) {
    case QRV_TYPE_BOOL:
      if (*v > 1) return QRV_CODEC_INVALID;
      qrv_codec_put_varint(cursor, *v);
      return QRV_CODEC_OK;
    case QRV_TYPE_UINT8:
    case QRV_TYPE_UINT16:
    case QRV_TYPE_UINT32:
    case QRV_TYPE_UINT64:
      qrv_codec_put_varint(cursor, load_uint(v, record_width(f)));
      return QRV_CODEC_OK;
    case QRV_TYPE_SINT8:
    case QRV_TYPE_SINT16:
    case QRV_TYPE_SINT32:
    case QRV_TYPE_SINT64:
    case QRV_TYPE_ENUM:
      qrv_codec_put_varint(cursor, zigzag(load_sint(v, record_width(f))));
      return QRV_CODEC_OK;
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
      // Floating values go out as their bit patterns, big-endian.
      qrv_codec_put_fixed(cursor, load_uint(v, 4), 4);
      return QRV_CODEC_OK;
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      qrv_codec_put_fixed(cursor, load_uint(v, 8), 8);
      return QRV_CODEC_OK;
    case QRV_TYPE_BYTES:
    case QRV_TYPE_STRING: {
      QrvView view;
      std::memcpy(&view, v, sizeof view);
      if (view.data == nullptr && view.length != 0) return QRV_CODEC_INVALID;
      qrv_codec_put_varint(cursor, view.length);
      // The copy is skipped for an empty view, so a null pointer with length 0 is accepted.
      if (view.length != 0) std::memcpy(*cursor, view.data, view.length);
      *cursor += view.length;
      return QRV_CODEC_OK;
    }
    case QRV_TYPE_MESSAGE: {
      if (f->message == nullptr) return QRV_CODEC_INVALID;
      size_t nested = 0;
      // The nested size comes first because its length prefix precedes the nested bytes.
      QrvCodecStatus s = qrv_codec_encoded_size(f->message, v, &nested);
      if (s != QRV_CODEC_OK) return s;
      qrv_codec_put_varint(cursor, nested);
      return qrv_codec_encode(f->message, v, cursor);
    }
    default:
      return QRV_CODEC_INVALID;
  }
}

// Writes the length prefix, array_length times width, then each element byte-reversed into
// big-endian order on a little-endian host.
QrvCodecStatus qrv_codec_put_fixed_array(const QrvFieldDescriptor* f, const void* values,
                                         std::uint8_t** cursor) {
  if (f == nullptr || values == nullptr || cursor == nullptr) return QRV_CODEC_INVALID;
  std::uint64_t width = fixed_width(f->type);
  if (width == 0 || f->element_size != width) return QRV_CODEC_INVALID;
  std::uint64_t blob;
  if (__builtin_mul_overflow(f->array_length, width, &blob)) return QRV_CODEC_OVERFLOW;
  qrv_codec_put_varint(cursor, blob);
  swap_elements(*cursor, static_cast<const std::uint8_t*>(values), f->array_length, width);
  *cursor += blob;
  return QRV_CODEC_OK;
}

// Writes present fields in descriptor order, each tag before its value, returning at the first
// failure with the cursor past what was written. There is no end pointer: qrv_codec_encoded_size,
// which also applies the required-field rule, gives the room needed.
QrvCodecStatus qrv_codec_encode(const QrvMessageDescriptor* desc, const void* record,
                                std::uint8_t** cursor) {
  if (desc == nullptr || record == nullptr || cursor == nullptr || !fields_ok(desc)) {
    return QRV_CODEC_INVALID;
  }
  for (std::uint64_t i = 0; i < desc->field_count; ++i) {
    const QrvFieldDescriptor* f = &desc->fields[i];
    QrvCodecStatus s = QRV_CODEC_OK;
    if (f->label == QRV_LABEL_FIXED_ARRAY) {
      if (*at(record, f->presence_offset) == 0) continue;
      put_tag(cursor, f->number, QRV_WIRE_LENGTH);
      s = qrv_codec_put_fixed_array(f, at(record, f->value_offset), cursor);
    } else {
      std::uint8_t wire = wire_of(f->type);
      if (wire == kNoWire) return QRV_CODEC_INVALID;
      if (f->label == QRV_LABEL_REPEATED) {
        Repeated r = load_repeated(record, f);
        if ((r.count > 0 && r.array == nullptr) || r.count > r.capacity) return QRV_CODEC_INVALID;
        // The loop ends at the first element that fails.
        for (std::uint64_t k = 0; k < r.count && s == QRV_CODEC_OK; ++k) {
          put_tag(cursor, f->number, wire);
          s = qrv_codec_put_value(f, r.array + k * f->element_size, cursor);
        }
      } else if (f->label == QRV_LABEL_SINGLE) {
        if (*at(record, f->presence_offset) == 0) continue;
        put_tag(cursor, f->number, wire);
        s = qrv_codec_put_value(f, at(record, f->value_offset), cursor);
      } else {
        return QRV_CODEC_INVALID;
      }
    }
    if (s != QRV_CODEC_OK) return s;
  }
  return QRV_CODEC_OK;
}

// Reads one value without its tag into the slot at value: integer varints must fit the field's
// width, a bool must be 0 or 1, bytes and strings must fit max_length and the remaining input, and
// strings must be valid UTF-8.
QrvCodecStatus qrv_codec_get_value(const QrvFieldDescriptor* f, const std::uint8_t** cursor,
                                   const std::uint8_t* end, void* value) {
  if (f == nullptr || cursor == nullptr || value == nullptr) return QRV_CODEC_INVALID;
  std::uint8_t* out = static_cast<std::uint8_t*>(value);
  std::uint64_t width = record_width(f);
  switch (f->type) {
    case QRV_TYPE_BOOL:
    case QRV_TYPE_UINT8:
    case QRV_TYPE_UINT16:
    case QRV_TYPE_UINT32:
    case QRV_TYPE_UINT64:
    case QRV_TYPE_SINT8:
    case QRV_TYPE_SINT16:
    case QRV_TYPE_SINT32:
    case QRV_TYPE_SINT64:
    case QRV_TYPE_ENUM: {
      std::uint64_t raw = 0;
      QrvCodecStatus s = qrv_codec_get_varint(cursor, end, &raw);
      if (s != QRV_CODEC_OK) return s;
      if (f->type == QRV_TYPE_BOOL) {
        if (raw > 1) return QRV_CODEC_INVALID;
      } else if (width < 8 && raw > (UINT64_C(1) << (8 * width)) - 1) {
        return QRV_CODEC_OVERFLOW;  // checked on the zigzag form for signed types
      }
      store_uint(out, width, is_signed(f->type) ? static_cast<std::uint64_t>(unzigzag(raw)) : raw);
      return QRV_CODEC_OK;
    }
    case QRV_TYPE_FIXED32:
    case QRV_TYPE_FLOAT:
    case QRV_TYPE_FIXED64:
    case QRV_TYPE_DOUBLE:
      if (static_cast<std::uint64_t>(end - *cursor) < width) return QRV_CODEC_MALFORMED;
      store_uint(out, width, read_be(*cursor, width));
      *cursor += width;
      return QRV_CODEC_OK;
    case QRV_TYPE_BYTES:
    case QRV_TYPE_STRING: {
      std::uint64_t len = 0;
      QrvCodecStatus s = qrv_codec_get_varint(cursor, end, &len);
      if (s != QRV_CODEC_OK) return s;
      if (f->max_length != 0 && len > f->max_length) return QRV_CODEC_INVALID;
      if (len > static_cast<std::uint64_t>(end - *cursor)) return QRV_CODEC_MALFORMED;
      if (f->type == QRV_TYPE_STRING && !qrv_codec_utf8_valid(*cursor, len))
        return QRV_CODEC_BAD_UTF8;
      // The view points into the input buffer, so the record's bytes and strings stay valid only
      // while that buffer does.
      QrvView view{*cursor, len};
      std::memcpy(out, &view, sizeof view);
      *cursor += len;
      return QRV_CODEC_OK;
    }
    case QRV_TYPE_MESSAGE: {
      std::uint64_t len = 0;
      QrvCodecStatus s = qrv_codec_get_varint(cursor, end, &len);
      if (s != QRV_CODEC_OK) return s;
      if (len > static_cast<std::uint64_t>(end - *cursor)) return QRV_CODEC_MALFORMED;
      if (f->message == nullptr) return QRV_CODEC_INVALID;
      // The nested decode reinitialises the nested record and sees only the len bytes of its body.
      s = qrv_codec_decode(f->message, *cursor, len, out);
      if (s != QRV_CODEC_OK) return s;
      *cursor += len;
      return QRV_CODEC_OK;
    }
    default:
      return QRV_CODEC_INVALID;
  }
}

// The length prefix must equal array_length times element_size exactly, e.g. 24 for 6 floats; the
// body is then byte-swapped into host order.
QrvCodecStatus qrv_codec_get_fixed_array(const QrvFieldDescriptor* f, const std::uint8_t** cursor,
                                         const std::uint8_t* end, void* values) {
  if (f == nullptr || cursor == nullptr || values == nullptr) return QRV_CODEC_INVALID;
  std::uint64_t len = 0;
  QrvCodecStatus s = qrv_codec_get_varint(cursor, end, &len);
  if (s != QRV_CODEC_OK) return s;
  std::uint64_t blob;
  if (__builtin_mul_overflow(f->array_length, f->element_size, &blob)) return QRV_CODEC_OVERFLOW;
  if (len != blob || len > static_cast<std::uint64_t>(end - *cursor)) return QRV_CODEC_MALFORMED;
  std::uint64_t width = fixed_width(f->type);
  if (width == 0 || f->element_size != width) return QRV_CODEC_INVALID;
  swap_elements(static_cast<std::uint8_t*>(values), *cursor, f->array_length, width);
  *cursor += len;
  return QRV_CODEC_OK;
}

// Resets the record to defaults, then reads tags until the input ends: unknown numbers are
// skipped, single and fixed-array fields may appear once, and repeated elements append up to
// capacity. On a failure it returns at once, leaving the record partly filled.
QrvCodecStatus qrv_codec_decode(const QrvMessageDescriptor* desc, const std::uint8_t* data,
                                size_t length, void* record) {
  if (desc == nullptr || record == nullptr || (data == nullptr && length != 0) ||
      !fields_ok(desc)) {
    return QRV_CODEC_INVALID;
  }
  qrv_codec_init(desc, record);
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + length;
  std::uint64_t next = 0;
  while (p != end) {
    std::uint64_t tag = 0;
    QrvCodecStatus s = qrv_codec_get_varint(&p, end, &tag);
    if (s != QRV_CODEC_OK) return s;
    std::uint64_t number = tag >> 3;
    std::uint8_t wire = static_cast<std::uint8_t>(tag & 7);
    // Field number 0 and numbers above 16 bits are refused, as is any wire type other than the
    // four the codec uses.
    if (number == 0 || number > 0xFFFF) return QRV_CODEC_MALFORMED;
    if (wire != QRV_WIRE_VARINT && wire != QRV_WIRE_FIXED64 && wire != QRV_WIRE_LENGTH &&
        wire != QRV_WIRE_FIXED32) {
      return QRV_CODEC_MALFORMED;
    }
    // Fields usually arrive in descriptor order: try the one after the last match first.
    const QrvFieldDescriptor* f = nullptr;
    // With fields 1, 2, 3 arriving in order, each lookup after the first hits fields[next]
    // directly; an out-of-order number falls back to a linear scan.
    if (next < desc->field_count && desc->fields[next].number == number) {
      f = &desc->fields[next];
    } else {
      for (std::uint64_t i = 0; i < desc->field_count && f == nullptr; ++i) {
        if (desc->fields[i].number == number) f = &desc->fields[i];
      }
    }
    if (f != nullptr) next = static_cast<std::uint64_t>(f - desc->fields) + 1;
    if (f == nullptr) {
      s = skip_unknown(wire, &p, end);
    } else if (f->label == QRV_LABEL_FIXED_ARRAY) {
      std::uint8_t* present = at(record, f->presence_offset);
      if (wire != QRV_WIRE_LENGTH) return QRV_CODEC_WIRE_MISMATCH;
      // A second copy of a fixed array or single field is refused rather than overwriting the
      // first.
      if (*present) return QRV_CODEC_DUPLICATE;
      s = qrv_codec_get_fixed_array(f, &p, end, at(record, f->value_offset));
      if (s == QRV_CODEC_OK) *present = 1;
    } else {
      std::uint8_t expected = wire_of(f->type);
      if (expected == kNoWire) return QRV_CODEC_INVALID;
      if (wire != expected) return QRV_CODEC_WIRE_MISMATCH;
      if (f->label == QRV_LABEL_REPEATED) {
        Repeated r = load_repeated(record, f);
        // A full array is reported before its value is read.
        if (r.count >= r.capacity) return QRV_CODEC_NO_SPACE;
        if (r.array == nullptr) return QRV_CODEC_INVALID;
        s = qrv_codec_get_value(f, &p, end, r.array + r.count * f->element_size);
        if (s == QRV_CODEC_OK) {
          ++r.count;
          // The count is written back after each element, so it matches the elements stored even
          // when a later field fails.
          std::memcpy(at(record, f->count_offset), &r.count, sizeof r.count);
        }
      } else if (f->label == QRV_LABEL_SINGLE) {
        std::uint8_t* present = at(record, f->presence_offset);
        if (*present) return QRV_CODEC_DUPLICATE;
        s = qrv_codec_get_value(f, &p, end, at(record, f->value_offset));
        if (s == QRV_CODEC_OK) *present = 1;
      } else {
        return QRV_CODEC_INVALID;
      }
    }
    if (s != QRV_CODEC_OK) return s;
  }
  for (std::uint64_t i = 0; i < desc->field_count; ++i) {
    const QrvFieldDescriptor* f = &desc->fields[i];
    // Required fields are checked only after all input is read, so their order on the wire does
    // not matter.
    if (f->label != QRV_LABEL_REPEATED && f->required && *at(record, f->presence_offset) == 0) {
      return QRV_CODEC_MISSING_REQUIRED;
    }
  }
  return QRV_CODEC_OK;
}

// A null descriptor gives 0, as does a type record_width does not know.
std::uint64_t qrv_codec_record_width(const QrvFieldDescriptor* field) {
  return field == nullptr ? 0 : record_width(field);
}
