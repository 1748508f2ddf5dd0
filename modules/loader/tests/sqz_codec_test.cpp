#include "loader/sqz/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "zep/sqze_writer.h"

namespace {

using loader_testing::LoadHexFixture;
using Bytes = std::vector<unsigned char>;

struct Decoded {
  std::string text;
  bool ended;
};

Decoded Decode(const Bytes& packed, std::size_t out_size) {
  std::vector<std::uint8_t> out(out_size + 1, 0xEE);  // one guard byte past the end
  bool ended = true;
  const std::size_t n = zep_sqz::lz_decode(packed.data(), out.data(), packed.size(), out_size, &ended);
  EXPECT_EQ(out[out_size], 0xEE) << "wrote past the output";
  return {std::string(out.begin(), out.begin() + static_cast<long>(n)), ended};
}

TEST(SqzCrc32, CheckValueAndChaining) {
  EXPECT_EQ(zep_sqz::crc32_update(0, "123456789", 9), 0xCBF43926u);
  const std::uint32_t part = zep_sqz::crc32_update(0, "1234", 4);
  EXPECT_EQ(zep_sqz::crc32_update(part, "56789", 5), 0xCBF43926u);
  EXPECT_EQ(zep_sqz::crc32_update(0, "", 0), 0u);
  EXPECT_EQ(zep_sqz::crc32_update(123, nullptr, 5), 0u);
  // Every length and alignment around the eight-byte steps agrees with the
  // packer's own CRC.
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t off = 0; off < 8; ++off)
    for (std::size_t len = 0; off + len <= bytes.size(); ++len)
      ASSERT_EQ(zep_sqz::crc32_update(0, bytes.data() + off, len), zep::sqze::Crc32(0, bytes.data() + off, len))
          << off << "+" << len;
}

TEST(SqzLzDecode, SpecifiedVector) {
  const Decoded d = Decode(LoadHexFixture("lz_vector.hex"), 6);
  EXPECT_EQ(d.text, std::string(6, 'A'));
  EXPECT_TRUE(d.ended);
}

TEST(SqzLzDecode, FlagWordInTheMiddleOfAMatchLongAndEmptyItems) {
  const Decoded d = Decode(LoadHexFixture("lz_boundary.hex"), 21);
  EXPECT_EQ(d.text, "abcdefghijklmnomnomom");
  EXPECT_TRUE(d.ended);
}

TEST(SqzLzDecode, CorruptStreamsNeverEndWell) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t out_size;
    std::string text;
  };
  const Case cases[] = {
      // Stops at exactly the unpacked size, but the end item is missing.
      {"no end item", {0x59, 0x00, 0x41, 0xFF}, 6, std::string(6, 'A')},
      // The short match would write past a 5-byte buffer.
      {"past the buffer", {0x59, 0x00, 0x41, 0xFF, 0, 0, 0}, 5, "A"},
      // A match before any output copies from before the start.
      {"before the start", {0x00, 0x00, 0xFF, 0, 0, 0}, 8, ""},
      // A long match at distance 8192 after one byte.
      {"long before the start", {0x05, 0x00, 0x41, 0x00, 0x01, 0, 0, 0}, 8, "A"},
      // Truncated in the middle of a literal.
      {"truncated", {0x03, 0x00, 0x41}, 8, "A"},
      {"empty stream", {}, 8, ""},
      {"lone flag byte", {0x01}, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.stream, c.out_size);
    EXPECT_EQ(d.text, c.text);
    EXPECT_FALSE(d.ended);
  }
}

TEST(SqzLzDecode, LastSingleByteIsALowFlagByte) {
  // 16 literals, then only one byte left for the next flag word: it holds
  // the low bits (0, 1 = a long item), which then lacks its bytes.
  Bytes s = {0xFF, 0xFF};
  for (int i = 0; i < 15; ++i) s.push_back(static_cast<unsigned char>('a' + i));
  s.push_back(0x02);  // the flag byte, read before the sixteenth literal
  const Decoded d = Decode(s, 32);
  EXPECT_EQ(d.text, "abcdefghijklmno");  // the sixteenth literal's byte is gone
  EXPECT_FALSE(d.ended);
}

TEST(SqzLzDecode, AgreesWithThePacker) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint8_t> raw(rng() % 20000);
    const int alphabet = 1 + static_cast<int>(rng() % 6);
    for (auto& b : raw) b = static_cast<std::uint8_t>('a' + rng() % static_cast<unsigned>(alphabet));
    if (round % 5 == 0)
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> packed = zep::sqze::LzEncode(raw.data(), raw.size());
    std::vector<std::uint8_t> out(raw.size());
    bool ended = false;
    EXPECT_EQ(zep_sqz::lz_decode(packed.data(), out.data(), packed.size(), out.size(), &ended), raw.size());
    EXPECT_TRUE(ended);
    EXPECT_EQ(out, raw);
    EXPECT_EQ(zep_sqz::crc32_update(0, packed.data(), packed.size()),
              zep::sqze::Crc32(0, packed.data(), packed.size()));
  }
}

TEST(SqzHeader, ParsesLittleEndianFields) {
  const Bytes file = LoadHexFixture("one_record.sqze.hex");
  zep_sqz::Header h{};
  ASSERT_TRUE(zep_sqz::parse_header(file.data(), file.size(), &h));
  EXPECT_EQ(std::string(h.magic, 4), "SQZE");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.header_size, 24u);
  EXPECT_EQ(h.unpacked_size, 19u);
  EXPECT_EQ(h.packed_size, 26u);
  EXPECT_EQ(h.crc32, 0xF0931D2Du);
  EXPECT_FALSE(zep_sqz::parse_header(file.data(), 23, &h));
}

}  // namespace
