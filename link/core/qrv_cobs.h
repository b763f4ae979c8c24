// COBS byte stuffing of stream frames. Encoding lives in the frame builder; decoding is in place,
// or out of place from one or two pieces (a frame that wraps around the end of a ring).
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

// Decodes one COBS block sequence held in two pieces, [first, first + first_length) followed by
// [second, second + second_length) (either may be empty), into dst, which must not overlap them;
// the input excludes the 0x00 delimiter. Same blocks, limits and decoded bytes as
// qrv_cobs_decode. Stores the decoded length (0 on any failure). Returns:
//   0 success;
//   QRV_ERR_ARGUMENT null out_decoded_length, a null piece with a non-zero length, or a dst
//     (null or of this capacity) that cannot hold the input's length minus 1 bytes;
//   QRV_ERR_COBS empty input, a 0x00 code byte, or a block running past the end of the input
//     (dst may then hold part of the decoding).
int qrv_cobs_decode_copy(const std::uint8_t* first, std::size_t first_length,
                         const std::uint8_t* second, std::size_t second_length, std::uint8_t* dst,
                         std::size_t capacity, std::size_t* out_decoded_length);
