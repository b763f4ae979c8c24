// CRC-16/CCITT-FALSE and CRC-32C (Castagnoli), table driven. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) of a buffer.
// Returns 0 when data is null and length non-zero.
std::uint16_t qrv_crc16(const std::uint8_t* data, std::size_t length);

// Continues a CRC-16 register over more bytes; this CRC has no final step.
// Returns the register unchanged when data is null.
std::uint16_t qrv_crc16_update(std::uint16_t reg, const std::uint8_t* data, std::size_t length);

// CRC-32C (reflected poly 0x82F63B78, init and final XOR 0xFFFFFFFF) of a buffer.
// Returns 0 when data is null and length non-zero.
std::uint32_t qrv_crc32c(const std::uint8_t* data, std::size_t length);

// Continues a raw CRC-32C register: neither the initial value nor the final XOR is applied.
// Returns the register unchanged when data is null.
std::uint32_t qrv_crc32c_update(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
