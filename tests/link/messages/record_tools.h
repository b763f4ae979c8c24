// Descriptor-driven helpers for catalogue tests: fill any record, compare two records, split an
// encoding into its fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "link/core/qrv_codec.h"
#include "tests/support/hex.h"

namespace record_tools {

// The mode is passed down unchanged into nested records, so a nested record is filled the same way
// as the record that holds it.
enum class Fill { Zero, Required, Max, Random };

using testsupport::hex;

// Owns the bytes that string views of filled records point to.
class Filler {
 public:
  // With the same seed, the same descriptors and the same order of calls, two Fillers produce
  // identical Random records.
  explicit Filler(std::uint32_t seed = 1) : rng_(seed) {}

  // Any draw a caller takes from this generator shifts every later Random fill.
  std::mt19937& rng() { return rng_; }

  // Zero: every field present and zero. Required: only the required fields present, zero.
  // Max: every field present with the value of the longest encoding. Random: required fields
  // present, optional ones at random, random values.
  void fill(const QrvMessageDescriptor* d, void* record, Fill mode) {
    // The whole span is zeroed before qrv_codec_init, so bytes between fields start at zero and
    // equal() sees the same bytes in records filled the same way.
    std::memset(record, 0, record_size(d));
    qrv_codec_init(d, record);
    std::uint8_t* base = static_cast<std::uint8_t*>(record);
    for (std::uint64_t i = 0; i < d->field_count; ++i) {
      const QrvFieldDescriptor& f = d->fields[i];
      // Required fields are present in every mode. In Random mode each optional field uses one
      // draw, so the sequence depends on the field count.
      bool present = f.required || mode == Fill::Zero || mode == Fill::Max ||
                     (mode == Fill::Random && (rng_() & 1));
      if (!present) continue;
      base[f.presence_offset] = 1;
      std::uint8_t* v = base + f.value_offset;
      // A fixed array is filled byte by byte: zero in the Zero, Required and Max modes, random
      // bytes in Random mode.
      if (f.label == QRV_LABEL_FIXED_ARRAY) {
        for (std::uint64_t k = 0; k < f.array_length * f.element_size; ++k) {
          v[k] = mode == Fill::Random ? static_cast<std::uint8_t>(rng_()) : 0;
        }
        continue;
      }
      fill_value(f, v, mode);
    }
  }

 private:
  static bool is_signed(std::uint8_t t) {
    return t == QRV_TYPE_SINT8 || t == QRV_TYPE_SINT16 || t == QRV_TYPE_SINT32 ||
           t == QRV_TYPE_SINT64 || t == QRV_TYPE_ENUM;
  }

 public:
  // Bytes a record of this descriptor spans (end of its last field).
  static std::uint64_t record_size(const QrvMessageDescriptor* d) {
    // A record's size is the largest value_offset plus value size. For example, a fixed array of 4
    // two-byte elements at offset 8 ends at 16.
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < d->field_count; ++i) {
      const QrvFieldDescriptor& f = d->fields[i];
      std::uint64_t size =
          f.label == QRV_LABEL_FIXED_ARRAY ? f.array_length * f.element_size : f.element_size;
      end = std::max(end, f.value_offset + size);
    }
    return end;
  }

 private:
  void fill_value(const QrvFieldDescriptor& f, std::uint8_t* v, Fill mode) {
    // The recursion fills the nested record at its value offset, which zeroes and initialises that
    // span first.
    if (f.type == QRV_TYPE_MESSAGE) {
      fill(f.message, v, mode);
      return;
    }
    if (f.type == QRV_TYPE_STRING || f.type == QRV_TYPE_BYTES) {
      // A max_length of 0 is filled as if the limit were 40.
      size_t max = f.max_length != 0 ? f.max_length : 40;
      std::string s;
      if (mode == Fill::Max) s.assign(max, 'm');
      if (mode == Fill::Random) s = random_utf8(rng_() % (max + 1));
      strings_.push_back(s);
      // The view points into the stored copy, not the local string. std::deque::push_back never
      // moves existing elements, so earlier views, including those into short inline strings, stay
      // valid.
      QrvView view{reinterpret_cast<const std::uint8_t*>(strings_.back().data()), s.size()};
      std::memcpy(v, &view, sizeof view);
      return;
    }
    // Only the low w bytes are copied. For example, a signed field with w = 2 gets 0x8000, which
    // is -32768, while an unsigned field gets all ones.
    std::uint64_t w = qrv_codec_record_width(&f);
    std::uint64_t bits = 0;
    if (f.type == QRV_TYPE_BOOL) {
      bits = mode == Fill::Random ? (rng_() & 1) : (mode == Fill::Max ? 1 : 0);
    } else if (mode == Fill::Max) {
      // Signed: the most negative value has the largest zigzag form.
      bits = is_signed(f.type) ? (UINT64_C(1) << (8 * w - 1)) : ~UINT64_C(0);
    } else if (mode == Fill::Random) {
      // Each std::mt19937 draw gives 32 bits, so two draws make a 64-bit value. About one value in
      // four is then masked to 7 bits.
      bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
      // Favour short varints now and then.
      if ((rng_() & 3) == 0) bits &= 0x7F;
    }
    std::memcpy(v, &bits, w);  // little-endian host: the low bytes
  }

  std::string random_utf8(size_t budget) {
    std::string s;
    while (s.size() < budget) {
      size_t room = budget - s.size();
      // The sequence length never exceeds the bytes left, so the result is exactly the requested
      // number of bytes.
      size_t len = 1 + rng_() % std::min<size_t>(room, 4);
      std::uint32_t cp;
      switch (len) {
        case 1:
          cp = rng_() % 0x80;
          break;
        case 2:
          cp = 0x80 + rng_() % (0x800 - 0x80);
          break;
        case 3:
          do cp = 0x800 + rng_() % (0x10000 - 0x800);
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        default:
          cp = 0x10000 + rng_() % (0x110000 - 0x10000);
          break;
      }
      if (len == 1) {
        s += static_cast<char>(cp);
      } else if (len == 2) {
        // For example, 0xE9 becomes 0xC3 followed by 0xA9.
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (len == 3) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return s;
  }

  std::mt19937 rng_;
  std::deque<std::string> strings_;
};

// Field-by-field equality (views by content, floats by bits). Writes the first difference.
inline bool equal(const QrvMessageDescriptor* d, const void* a, const void* b, std::string* where) {
  const std::uint8_t* x = static_cast<const std::uint8_t*>(a);
  const std::uint8_t* y = static_cast<const std::uint8_t*>(b);
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    const QrvFieldDescriptor& f = d->fields[i];
    std::string name = "field " + std::to_string(f.number);
    if (x[f.presence_offset] != y[f.presence_offset]) {
      *where = name + " presence";
      return false;
    }
    // Values of absent fields are never compared, so leftover bytes there do not count as a
    // difference.
    if (!x[f.presence_offset]) continue;
    const std::uint8_t* vx = x + f.value_offset;
    const std::uint8_t* vy = y + f.value_offset;
    if (f.type == QRV_TYPE_MESSAGE) {
      if (!equal(f.message, vx, vy, where)) {
        *where = name + "." + *where;
        return false;
      }
    } else if (f.label == QRV_LABEL_SINGLE &&
               (f.type == QRV_TYPE_STRING || f.type == QRV_TYPE_BYTES)) {
      QrvView sx, sy;
      std::memcpy(&sx, vx, sizeof sx);
      std::memcpy(&sy, vy, sizeof sy);
      // memcmp is skipped for empty views, so a null data pointer with length 0 matches any other
      // empty view.
      if (sx.length != sy.length || (sx.length && std::memcmp(sx.data, sy.data, sx.length) != 0)) {
        *where = name + " text";
        return false;
      }
    } else {
      std::uint64_t n =
          f.label == QRV_LABEL_FIXED_ARRAY ? f.array_length * f.element_size : f.element_size;
      // Floats, arrays and everything else are compared as bytes, so a NaN equals itself while 0.0
      // and -0.0 differ.
      if (std::memcmp(vx, vy, n) != 0) {
        *where = name + " value";
        return false;
      }
    }
  }
  return true;
}

inline std::vector<std::uint8_t> encode(const QrvMessageDescriptor* d, const void* record,
                                        QrvCodecStatus* s) {
  size_t size = 0;
  *s = qrv_codec_encoded_size(d, record, &size);
  std::vector<std::uint8_t> out(size);
  if (*s != QRV_CODEC_OK) return out;
  std::uint8_t* cursor = out.data();
  *s = qrv_codec_encode(d, record, &cursor);
  // An encoder that writes fewer or more bytes than it reported is flagged with an overflow
  // status.
  if (*s == QRV_CODEC_OK && cursor != out.data() + size) *s = QRV_CODEC_OVERFLOW;  // size mismatch
  return out;
}

// The encoding of each field on its own (empty for an absent field), in descriptor order.
inline std::vector<std::vector<std::uint8_t>> field_chunks(const QrvMessageDescriptor* d,
                                                           const void* record) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    QrvFieldDescriptor one = d->fields[i];
    // Clearing required lets an absent required field give an empty chunk. Offsets stay unchanged,
    // so the one-field descriptor still reads the full record.
    one.required = 0;
    const QrvMessageDescriptor single{&one, 1};
    QrvCodecStatus s;
    // The status is dropped, so a field that fails to encode yields whatever encode returned for
    // it.
    chunks.push_back(encode(&single, record, &s));
  }
  return chunks;
}

}  // namespace record_tools
