/*
 * Checks the text a TraceStream builds in a buffer borrowed from a tracer, and how that buffer is
 * borrowed, grown and given back. A TraceRecord asks the fake tracer for the buffer at some level,
 * a TraceStream opened on the record formats into it, and Commit submits it. The fake logs lines,
 * request sizes and levels, and the buffers still out, and the tests compare these. Where the
 * state after the record's end matters, the record sits in an inner block and the tracer outside
 * it.
 */
#include <yra/trace_stream.h>

#include <yra/exception_catch.h>

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <string>

#include "fake_tracer.h"

namespace {

using yra::TraceRecord;
using yra::TraceStream;

// Writes one line through a fresh record and returns what the tracer got.
std::string Line(const std::function<void(TraceStream&)>& write) {
  test::FakeTracer tracer;
  {
    TraceRecord record(&tracer, 700);
    EXPECT_TRUE(record);
    TraceStream s(record);
    write(s);
    s.Commit();
  }
  // Read after the record and stream are gone, so one line here also shows that their destructors
  // do not submit a committed buffer again.
  auto lines = tracer.Lines();
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(tracer.Outstanding(), 0);
  // EXPECT_EQ does not leave the function, so the list can still be empty here and must not be
  // indexed blindly.
  return lines.empty() ? std::string() : lines[0];
}

struct Case {
  const char* name;
  std::function<void(TraceStream&)> write;
  const char* expected;
};

class TraceStreamFormat : public ::testing::TestWithParam<Case> {};

TEST_P(TraceStreamFormat, WritesExpectedText) {
  EXPECT_EQ(Line(GetParam().write), GetParam().expected) << GetParam().name;
}

// Typed null variables choose the narrow or the wide overload; a bare nullptr carries no character
// type.
const char* kNullText = nullptr;
const char16_t* kNullWide = nullptr;

// Each case runs on its own stream, so flags and fill do not leak into the next. Hex shows the
// 32-bit pattern: -5 is 2^32 - 5, or fffffffb. Zero with showbase gives 0x0, where a standard
// stream prints plain 0. In "-  42" the width of 5 leaves two default fills, spaces, between sign
// and digits. Result codes have eight digits whatever the flags say.
INSTANTIATE_TEST_SUITE_P(
    Items, TraceStreamFormat,
    ::testing::Values(
        Case{"null narrow", [](TraceStream& s) { s << kNullText; }, "(null)"},
        Case{"null wide", [](TraceStream& s) { s << kNullWide; }, "(null)"},
        Case{"wide utf-8", [](TraceStream& s) { s << u"\u00e9t\u00e9 \U0001F600"; },
             "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        Case{"left fill", [](TraceStream& s) { s.SetFill('.'); s << std::left << std::setw(6) << "ab"; },
             "ab...."},
        Case{"right fill", [](TraceStream& s) { s.SetFill('.'); s << std::right << std::setw(6) << "ab"; },
             "....ab"},
        Case{"width is for one item",
             [](TraceStream& s) { s.SetFill('.'); s << std::setw(4) << "a" << "b"; }, "...ab"},
        Case{"internal hex showbase",
             [](TraceStream& s) {
               // 255 is ff, so prefix and digits take four of the six places; internal puts the
               // two zeros between them.
               s.SetFill('0');
               s << std::internal << std::showbase << std::hex << std::setw(6) << 255u;
             },
             "0x00ff"},
        Case{"negative decimal", [](TraceStream& s) { s << -5; }, "-5"},
        Case{"negative hex", [](TraceStream& s) { s << std::hex << -5; }, "fffffffb"},
        Case{"most negative", [](TraceStream& s) { s << INT32_MIN; }, "-2147483648"},
        Case{"octal showbase", [](TraceStream& s) { s << std::oct << std::showbase << 8u; }, "010"},
        Case{"hex showbase zero", [](TraceStream& s) { s << std::hex << std::showbase << 0u; }, "0x0"},
        Case{"zero in every base",
             [](TraceStream& s) { s << 0u << std::hex << 0u << std::oct << 0u; }, "000"},
        Case{"uint64", [](TraceStream& s) { s << std::uint64_t{18446744073709551615ull}; },
             "18446744073709551615"},
        Case{"negative width pad",
             [](TraceStream& s) { s << std::internal << std::setw(5) << -42; }, "-  42"},
        Case{"result code", [](TraceStream& s) { s << yra::AsResultCode{yra::MakeResult(0x8000004B)}; },
             "0x8000004b"},
        Case{"result code one", [](TraceStream& s) { s << yra::AsResultCode{1}; }, "0x00000001"},
        Case{"result code ignores left and showbase",
             [](TraceStream& s) { s << std::left << std::showbase << yra::AsResultCode{1}; },
             "0x00000001"},
        Case{"result code with text",
             [](TraceStream& s) { s << yra::AsResultCodeWithText{yra::MakeResult(0x80000046)}; },
             "0x80000046 (Invalid argument)"},
        Case{"source location", [](TraceStream& s) { s << yra::SourceLocation{"engine", 172}; },
             "engine:172"},
        Case{"source location null file in hex mode",
             [](TraceStream& s) { s << std::hex << yra::SourceLocation{nullptr, 17}; }, "(null):17"},
        Case{"check failure",
             [](TraceStream& s) {
               // The null text prints as (null) inside the parentheses of the format itself, hence
               // the doubled pair. The text ends in "result = ", so the code streamed next
               // completes it.
               s << yra::CheckFailure{"scan", 9, "a", nullptr} << yra::AsResultCode{0};
             },
             "scan:9(a),((null)) failed: result = 0x00000000"},
        Case{"unknown manipulator ignored",
             [](TraceStream& s) { s << std::boolalpha << std::noshowbase << 7; }, "7"},
        Case{"char and strings",
             [](TraceStream& s) { s << '"' << std::string("x") << std::string_view("y") << '"'; },
             "\"xy\""}));

// A result code needs hex and zero fill for itself. If it left them set, later items would
// silently change base or padding, so octal, left and '*' must survive it.
TEST(TraceStream, ResultCodeRestoresFlagsAndFill) {
  test::FakeTracer tracer;
  TraceRecord record(&tracer, 700);
  TraceStream s(record);
  s.SetFill('*');
  s << std::left << std::oct << std::showbase;
  auto flags = s.Flags();
  s << yra::AsResultCode{yra::MakeResult(0x80000001)};
  EXPECT_EQ(s.Flags(), flags);
  EXPECT_EQ(s.Fill(), '*');
  EXPECT_EQ(s.Width(), 0u);
  // The record lives until the end of the test, so the line has to be committed before it can be
  // read.
  s.Commit();
  EXPECT_EQ(tracer.Lines().at(0), "0x80000001");
}

// The precision starts at 6, as in standard streams. Setting it is remembered but leaves an
// integer's text alone.
TEST(TraceStream, PrecisionIsKeptButNotUsed) {
  test::FakeTracer tracer;
  TraceRecord record(&tracer, 700);
  TraceStream s(record);
  EXPECT_EQ(s.Precision(), 6);
  s << std::setprecision(3) << 5;
  EXPECT_EQ(s.Precision(), 3);
  EXPECT_EQ(s.Text(), "5");
}

TEST(TraceStream, LevelNotKeptGivesNoBufferAndNothingSubmitted) {
  test::FakeTracer tracer;
  // With the level at 500 the fake turns down a record of level 700.
  tracer.SetLevel(500);
  {
    TraceRecord record(&tracer, 700);
    EXPECT_FALSE(record);
    TraceStream s(record);
    s << "ignored";
    s.Commit();
  }
  EXPECT_TRUE(tracer.Lines().empty());
  // One request in the log: writing to a stream without a buffer does not ask the tracer again.
  EXPECT_EQ(tracer.AllocSizes(), (std::vector<std::size_t>{512}));
  EXPECT_EQ(tracer.Refs(), 1u);  // the record's reference was given back
}

TEST(TraceStream, GrowsByDoubling) {
  test::FakeTracer tracer;
  std::string long_text(1500, 'x');
  {
    TraceRecord record(&tracer, 700);
    TraceStream s(record);
    s << std::string(500, 'a');
    s << std::string(100, 'b');  // 600 > 512: 1024
    s << std::string(900, 'c');  // 1500 > 1024: 2048
    EXPECT_EQ(s.Capacity(), 2048u);
    s.Commit();
  }
  EXPECT_EQ(tracer.AllocSizes(), (std::vector<std::size_t>{512, 1024, 2048}));
  // The first request carries the record's own level; both growth requests carry 1000 instead.
  EXPECT_EQ(tracer.AllocLevels(), (std::vector<std::int32_t>{700, 1000, 1000}));
  EXPECT_EQ(tracer.Lines().at(0).size(), 1500u);
}

// Doubling 512 gives 1024, too little for 5000 bytes, so the capacity becomes the needed size
// itself.
TEST(TraceStream, GrowsToWhatIsNeededWhenMoreThanDouble) {
  test::FakeTracer tracer;
  TraceRecord record(&tracer, 700);
  TraceStream s(record);
  s << std::string(5000, 'z');
  EXPECT_EQ(s.Capacity(), 5000u);
  EXPECT_EQ(tracer.AllocSizes().back(), 5000u);
}

TEST(TraceStream, RefusedGrowthKeepsOnlyWhatFollows) {
  test::FakeTracer tracer;
  // The first 512 bytes fit under this limit, but the 700 needed for the second piece do not.
  tracer.SetGrowthLimit(600);
  {
    TraceRecord record(&tracer, 700);
    TraceStream s(record);
    s << std::string(500, 'a');
    s << std::string(200, 'b');  // needs 700: refused, record emptied, piece dropped
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_EQ(s.Capacity(), 0u);
    s << "tail";  // grows again from 0: max(0, 4) = 4
    s.Commit();
  }
  // The 500 bytes written before the refusal are lost too; the line starts afresh with the next
  // piece that fits.
  EXPECT_EQ(tracer.Lines().at(0), "tail");
  EXPECT_EQ(tracer.Outstanding(), 0);
}

TEST(TraceStream, ExceptionTextIsTheChain) {
  test::FakeTracer tracer;
  yra::CheckResultFailedException e("scan", 39, yra::MakeResult(0x80010102));
  // The expected text comes from the same formatter, so the test pins that the stream adds the
  // whole chain after the prefix, not how the chain looks.
  std::string expected = yra::FormatExceptionChain(e);
  TraceRecord record(&tracer, 300);
  TraceStream s(record);
  s << "prefix: " << e;
  s.Commit();
  EXPECT_EQ(tracer.Lines().at(0), "prefix: " + expected);
  // Guards against a chain that lacks the code's text, which the comparison above would not
  // notice.
  EXPECT_NE(expected.find("(File not found)"), std::string::npos);
}

// Without a Commit, the end of the scope submits what was written, so the text still reaches the
// tracer and no buffer stays out.
TEST(TraceStream, UncommittedBufferIsHandedBack) {
  test::FakeTracer tracer;
  {
    TraceRecord record(&tracer, 700);
    TraceStream s(record);
    s << "partial";
  }
  EXPECT_EQ(tracer.Outstanding(), 0);
  EXPECT_EQ(tracer.Lines().at(0), "partial");
}

TEST(TraceStream, CommitTwiceSubmitsOnce) {
  test::FakeTracer tracer;
  TraceRecord record(&tracer, 700);
  TraceStream s(record);
  s << "once";
  s.Commit();
  s << "after";  // no buffer any more: dropped
  s.Commit();
  EXPECT_EQ(tracer.Lines(), (std::vector<std::string>{"once"}));
}

// A null tracer is a valid argument: the record tests false, and writing and committing do
// nothing.
TEST(TraceStream, WithoutTracerNothingHappens) {
  TraceRecord record(nullptr, 700);
  EXPECT_FALSE(record);
  TraceStream s(record);
  s << "x";
  s.Commit();
  EXPECT_EQ(s.Length(), 0u);
}

// Counting bytes instead would find four already there and add no fill.
TEST(TraceStream, WideWidthCountsUtf16Units) {
  // Two UTF-16 units that become four UTF-8 bytes; width 4 pads by two.
  EXPECT_EQ(Line([](TraceStream& s) { s.SetFill('_'); s << std::setw(4) << u"\u00e9\u00e9"; }),
            "__\xc3\xa9\xc3\xa9");
}

}  // namespace
