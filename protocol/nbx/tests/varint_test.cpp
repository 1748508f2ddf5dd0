/*
 * Pins down the varint encoding, the integer and bool codecs built on it, and the fixed-size raw
 * block codec. A varint holds seven bits a byte, lowest group first, with the high bit set while
 * more bytes follow. Readers return a status and the bytes consumed: 0 for done, 1 for more input
 * needed, -1 for refused. Unlike String, these readers keep no progress, so after a 1 the caller
 * must offer the value again from its first byte.
 */
#include "nbx/varint.h"

#include <gtest/gtest.h>

#include <string>

#include "test_sink.h"

namespace {

using nbx_testing::AppendSink;
using nbx_testing::Bytes;
using nbx_testing::Hex;
using nbx_testing::RefuseSink;

struct VarintCase {
  std::uint64_t value;
  std::string bytes;
};

// The values sit on both sides of the points where a byte is added, such as 127/128 and
// 16383/16384. For example 300 is 2 * 128 + 44, giving 0x2C with the high bit set (AC), then 02.
const VarintCase kVarints[] = {
    {0, Bytes({0x00})},
    {1, Bytes({0x01})},
    {127, Bytes({0x7F})},
    {128, Bytes({0x80, 0x01})},
    {300, Bytes({0xAC, 0x02})},
    {16383, Bytes({0xFF, 0x7F})},
    {16384, Bytes({0x80, 0x80, 0x01})},
    {0xFFFFFFFFull, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
    {0x100000001ull, Bytes({0x81, 0x80, 0x80, 0x80, 0x10})},
    {UINT64_MAX, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
};

TEST(Varint, EncodesAndDecodesByteForByte) {
  for (const auto& c : kVarints) {
    std::string out;
    const nbx::EncodeResult w = nbx::WriteVarint(c.value, &AppendSink, &out);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.count, c.bytes.size());
    EXPECT_EQ(Hex(out), Hex(c.bytes)) << c.value;
    EXPECT_EQ(nbx::VarintSize(c.value), c.bytes.size());
    EXPECT_EQ(nbx::WriteVarint(c.value, nullptr, nullptr).count, c.bytes.size());

    // A starting value found nowhere in the table, so a reader that reports success without
    // storing is noticed, even for 0.
    std::uint64_t v = 12345;
    const nbx::DecodeResult r = nbx::ReadVarint(&v, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, c.bytes.size());
    EXPECT_EQ(v, c.value);
    // Every proper prefix asks for more and consumes nothing.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      std::uint64_t u = 7;
      const nbx::DecodeResult p = nbx::ReadVarint(&u, c.bytes.data(), cut);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(p.count, 0u);
      EXPECT_EQ(u, 7u);
    }
  }
}

TEST(Varint, ReaderEdgeCases) {
  std::uint64_t v = 0;
  // Both bytes have the high bit set, so the value has no end yet.
  const std::string cont = Bytes({0x80, 0x80});
  EXPECT_EQ(nbx::ReadVarint(&v, cont.data(), 2).status, 1);
  EXPECT_EQ(nbx::ReadVarint(&v, cont.data(), 0).count, 0u);
  // Eleven bytes are accepted; groups above bit 63 are dropped.
  const std::string eleven = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  // The 1 in the eleventh byte would belong at bit 70 and is lost; starting from 99 shows that the
  // resulting 0 was really stored.
  v = 99;
  const nbx::DecodeResult r = nbx::ReadVarint(&v, eleven.data(), eleven.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 11u);
  EXPECT_EQ(v, 0u);
  // Only the varint is consumed.
  const std::string two = Bytes({0x05, 0x06});
  EXPECT_EQ(nbx::ReadVarint(&v, two.data(), 2).count, 1u);
  EXPECT_EQ(nbx::ReadVarint(nullptr, two.data(), 2).status, -1);
  EXPECT_EQ(nbx::ReadVarint(&v, nullptr, 2).status, -1);
}

TEST(Varint, ScalarCodecs) {
  // A negative 32-bit value is sign-extended to 64 bits before encoding, so -1 takes ten bytes in
  // both widths.
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::string out;
  nbx::WriteInt32(-1, &AppendSink, &out);
  EXPECT_EQ(Hex(out), Hex(minus_one));
  out.clear();
  nbx::WriteInt64(-1, &AppendSink, &out);
  EXPECT_EQ(Hex(out), Hex(minus_one));

  std::int32_t i32 = 0;
  EXPECT_EQ(nbx::ReadInt32(&i32, minus_one.data(), minus_one.size()).status, 0);
  EXPECT_EQ(i32, -1);
  // The 32-bit readers keep the low 32 bits, so the five-byte form of 0xFFFFFFFF also reads as -1,
  // and 2^32 + 1 below reads as 1 without an error.
  const std::string low = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  EXPECT_EQ(nbx::ReadInt32(&i32, low.data(), low.size()).count, 5u);
  EXPECT_EQ(i32, -1);
  const std::string big = Bytes({0x81, 0x80, 0x80, 0x80, 0x10});  // 2^32 + 1
  nbx::ReadInt32(&i32, big.data(), big.size());
  EXPECT_EQ(i32, 1);
  std::uint32_t u32 = 0;
  nbx::ReadUInt32(&u32, big.data(), big.size());
  EXPECT_EQ(u32, 1u);
  out.clear();
  // Unsigned values are not sign-extended, so the same bit pattern as -1 needs only five bytes.
  nbx::WriteUInt32(0xFFFFFFFFu, &AppendSink, &out);
  EXPECT_EQ(Hex(out), Hex(low));

  std::int64_t i64 = 0;
  nbx::ReadInt64(&i64, minus_one.data(), minus_one.size());
  EXPECT_EQ(i64, -1);

  bool b = false;
  // Any bit set makes this true, but the writer emits only 01 or 00.
  const std::string seven = Bytes({0x07});
  EXPECT_EQ(nbx::ReadBool(&b, seven.data(), 1).status, 0);
  EXPECT_TRUE(b);
  out.clear();
  nbx::WriteBool(true, &AppendSink, &out);
  nbx::WriteBool(false, &AppendSink, &out);
  EXPECT_EQ(Hex(out), "01 00");

  // A reader that does not complete leaves its target alone.
  i64 = 42;
  EXPECT_EQ(nbx::ReadInt64(&i64, minus_one.data(), 3).status, 1);
  EXPECT_EQ(i64, 42);
}

TEST(Varint, RefusingSink) {
  const nbx::EncodeResult r = nbx::WriteVarint(300, &RefuseSink, nullptr);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(nbx::WriteRaw("0123456789abcdef", 16, &RefuseSink, nullptr).status, -1);
}

// Stands in for the block check passed to ReadRaw; a return of -1 makes the read fail.
int RefuseBlock(const void*) { return -1; }

TEST(RawBlock, DigestCodec) {
  std::string in(20, '\0');
  // Byte i holds i + 1, so the last digest byte, at index 15, must be 16.
  for (int i = 0; i < 20; ++i) in[i] = static_cast<char>(i + 1);
  nbx::RAW_MD5Signature d;
  for (auto byte : d.bytes) EXPECT_EQ(byte, 0);  // zero-initialised
  // A block is read whole or not at all: 15 of 16 bytes consume nothing.
  EXPECT_EQ(nbx::ReadRaw(d.bytes, 16, in.data(), 15, &nbx::AcceptAnyDigest).status, 1);
  EXPECT_EQ(nbx::ReadRaw(d.bytes, 16, in.data(), 15, &nbx::AcceptAnyDigest).count, 0u);
  EXPECT_EQ(nbx::ReadRaw(d.bytes, 16, in.data(), 0, &nbx::AcceptAnyDigest).status, 1);
  const nbx::DecodeResult r = nbx::ReadRaw(d.bytes, 16, in.data(), 20, &nbx::AcceptAnyDigest);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 16u);
  EXPECT_EQ(d.bytes[15], 16);
  EXPECT_EQ(nbx::ReadRaw(d.bytes, 16, nullptr, 20, nullptr).status, -1);
  const nbx::DecodeResult refused = nbx::ReadRaw(d.bytes, 16, in.data(), 20, &RefuseBlock);
  EXPECT_EQ(refused.status, -1);
  // The check runs on a complete block, so a refusal still reports its 16 bytes, unlike a short
  // read, which reports 0.
  EXPECT_EQ(refused.count, 16u);

  std::string out;
  const nbx::EncodeResult w = nbx::WriteRaw(d.bytes, 16, &AppendSink, &out);
  EXPECT_EQ(w.count, 16u);
  EXPECT_EQ(out, in.substr(0, 16));
}

}  // namespace
