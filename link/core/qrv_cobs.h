// COBS byte stuffing of stream frames. Encoding lives in the frame builder; decoding is in place.
#pragma once

#include <cstddef>
#include <cstdint>

// Bound on the COBS encoding of n bytes (delimiter excluded): 1 for n = 0, else n + n/254 + 1;
// SIZE_MAX when that overflows.
std::size_t qrv_cobs_max_encoded(std::size_t n);

// Decodes one COBS block sequence in place; the input excludes the 0x00 delimiter.
// Stores the decoded length (0 on any failure). Returns:
//   0 success;
//   QRV_ERR_ARGUMENT null out_decoded_length, or null buffer with a non-zero length;
//   QRV_ERR_COBS empty input, a 0x00 code byte, or a block running past the end of the input.
int qrv_cobs_decode(std::uint8_t* buffer, std::size_t length, std::size_t* out_decoded_length);
