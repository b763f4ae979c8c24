/*
 * Tests the CRC and COBS helpers of the link core. The CRC tests pin fixed check values, the
 * result on empty or null input, and that an update run over two pieces equals one run over the
 * whole. The COBS tests decode a block that excludes its trailing 0x00 delimiter. A decode runs
 * either in place, or as a copy from two input pieces into a separate output. Every buffer is a
 * GuardedBuffer of exact size, so any read or write past the data faults at once rather than
 * passing silently.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/core/qrv_cobs.h"
#include "link/core/qrv_crc.h"
#include "link/core/qrv_link_error.h"
#include "tests/support/guarded_buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::GuardedBuffer;

Bytes repeat(std::uint8_t v, std::size_t n) {
  return Bytes(n, v);
}

// Joins byte vectors in order, so that a long COBS block can be written as code byte, repeated run
// and tail.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "123456789" is the usual check input for CRC parameter sets, so these two values fix the exact
// CRC-16 and CRC-32C variants that are implemented.
TEST(Crc, CheckValuesAndKnownVectors) {
  const std::string digits = "123456789";
  const auto* d = reinterpret_cast<const std::uint8_t*>(digits.data());
  EXPECT_EQ(qrv_crc16(d, digits.size()), 0x29B1);
  EXPECT_EQ(qrv_crc32c(d, digits.size()), 0xE3069283u);

  // Besides the check string, four fixed 32-byte patterns (all 0x00, all 0xFF, counting up,
  // counting down) pin qrv_crc32c against reference values.
  Bytes ascending(32);
  Bytes descending(32);
  for (std::size_t i = 0; i < 32; ++i) {
    ascending[i] = static_cast<std::uint8_t>(i);
    descending[i] = static_cast<std::uint8_t>(31 - i);
  }
  struct Case {
    Bytes data;
    std::uint32_t crc32c;
  };
  const Case cases[] = {
      {repeat(0x00, 32), 0x8A9136AAu},
      {repeat(0xFF, 32), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu},
  };
  for (const Case& c : cases) EXPECT_EQ(qrv_crc32c(c.data.data(), c.data.size()), c.crc32c);
}

TEST(Crc, EmptyAndNullInputs) {
  const std::uint8_t byte = 0x42;
  // An empty CRC-32C yields 0 while CRC-16 yields its 0xFFFF start value, so qrv_crc32c inverts
  // the register at the end and qrv_crc16 does not.
  EXPECT_EQ(qrv_crc16(nullptr, 0), 0xFFFF);  // the bare initial register
  EXPECT_EQ(qrv_crc32c(nullptr, 0), 0u);
  // A null pointer with a non-zero length yields 0 from the whole-buffer functions, but the update
  // functions hand back the incoming register unchanged.
  EXPECT_EQ(qrv_crc16(nullptr, 5), 0);
  EXPECT_EQ(qrv_crc32c(nullptr, 5), 0u);
  EXPECT_EQ(qrv_crc16_update(0x1234, nullptr, 5), 0x1234);
  EXPECT_EQ(qrv_crc32c_update(0x12345678u, nullptr, 5), 0x12345678u);
  EXPECT_NE(qrv_crc16(&byte, 1), qrv_crc16(&byte, 0));
}

TEST(Crc, UpdateContinuesAcrossAnySplit) {
  Bytes data(300);
  // i * 37 + 11, truncated to a byte, gives 300 varied bytes, so a wrong split point changes the
  // result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::uint16_t whole16 = qrv_crc16(data.data(), data.size());
  const std::uint32_t whole32 = qrv_crc32c(data.data(), data.size());
  // Splits 0 and 300 leave one piece empty, and 255 falls past the first 255 bytes.
  for (std::size_t split : {0u, 1u, 4u, 16u, 255u, 300u}) {
    const std::uint16_t r16 = qrv_crc16_update(qrv_crc16_update(0xFFFF, data.data(), split),
                                               data.data() + split, data.size() - split);
    const std::uint32_t r32 = qrv_crc32c_update(qrv_crc32c_update(0xFFFFFFFFu, data.data(), split),
                                                data.data() + split, data.size() - split);
    EXPECT_EQ(r16, whole16) << split;
    // The update functions work on the raw register, so the CRC-32C run starts at 0xFFFFFFFF and
    // is inverted by hand, as qrv_crc32c does. CRC-16 starts at 0xFFFF and needs no inversion.
    EXPECT_EQ(~r32, whole32) << split;
  }
}

TEST(Cobs, MaxEncodedBound) {
  struct Case {
    std::size_t n, bound;
  };
  // The bound is n + n / 254 + 1, saturating at SIZE_MAX. For example, 254 gives 254 + 1 + 1 =
  // 256, 508 gives 508 + 2 + 1 = 511, and 253 gives 254. The last two rows check that the sum does
  // not wrap.
  const Case cases[] = {
      {0, 1},
      {1, 2},
      {253, 254},
      {254, 256},
      {255, 257},
      {272, 274},
      {508, 511},
      {SIZE_MAX, SIZE_MAX},
      {SIZE_MAX - 1, SIZE_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(qrv_cobs_max_encoded(c.n), c.bound) << c.n;
}

TEST(Cobs, DecodesInPlace) {
  struct Case {
    const char* name;
    Bytes encoded, decoded;
  };
  // A 0xFF code carries 254 data bytes and no implied zero, while a smaller code k carries k - 1
  // bytes followed by a zero. The final code never adds a zero, so "253 then zero" ends in 0x00
  // only through its 0xFE code.
  const Case cases[] = {
      {"single zero", {0x01, 0x01}, {0x00}},
      {"two zeros", {0x01, 0x01, 0x01}, {0x00, 0x00}},
      {"no zeros", {0x03, 0x11, 0x22}, {0x11, 0x22}},
      {"inner zero", {0x03, 0x11, 0x22, 0x02, 0x33}, {0x11, 0x22, 0x00, 0x33}},
      {"trailing zero", {0x02, 0x11, 0x01}, {0x11, 0x00}},
      {"full block", cat({{0xFF}, repeat(0x11, 254), {0x01}}), repeat(0x11, 254)},
      {"full block then data", cat({{0xFF}, repeat(0x11, 254), {0x02, 0x22}}),
       cat({repeat(0x11, 254), {0x22}})},
      {"253 then zero", cat({{0xFE}, repeat(0x11, 253), {0x01}}), cat({repeat(0x11, 253), {0x00}})},
      {"255 bytes", cat({{0xFF}, repeat(0x11, 254), {0x02, 0x11}}), repeat(0x11, 255)},
  };
  for (const Case& c : cases) {
    GuardedBuffer buf(c.encoded);
    // 99 is a sentinel: the decoder must overwrite n on success and set it to 0 on refusal.
    std::size_t n = 99;
    ASSERT_EQ(qrv_cobs_decode(buf.data(), buf.size(), &n), QRV_OK) << c.name;
    ASSERT_EQ(n, c.decoded.size()) << c.name;
    EXPECT_EQ(buf.bytes(n), c.decoded) << c.name;
  }
}

TEST(Cobs, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes encoded;
  };
  const Case cases[] = {
      {"code past end", {0x05, 0x11, 0x22}},
      {"second code past end", {0x02, 0x11, 0x03, 0x22}},
      {"delimiter as code", {0x02, 0x11, 0x00, 0x22}},
      {"leading delimiter", {0x00}},
      {"full block short", cat({{0xFF}, repeat(0x11, 253)})},
  };
  for (const Case& c : cases) {
    GuardedBuffer buf(c.encoded);
    std::size_t n = 99;
    EXPECT_EQ(qrv_cobs_decode(buf.data(), buf.size(), &n), QRV_ERR_COBS) << c.name;
    EXPECT_EQ(n, 0u) << c.name;
    EXPECT_EQ(buf.bytes(), c.encoded) << c.name << ": a refused block is left untouched";
  }

  std::uint8_t one = 0x01;
  std::size_t n = 99;
  // A zero-length block is malformed COBS rather than an argument error, even with a null pointer.
  // A null pointer with a non-zero length is an argument error.
  EXPECT_EQ(qrv_cobs_decode(&one, 0, &n), QRV_ERR_COBS);
  EXPECT_EQ(qrv_cobs_decode(nullptr, 0, &n), QRV_ERR_COBS);
  EXPECT_EQ(qrv_cobs_decode(nullptr, 3, &n), QRV_ERR_ARGUMENT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qrv_cobs_decode(&one, 1, nullptr), QRV_ERR_ARGUMENT);
}

// Out of place, from any split of the input into two pieces, the decoder agrees with the
// in-place one, writes nothing beyond the input's length minus 1, and refuses the same inputs.
TEST(Cobs, DecodesOutOfPlaceFromAnySplit) {
  // The first seven inputs decode and the last four are refused. The loop compares each result
  // with the in-place decoder rather than with fixed bytes.
  const Bytes inputs[] = {
      {0x01, 0x01},
      {0x03, 0x11, 0x22, 0x02, 0x33},
      {0x02, 0x11, 0x01},
      cat({{0xFF}, repeat(0x11, 254), {0x01}}),
      cat({{0xFF}, repeat(0x11, 254), {0x02, 0x22}}),
      cat({{0xFE}, repeat(0x11, 253), {0x01}}),
      cat({{0x14}, repeat(0x11, 19), {0x01, 0x01, 0x12}, repeat(0x22, 17), {0x02, 0x33}}),
      {0x05, 0x11, 0x22},
      {0x02, 0x11, 0x00, 0x22},
      {0x00},
      cat({{0xFF}, repeat(0x11, 253)}),
  };
  for (const Bytes& in : inputs) {
    GuardedBuffer in_place(in);
    std::size_t expected_n = 0;
    const int expected = qrv_cobs_decode(in_place.data(), in_place.size(), &expected_n);
    // split runs up to in.size() inclusive, so both the empty first piece and the empty second
    // piece are tried.
    for (std::size_t split = 0; split <= in.size(); ++split) {
      GuardedBuffer a(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(split)));
      GuardedBuffer b(Bytes(in.begin() + static_cast<std::ptrdiff_t>(split), in.end()));
      // A decoded block is never longer than its encoding minus 1, so an output of exactly that
      // size faults on any extra byte written.
      GuardedBuffer out(in.size() - 1);
      std::size_t n = 99;
      const int rc =
          qrv_cobs_decode_copy(a.data(), a.size(), b.data(), b.size(), out.data(), out.size(), &n);
      ASSERT_EQ(rc, expected) << "split " << split << " of " << in.size();
      ASSERT_EQ(n, expected_n) << "split " << split;
      if (rc == QRV_OK) {
        EXPECT_EQ(out.bytes(n), in_place.bytes(n)) << "split " << split;
      }
    }
  }

  std::uint8_t in[3] = {0x02, 0x11, 0x01};
  std::uint8_t out[2];
  std::size_t n = 99;
  // 02 11 01 decodes to two bytes, so an output of 1 is refused up front as an argument error, not
  // as a COBS error.
  EXPECT_EQ(qrv_cobs_decode_copy(in, 3, nullptr, 0, out, 1, &n), QRV_ERR_ARGUMENT);  // too small
  EXPECT_EQ(qrv_cobs_decode_copy(in, 3, nullptr, 0, nullptr, 2, &n), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_cobs_decode_copy(nullptr, 3, nullptr, 0, out, 2, &n), QRV_ERR_ARGUMENT);
  // A null second piece is allowed only with length 0.
  EXPECT_EQ(qrv_cobs_decode_copy(in, 3, nullptr, 1, out, 2, &n), QRV_ERR_ARGUMENT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qrv_cobs_decode_copy(in, 3, nullptr, 0, out, 2, nullptr), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_cobs_decode_copy(nullptr, 0, nullptr, 0, out, 2, &n), QRV_ERR_COBS);
  // A lone 0x02 code promises one more byte that is not there. A null output is accepted here
  // because length - 1 is 0.
  EXPECT_EQ(qrv_cobs_decode_copy(in, 1, nullptr, 0, nullptr, 0, &n), QRV_ERR_COBS);  // 02: short
}

}  // namespace
