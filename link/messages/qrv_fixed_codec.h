// Straight-line encoders and decoders for the catalogue's records, built at compile time from
// the same field lists as the records and descriptors (qrv_message_table.h).
//
// Each field becomes a small type whose encode and decode steps are fixed by its number, type
// and width; a record's codec runs those steps in field order. Only the common case is handled
// here: a record that every field check passes, and an input whose fields arrive once each, in
// order, each with its minimal tag. Anything else (a refusal, an unknown or repeated field,
// another order) goes to the table codec, which gives the status and record it always gives.
// Records with strings or nested records always take the table codec.
//
// Internal to qrv_messages.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "link/core/qrv_codec.h"

namespace qrv_fixed {

struct VarintBytes {
  std::uint8_t bytes[10];
  std::size_t size;
};

constexpr VarintBytes varint_bytes(std::uint64_t v) {
  VarintBytes out{};
  while (v >= 0x80) {
    out.bytes[out.size++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out.bytes[out.size++] = static_cast<std::uint8_t>(v);
  return out;
}

inline std::size_t varint_size(std::uint64_t v) {
  return qrv_codec_varint_size(v);
}

constexpr bool is_fixed(QrvFieldType t) {
  return t == QRV_TYPE_FIXED32 || t == QRV_TYPE_FLOAT || t == QRV_TYPE_FIXED64 ||
         t == QRV_TYPE_DOUBLE;
}
constexpr bool is_signed(QrvFieldType t) {
  return t == QRV_TYPE_SINT8 || t == QRV_TYPE_SINT16 || t == QRV_TYPE_SINT32 ||
         t == QRV_TYPE_SINT64 || t == QRV_TYPE_ENUM;
}
constexpr std::uint8_t wire_of(QrvFieldType t) {
  if (t == QRV_TYPE_FIXED32 || t == QRV_TYPE_FLOAT) return QRV_WIRE_FIXED32;
  if (t == QRV_TYPE_FIXED64 || t == QRV_TYPE_DOUBLE) return QRV_WIRE_FIXED64;
  return QRV_WIRE_VARINT;
}

// The unsigned integer of a value's width, through which it is copied and byte-swapped.
template <std::size_t W>
using Bits = std::conditional_t<
    W == 1, std::uint8_t,
    std::conditional_t<W == 2, std::uint16_t,
                       std::conditional_t<W == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
Bits<sizeof(T)> to_big(const T& value) {
  Bits<sizeof(T)> b;
  std::memcpy(&b, &value, sizeof b);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof b == 4) b = __builtin_bswap32(b);
    if constexpr (sizeof b == 8) b = __builtin_bswap64(b);
  }
  return b;
}

template <class T>
void from_big(const std::uint8_t* p, T* value) {
  Bits<sizeof(T)> b;
  std::memcpy(&b, p, sizeof b);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof b == 4) b = __builtin_bswap32(b);
    if constexpr (sizeof b == 8) b = __builtin_bswap64(b);
  }
  std::memcpy(value, &b, sizeof b);
}

template <const VarintBytes& Tag>
std::uint8_t* put_tag(std::uint8_t* p) {
  for (std::size_t i = 0; i < Tag.size; ++i) p[i] = Tag.bytes[i];
  return p + Tag.size;
}

template <const VarintBytes& Tag>
bool take_tag(const std::uint8_t*& p, const std::uint8_t* end) {
  if (static_cast<std::size_t>(end - p) < Tag.size) return false;
  for (std::size_t i = 0; i < Tag.size; ++i) {
    if (p[i] != Tag.bytes[i]) return false;
  }
  p += Tag.size;
  return true;
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// A single field of a scalar type: its presence flag Has and its value Val in record R.
template <class R, auto Has, auto Val, std::uint16_t Num, QrvFieldType T, bool Req>
struct Scalar {
  using V = std::remove_cvref_t<decltype(std::declval<R&>().*Val)>;
  static constexpr VarintBytes kTag =
      varint_bytes((static_cast<std::uint64_t>(Num) << 3) | wire_of(T));
  static constexpr bool kSupported = true;
  // Varint types other than bool take as many bytes as their value needs.
  static constexpr bool kFixedSize = Req && (is_fixed(T) || T == QRV_TYPE_BOOL);
  // The encoded size when kFixedSize holds.
  static constexpr std::size_t kMax = kTag.size + (is_fixed(T) ? sizeof(V) : 1);

  static std::uint64_t raw(const R& r) {
    const V v = r.*Val;
    if constexpr (is_signed(T)) {
      const auto s = static_cast<std::int64_t>(v);
      return (static_cast<std::uint64_t>(s) << 1) ^ static_cast<std::uint64_t>(s >> 63);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }

  static bool encodable(const R& r) {
    if ((r.*Has) == 0) return !Req;
    if constexpr (T == QRV_TYPE_BOOL) return (r.*Val) <= 1;
    return true;
  }

  static std::size_t size(const R& r) {
    if ((r.*Has) == 0) return 0;
    if constexpr (is_fixed(T)) return kTag.size + sizeof(V);
    if constexpr (T == QRV_TYPE_BOOL) return kTag.size + 1;
    return kTag.size + varint_size(raw(r));
  }

  static std::uint8_t* put(const R& r, std::uint8_t* p) {
    if constexpr (!Req) {
      if ((r.*Has) == 0) return p;
    }
    p = put_tag<kTag>(p);
    if constexpr (is_fixed(T)) {
      const auto b = to_big(r.*Val);
      std::memcpy(p, &b, sizeof b);
      return p + sizeof b;
    } else if constexpr (T == QRV_TYPE_BOOL) {
      *p = r.*Val;
      return p + 1;
    } else {
      return put_varint(p, raw(r));
    }
  }

  static bool get(const std::uint8_t*& p, const std::uint8_t* end, R& r) {
    if (!take_tag<kTag>(p, end)) {
      if constexpr (Req) {
        return false;
      } else {
        r.*Has = 0;
        r.*Val = V{};
        return true;
      }
    }
    if constexpr (is_fixed(T)) {
      if (static_cast<std::size_t>(end - p) < sizeof(V)) return false;
      from_big(p, &(r.*Val));
      p += sizeof(V);
    } else {
      std::uint64_t v = 0;
      if (p != end && *p < 0x80) {
        v = *p++;
      } else if (qrv_codec_get_varint(&p, end, &v) != QRV_CODEC_OK) {
        return false;
      }
      if constexpr (T == QRV_TYPE_BOOL) {
        if (v > 1) return false;
      } else if constexpr (sizeof(V) < 8) {
        if (v > (std::uint64_t{1} << (8 * sizeof(V))) - 1) return false;
      }
      if constexpr (is_signed(T)) {
        r.*Val = static_cast<V>(static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1))));
      } else {
        r.*Val = static_cast<V>(v);
      }
    }
    r.*Has = 1;
    return true;
  }
};

// A fixed array of N elements of a 4- or 8-byte type, sent as one blob.
template <class R, auto Has, auto Val, std::uint16_t Num, QrvFieldType T, std::size_t N, bool Req>
struct Array {
  using E = std::remove_cvref_t<decltype((std::declval<R&>().*Val)[0])>;
  static_assert(is_fixed(T) && sizeof(E) * N == sizeof(std::declval<R&>().*Val));
  static constexpr std::size_t kBlob = N * sizeof(E);
  static constexpr VarintBytes kTag =
      varint_bytes((static_cast<std::uint64_t>(Num) << 3) | QRV_WIRE_LENGTH);
  static constexpr VarintBytes kLength = varint_bytes(kBlob);
  static constexpr bool kSupported = true;
  static constexpr bool kFixedSize = Req;
  static constexpr std::size_t kMax = kTag.size + kLength.size + kBlob;

  static bool encodable(const R& r) { return !Req || (r.*Has) != 0; }
  static std::size_t size(const R& r) { return (r.*Has) != 0 ? kMax : 0; }

  static std::uint8_t* put(const R& r, std::uint8_t* p) {
    if constexpr (!Req) {
      if ((r.*Has) == 0) return p;
    }
    p = put_tag<kTag>(p);
    p = put_tag<kLength>(p);
    const E* v = r.*Val;
    for (std::size_t i = 0; i < N; ++i) {
      const auto b = to_big(v[i]);
      std::memcpy(p + i * sizeof b, &b, sizeof b);
    }
    return p + kBlob;
  }

  static bool get(const std::uint8_t*& p, const std::uint8_t* end, R& r) {
    if (!take_tag<kTag>(p, end)) {
      if constexpr (Req) {
        return false;
      } else {
        r.*Has = 0;
        std::memset(r.*Val, 0, sizeof(r.*Val));
        return true;
      }
    }
    if (!take_tag<kLength>(p, end) || static_cast<std::size_t>(end - p) < kBlob) return false;
    E* v = r.*Val;
    for (std::size_t i = 0; i < N; ++i) from_big(p + i * sizeof(E), &v[i]);
    p += kBlob;
    r.*Has = 1;
    return true;
  }
};

// A string or nested record: the record keeps to the table codec.
struct Unsupported {
  static constexpr bool kSupported = false;
};

template <class R, class... Fs>
struct Codec {
  static constexpr bool kSupported = (Fs::kSupported && ...);

  // Same contract and results as qrv_msg_encode with the record's descriptor.
  static QrvCodecStatus encode(const QrvMessageDescriptor* desc, const R* r, std::uint8_t* buffer,
                               size_t capacity, size_t* out_size,
                               QrvCodecStatus (*table)(const QrvMessageDescriptor*, const void*,
                                                       std::uint8_t*, size_t, size_t*)) {
    if constexpr (!kSupported) {
      return table(desc, r, buffer, capacity, out_size);
    } else {
      if (r == nullptr || !(Fs::encodable(*r) && ...)) {
        return table(desc, r, buffer, capacity, out_size);
      }
      size_t size = 0;
      if constexpr ((Fs::kFixedSize && ...)) {
        size = (Fs::kMax + ... + 0);
      } else {
        size = (Fs::size(*r) + ... + 0);
      }
      if (out_size == nullptr || (size != 0 && buffer == nullptr)) return QRV_CODEC_INVALID;
      if (capacity < size) return QRV_CODEC_NO_SPACE;
      std::uint8_t* p = buffer;
      ((p = Fs::put(*r, p)), ...);
      *out_size = size;
      return QRV_CODEC_OK;
    }
  }

  // Same contract and results as qrv_codec_decode with the record's descriptor.
  static QrvCodecStatus decode(const QrvMessageDescriptor* desc, const std::uint8_t* data,
                               size_t length, R* r) {
    if constexpr (kSupported) {
      if (r != nullptr && data != nullptr) {
        const std::uint8_t* p = data;
        const std::uint8_t* end = data + length;
        if ((Fs::get(p, end, *r) && ...) && p == end) return QRV_CODEC_OK;
      }
    }
    return qrv_codec_decode(desc, data, length, r);
  }
};

}  // namespace qrv_fixed
