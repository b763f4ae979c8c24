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
