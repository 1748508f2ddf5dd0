/*
 * Pins down how the yra exceptions describe themselves, copy, turn into result codes and reach a
 * tracer. Descriptions are compared as exact UTF-8 text, so a changed separator or trailing space
 * fails a test. CodeOf and TracedCodeOf run a raising lambda and ask for the code inside their
 * catch block, where the current exception exists. Traced lines land in a RecordingTracer, whose
 * records, levels, buffer growths and reference count are then checked. The last tests cover the
 * check macros and the short source names they record.
 */
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/to_string.h>

#include "locale_guard.h"
#include "test_support.h"

namespace {

using yra::MakeResult;

// Goes through the strict conversion, but unpaired surrogates don't make it fail.
std::string U8(const yra::string16_t& s) { return qm_sdk::ToUtf8(s); }

// The formats differ in what surrounds the code: nothing, a message before it, or an interface id
// after it. Classes without a code show only their message or id.
TEST(ExceptionDescriptions, EachClassFormat) {
  EXPECT_EQ(U8(yra::CheckResultFailedException("f", 1, MakeResult(0x80000046)).GetDescription()),
            "0x80000046 (Invalid argument)");
  EXPECT_EQ(U8(yra::CheckResultFailedException("f", 1, "Failed to load IP reputation engine", MakeResult(0x80010112))
                   .GetDescription()),
            "Failed to load IP reputation engine: 0x80010112 (Module not found)");
  // A code with no known text is still printed in full, with a stock phrase in the parentheses.
  EXPECT_EQ(U8(yra::ResultCodeException("f", 1, u"Bases corrupted", 0x20420001).GetDescription()),
            "Bases corrupted: 0x20420001 (Unknown result code)");
  EXPECT_EQ(U8(yra::GetInterfaceException(0x8E3F07A2, MakeResult(0x8000004C)).GetDescription()),
            "0x8000004c (Not found): iid = 0x8e3f07a2");
  // The second argument, 55, is missing from the description: it is the line, as
  // ClassNamesAndFixedOrigins checks.
  EXPECT_EQ(U8(yra::BadQueryInterfaceException(0xFE614BF3, 55).GetDescription()), "iid = 0xfe614bf3");
  EXPECT_EQ(U8(yra::CheckFailedException("f", 1).GetDescription()), "");
  EXPECT_EQ(U8(yra::CheckFailedException("f", 1, "database update date is invalid").GetDescription()),
            "database update date is invalid");
  EXPECT_EQ(U8(yra::RuntimeError("f", 1, "GetTracer error: can't get interface").GetDescription()),
            "GetTracer error: can't get interface");
  // An empty message also drops the ": " that would separate it from the code.
  EXPECT_EQ(U8(yra::SystemException("f", 1, u"", MakeResult(0x80000041)).GetDescription()),
            "0x80000041 (Out of memory)");
}

// Text can be added after construction, and the calls chain. The code is not part of the stored
// message: it still comes last after three appends.
TEST(ExceptionDescriptions, MessagesBuiltInSteps) {
  yra::CheckFailedException e("xml_config", 151);
  // AppendQuote adds the closing quote that matches the one opened in the first piece.
  e.AppendText("Invalid boolean value: '").AppendText("maybe").AppendQuote();
  EXPECT_EQ(U8(e.GetDescription()), "Invalid boolean value: 'maybe'");
  yra::ResultCodeException r("f", 1, u"", MakeResult(0x80000046));
  r.AppendText("file '").AppendText("/tmp/\xC3\xA9").AppendText("' is too large");
  EXPECT_EQ(U8(r.GetDescription()), "file '/tmp/\xC3\xA9' is too large: 0x80000046 (Invalid argument)");
}

// Calls what() through the base pointer and expects the class name, not the message, whatever
// arguments the exception was built with.
TEST(ExceptionDescriptions, ClassNamesAndFixedOrigins) {
  const struct {
    std::unique_ptr<yra::Exception> e;
    const char* name;
  } cases[] = {
      {std::make_unique<yra::ResultCodeException>("f", 1, 0), "ResultCodeException"},
      {std::make_unique<yra::CheckResultFailedException>("f", 1, 0), "CheckResultFailedException"},
      {std::make_unique<yra::GetInterfaceException>(1, 0), "GetInterfaceException"},
      {std::make_unique<yra::SystemException>("f", 1, 0), "SystemException"},
      {std::make_unique<yra::datetime::TimeSystemError>("f", 1, 0), "TimeSystemError"},
      {std::make_unique<yra::InvalidResultException>("f", 1, 0), "InvalidResultException"},
      {std::make_unique<yra::InvalidArgumentException>("f", 1, 0), "InvalidArgumentException"},
      {std::make_unique<yra::CheckFailedException>("f", 1), "CheckFailedException"},
      {std::make_unique<yra::RuntimeError>("f", 1), "RuntimeError"},
      {std::make_unique<yra::BadQueryInterfaceException>(1, 2), "BadQueryInterfaceException"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.e->what(), c.name);
    EXPECT_EQ(c.e->Reserved(), 0);
  }
  // This class takes no file or line, so both come from the class itself.
  yra::GetInterfaceException gi(1, 0);
  EXPECT_STREQ(gi.File(), "objclient");
  EXPECT_EQ(gi.Line(), 110);
  // Here only the file is fixed; the line is the constructor's second argument.
  yra::BadQueryInterfaceException bq(0xFE614BF3, 55);
  EXPECT_STREQ(bq.File(), "query_interface_cast");
  EXPECT_EQ(bq.Line(), 55);
}

// The form is class name, " - ", description, ". At ", file and line in parentheses, then a
// trailing space that is part of the format.
TEST(ExceptionDescriptions, FullDescription) {
  yra::CheckResultFailedException e("sdk/engine/engine.cpp", 39, MakeResult(0x80010102));
  EXPECT_EQ(U8(e.GetFullDescription()),
            "CheckResultFailedException - 0x80010102 (File not found). At sdk/engine/engine.cpp(39) ");
  // The line is signed and printed as given, so -3 stays -3.
  yra::ResultCodeException m("api.cpp", -3, "Bad timeout", MakeResult(0x80000046));
  EXPECT_EQ(U8(m.GetFullDescription()),
            "ResultCodeException - Bad timeout: 0x80000046 (Invalid argument). At api.cpp(-3) ");
}

// The file name is UTF-8 in every locale; a byte that starts no sequence
// stands as U+FFFD instead of losing the whole description.
TEST(ExceptionDescriptions, NarrowTextIsReadAsUtf8InTheCLocale) {
  // In the C locale a locale-based conversion couldn't be relied on for the bytes C3 A9; their
  // intact return shows that the locale isn't consulted. The empty message leaves " - ." in the
  // line.
  yra_test::LocaleGuard c("C");
  yra::RuntimeError e("caf\xC3\xA9.cpp", 1);
  EXPECT_EQ(U8(e.GetFullDescription()), "RuntimeError - . At caf\xC3\xA9.cpp(1) ");
  // 0xFF starts no UTF-8 sequence; EF BF BD is U+FFFD in UTF-8, and the text around it is kept.
  yra::RuntimeError latin("caf\xFF.cpp", 2);
  EXPECT_EQ(U8(latin.GetFullDescription()), "RuntimeError - . At caf\xEF\xBF\xBD.cpp(2) ");
}

// Covers the four ways an exception is duplicated: copy construction, assignment, Clone and
// Rethrow. Each must keep the fields, and the first two must give the new object a nested
// exception of its own.
TEST(ExceptionCopies, CloneRethrowAndNested) {
  yra::CheckResultFailedException inner("inner.cpp", 2, MakeResult(0x80000041));
  yra::RuntimeError outer("outer.cpp", 1, "outer");
  outer.SetNested(inner);
  yra::RuntimeError copy(outer);
  ASSERT_NE(copy.Nested(), nullptr);
  EXPECT_NE(copy.Nested(), outer.Nested());  // cloned, not shared
  // The nested copy still reports its own class, so cloning goes by the real type, not by the
  // base.
  EXPECT_STREQ(copy.Nested()->what(), "CheckResultFailedException");
  EXPECT_EQ(U8(copy.Message()), "outer");
  EXPECT_STREQ(copy.File(), "outer.cpp");

  // Starts with a different file, line and message, so values left over from before the assignment
  // would show.
  yra::RuntimeError assigned("x.cpp", 9, "x");
  assigned = outer;
  ASSERT_NE(assigned.Nested(), nullptr);
  EXPECT_NE(assigned.Nested(), outer.Nested());
  EXPECT_STREQ(assigned.File(), "outer.cpp");
  EXPECT_EQ(U8(assigned.Message()), "outer");

  // Clone hands over a raw pointer that the caller owns. The cast proves that the clone is the
  // derived class, not a slice of it.
  std::unique_ptr<yra::Exception> clone(inner.Clone());
  EXPECT_NE(dynamic_cast<yra::CheckResultFailedException*>(clone.get()), nullptr);
  try {
    // Called through a base pointer, yet the derived handler catches it, with code and line
    // intact.
    clone->Rethrow();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), MakeResult(0x80000041));
    EXPECT_EQ(e.Line(), 2);
  }
  // A class without its own ExceptionBase copies as its base class.
  yra::datetime::TimeSystemError time("time.cpp", 3, MakeResult(0x80000046));
  // The clone's name shows the loss of type: what() says SystemException, although the original
  // was a TimeSystemError.
  std::unique_ptr<yra::Exception> timeClone(time.Clone());
  EXPECT_STREQ(timeClone->what(), "SystemException");
  EXPECT_THROW(time.Rethrow(), yra::SystemException);
}

// The query has to run inside the handler, where there is a current exception. 12345 comes back
// only if raise() didn't throw, and matches no expected code.
template <class Raise>
yra::result_t CodeOf(Raise raise) {
  try {
    raise();
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
  return 12345;
}

// Contract violations have codes of their own, 0x80000073 to 0x80000075. Exceptions that carry a
// failure code return it, and those without one fall to 0x80000072.
TEST(ResultFromCurrentException, ClassifiesInOrder) {
  EXPECT_EQ(CodeOf([] { throw yra::contract::RequireViolation("f", 1); }), MakeResult(0x80000073));
  EXPECT_EQ(CodeOf([] { throw yra::contract::InvariantViolation("f", 1); }), MakeResult(0x80000074));
  EXPECT_EQ(CodeOf([] { throw yra::contract::EnsureViolation("f", 1); }), MakeResult(0x80000075));
  EXPECT_EQ(CodeOf([] { throw yra::CheckResultFailedException("f", 1, MakeResult(0x80010103)); }),
            MakeResult(0x80010103));
  EXPECT_EQ(CodeOf([] { throw yra::GetInterfaceException(5, MakeResult(0x8000004C)); }), MakeResult(0x8000004C));
  // A carried code of 0 would read as success, so 0x80000040 replaces it.
  EXPECT_EQ(CodeOf([] { throw yra::ResultCodeException("f", 1, 0); }), MakeResult(0x80000040));
  EXPECT_EQ(CodeOf([] { throw yra::CheckFailedException("f", 1); }), MakeResult(0x80000072));
  EXPECT_EQ(CodeOf([] { throw yra::RuntimeError("f", 1); }), MakeResult(0x80000072));
  EXPECT_EQ(CodeOf([] { throw yra::BadQueryInterfaceException(1, 1); }), MakeResult(0x80000072));
  // bad_alloc and length_error both count as out of memory, the latter being what standard
  // containers throw for an impossible size. out_of_range, a logic_error like length_error, does
  // not.
  EXPECT_EQ(CodeOf([] { throw std::bad_alloc(); }), MakeResult(0x80000041));
  EXPECT_EQ(CodeOf([] { throw std::length_error("x"); }), MakeResult(0x80000041));
  EXPECT_EQ(CodeOf([] { throw std::out_of_range("x"); }), MakeResult(0x80000072));
  // A thrown value that is no exception class still gets a code.
  EXPECT_EQ(CodeOf([] { throw 42; }), MakeResult(0x80000072));
}

// A raised exception must never read as success, whatever code it carries.
TEST(ResultFromCurrentException, CodeWithoutFailureBitIsUnexpected) {
  // The top bit marks failure. These four all have it clear, from 0 up to 0x7FFFFFFF, the largest
  // such value.
  for (std::uint32_t code : {0x00000000u, 0x00000001u, 0x20420001u, 0x7FFFFFFFu}) {
    EXPECT_EQ(CodeOf([code] { throw yra::CheckResultFailedException("f", 1, MakeResult(code)); }),
              MakeResult(0x80000040))
        << std::hex << code;
  }
}

// Like CodeOf, but the exception is also written to the tracer, after the prefix.
template <class Raise>
yra::result_t TracedCodeOf(yra::ITracer* tracer, const char* prefix, Raise raise) {
  try {
    raise();
  } catch (...) {
    return yra::TraceCurrentException(tracer, prefix);
  }
  return 12345;
}

// Four exceptions give three records: the thrown int has no text to trace, so it only yields a
// code. The record at index 2 therefore belongs to the fourth call.
TEST(ExceptionTracer, OneRecordPerException) {
  yra_test::RecordingTracer tracer;
  EXPECT_EQ(TracedCodeOf(&tracer, "ZEP_SetTimeout: ",
                         [] { throw yra::ResultCodeException("api.cpp", 12, "Bad timeout", MakeResult(0x80000046)); }),
            MakeResult(0x80000046));
  // A null prefix is allowed and adds nothing; the record is just the what() text.
  EXPECT_EQ(TracedCodeOf(&tracer, nullptr, [] { throw std::out_of_range("index"); }), MakeResult(0x80000072));
  EXPECT_EQ(TracedCodeOf(&tracer, "x: ", [] { throw 7; }), MakeResult(0x80000072));
  // The returned code is replaced because 1 reads as success, but the trace keeps the original
  // 0x00000001.
  EXPECT_EQ(TracedCodeOf(&tracer, "p: ", [] { throw yra::ResultCodeException("f.cpp", 1, 1); }),
            MakeResult(0x80000040));
  ASSERT_EQ(tracer.records.size(), 3u);
  EXPECT_EQ(tracer.records[0],
            "ZEP_SetTimeout: ResultCodeException - Bad timeout: 0x80000046 (Invalid argument). At api.cpp(12) ");
  EXPECT_EQ(tracer.records[1], "index");
  EXPECT_EQ(tracer.records[2], "p: ResultCodeException - 0x00000001 (False). At f.cpp(1) ");
  // 300 is the level used when the caller gives none.
  EXPECT_EQ(tracer.levels, (std::vector<std::int32_t>{300, 300, 300}));
  // Every reference taken on the tracer while writing has been released.
  EXPECT_EQ(tracer.refs, 0u);
}

// The third constructor argument replaces the default level of 300 and doesn't affect the returned
// code.
TEST(ExceptionTracer, WritesAtItsOwnLevel) {
  yra_test::RecordingTracer tracer;
  try {
    throw yra::RuntimeError("r.cpp", 5, "late");
  } catch (...) {
    EXPECT_EQ(yra::ExceptionTracer(&tracer, "dbg: ", 800).TraceAndGetResult(), MakeResult(0x80000072));
  }
  EXPECT_EQ(tracer.levels, (std::vector<std::int32_t>{800}));
  EXPECT_EQ(tracer.records, (std::vector<std::string>{"dbg: RuntimeError - late. At r.cpp(5) "}));
}

TEST(ExceptionTracer, NestedChainOuterToInner) {
  yra_test::RecordingTracer tracer;
  // The locals are gone once the exception leaves the lambda, yet the trace prints all three, so
  // the chain must own copies. It is linked from the inside out, because each SetNested takes an
  // exception that is already complete.
  auto raise = [] {
    yra::CheckFailedException innermost("c.cpp", 3, "third");
    yra::CheckResultFailedException middle("b.cpp", 2, MakeResult(0x8000004C));
    middle.SetNested(innermost);
    yra::RuntimeError outer("a.cpp", 1, "first");
    outer.SetNested(middle);
    throw outer;
  };
  // The code is the outermost exception's; the 0x8000004C carried by the middle one appears only
  // in the text.
  EXPECT_EQ(TracedCodeOf(&tracer, "E: ", raise), MakeResult(0x80000072));
  // The chain is a single record: the prefix stands once at the front and a semicolon separates
  // the links.
  ASSERT_EQ(tracer.records.size(), 1u);
  EXPECT_EQ(tracer.records[0],
            "E: RuntimeError - first. At a.cpp(1) ;"
            "CheckResultFailedException - 0x8000004c (Not found). At b.cpp(2) ;"
            "CheckFailedException - third. At c.cpp(3) ");
}

// Narrow trace text is UTF-8 whatever the process locale: a description
// holding non-ASCII text (a path, a file name) reads the same in the C locale
// (a process started without LANG) as in a UTF-8 one, the whole chain kept.
TEST(ExceptionTracer, NonAsciiTextIsTracedAsUtf8InEveryLocale) {
  // Both passes expect the same bytes, so any dependence on the locale would fail one of them.
  for (const char* locale : {"C", "C.UTF-8"}) {
    yra_test::LocaleGuard guard(locale);
    if (!guard.ok()) continue;  // C always exists; C.UTF-8 where installed
    SCOPED_TRACE(locale);
    yra_test::RecordingTracer tracer;
    // The non-ASCII letters stand in the outer file name and message, so losing either would also
    // show in what precedes the nested part.
    auto raise = [] {
      yra::RuntimeError inner("b.cpp", 2, "plain");
      yra::CheckResultFailedException outer("z\xC3\xA9phyr.cpp", 1, "cannot open /srv/z\xC3\xA9phyr/db.fs",
                                            MakeResult(0x80010102));
      outer.SetNested(inner);
      throw outer;
    };
    TracedCodeOf(&tracer, "", raise);
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0],
              "CheckResultFailedException - cannot open /srv/z\xC3\xA9phyr/db.fs: 0x80010102 (File not found). "
              "At z\xC3\xA9phyr.cpp(1) ;RuntimeError - plain. At b.cpp(2) ");
    // A wide message and a lone surrogate are written too, never dropped.
    yra::RuntimeError wide("a.cpp", 3, yra::string16_t(u"caf\u00e9 \xD800"));
    // The lone surrogate 0xD800 splits into 0xD, 0x20 and 0, giving ED A0 80.
    EXPECT_EQ(yra::FormatExceptionChain(wide), "RuntimeError - caf\xC3\xA9 \xED\xA0\x80. At a.cpp(3) ");
  }
}

// A line that isn't kept, or has nowhere to go, must not change the returned code.
TEST(ExceptionTracer, LevelOffNullTracerAndGrowth) {
  yra_test::RecordingTracer quiet;
  // Below the default level of 300, so the tracer takes no record.
  quiet.keptLevel = 200;
  EXPECT_EQ(TracedCodeOf(&quiet, "x", [] { throw std::bad_alloc(); }), MakeResult(0x80000041));
  EXPECT_TRUE(quiet.records.empty());
  EXPECT_EQ(TracedCodeOf(nullptr, "x", [] { throw std::bad_alloc(); }), MakeResult(0x80000041));

  // A long line grows the record buffer to twice its size or the need.
  yra_test::RecordingTracer tracer;
  // With "tail" the line has 704 characters. One growth to 1024 is expected: doubling a 512
  // buffer, which is more than the line needs.
  const std::string prefix(700, 'p');
  TracedCodeOf(&tracer, prefix.c_str(), [] { throw std::runtime_error("tail"); });
  ASSERT_EQ(tracer.records.size(), 1u);
  EXPECT_EQ(tracer.records[0], prefix + "tail");
  EXPECT_EQ(tracer.growths, (std::vector<std::size_t>{1024}));

  // A refused growth drops what was written before it.
  yra_test::RecordingTracer refusing;
  // The record is still delivered, but empty: neither the prefix nor the tail appears.
  refusing.refuseGrowth = true;
  TracedCodeOf(&refusing, prefix.c_str(), [] { throw std::runtime_error("tail"); });
  ASSERT_EQ(refusing.records.size(), 1u);
  EXPECT_EQ(refusing.records[0], "");
}

// The tracer is reached through a locator here. The reference count must be back at zero
// afterwards, as when the tracer is passed directly.
TEST(ExceptionTracer, ViaLocatorUsesItsTracerOrFallsBack) {
  yra_test::RecordingTracer tracer;
  yra_test::FakeLocator locator;
  locator.tracer = &tracer;
  try {
    throw yra::CheckResultFailedException("m.cpp", 4, MakeResult(0x80000041));
  } catch (...) {
    EXPECT_EQ(yra::TraceCurrentExceptionViaLocator(&locator, "Exception during object construction: "),
              MakeResult(0x80000041));
  }
  ASSERT_EQ(tracer.records.size(), 1u);
  EXPECT_EQ(tracer.records[0],
            "Exception during object construction: CheckResultFailedException - 0x80000041 (Out of memory). At m.cpp(4) ");
  EXPECT_EQ(tracer.refs, 0u);

  // No tracer is set on this locator. Like a null locator it costs only the trace line; the code
  // is still found.
  yra_test::FakeLocator empty;
  try {
    throw std::length_error("x");
  } catch (...) {
    // Two calls in one handler give the same code, so reading the current exception doesn't use it
    // up.
    EXPECT_EQ(yra::TraceCurrentExceptionViaLocator(&empty, "p"), MakeResult(0x80000041));
    EXPECT_EQ(yra::TraceCurrentExceptionViaLocator(nullptr, "p"), MakeResult(0x80000041));
  }
}

TEST(ExceptionMacros, RecordTheSourceLocation) {
  try {
    // The line check below subtracts 6 from its own line to arrive at this call, so adding or
    // removing a line between the two breaks the test.
    YRA_CHECK_RESULT(MakeResult(0x80000046));
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), MakeResult(0x80000046));
    // The short name only: no folder of the build reaches a trace line.
    EXPECT_STREQ(e.File(), "exception_test");
    EXPECT_EQ(e.Line(), __LINE__ - 6);
  }
  // 1 has no failure bit, so the macro lets it pass; only failure codes throw.
  EXPECT_NO_THROW(YRA_CHECK_RESULT(1));
  EXPECT_THROW(YRA_CHECK(1 == 2), yra::CheckFailedException);
}

// The name is a template argument, so a source path has to be a literal known at compile time.
// Both slash and backslash end a folder.
TEST(ExceptionMacros, SourceNamesLoseFoldersAndExtension) {
  EXPECT_STREQ((yra::detail::ShortSourceName<"/home/build/zep/foundation/files/src/directory.cpp">()), "directory");
  EXPECT_STREQ((yra::detail::ShortSourceName<"../foundation/util/src/whole_file.cpp">()), "whole_file");
  EXPECT_STREQ((yra::detail::ShortSourceName<"C:\\src\\check_message.cpp">()), "check_message");
  EXPECT_STREQ((yra::detail::ShortSourceName<"check_blocks.cpp">()), "check_blocks");
  EXPECT_STREQ((yra::detail::ShortSourceName<"include/yra/exception.h">()), "exception");
  // The dot belongs to the folder, so it isn't taken for the start of an extension.
  EXPECT_STREQ((yra::detail::ShortSourceName<"src.d/Makefile">()), "Makefile");
  // Only the part from the last dot is cut, which leaves archive.tar.
  EXPECT_STREQ((yra::detail::ShortSourceName<"/tmp/archive.tar.gz">()), "archive.tar");
  // An empty path gives an empty name.
  EXPECT_STREQ((yra::detail::ShortSourceName<"">()), "");
}

}  // namespace
