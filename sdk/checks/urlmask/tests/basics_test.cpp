/*
 * Checks the small parts the mask code rests on: the error classes and their codes, bounded
 * section reads, the replaceable trace logger and the packed integer array. The read tests use an
 * in-memory stream whose faults are switched on by flags and which counts its reads, so a refusal
 * made beforehand can be told from a read that came up short. The array tests look at the raw
 * words as well as at the values read back.
 */
#include <gtest/gtest.h>

#include <random>

#include "memory_stream.h"
#include "um/errors.h"
#include "um/input_stream.h"
#include "um/packed_int_array.h"
#include "um/trace_logger.h"

namespace um {
namespace {

using test::MemoryStream;

// Code 2 is corrupt data in one class and a short read in the other, so a code means something
// only together with its class. Without a text, what() is an empty string, not null.
TEST(UrlMaskErrors, ClassesCodesAndTexts) {
  const db::Error corrupt(db::Error::kCorrupt);
  EXPECT_EQ(corrupt.Code(), 2);
  EXPECT_STREQ(corrupt.what(), "");
  const db::Error none(db::Error::kNoMasks, "no url masks attached");
  EXPECT_EQ(none.Code(), 4);
  EXPECT_STREQ(none.what(), "no url masks attached");
  const intl::FileIOError io(intl::FileIOError::kShortRead);
  EXPECT_EQ(io.Code(), 2);
  EXPECT_STREQ(io.what(), "");
  EXPECT_STREQ(OutOfRangeError().what(), "out of range");
  // Every class is caught as um::Error and as std::runtime_error.
  EXPECT_THROW(throw db::Error(1), um::Error);
  EXPECT_THROW(throw intl::FileIOError(1), std::runtime_error);
  EXPECT_THROW(throw OutOfRangeError(), um::Error);
}

TEST(UrlMaskReadSection, ReadsExactlyTheSection) {
  MemoryStream stream(std::string("0123456789"));
  std::vector<std::uint8_t> buf;
  intl::ReadSection(3, 4, buf, stream);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  EXPECT_EQ(stream.reads, 1);
}

TEST(UrlMaskReadSection, FailuresAreIoErrorsWithTheirCodes) {
  struct Case {
    const char* name;
    bool fail_seek, seek_elsewhere, fail_read;
    std::uint32_t offset, size;
    std::int32_t code;
  };
  // Code 1 is a seek or read that fails outright, code 2 is bytes running out. Offset 8 with size
  // 4 finds only two bytes left, hence 2, while offset 11 cannot be reached in ten bytes, hence 1.
  const Case cases[] = {
      {"read fails", false, false, true, 0, 4, 1},
      {"read short at the end", false, false, false, 8, 4, 2},
      {"seek fails", true, false, false, 2, 4, 1},
      {"seek lands elsewhere", false, true, false, 2, 4, 1},
      {"seek beyond the end", false, false, false, 11, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(std::string("0123456789"));
    stream.fail_seek = c.fail_seek;
    stream.seek_lands_elsewhere = c.seek_elsewhere;
    stream.fail_read = c.fail_read;
    std::vector<std::uint8_t> buf;
    try {
      intl::ReadSection(c.offset, c.size, buf, stream);
      ADD_FAILURE() << "no exception";
    } catch (const intl::FileIOError& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    // A failed seek never lets a read take bytes from the wrong place.
    if (c.fail_seek || c.seek_elsewhere) {
      EXPECT_EQ(stream.reads, 0);
    }
  }
}

// A corrupt section size must not make the load take memory for bytes the
// file does not have; a stream without a known size is still read.
TEST(UrlMaskReadSection, SectionBeyondTheFileIsShortBeforeAnyMemoryIsTaken) {
  struct Case {
    const char* name;
    std::uint32_t offset, size;
    bool unknown_size;
    std::int32_t code;  // 0: read whole
    int reads;
  };
  // With a known size the refusal comes before any read. The sum 10 + 0xFFFFFFFF wraps to 9 in 32
  // bits and would look like a section inside the file, so the bound must be computed wider. With
  // an unknown size only the read itself can show the shortage.
  const Case cases[] = {
      {"4 GiB section in a 10-byte file", 0, 0xFFFFFFFFu, false, 2, 0},
      {"section ending one byte past the end", 7, 4, false, 2, 0},
      {"offset and size overflowing 32 bits", 10, 0xFFFFFFFFu, false, 2, 0},
      {"section ending exactly at the end", 6, 4, false, 0, 1},
      {"size unknown: read and found short", 8, 4, true, 2, 1},
      {"size unknown: read whole", 2, 4, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(std::string("0123456789"));
    stream.unknown_size = c.unknown_size;
    std::vector<std::uint8_t> buf;
    try {
      intl::ReadSection(c.offset, c.size, buf, stream);
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(buf.size(), c.size);
    } catch (const intl::FileIOError& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    EXPECT_EQ(stream.reads, c.reads);
    // Capacity is checked after failures too, because a buffer grown for a huge section and then
    // emptied would still show it here.
    EXPECT_LE(buf.capacity(), 16u);
  }
}

TEST(UrlMaskTraceLogger, DefaultIsSilentAndReplaceable) {
  EXPECT_NE(dynamic_cast<NullLogger*>(GetTraceLogger().get()), nullptr);
  {
    // The recorder lives only in this block, so the check after it shows that the silent logger is
    // put back.
    test::ScopedLogger log;
    intl::Trace(kTraceError, "DB Load: Mask ", 7, " is out of range!");
    // The largest 32-bit value must be printed as unsigned, not as -1.
    intl::Trace(kTraceStatistics, "n = ", 4294967295u);
    ASSERT_EQ(log->lines.size(), 2u);
    EXPECT_EQ(log->lines[0], std::make_pair(1, std::string("DB Load: Mask 7 is out of range!")));
    EXPECT_EQ(log->lines[1], std::make_pair(0, std::string("n = 4294967295")));
  }
  EXPECT_NE(dynamic_cast<NullLogger*>(GetTraceLogger().get()), nullptr);
}

TEST(PackedIntArray, DocumentedLayouts) {
  const std::vector<std::uint32_t> a = {0, 3, 2};
  PackedIntArray p(a);
  EXPECT_EQ(p.Width(), 2u);
  ASSERT_EQ(p.Words().size(), 1u);
  EXPECT_EQ(p.Words()[0], 0b10'11'00u);  // value i at bits 2i..2i+1
  EXPECT_EQ(p.Get(1), 3u);
  EXPECT_EQ(p.Get(2), 2u);

  // 4 is 0b100 and needs a third bit, where 3 still fits in two.
  const std::vector<std::uint32_t> b = {0, 4};
  EXPECT_EQ(PackedIntArray(b).Width(), 3u);

  // All-zero values take no bits and no words, so only the stored size separates index 4, which is
  // 0, from index 5, which has no value.
  const std::vector<std::uint32_t> zeros(5, 0);
  PackedIntArray z(zeros);
  EXPECT_EQ(z.Width(), 0u);
  EXPECT_TRUE(z.Words().empty());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(z.Get(i), 0u);
  EXPECT_EQ(z.Get(5), PackedIntArray::kNoValue);

  const std::vector<std::uint32_t> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(PackedIntArray(five).Get(5), 0xFFFFFFFFu);
  EXPECT_EQ(PackedIntArray().Get(0), 0xFFFFFFFFu);

  // Width 5 puts value 6 across words 0 and 1 (bits 30..34).
  std::vector<std::uint32_t> span(8, 0);
  // Value 6 starts at bit 6 * 5 = 30: its low bits 11 fill the top of word 0 and its high bits 101
  // open word 1, so Get has to join the two.
  span[6] = 0b10111;
  span[7] = 16;
  PackedIntArray s(span);
  ASSERT_EQ(s.Width(), 5u);
  EXPECT_EQ(s.Words()[0] >> 30, 0b11u);
  EXPECT_EQ(s.Words()[1] & 0b111u, 0b101u);
  EXPECT_EQ(s.Get(6), 0b10111u);
  EXPECT_EQ(s.Get(7), 16u);
}

TEST(PackedIntArray, RoundTripsEveryWidth) {
  std::mt19937 rng(11);
  for (std::uint32_t width = 1; width < 32; ++width) {
    SCOPED_TRACE(width);
    const std::uint32_t top = (width == 32) ? 0xFFFFFFFFu : ((1u << width) - 1u);
    // The counts 31 and 33 lie on either side of the word size. For 33 values of width 31 the 1023
    // bits round up to 32 words.
    for (std::size_t n : {1u, 2u, 31u, 33u, 100u}) {
      std::vector<std::uint32_t> values(n);
      for (auto& v : values) v = rng() & top;
      values[n / 2] = top;  // the largest value decides the width
      PackedIntArray p(values);
      ASSERT_EQ(p.Width(), width);
      ASSERT_EQ(p.Size(), n);
      EXPECT_EQ(p.Words().size(), (n * width + 31) / 32);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p.Get(i), values[i]) << i;
      EXPECT_EQ(p.Get(n), PackedIntArray::kNoValue);
    }
  }
}

// 0x80000000 has its top bit set and needs all 32 bits. With 31 as the limit, no stored value can
// equal kNoValue, which is all ones.
TEST(PackedIntArray, RefusesWidth32) {
  const std::vector<std::uint32_t> v = {1, 0x80000000u};
  try {
    PackedIntArray p(v);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "width requested is too large");
  }
}

}  // namespace
}  // namespace um
