// Hexadecimal text of bytes and numbers.
//
// Contract: lower-case digits ("0123456789abcdef"); nothing fails except
// std::bad_alloc when the text cannot be allocated. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm_sdk {

// Two digits per byte, high nibble first: {0x00, 0xAB} -> "00ab".
std::string ToHex(const void* data, std::size_t size);

// "0x" and the number without leading zeros; a negative number shows its
// 32-bit two's-complement form: 255 -> "0xff", -1 -> "0xffffffff".
std::string ToHexString(std::int32_t value);

}  // namespace qm_sdk
