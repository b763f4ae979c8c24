/*
 * Tests a descriptor-driven message codec in a protobuf-like wire form. Each field is a varint tag
 * of field number << 3 | wire type, followed by varints, zigzag signed values or length-prefixed
 * bytes, while fixed-width values are big-endian. Records are plain structs: a descriptor gives
 * each field's value offset, presence byte offset, width, and limits or nested descriptor.
 * encode() sizes a record, then writes it into a guarded buffer of exactly that size.
 * decode_exact() reads from a guarded copy of exactly the input, so any over-read or over-write
 * faults. The tests pin golden bytes, every refusal status, repeated fields, defaults, varint
 * sizes and UTF-8 validation.
 */
#include "link/core/qrv_codec.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::GuardedBuffer;
using testsupport::hex;

// Decodes from a guarded copy of exactly the input length, so that any over-read faults.
QrvCodecStatus decode_exact(const QrvMessageDescriptor* d, const Bytes& in, void* record) {
  GuardedBuffer copy(in);
  // An empty input is passed as a null pointer, so a null pointer with length 0 has to be accepted
  // as an empty message.
  return qrv_codec_decode(d, in.empty() ? nullptr : copy.data(), in.size(), record);
}

// Encodes into a guarded buffer of exactly the computed size, so that writing past it faults.
Bytes encode(const QrvMessageDescriptor* d, const void* record, QrvCodecStatus* status = nullptr) {
  size_t size = 0;
  QrvCodecStatus s = qrv_codec_encoded_size(d, record, &size);
  // The guarded buffer gets the size just computed, so an encoder that writes more than
  // qrv_codec_encoded_size promised faults, and one that writes less fails the cursor check.
  GuardedBuffer guarded(s == QRV_CODEC_OK ? size : 0);
  Bytes out(size);
  if (s == QRV_CODEC_OK) {
    std::uint8_t* cursor = guarded.data();
    s = qrv_codec_encode(d, record, &cursor);
    EXPECT_EQ(cursor, guarded.data() + size) << "encoded size differs from the bytes written";
    out = guarded.bytes();
  }
  // With a status pointer the caller checks the result, for tests that expect a refusal. Without
  // one, any failure fails the test here.
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_EQ(s, QRV_CODEC_OK);
  }
  return out;
}

// Builds a single-valued field descriptor with the rest zeroed, so no default, maximum length or
// nested descriptor is set.
QrvFieldDescriptor single(std::uint16_t number, std::uint8_t type, std::uint8_t required,
                          size_t value_offset, size_t presence_offset, size_t size) {
  QrvFieldDescriptor f{};
  f.number = number;
  f.label = QRV_LABEL_SINGLE;
  f.type = type;
  f.required = required;
  f.value_offset = value_offset;
  f.presence_offset = presence_offset;
  f.element_size = size;
  return f;
}

// Derives both offsets and the width from a member name: the presence byte is the member named
// has_<member>.
#define FIELD(R, num, type, req, member) \
  single(num, type, req, offsetof(R, member), offsetof(R, has_##member), sizeof(R::member))

// A fixed array is sent as one length-delimited blob of count × element_size bytes, for example
// six 4-byte floats as a 24-byte blob.
QrvFieldDescriptor array_field(std::uint16_t number, std::uint8_t type, size_t value_offset,
                               size_t presence_offset, size_t element_size, size_t count) {
  QrvFieldDescriptor f = single(number, type, 0, value_offset, presence_offset, element_size);
  f.label = QRV_LABEL_FIXED_ARRAY;
  f.array_length = count;
  return f;
}

// {1 uint32 required, 2 fixed32 required, 3 fixed64 optional}
struct Small {
  std::uint8_t has_a;
  std::uint32_t a;
  std::uint8_t has_b;
  std::uint32_t b;
  std::uint8_t has_c;
  std::uint64_t c;
};
const QrvFieldDescriptor small_fields[] = {
    FIELD(Small, 1, QRV_TYPE_UINT32, 1, a),
    FIELD(Small, 2, QRV_TYPE_FIXED32, 1, b),
    FIELD(Small, 3, QRV_TYPE_FIXED64, 0, c),
};
const QrvMessageDescriptor small_desc{small_fields, 3};

struct Inner {
  std::uint8_t has_id;
  std::uint32_t id;
};
const QrvFieldDescriptor inner_fields[] = {FIELD(Inner, 1, QRV_TYPE_UINT32, 1, id)};
const QrvMessageDescriptor inner_desc{inner_fields, 1};

// Every field type, all optional.
struct All {
  std::uint8_t has_b;
  std::uint8_t b;
  std::uint8_t has_u8;
  std::uint8_t u8;
  std::uint8_t has_u16;
  std::uint16_t u16;
  std::uint8_t has_u32;
  std::uint32_t u32;
  std::uint8_t has_u64;
  std::uint64_t u64;
  std::uint8_t has_s8;
  std::int8_t s8;
  std::uint8_t has_s16;
  std::int16_t s16;
  std::uint8_t has_s32;
  std::int32_t s32;
  std::uint8_t has_s64;
  std::int64_t s64;
  std::uint8_t has_f32;
  std::uint32_t f32;
  std::uint8_t has_f64;
  std::uint64_t f64;
  std::uint8_t has_fl;
  float fl;
  std::uint8_t has_db;
  double db;
  std::uint8_t has_by;
  QrvView by;
  std::uint8_t has_st;
  QrvView st;
  std::uint8_t has_en;
  std::int32_t en;
  std::uint8_t has_in;
  Inner in;
  std::uint8_t has_fa;
  float fa[3];
  std::uint8_t has_da;
  double da[2];
};

// Field numbers run 1 to 19 in vector order, so index i holds field i + 1. This gives field 14
// (bytes) a maximum of 4, field 15 (string) a maximum of 31, and field 17 a nested Inner.
std::vector<QrvFieldDescriptor> all_fields() {
  std::vector<QrvFieldDescriptor> f = {
      FIELD(All, 1, QRV_TYPE_BOOL, 0, b),
      FIELD(All, 2, QRV_TYPE_UINT8, 0, u8),
      FIELD(All, 3, QRV_TYPE_UINT16, 0, u16),
      FIELD(All, 4, QRV_TYPE_UINT32, 0, u32),
      FIELD(All, 5, QRV_TYPE_UINT64, 0, u64),
      FIELD(All, 6, QRV_TYPE_SINT8, 0, s8),
      FIELD(All, 7, QRV_TYPE_SINT16, 0, s16),
      FIELD(All, 8, QRV_TYPE_SINT32, 0, s32),
      FIELD(All, 9, QRV_TYPE_SINT64, 0, s64),
      FIELD(All, 10, QRV_TYPE_FIXED32, 0, f32),
      FIELD(All, 11, QRV_TYPE_FIXED64, 0, f64),
      FIELD(All, 12, QRV_TYPE_FLOAT, 0, fl),
      FIELD(All, 13, QRV_TYPE_DOUBLE, 0, db),
      FIELD(All, 14, QRV_TYPE_BYTES, 0, by),
      FIELD(All, 15, QRV_TYPE_STRING, 0, st),
      FIELD(All, 16, QRV_TYPE_ENUM, 0, en),
      FIELD(All, 17, QRV_TYPE_MESSAGE, 0, in),
      array_field(18, QRV_TYPE_FLOAT, offsetof(All, fa), offsetof(All, has_fa), 4, 3),
      array_field(19, QRV_TYPE_DOUBLE, offsetof(All, da), offsetof(All, has_da), 8, 2),
  };
  f[13].max_length = 4;
  f[14].max_length = 31;
  f[16].message = &inner_desc;
  return f;
}
// all_desc points into all_vec's storage. Both are defined in this file in this order, so all_vec
// is built first.
const std::vector<QrvFieldDescriptor> all_vec = all_fields();
const QrvMessageDescriptor all_desc{all_vec.data(), all_vec.size()};

TEST(CodecGolden, RequiredFixedAndOptionalFields) {
  Small r{};
  r.has_a = 1;
  r.a = 1;
  r.has_b = 1;
  r.b = 2000;
  // 08 01 is field 1 with value 1. 15 00 00 07 D0 is field 2 as a big-endian fixed32 holding 2000.
  // Optional field 3 is absent, so no bytes are written for it.
  EXPECT_EQ(encode(&small_desc, &r), hex("08 01 15 00 00 07 D0"));

  Small back;
  // Filling the record with 0xAB first shows that decoding resets the absent field c and its
  // presence byte to 0.
  std::memset(&back, 0xAB, sizeof back);
  ASSERT_EQ(decode_exact(&small_desc, hex("08 01 15 00 00 07 D0"), &back), QRV_CODEC_OK);
  EXPECT_EQ(back.has_a, 1);
  EXPECT_EQ(back.a, 1u);
  EXPECT_EQ(back.has_b, 1);
  EXPECT_EQ(back.b, 2000u);
  EXPECT_EQ(back.has_c, 0);
  EXPECT_EQ(back.c, 0u);
}

TEST(CodecGolden, EnumZigzagAndFloatArray) {
  struct E {
    std::uint8_t has_e;
    std::int32_t e;
  };
  const QrvFieldDescriptor ef[] = {FIELD(E, 2, QRV_TYPE_ENUM, 0, e)};
  const QrvMessageDescriptor ed{ef, 1};
  // Enums are sent zigzag-encoded. For example, -1 becomes 1, 2 becomes 4, -2 becomes 3, and
  // INT32_MIN becomes 0xFFFFFFFF, which needs a five-byte varint ending in 0F.
  const struct {
    std::int32_t value;
    const char* wire;
  } enums[] = {
      {-1, "10 01"},
      {2, "10 04"},
      {0, "10 00"},
      {1, "10 02"},
      {-2, "10 03"},
      {std::numeric_limits<std::int32_t>::min(), "10 FF FF FF FF 0F"},
      {std::numeric_limits<std::int32_t>::max(), "10 FE FF FF FF 0F"},
  };
  for (const auto& c : enums) {
    E r{1, c.value};
    EXPECT_EQ(encode(&ed, &r), hex(c.wire)) << c.value;
    E back{};
    ASSERT_EQ(decode_exact(&ed, hex(c.wire), &back), QRV_CODEC_OK);
    EXPECT_EQ(back.e, c.value);
  }

  struct A {
    std::uint8_t has_v;
    float v[6];
  };
  const QrvFieldDescriptor af[] = {
      array_field(4, QRV_TYPE_FLOAT, offsetof(A, v), offsetof(A, has_v), 4, 6)};
  const QrvMessageDescriptor ad{af, 1};
  // Tag 0x22 is field 4 as a length-delimited blob of 0x18 = 24 bytes. Each float is big-endian,
  // so 1.0f is 3F 80 00 00 and -0.0f is 80 00 00 00.
  A r{1, {1.0f, -2.0f, 0.5f, 0.0f, 3.0f, -0.0f}};
  const Bytes wire =
      hex("22 18 3F 80 00 00 C0 00 00 00 3F 00 00 00 00 00 00 00 40 40 00 00 80 00 00 00");
  EXPECT_EQ(encode(&ad, &r), wire);
  A back{};
  ASSERT_EQ(decode_exact(&ad, wire, &back), QRV_CODEC_OK);
  // memcmp compares bits, so it tells -0.0f from 0.0f where a float == comparison would not.
  EXPECT_EQ(std::memcmp(back.v, r.v, sizeof r.v), 0);
  // In hex(), "x19" after a byte stands for 19 more copies of it, so this blob holds 20 bytes
  // where six floats need 24.
  EXPECT_EQ(decode_exact(&ad, hex("22 14 00 x19"), &back), QRV_CODEC_MALFORMED);  // 20-byte blob
}

TEST(CodecGolden, EmptyInputResetsRecordAndReportsMissingRequired) {
  Small r;
  std::memset(&r, 0x5A, sizeof r);
  // An empty input still resets every field and presence byte before the missing required fields
  // are reported.
  EXPECT_EQ(decode_exact(&small_desc, {}, &r), QRV_CODEC_MISSING_REQUIRED);
  EXPECT_EQ(r.has_a + r.has_b + r.has_c, 0);
  EXPECT_EQ(r.a, 0u);
  EXPECT_EQ(r.c, 0u);
}

struct DecodeCase {
  const char* what;
  const char* input;
  QrvCodecStatus expected;
};

TEST(CodecDecode, StatusTable) {
  // All is left uninitialized, so each decode must set up the record itself. Varints must be
  // minimal and must fit the field: 10 AC 02 is 300, too big for a uint8. Zigzag 255 decodes to
  // -128 and fits a sint8, while 256 decodes to 128 and does not. Field numbers must lie in
  // 1..65535. Wire types 3, 4, 6 and 7 are refused even on unknown fields. Unknown fields are
  // skipped, but they are still checked for length and minimality. A length above a field's
  // maximum gives INVALID before any check against the input end, which is why "huge length" is
  // INVALID.
  const DecodeCase cases[] = {
      {"empty", "", QRV_CODEC_OK},
      {"bool 1", "08 01", QRV_CODEC_OK},
      {"bool 2", "08 02", QRV_CODEC_INVALID},
      {"uint8 255", "10 FF 01", QRV_CODEC_OK},
      {"uint8 300", "10 AC 02", QRV_CODEC_OVERFLOW},
      {"uint16 65535", "18 FF FF 03", QRV_CODEC_OK},
      {"uint16 65536", "18 80 80 04", QRV_CODEC_OVERFLOW},
      {"uint32 2^32", "20 80 80 80 80 10", QRV_CODEC_OVERFLOW},
      {"uint32 max", "20 FF FF FF FF 0F", QRV_CODEC_OK},
      {"uint64 max (10 bytes)", "28 FF x8 01", QRV_CODEC_OK},
      {"10th byte 2", "28 FF x8 02", QRV_CODEC_OVERFLOW},
      {"11 bytes", "28 FF x9 01", QRV_CODEC_OVERFLOW},
      {"10th byte 0 is not minimal", "28 FF x8 00", QRV_CODEC_MALFORMED},
      {"80 00 not minimal", "20 80 00", QRV_CODEC_MALFORMED},
      {"varint ends early", "20 80", QRV_CODEC_MALFORMED},
      {"tag ends early", "80", QRV_CODEC_MALFORMED},
      {"non-minimal tag", "88 00 01", QRV_CODEC_MALFORMED},
      {"sint8 zigzag 255", "30 FF 01", QRV_CODEC_OK},
      {"sint8 zigzag 256", "30 80 02", QRV_CODEC_OVERFLOW},
      {"sint16 zigzag 65536", "38 80 80 04", QRV_CODEC_OVERFLOW},
      {"sint32 zigzag 2^32", "40 80 80 80 80 10", QRV_CODEC_OVERFLOW},
      {"sint64 any", "48 FF x8 01", QRV_CODEC_OK},
      {"enum zigzag 2^32", "80 01 80 80 80 80 10", QRV_CODEC_OVERFLOW},
      {"fixed32 short", "55 00 00 00", QRV_CODEC_MALFORMED},
      {"fixed64 short", "59 00 x6", QRV_CODEC_MALFORMED},
      {"double short", "69 00 x6", QRV_CODEC_MALFORMED},
      {"field number 0", "00 00", QRV_CODEC_MALFORMED},
      {"field number 0, 32-bit", "05 00 00 00 00", QRV_CODEC_MALFORMED},
      {"field number 65536", "80 80 20 00", QRV_CODEC_MALFORMED},
      {"field number 65535 unknown", "F8 FF 1F 00", QRV_CODEC_OK},
      {"wire type 3", "0B", QRV_CODEC_MALFORMED},
      {"wire type 4", "0C", QRV_CODEC_MALFORMED},
      {"wire type 6", "0E", QRV_CODEC_MALFORMED},
      {"wire type 7", "0F", QRV_CODEC_MALFORMED},
      {"unknown field, wire type 3", "F3 01", QRV_CODEC_MALFORMED},
      {"uint32 as 32-bit", "25 00 00 00 00", QRV_CODEC_WIRE_MISMATCH},
      {"fixed32 as varint", "50 00", QRV_CODEC_WIRE_MISMATCH},
      {"string as varint", "78 00", QRV_CODEC_WIRE_MISMATCH},
      {"fixed array as 32-bit", "95 01 00 00 00 00", QRV_CODEC_WIRE_MISMATCH},
      {"duplicate single", "20 01 20 02", QRV_CODEC_DUPLICATE},
      {"duplicate fixed array", "92 01 0C 00 x11 92 01 0C 00 x11", QRV_CODEC_DUPLICATE},
      {"duplicate message", "8A 01 02 08 05 8A 01 02 08 05", QRV_CODEC_DUPLICATE},
      {"float array 3", "92 01 0C 00 x11", QRV_CODEC_OK},
      {"float array blob too short", "92 01 08 00 x7", QRV_CODEC_MALFORMED},
      {"float array blob too long", "92 01 10 00 x15", QRV_CODEC_MALFORMED},
      {"float array beyond input", "92 01 0C 00 x10", QRV_CODEC_MALFORMED},
      {"double array 2", "9A 01 10 00 x15", QRV_CODEC_OK},
      {"double array of 12 bytes", "9A 01 0C 00 x11", QRV_CODEC_MALFORMED},
      {"bytes at max", "72 04 01 02 03 04", QRV_CODEC_OK},
      {"bytes above max", "72 05 01 02 03 04 05", QRV_CODEC_INVALID},
      {"bytes beyond input", "72 03 01", QRV_CODEC_MALFORMED},
      {"huge length", "72 FF FF FF FF FF FF FF FF FF 01", QRV_CODEC_INVALID},
      {"string C3 A9", "7A 02 C3 A9", QRV_CODEC_OK},
      {"string C0 80", "7A 02 C0 80", QRV_CODEC_BAD_UTF8},
      {"string of 31", "7A 1F 41 x30", QRV_CODEC_OK},
      {"string of 32", "7A 20 41 x31", QRV_CODEC_INVALID},
      {"message", "8A 01 02 08 05", QRV_CODEC_OK},
      {"message missing required", "8A 01 00", QRV_CODEC_MISSING_REQUIRED},
      {"message beyond input", "8A 01 05 08 05", QRV_CODEC_MALFORMED},
      {"message with truncated inner", "8A 01 02 08 80", QRV_CODEC_MALFORMED},
      {"message with inner wire mismatch", "8A 01 02 0D 00", QRV_CODEC_WIRE_MISMATCH},
      {"unknown varint", "F0 01 05", QRV_CODEC_OK},
      {"unknown 64-bit", "F1 01 00 x7", QRV_CODEC_OK},
      {"unknown length", "F2 01 02 AA BB", QRV_CODEC_OK},
      {"unknown 32-bit", "F5 01 00 x3", QRV_CODEC_OK},
      {"unknown varint not minimal", "F0 01 80 00", QRV_CODEC_MALFORMED},
      {"unknown 64-bit short", "F1 01 00 x6", QRV_CODEC_MALFORMED},
      {"unknown 32-bit short", "F5 01 00 00", QRV_CODEC_MALFORMED},
      {"unknown length beyond input", "F2 01 05 00", QRV_CODEC_MALFORMED},
  };
  // Each row uses a fresh record, so a duplicate can only come from within one input.
  for (const DecodeCase& c : cases) {
    All r;
    EXPECT_EQ(decode_exact(&all_desc, hex(c.input), &r), c.expected) << c.what;
  }
}

TEST(CodecDecode, RequiredFieldsInsideAndOutsideNestedRecords) {
  struct Outer {
    std::uint8_t has_in;
    Inner in;
    std::uint8_t has_arr;
    float arr[2];
  };
  // Left mutable because the nested descriptor and the array's required flag are set after the
  // table is built.
  QrvFieldDescriptor of[] = {
      FIELD(Outer, 1, QRV_TYPE_MESSAGE, 1, in),
      array_field(2, QRV_TYPE_FLOAT, offsetof(Outer, arr), offsetof(Outer, has_arr), 4, 2),
  };
  of[0].message = &inner_desc;
  of[1].required = 1;
  const QrvMessageDescriptor od{of, 2};
  // "0A 00" is a present nested message with no bytes, so its own required id is what is missing.
  // "Nested missing" leaves out the required field 1 entirely.
  const DecodeCase cases[] = {
      {"all present", "0A 02 08 07 12 08 00 x7", QRV_CODEC_OK},
      {"array missing", "0A 02 08 07", QRV_CODEC_MISSING_REQUIRED},
      {"nested missing", "12 08 00 x7", QRV_CODEC_MISSING_REQUIRED},
      {"nested field missing", "0A 00 12 08 00 x7", QRV_CODEC_MISSING_REQUIRED},
  };
  for (const DecodeCase& c : cases) {
    Outer r;
    EXPECT_EQ(decode_exact(&od, hex(c.input), &r), c.expected) << c.what;
  }

  // The encoder enforces the same required rules as the decoder. These are three records that each
  // fail differently: the nested message is present but its own id is absent, the nested message
  // is absent, and the array is absent.
  Outer r{};
  r.has_arr = 1;
  r.has_in = 1;  // present, but its required field is absent
  QrvCodecStatus s;
  encode(&od, &r, &s);
  EXPECT_EQ(s, QRV_CODEC_MISSING_REQUIRED);
  r.has_in = 0;
  encode(&od, &r, &s);
  EXPECT_EQ(s, QRV_CODEC_MISSING_REQUIRED);
  r.has_in = 1;
  r.in = {1, 7};
  r.has_arr = 0;
  encode(&od, &r, &s);
  EXPECT_EQ(s, QRV_CODEC_MISSING_REQUIRED);
}

TEST(CodecEncode, ExtremeValuesRoundTrip) {
  static const std::uint8_t blob[] = {0, 0xFF, 0x00, 0x80};
  // The literal is split because a hex escape keeps consuming hex digits. Written as one literal,
  // "\xBFa" would read the 'a' into the escape. sizeof text - 1 leaves out the terminating zero.
  static const char text[] =
      "\xF4\x8F\xBF\xBF"
      "a\xC3\xA9";
  All r{};
  r.has_b = 1;
  r.b = 1;
  r.has_u8 = 1;
  r.u8 = 255;
  r.has_u16 = 1;
  r.u16 = 65535;
  r.has_u32 = 1;
  r.u32 = 0xFFFFFFFF;
  r.has_u64 = 1;
  r.u64 = ~UINT64_C(0);
  r.has_s8 = 1;
  r.s8 = -128;
  r.has_s16 = 1;
  r.s16 = -32768;
  r.has_s32 = 1;
  r.s32 = std::numeric_limits<std::int32_t>::min();
  r.has_s64 = 1;
  r.s64 = std::numeric_limits<std::int64_t>::min();
  r.has_f32 = 1;
  r.f32 = 0x01020304;
  r.has_f64 = 1;
  r.f64 = 0x0102030405060708;
  r.has_fl = 1;
  r.fl = -1.5f;
  r.has_db = 1;
  r.db = 1e300;
  r.has_by = 1;
  r.by = {blob, sizeof blob};
  r.has_st = 1;
  r.st = {reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1};
  r.has_en = 1;
  r.en = std::numeric_limits<std::int32_t>::max();
  r.has_in = 1;
  r.in = {1, 42};
  r.has_fa = 1;
  // fa[1] and da[0] stay 0 from the value-initialized record, which is why the pieces below hold
  // zero elements.
  r.fa[0] = 1;
  r.fa[2] = -1;
  r.has_da = 1;
  r.da[1] = 2.5;
  Bytes wire = encode(&all_desc, &r);
  // Fixed-width values go big-endian, alone and as array elements (2.5 = 0x4004000000000000).
  for (const char* piece :
       {"55 01 02 03 04", "59 01 02 03 04 05 06 07 08",
        "92 01 0C 3F 80 00 00 00 00 00 00 BF 80 00 00", "9A 01 10 00 x7 40 04 00 x5"}) {
    const Bytes b = hex(piece);
    EXPECT_NE(std::search(wire.begin(), wire.end(), b.begin(), b.end()), wire.end()) << piece;
  }

  All back;
  // Decoding straight from wire, with no guarded copy, lets the check below see that string and
  // bytes views point into the input rather than into copies.
  ASSERT_EQ(qrv_codec_decode(&all_desc, wire.data(), wire.size(), &back), QRV_CODEC_OK);
  EXPECT_EQ(back.u64, r.u64);
  EXPECT_EQ(back.s8, r.s8);
  EXPECT_EQ(back.s16, r.s16);
  EXPECT_EQ(back.s32, r.s32);
  EXPECT_EQ(back.s64, r.s64);
  EXPECT_EQ(back.f32, r.f32);
  EXPECT_EQ(back.f64, r.f64);
  EXPECT_EQ(back.fl, r.fl);
  EXPECT_EQ(back.db, r.db);
  EXPECT_EQ(back.en, r.en);
  EXPECT_EQ(back.in.id, 42u);
  EXPECT_EQ(back.fa[2], -1.0f);
  EXPECT_EQ(back.da[1], 2.5);
  // Decoded views point into the decoded buffer.
  EXPECT_TRUE(back.st.data > wire.data() && back.st.data < wire.data() + wire.size());
  ASSERT_EQ(back.st.length, r.st.length);
  EXPECT_EQ(std::memcmp(back.st.data, text, r.st.length), 0);
  ASSERT_EQ(back.by.length, 4u);
  EXPECT_EQ(std::memcmp(back.by.data, blob, 4), 0);
}

TEST(CodecEncode, InvalidRecordsAreRefusedBySize) {
  static const std::uint8_t five[] = {1, 2, 3, 4, 5};
  static const std::uint8_t overlong[] = {0xE0, 0x80, 0x80};
  struct Case {
    const char* what;
    void (*set)(All&);
    QrvCodecStatus expected;
  };
  // qrv_codec_encoded_size validates values as well as summing sizes. A bool must be 0 or 1, a
  // view with a non-zero length needs data, bytes and strings obey their maxima and UTF-8 rules,
  // and nested required fields are checked. Fields whose presence byte is 0 are not inspected at
  // all.
  const Case cases[] = {
      {"bool 2",
       [](All& r) {
         r.has_b = 1;
         r.b = 2;
       },
       QRV_CODEC_INVALID},
      {"bytes above max",
       [](All& r) {
         r.has_by = 1;
         r.by = {five, 5};
       },
       QRV_CODEC_INVALID},
      {"bytes without data",
       [](All& r) {
         r.has_by = 1;
         r.by = {nullptr, 2};
       },
       QRV_CODEC_INVALID},
      {"string without data",
       [](All& r) {
         r.has_st = 1;
         r.st = {nullptr, 1};
       },
       QRV_CODEC_INVALID},
      {"string not UTF-8",
       [](All& r) {
         r.has_st = 1;
         r.st = {overlong, 3};
       },
       QRV_CODEC_BAD_UTF8},
      {"nested required absent", [](All& r) { r.has_in = 1; }, QRV_CODEC_MISSING_REQUIRED},
      {"absent bad values are ignored",
       [](All& r) {
         r.b = 9;
         r.by = {nullptr, 9};
       },
       QRV_CODEC_OK},
  };
  for (const Case& c : cases) {
    All r{};
    c.set(r);
    size_t size = 0;
    EXPECT_EQ(qrv_codec_encoded_size(&all_desc, &r, &size), c.expected) << c.what;
  }

  Small r{};
  size_t size = 0;
  std::uint8_t buf[16];
  std::uint8_t* cursor = buf;
  EXPECT_EQ(qrv_codec_encoded_size(nullptr, &r, &size), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_encoded_size(&small_desc, nullptr, &size), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_encoded_size(&small_desc, &r, nullptr), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_encode(nullptr, &r, &cursor), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_encode(&small_desc, &r, nullptr), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_decode(nullptr, buf, 1, &r), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_decode(&small_desc, buf, 1, nullptr), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_decode(&small_desc, nullptr, 1, &r), QRV_CODEC_INVALID);
  // A descriptor with no fields is valid and sizes any record to 0 bytes. A null field table with
  // a non-zero count is refused by all three calls.
  const QrvMessageDescriptor empty{nullptr, 0};
  EXPECT_EQ(qrv_codec_encoded_size(&empty, &r, &size), QRV_CODEC_OK);
  EXPECT_EQ(size, 0u);
  const QrvMessageDescriptor no_fields{nullptr, 2};  // counts fields it does not have
  EXPECT_EQ(qrv_codec_encoded_size(&no_fields, &r, &size), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_encode(&no_fields, &r, &cursor), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_codec_decode(&no_fields, buf, 0, &r), QRV_CODEC_INVALID);
}

TEST(CodecDescriptor, UnsupportedTypesAndFixedArrayElements) {
  struct R {
    std::uint8_t has_v;
    std::uint32_t v[2];
  };
  const struct {
    std::uint8_t label;
    std::uint8_t type;
  } bad[] = {
      {QRV_LABEL_SINGLE, 2},
      {QRV_LABEL_SINGLE, 20},
      {QRV_LABEL_FIXED_ARRAY, QRV_TYPE_UINT32},
      {QRV_LABEL_FIXED_ARRAY, QRV_TYPE_STRING},
      {3, QRV_TYPE_UINT32},
  };
  for (const auto& b : bad) {
    QrvFieldDescriptor f = array_field(1, b.type, offsetof(R, v), offsetof(R, has_v), 4, 2);
    f.label = b.label;
    const QrvMessageDescriptor d{&f, 1};
    R r{1, {1, 2}};
    size_t size = 0;
    std::uint8_t buf[32];
    std::uint8_t* cursor = buf;
    SCOPED_TRACE(testing::Message() << int(b.label) << "/" << int(b.type));
    EXPECT_EQ(qrv_codec_encoded_size(&d, &r, &size), QRV_CODEC_INVALID);
    EXPECT_EQ(qrv_codec_encode(&d, &r, &cursor), QRV_CODEC_INVALID);
    // Whatever the wire type, the field is refused rather than read.
    const std::uint8_t blob[] = {0x0A, 0x08, 0, 0, 0, 1, 0, 0, 0, 2};
    const std::uint8_t varint[] = {0x08, 0x01};
    QrvCodecStatus s1 = qrv_codec_decode(&d, blob, sizeof blob, &r);
    QrvCodecStatus s2 = qrv_codec_decode(&d, varint, sizeof varint, &r);
    EXPECT_TRUE(s1 == QRV_CODEC_INVALID || s1 == QRV_CODEC_WIRE_MISMATCH) << s1;
    EXPECT_TRUE(s2 == QRV_CODEC_INVALID || s2 == QRV_CODEC_WIRE_MISMATCH) << s2;
    EXPECT_TRUE(s1 == QRV_CODEC_INVALID || s2 == QRV_CODEC_INVALID);
  }
  // A fixed array whose blob size overflows.
  QrvFieldDescriptor f = array_field(1, QRV_TYPE_FIXED64, 0, 0, 8, UINT64_MAX / 4);
  const QrvMessageDescriptor d{&f, 1};
  std::uint8_t record[16] = {1};
  size_t size = 0;
  EXPECT_EQ(qrv_codec_encoded_size(&d, record, &size), QRV_CODEC_OVERFLOW);
  const std::uint8_t in[] = {0x0A, 0x00};
  // Even an empty blob reports OVERFLOW, so the expected blob size is computed before it is
  // compared with the blob's length.
  EXPECT_EQ(qrv_codec_decode(&d, in, sizeof in, record), QRV_CODEC_OVERFLOW);
}

// The width is what the record's member takes: the sizeof of each single field of All.
TEST(CodecDescriptor, RecordWidthIsTheMemberSizePerType) {
  for (const QrvFieldDescriptor& f : all_fields()) {
    if (f.label != QRV_LABEL_SINGLE) continue;
    SCOPED_TRACE(testing::Message() << "type " << int(f.type));
    QrvFieldDescriptor other_size = f;
    // For a nested record the width is element_size, while other types take a width fixed by their
    // type. Each fixed width equals sizeof the member in All.
    other_size.element_size = 99;  // scalars and views do not read it; a nested record does
    EXPECT_EQ(qrv_codec_record_width(&f), f.element_size);
    EXPECT_EQ(qrv_codec_record_width(&other_size),
              f.type == QRV_TYPE_MESSAGE ? 99u : f.element_size);
  }
  QrvFieldDescriptor unknown = all_fields()[0];
  unknown.type = 20;
  EXPECT_EQ(qrv_codec_record_width(&unknown), 0u);
  EXPECT_EQ(qrv_codec_record_width(nullptr), 0u);
}

TEST(CodecRepeated, ElementsCapacityAndArray) {
  struct Rep {
    std::uint32_t* items;
    std::uint64_t count;
    std::uint64_t capacity;
  };
  // A repeated field keeps a pointer, a count and a capacity in the record at the three given
  // offsets.
  QrvFieldDescriptor f{};
  f.number = 3;
  f.label = QRV_LABEL_REPEATED;
  f.type = QRV_TYPE_UINT32;
  f.value_offset = offsetof(Rep, items);
  f.count_offset = offsetof(Rep, count);
  f.capacity_offset = offsetof(Rep, capacity);
  f.element_size = 4;
  const QrvMessageDescriptor d{&f, 1};

  std::uint32_t items[3] = {1, 300, 0};
  Rep r{items, 3, 3};
  const Bytes wire = encode(&d, &r);
  // Elements go out unpacked, each under its own tag 0x18 (field 3 as a varint). 300 encodes as AC
  // 02.
  EXPECT_EQ(wire, hex("18 01 18 AC 02 18 00"));

  std::uint32_t out[3] = {9, 9, 9};
  // The stale count of 7 is replaced with the number decoded. Elements go into the caller's array,
  // which has to hold them all.
  Rep back{out, 7, 3};
  ASSERT_EQ(decode_exact(&d, wire, &back), QRV_CODEC_OK);
  EXPECT_EQ(back.count, 3u);
  EXPECT_EQ(out[1], 300u);
  EXPECT_EQ(back.items, out);  // the pointer and capacity stay

  // Three elements with a capacity of 2 give NO_SPACE, while a null array gives INVALID even with
  // room claimed.
  Rep small{out, 0, 2};
  EXPECT_EQ(decode_exact(&d, wire, &small), QRV_CODEC_NO_SPACE);
  Rep no_array{nullptr, 0, 2};
  EXPECT_EQ(decode_exact(&d, wire, &no_array), QRV_CODEC_INVALID);

  size_t size = 0;
  // On encode, count may not exceed capacity, and a non-zero count needs an array.
  Rep over{items, 4, 3};
  EXPECT_EQ(qrv_codec_encoded_size(&d, &over, &size), QRV_CODEC_INVALID);
  Rep missing{nullptr, 1, 1};
  EXPECT_EQ(qrv_codec_encoded_size(&d, &missing, &size), QRV_CODEC_INVALID);
  Rep none{nullptr, 0, 0};
  EXPECT_EQ(qrv_codec_encoded_size(&d, &none, &size), QRV_CODEC_OK);
  EXPECT_EQ(size, 0u);
}

TEST(CodecInit, DefaultsPerType) {
  static const char def[] = "abc";
  std::vector<QrvFieldDescriptor> f = all_fields();
  // qrv_codec_init fills each field with its descriptor default and clears every presence byte. A
  // bool default of 7 becomes 1, and a uint8 default of 300 keeps its low byte, 44. A string
  // default takes its length from unsigned_default, while floats and nested records come out
  // zeroed.
  f[0].unsigned_default = 7;    // bool: any non-zero is true
  f[1].unsigned_default = 300;  // uint8: truncated to 44
  f[5].signed_default = -5;     // sint8
  f[11].unsigned_default = 99;  // float ignores descriptor defaults
  f[14].string_default = def;
  f[14].unsigned_default = 3;
  f[15].signed_default = -2;  // enum
  const QrvMessageDescriptor d{f.data(), f.size()};
  All r;
  std::memset(&r, 0xEE, sizeof r);
  qrv_codec_init(&d, &r);
  EXPECT_EQ(r.b, 1);
  EXPECT_EQ(r.u8, 44);
  EXPECT_EQ(r.s8, -5);
  EXPECT_EQ(r.fl, 0.0f);
  EXPECT_EQ(r.st.data, reinterpret_cast<const std::uint8_t*>(def));
  EXPECT_EQ(r.st.length, 3u);
  EXPECT_EQ(r.by.length, 0u);
  EXPECT_EQ(r.en, -2);
  EXPECT_EQ(r.in.has_id, 0);
  EXPECT_EQ(r.in.id, 0u);
  EXPECT_EQ(r.fa[1], 0.0f);
  EXPECT_EQ(r.has_b + r.has_u8 + r.has_st + r.has_in + r.has_fa + r.has_da, 0);
  // Null arguments are ignored.
  qrv_codec_init(nullptr, &r);
  qrv_codec_init(&d, nullptr);
}

TEST(CodecVarint, SizesAndBoundaries) {
  const std::uint64_t values[] = {
      0, 1, 127, 128, 16383, 16384, 0xFFFFFFFF, UINT64_C(1) << 63, ~UINT64_C(0)};
  // Each byte carries 7 bits. So 127 fits one byte and 128 needs two, 16384 needs three,
  // 0xFFFFFFFF needs five, and any value with bit 63 set needs ten.
  const size_t sizes[] = {1, 1, 1, 2, 2, 3, 5, 10, 10};
  for (size_t i = 0; i < std::size(values); ++i) {
    std::uint8_t buf[10];
    std::uint8_t* w = buf;
    qrv_codec_put_varint(&w, values[i]);
    EXPECT_EQ(size_t(w - buf), sizes[i]);
    EXPECT_EQ(qrv_codec_varint_size(values[i]), sizes[i]);
    const std::uint8_t* r = buf;
    std::uint64_t back = 0;
    ASSERT_EQ(qrv_codec_get_varint(&r, w, &back), QRV_CODEC_OK);
    EXPECT_EQ(back, values[i]);
    EXPECT_EQ(r, w);
    r = buf;
    // Ending the input one byte early leaves a varint whose last byte still has its continuation
    // bit set.
    EXPECT_EQ(qrv_codec_get_varint(&r, w - 1, &back), QRV_CODEC_MALFORMED) << "cut short";
    EXPECT_EQ(r, buf) << "a failed read does not advance";
  }
}

TEST(CodecUtf8, BoundaryTable) {
  // Refused sequences are overlong forms (C0, C1, E0 below A0, F0 below 90), the surrogate range
  // ED A0 to ED BF, code points past F4 8F BF BF, lead bytes F5 and up, stray continuation bytes,
  // and truncated or broken sequences.
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"7F", true},
      {"80", false},
      {"C0 80", false},
      {"C1 BF", false},
      {"C2 80", true},
      {"DF BF", true},
      {"C2", false},
      {"C2 41", false},
      {"C2 C0", false},
      {"E0 9F BF", false},
      {"E0 A0 80", true},
      {"E0 A0", false},
      {"E1 80 41", false},
      {"EC BF BF", true},
      {"ED 9F BF", true},
      {"ED A0 80", false},
      {"ED BF BF", false},
      {"EE 80 80", true},
      {"EF BF BF", true},
      {"F0 8F BF BF", false},
      {"F0 90 80 80", true},
      {"F1 80 80", false},
      {"F3 BF BF BF", true},
      {"F4 8F BF BF", true},
      {"F4 90 80 80", false},
      {"F5 80 80 80", false},
      {"F8 88 80 80 80", false},
      {"FE", false},
      {"FF", false},
      {"41 E2 82 AC 42", true},
      {"41 E2 82", false},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.bytes);
    // An exact-size guarded copy makes a truncated sequence such as "C2" fault if the validator
    // reads past its end.
    const GuardedBuffer exact(b);
    EXPECT_EQ(qrv_codec_utf8_valid(exact.data(), b.size()), c.valid) << c.bytes;
  }
}

}  // namespace
