/*
 * Computes CRC-16 (polynomial 0x1021, MSB-first) and CRC-32C (reflected polynomial 0x82F63B78)
 * checksums from 256-entry tables built at compile time. The update functions carry the register
 * across chunks and return it unchanged for null data; the one-shot functions supply the initial
 * register.
 */
#include "link/core/qrv_crc.h"

#include <array>

namespace {

// Entry i is byte i shifted MSB-first through eight steps, so one lookup per input byte replaces
// eight.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t r = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      r = static_cast<std::uint16_t>((r & 0x8000u) ? (r << 1) ^ 0x1021u : (r << 1));
    t[i] = r;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1u) ? (r >> 1) ^ 0x82F63B78u : (r >> 1);
    t[i] = r;
  }
  return t;
}

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32cTable = make_crc32c_table();

}  // namespace

std::uint16_t qrv_crc16_update(std::uint16_t reg, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return reg;
  for (std::size_t i = 0; i < length; ++i)
    reg = static_cast<std::uint16_t>((reg << 8) ^ kCrc16Table[((reg >> 8) ^ data[i]) & 0xFFu]);
  return reg;
}

std::uint16_t qrv_crc16(const std::uint8_t* data, std::size_t length) {
  // Empty input returns the seed, 0xFFFF.
  if (data == nullptr && length != 0) return 0;
  return qrv_crc16_update(0xFFFFu, data, length);
}

std::uint32_t qrv_crc32c_update(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return reg;
  for (std::size_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kCrc32cTable[(reg ^ data[i]) & 0xFFu];
  return reg;
}

std::uint32_t qrv_crc32c(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr && length != 0) return 0;
  // Only this result is inverted, so chunked callers seed 0xFFFFFFFF and invert once at the end;
  // empty input gives 0.
  return ~qrv_crc32c_update(0xFFFFFFFFu, data, length);
}
