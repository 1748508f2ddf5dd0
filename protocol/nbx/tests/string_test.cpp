/*
 * Exercises the length-prefixed binary form of nbx::String: writing through a sink callback,
 * reading from byte buffers, and copying. A write offers the length as a varint piece, then the
 * text as a second piece, and reports a status with the bytes accepted. A read that runs out of
 * input returns 1 and the string keeps its progress, so the caller continues from the first
 * unconsumed byte. Status 0 means a complete value and -1 a refusal.
 */
#include "nbx/string.h"

#include <gtest/gtest.h>

#include <string>

#include "test_sink.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx_testing::AppendSink;
using nbx_testing::Bytes;
using nbx_testing::Hex;
using nbx_testing::RefuseSink;
using zep_testing::TestAllocator;

std::string Text(const nbx::String& s) { return std::string(s.c_str(), s.GetLength()); }

std::string Encode(const nbx::Atom& a) {
  std::string out;
  EXPECT_EQ(a.Write(&AppendSink, &out).status, 0);
  return out;
}

TEST(NbxString, BinaryForm) {
  TestAllocator t;
  nbx::String abc(t.get(), "abc");
  EXPECT_EQ(Hex(Encode(abc)), "03 61 62 63");

  nbx::String empty(t.get());
  struct Calls {
    int n = 0;
    std::size_t last = 99;
  } calls;
  auto counting = [](const void*, std::size_t len, void* u) -> std::int64_t {
    auto* c = static_cast<Calls*>(u);
    ++c->n;
    c->last = len;
    // Returning 0 is not a refusal: both pieces are still offered and the count is 1, so the count
    // follows the piece lengths and not the sink's return value.
    return 0;
  };
  const nbx::EncodeResult w = empty.Write(counting, &calls);
  EXPECT_EQ(w.count, 1u);
  EXPECT_EQ(calls.n, 2);  // the length, then a zero-length text
  EXPECT_EQ(calls.last, 0u);
  EXPECT_EQ(Hex(Encode(empty)), "00");

  nbx::String hello(t.get(), "hello");
  // A null sink only measures: one length byte plus five text bytes gives 6.
  const nbx::EncodeResult sized = hello.Write(nullptr, nullptr);
  EXPECT_EQ(sized.status, 0);
  EXPECT_EQ(sized.count, 6u);

  const nbx::EncodeResult refused = abc.Write(&RefuseSink, nullptr);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.count, 0u);

  // Zero bytes are text like any other.
  nbx::String z(t.get(), "a\0b", 3);
  EXPECT_EQ(Hex(Encode(z)), "03 61 00 62");
}

TEST(NbxString, RefusedTextPieceCountsTheLength) {
  TestAllocator t;
  nbx::String abc(t.get(), "abc");
  // The budget of one piece is spent on the length byte, so the refusal falls on the text and the
  // count stays at 1.
  nbx_testing::Budget b{1, {}, 0};
  const nbx::EncodeResult r = abc.Write(&nbx_testing::BudgetSink, &b);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 1u);
}

TEST(NbxString, ReadsInPieces) {
  TestAllocator t;
  nbx::String s(t.get(), "old text");
  const std::string first = Bytes({0x05, 0x68, 0x65});
  const std::string second = Bytes({0x6C, 0x6C, 0x6F});
  // Takes the length 5 and "he", which leaves three bytes due; the next call gets only those,
  // without the length again.
  nbx::DecodeResult r = s.Read(first.data(), first.size());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3u);
  r = s.Read(second.data(), second.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(Text(s), "hello");
  EXPECT_EQ(s.read_state().phase, 0);

  const std::string len_only = Bytes({0x05});
  nbx::String u(t.get());
  r = u.Read(len_only.data(), 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 1u);
  nbx::String v(t.get());
  r = v.Read(len_only.data(), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 0u);

  // An empty string completes in one call and reading stops after the value.
  const std::string two = Bytes({0x00, 0x03});
  r = v.Read(two.data(), two.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(v.GetLength(), 0u);
}

TEST(NbxString, EverySplitAndOneByteAtATimeGiveTheSameText) {
  TestAllocator t;
  std::string text;
  // As 7 is odd, i * 7 runs through all 256 byte values, zero included. The length 300 takes two
  // varint bytes (AC 02), so a cut at 1 falls inside the length itself.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 7));
  nbx::String src(t.get(), text.data(), text.size());
  const std::string wire = Encode(src);
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    nbx::String s(t.get());
    const nbx::DecodeResult a = s.Read(wire.data(), cut);
    ASSERT_EQ(a.status, cut == wire.size() ? 0 : 1);
    std::size_t used = a.count;
    if (a.status == 1) {
      const nbx::DecodeResult b = s.Read(wire.data() + used, wire.size() - used);
      ASSERT_EQ(b.status, 0);
      used += b.count;
    }
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(Text(s), text);
  }
  nbx::String s(t.get());
  std::string pending;
  nbx::DecodeResult r{1, 0};
  for (char c : wire) {
    // Bytes that Read does not consume stay in pending and are offered again together with the
    // next one.
    pending.push_back(c);
    r = s.Read(pending.data(), pending.size());
    pending.erase(0, r.count);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Text(s), text);
}

TEST(NbxString, DeclaredLengthDoesNotReserveAheadOfTheBytes) {
  TestAllocator t;
  nbx::String s(t.get());
  // Four gigabytes declared, two bytes present.
  const std::string wire = Bytes({0x80, 0x80, 0x80, 0x80, 0x10, 'a', 'b'});
  const nbx::DecodeResult r = s.Read(wire.data(), wire.size());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 7u);
  EXPECT_EQ(Text(s), "ab");
  EXPECT_EQ(s.GetCapacity(), 16u);
  // The declared length is 0x10 << 28 = 2^32; expected holds the text bytes still due, so the two
  // already stored are taken off.
  EXPECT_EQ(s.read_state().expected, 0x100000000u - 2);
}

TEST(NbxString, LengthsOf2To63AndAboveAreRefused) {
  TestAllocator t;
  nbx::String s(t.get(), "keep");
  const std::string huge = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'});
  EXPECT_EQ(s.Read(huge.data(), huge.size()).status, -1);
  // The tenth byte carries bit 63, so this is exactly 2^63, the smallest refused length.
  const std::string top = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  // Makes the second attempt start at the length again, independent of the refused read before it.
  s.ResetReadState();
  EXPECT_EQ(s.Read(top.data(), top.size()).status, -1);
  EXPECT_EQ(Text(s), "keep");
  EXPECT_EQ(s.Read(nullptr, 3).status, -1);
}

TEST(NbxString, OutOfMemoryWhileReadingThrowsCodeThree) {
  TestAllocator t;
  const std::string wire = Bytes({0x03, 'a', 'b', 'c'});
  nbx::String s(t.get());
  // Set after construction, so the failure falls on the allocation for the text.
  t.FailAll();
  try {
    s.Read(wire.data(), wire.size());
    ADD_FAILURE() << "no exception";
  } catch (const ZEPErrorException& e) {
    EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
  }
  EXPECT_EQ(t.live(), 0u);
}

TEST(NbxString, CopyAndAssignment) {
  TestAllocator t;
  nbx::String s(t.get());
  const std::string first = Bytes({0x05, 'h', 'e'});
  s.Read(first.data(), first.size());
  nbx::String copy(s);  // text and read state
  // Phase 1 means the length is known and text is due; the copy can therefore finish with "llo"
  // alone.
  EXPECT_EQ(copy.read_state().phase, 1);
  const std::string rest = "llo";
  EXPECT_EQ(copy.Read(rest.data(), rest.size()).status, 0);
  EXPECT_EQ(Text(copy), "hello");

  nbx::String target(t.get(), "x");
  target = s;  // text only
  EXPECT_EQ(Text(target), "he");
  EXPECT_EQ(target.read_state().phase, 0);

  TEString<char> plain(t.get(), "plain");
  nbx::String from_plain(plain);
  EXPECT_EQ(Text(from_plain), "plain");
  // Without an allocator argument, the new string takes over that of its source.
  EXPECT_EQ(from_plain.GetAllocator(), t.get());
  EXPECT_STREQ(from_plain.TypeName(), "String");
  nbx::OctetString o(t.get());
  EXPECT_STREQ(o.TypeName(), "String");
}

}  // namespace
