#include "link/core/qrv_cobs.h"

#include <cstring>

#include "link/core/qrv_link_error.h"

std::size_t qrv_cobs_max_encoded(std::size_t n) {
  if (n == 0) return 1;
  const std::size_t extra = n / 254 + 1;
  if (n > SIZE_MAX - extra) return SIZE_MAX;
  return n + extra;
}

int qrv_cobs_decode(std::uint8_t* buffer, std::size_t length, std::size_t* out_decoded_length) {
  if (out_decoded_length == nullptr) return QRV_ERR_ARGUMENT;
  *out_decoded_length = 0;
  if (buffer == nullptr) return length != 0 ? QRV_ERR_ARGUMENT : QRV_ERR_COBS;
  if (length == 0) return QRV_ERR_COBS;

  // Validate every code byte before touching the buffer, so a bad block leaves it intact.
  for (std::size_t pos = 0; pos < length;) {
    const std::uint8_t code = buffer[pos];
    if (code == 0 || code > length - pos) return QRV_ERR_COBS;
    pos += code;
  }

  std::size_t in = 0;
  std::size_t out = 0;
  while (in < length) {
    const std::uint8_t code = buffer[in++];
    const std::size_t run = static_cast<std::size_t>(code) - 1;
    std::memmove(buffer + out, buffer + in, run);  // out <= in, the ranges may overlap
    in += run;
    out += run;
    if (in < length && code != 0xFF) buffer[out++] = 0;
  }
  *out_decoded_length = out;
  return QRV_OK;
}

namespace {

// Copies short runs byte by byte: most blocks of a frame full of zero bytes are a few bytes long.
inline void copy_run(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 16) {
    std::memcpy(dst, src, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// The common case of a frame in one piece: a plain byte loop, most blocks being short.
int decode_one_piece(const std::uint8_t* in, std::size_t n, std::uint8_t* dst,
                     std::size_t* out_decoded_length) {
  std::size_t i = 0;
  std::size_t out = 0;
  while (i < n) {
    const std::uint8_t code = in[i++];
    if (code == 0 || code > n - i + 1) return QRV_ERR_COBS;
    for (std::uint8_t k = 1; k < code; ++k) dst[out++] = in[i++];
    if (i < n && code != 0xFF) dst[out++] = 0;
  }
  *out_decoded_length = out;
  return QRV_OK;
}

}  // namespace

int qrv_cobs_decode_copy(const std::uint8_t* first, std::size_t first_length,
                         const std::uint8_t* second, std::size_t second_length, std::uint8_t* dst,
                         std::size_t capacity, std::size_t* out_decoded_length) {
  if (out_decoded_length == nullptr) return QRV_ERR_ARGUMENT;
  *out_decoded_length = 0;
  if ((first == nullptr && first_length != 0) || (second == nullptr && second_length != 0))
    return QRV_ERR_ARGUMENT;
  if (first_length > SIZE_MAX - second_length) return QRV_ERR_ARGUMENT;
  std::size_t remaining = first_length + second_length;
  if (remaining == 0) return QRV_ERR_COBS;
  if (capacity < remaining - 1 || (dst == nullptr && remaining > 1)) return QRV_ERR_ARGUMENT;

  if (first_length == 0 || second_length == 0) {
    const std::uint8_t* in = first_length != 0 ? first : second;
    return decode_one_piece(in, remaining, dst, out_decoded_length);
  }
  const std::uint8_t* p = first;
  const std::uint8_t* end = first + first_length;
  if (first_length == 0) {
    p = second;
    end = second + second_length;
  }
  std::size_t out = 0;
  while (remaining > 0) {
    if (p == end) {  // only ever from the first piece to the second
      p = second;
      end = second + second_length;
    }
    const std::uint8_t code = *p;
    if (code == 0 || code > remaining) return QRV_ERR_COBS;
    const std::size_t run = static_cast<std::size_t>(code) - 1;
    if (code <= static_cast<std::size_t>(end - p)) {  // the whole block lies in this piece
      copy_run(dst + out, p + 1, run);
      p += code;
      out += run;
    } else {  // the block continues in the second piece
      ++p;
      const std::size_t here = static_cast<std::size_t>(end - p);
      copy_run(dst + out, p, here);
      copy_run(dst + out + here, second, run - here);
      p = second + (run - here);
      end = second + second_length;
      out += run;
    }
    remaining -= code;
    if (remaining > 0 && code != 0xFF) dst[out++] = 0;
  }
  *out_decoded_length = out;
  return QRV_OK;
}
