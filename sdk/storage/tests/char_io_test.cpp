// Character sources and sinks.
#include <gtest/gtest.h>

#include <string>

#include <storage/char_io.h>

#include "storage_test_support.h"

namespace storage {
namespace {

// The source holds ab\"c"rest. The escaped quote does not stop the read; the bare one does, and
// the true argument puts it into the output.
TEST(MemoryCharSource, ReadUntilKeepsEscapesAcrossCalls) {
  const std::string text = "ab\\\"c\"rest";
  MemoryCharSource source(text.data(), text.data() + text.size());
  yra::string8_t out;
  EXPECT_EQ(source.ReadUntil(&out, true, "\"", 1), 0);
  EXPECT_EQ(out.view(), "ab\\\"c\"");
  out.clear();
  // No x follows, so the rest is delivered and the result is 1 instead of 0.
  EXPECT_EQ(source.ReadUntil(&out, false, "x", 1), 1);
  EXPECT_EQ(out.view(), "rest");
  char c = 0;
  EXPECT_EQ(source.ReadChar(&c), yra::kInvalidState);
  EXPECT_EQ(source.NextChar(&c), yra::kInvalidState);
  // An escaped backslash does not protect the quote after it.
  const std::string two = "a\\\\\"b";
  MemoryCharSource second(two.data(), two.data() + two.size());
  out.clear();
  EXPECT_EQ(second.ReadUntil(&out, false, "\"", 1), 0);
  EXPECT_EQ(out.view(), "a\\\\");
}

TEST(MemoryCharSource, ExpectConsumesOnlyOnMatch) {
  const std::string text = " :x";
  MemoryCharSource source(text.data(), text.data() + text.size());
  // Expect does not skip blanks by itself; the leading space has to be removed with SkipChars.
  EXPECT_EQ(source.Expect(":", 1), yra::kNotFound);
  source.SkipChars(" ", 1);
  EXPECT_EQ(source.Expect(":", 1), 0);
  char c = 0;
  EXPECT_EQ(source.ReadChar(&c), 0);
  EXPECT_EQ(c, 'x');
  // At the end of the data this source answers kNotFound, where BufferedIoCharSource below answers
  // kUnexpected.
  EXPECT_EQ(source.Expect("y", 1), yra::kNotFound);
}

TEST(BufferedIoCharSource, ReadsAcrossRefillsOfAnySize) {
  std::string text(1500, 'a');
  text[1300] = ';';
  // Each chunk size gets a fresh io and source, because every pass reads to the end.
  for (std::uint32_t chunk : {0u, 1u, 3u, 7u}) {
    storage_test::MemoryIO io(text);
    io.chunk = chunk;
    BufferedIoCharSource source(&io);
    yra::string8_t out;
    EXPECT_EQ(source.ReadUntil(&out, false, ";", 1), 0);
    EXPECT_EQ(out.size(), 1300u);
    // With false, ReadUntil leaves the stop character unread, so it is still there to be matched
    // after the 1300 letters.
    EXPECT_EQ(source.Expect(";", 1), 0);
    EXPECT_EQ(source.SkipChars("a", 1), 0);
    char c = 0;
    EXPECT_EQ(source.ReadChar(&c), yra::kInvalidState);
    EXPECT_EQ(source.Expect(";", 1), yra::kUnexpected);
  }
}

TEST(StringSinks, WriteAndReportShortfalls) {
  yra::string8_t narrow;
  NarrowStringSink n(&narrow);
  EXPECT_EQ(n.Write("ab", 2), 2u);
  EXPECT_EQ(n.WriteRepeated(3, '-'), 3u);
  // The sinks return how many characters they stored, so a result below the requested count is how
  // a loss shows.
  EXPECT_EQ(n.WriteWide(u"xy\u20ac", 3), 2u);  // the euro sign is no single byte here
  EXPECT_EQ(narrow.view(), "ab---xy");
  yra::string16_t wide;
  WideStringSink w(&wide);
  // The byte FF is not stored: the count is 2 and the final text has nothing between "ok" and the
  // euro sign.
  EXPECT_EQ(w.Write("ok\xFF", 3), 2u);
  EXPECT_EQ(w.WriteWide(u"\u20ac", 1), 1u);
  EXPECT_EQ(w.WriteRepeatedWide(2, u'.'), 2u);
  EXPECT_EQ(wide, yra::string16_t(u"ok\u20ac.."));
}

}  // namespace
}  // namespace storage
