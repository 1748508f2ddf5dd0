// IpAddress: an IPv4 or IPv6 address as one unsigned 128-bit number.
//
// Contract:
// - Tag 4: the low 32 bits hold the four address bytes read big-endian, all
//   other bits are 0. Tag 6: the sixteen address bytes read as one big-endian
//   128-bit number (the first eight bytes form the high half). Tag 0: none,
//   value 0 (the default).
// - Parse() decides the family by the first ':' among the first six
//   characters (IPv6) or not (IPv4), then accepts the standard text forms of
//   that family only. On failure the output is left unchanged.
// - ToString() formats the 128-bit value as IPv6 text whatever the tag; on
//   failure the output is left unchanged. ToText() is the text form used in
//   files and traces: dotted IPv4 for tag 4, IPv6 for tag 6, empty for tag 0.
// - Nothing fails with an exception except std::bad_alloc of the output text.
// - A value type: copies are independent; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct IpAddress {
  std::uint64_t low = 0;   // low 64 bits of the value
  std::uint64_t high = 0;  // high 64 bits of the value
  std::int32_t tag = 0;    // 0 none, 4 IPv4, 6 IPv6

  static constexpr std::int32_t kNone = 0;
  static constexpr std::int32_t kV4 = 4;
  static constexpr std::int32_t kV6 = 6;

  // Fills `out` from `text`; false (out unchanged) when the text is no address.
  static bool Parse(std::string_view text, IpAddress& out);

  // IPv6 text of the 128-bit value into `out`; false (out unchanged) on failure.
  static bool ToString(const IpAddress& address, std::string& out);

  // The text form of the address by its tag.
  std::string ToText() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

static_assert(sizeof(IpAddress) == 24);
static_assert(offsetof(IpAddress, low) == 0);
static_assert(offsetof(IpAddress, high) == 8);
static_assert(offsetof(IpAddress, tag) == 16);
