/*
 * Checks the unpacking of squeezed files from memory, from a path, into a folder and into one
 * replaced target file. Inputs are made with the zep::sqze writer, by hand through Wrap, or by
 * altering single bytes of a good file, so that each check in the reader is reached on its own.
 * Results are seen through the record list, the lines a tracer collects, the captured log and the
 * files on disk. The Sqz fixture gives the tests one counting allocator and one temporary folder,
 * and SqzExtract adds disk helpers to it. Tests that must look at the folder in the middle of an
 * unpack set the global g_before_rename hook and clear it afterwards.
 */
#include "loader/sqz/sqz.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "log_capture.h"
#include "test_dir.h"
#include "wutils/testing/test_allocator.h"
#include "zep/sqze_format.h"
#include "zep/sqze_writer.h"
#include "loader/util/wformat.h"
#include "platform/new_file.h"
#include <zep_testing/path_kinds.h>
#include <zep_testing/under_shim.h>

namespace {

using loader_testing::LoadHexFixture;
using loader_testing::LogCapture;
using loader_testing::ReadBytes;
using loader_testing::TempDir;
using loader_testing::U16;
using loader_testing::WriteBytes;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Collects what the operations report.
class RecordingTracer : public zep_sqz::TTracer {
 public:
  // Keeps each message as one entry, exactly as formatted, so tests can compare whole lines. A
  // negative result from the formatter becomes a visible marker, which then fails the comparison
  // instead of passing as an empty line.
  void vprint(const char16_t* format, va_list args) override {
    char16_t buf[4096];
    const int n = zep_wvformat(buf, 4096, format, args);
    lines.emplace_back(n < 0 ? u"<bad format>" : std::u16string(buf));
  }
  std::vector<std::u16string> lines;
};

// Copies the data by length, not up to a NUL, so binary content is kept whole.
zep::sqze::FileEntry Entry(const std::string& name, const std::string& data) {
  return {name, std::vector<std::uint8_t>(data.begin(), data.end())};
}

Bytes Squeeze(const std::vector<zep::sqze::FileEntry>& files) {
  const auto v = zep::sqze::Squeeze(files);
  return Bytes(v.begin(), v.end());
}

// A squeezed file around a hand-given packed stream, with a correct CRC.
Bytes Wrap(const Bytes& stream, std::uint32_t unpacked, std::uint32_t version = 1) {
  Bytes out = {'S', 'Q', 'Z', 'E'};
  auto put = [&](std::uint32_t v) {
    // Writes the low byte first whatever the host's byte order: 24 becomes 18 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(version);
  // The header's own length: four magic bytes and five four-byte fields make 24.
  put(24);
  put(unpacked);
  put(static_cast<std::uint32_t>(stream.size()));
  // The CRC covers the packed stream only, not the header. With it correct, a bad stream gets past
  // the CRC check and is refused by the decoder.
  put(zep::sqze::Crc32(0, stream.data(), stream.size()));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// Every test allocates through alloc_. TearDown runs after the test body's locals are destroyed
// but before the members are, so a block still live at that point is a leak and not just a list in
// scope.
class Sqz : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(alloc_.live(), 0u);
    EXPECT_EQ(alloc_.bad_frees(), 0u);
  }
  // unsqueeze_buffer over the bytes, as the file "in.qbf".
  int Buffer(const Bytes& bytes, zep_sqz::FileList& list, RecordingTracer* tracer,
             const char* name = "in.qbf") {
    zep_sqz::FileRecord input(alloc_.get());
    input.name.AssignOrThrow(name);
    // An empty vector's data() may be null, so nothing is appended for it and the record simply
    // stays empty.
    if (!bytes.empty()) {
      EXPECT_EQ(input.data.append(bytes.data(), bytes.size()), 0);
    }
    return zep_sqz::unsqueeze_buffer(alloc_.get(), input, list, tracer);
  }
  // Reads the name as a C string, so it would end at the first NUL; Data below goes by length
  // instead.
  static std::string Name(const zep_sqz::FileList& list, std::size_t i) { return list[i]->name.c_str(); }
  static std::string Data(const zep_sqz::FileList& list, std::size_t i) {
    const auto& d = list[i]->data;
    return std::string(d.begin(), d.end());
  }

  zep_testing::TestAllocator alloc_;
  TempDir dir_;
};

TEST_F(Sqz, ReadsTheHandMadeFile) {
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  ASSERT_EQ(Buffer(LoadHexFixture("one_record.sqze.hex"), list, &tracer), 0);
  EXPECT_TRUE(tracer.lines.empty());
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(Name(list, 0), "a.txt");
  EXPECT_EQ(Data(list, 0), "hi");
  // The list is the only owner of the record: no reference taken during parsing is left over.
  EXPECT_EQ(list[0].use_count(), 1u);
}

TEST_F(Sqz, RecordsInPayloadOrderWithLastComponentNames) {
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  // Both kinds of slash separate components. "plugins\\engine.dll" becomes "engine.dll", "../../x"
  // becomes "x", and "dir/" has nothing after its slash, so its name is empty. Records with an
  // empty name stay in the list; they are dropped only when files are written.
  const Bytes file = Squeeze({Entry("plugins\\engine.dll", std::string(3000, 'e')), Entry("../../x", "escape"),
                              Entry("", "nameless"), Entry("dir/", ""), Entry("plain", "p")});
  ASSERT_EQ(Buffer(file, list, &tracer), 0);
  ASSERT_EQ(list.count(), 5u);
  EXPECT_EQ(Name(list, 0), "engine.dll");
  EXPECT_EQ(Data(list, 0), std::string(3000, 'e'));
  EXPECT_EQ(Name(list, 1), "x");
  EXPECT_EQ(Name(list, 2), "");
  EXPECT_EQ(Data(list, 2), "nameless");
  EXPECT_EQ(Name(list, 3), "");
  EXPECT_EQ(Name(list, 4), "plain");
  // Appending to a list that has records keeps them.
  ASSERT_EQ(Buffer(Squeeze({Entry("more", "m")}), list, &tracer), 0);
  // The five records from the first call plus the new one.
  EXPECT_EQ(list.count(), 6u);
  EXPECT_EQ(Name(list, 5), "more");
}

TEST_F(Sqz, EmptyPayloadGivesNoRecords) {
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  // A payload without records is a success here. Callers that need at least one record have to
  // check the count themselves, as read_update_plugin_list does by returning 3.
  EXPECT_EQ(Buffer(Squeeze({}), list, &tracer), 0);
  EXPECT_EQ(list.count(), 0u);
}

// One damaged input with the single message it must cause; `name` only labels the trace.
struct BadFile {
  const char* name;
  Bytes bytes;
  std::u16string line;
};

// Takes the bytes by value, so the good file stays unchanged for the next case.
Bytes Edited(Bytes b, std::size_t at, unsigned char v) {
  b[at] = v;
  return b;
}

TEST_F(Sqz, EveryRefusalHasItsMessage) {
  const Bytes good = Squeeze({Entry("a.txt", "hello hello hello")});
  Bytes longer_packed = good;
  // Offset 16 holds the low byte of the packed size. One more than the real size asks for a byte
  // past the end of the file.
  longer_packed[16] += 1;
  Bytes wrong_unpacked = good;
  // Offset 12 holds the low byte of the unpacked size. The CRC does not cover the header, so this
  // change and the next are noticed only when the decoder's output does not match the size.
  wrong_unpacked[12] += 1;
  Bytes smaller_unpacked = good;
  smaller_unpacked[12] -= 1;
  // Payload records that do not tile: data length one too big / a bad magic.
  auto payload = zep::sqze::BuildPayload({Entry("a", "bc")});
  auto overrun = payload;
  // Offset 4 of a record holds the low byte of its data length. The data "bc" has length 2, so 3
  // reaches one byte past the payload.
  overrun[4] = 3;
  auto bad_magic = payload;
  bad_magic[0] = 'X';
  auto short_tail = payload;
  // One stray byte after a complete record is too short to be another record's header, so the
  // payload must be used up exactly.
  short_tail.push_back('F');
  const std::vector<BadFile> cases = {
      {"23 bytes", Bytes(good.begin(), good.begin() + 23), u"\"in.qbf\" is not squeezed file"},
      {"magic", Edited(good, 0, 'X'), u"\"in.qbf\" is not squeezed file"},
      {"version 2", Edited(good, 4, 2), u"\"in.qbf\" has been squeezed by not supported version of squeeze"},
      {"packed size too big", longer_packed, u"\"in.qbf\" is broken"},
      {"crc", Edited(good, 30, static_cast<unsigned char>(good[30] ^ 1)), u"Error: CRC check failed"},
      {"more unpacked than produced", wrong_unpacked, u"Error: fatal error"},
      {"less unpacked than produced", smaller_unpacked, u"Error: fatal error"},
      // The stream stops at exactly the unpacked size but has no end item.
      {"no end item", Wrap({0x59, 0x00, 0x41, 0xFF}, 6), u"Error: fatal error"},
      {"past the buffer", Wrap({0x59, 0x00, 0x41, 0xFF, 0, 0, 0}, 5), u"Error: fatal error"},
      {"huge unpacked size", Wrap({0x00, 0x00, 0x00, 0x00, 0x00}, 0xFFFFFFF0u), u"Error: fatal error"},
      {"record past the payload", [&] {
         // The damage is done before packing, so the size, CRC and stream are all right for the
         // altered payload and only the walk over the records can refuse it. The two cases below
         // work the same way.
         const auto v = zep::sqze::SqueezePayload(overrun);
         return Bytes(v.begin(), v.end());
       }(), u"\"in.qbf\" is broken"},
      {"record magic", [&] {
         const auto v = zep::sqze::SqueezePayload(bad_magic);
         return Bytes(v.begin(), v.end());
       }(), u"\"in.qbf\" is broken"},
      {"short record header", [&] {
         const auto v = zep::sqze::SqueezePayload(short_tail);
         return Bytes(v.begin(), v.end());
       }(), u"\"in.qbf\" is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zep_sqz::FileList list(alloc_.get());
    RecordingTracer tracer;
    // The list and tracer are new for each case, so the comparison below also proves that a
    // refusal reports exactly one line.
    EXPECT_EQ(Buffer(c.bytes, list, &tracer), 1);
    EXPECT_EQ(tracer.lines, std::vector<std::u16string>{c.line});
  }
}

TEST_F(Sqz, AcceptedHeaderVariants) {
  RecordingTracer tracer;
  // Header size other than 24, and trailing bytes outside the packed size.
  zep::sqze::SqueezeOptions options;
  // The file is still read correctly with 99 in this field, so its value is not held to 24.
  options.header_size = 99;
  auto v = zep::sqze::Squeeze({Entry("n", "d")}, options);
  Bytes odd(v.begin(), v.end());
  // The packed size bounds the stream, so bytes after it are ignored. Only a packed size reaching
  // past the end of the file is refused.
  odd.push_back(0xAB);
  odd.push_back(0xCD);
  zep_sqz::FileList list(alloc_.get());
  EXPECT_EQ(Buffer(odd, list, &tracer), 0);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(Data(list, 0), "d");
  // A null tracer reports nothing and still fails.
  zep_sqz::FileList list2(alloc_.get());
  // Three bytes are fewer than a header, which takes the first refusal path and would report a
  // line if there were a tracer.
  EXPECT_EQ(Buffer(Bytes{1, 2, 3}, list2, nullptr), 1);
}

TEST_F(Sqz, OutOfMemoryThrowsOrFailsWithoutLeaks) {
  const Bytes file = Squeeze({Entry("a", std::string(500, 'a')), Entry("b", std::string(700, 'b'))});
  // Each round makes a later allocation fail, so every allocation in the call gets its turn. The
  // limit of 40 only stops a loop that never reaches a clean round.
  for (std::size_t fail = 1; fail < 40; ++fail) {
    SCOPED_TRACE(fail);
    zep_testing::TestAllocator alloc;
    zep_sqz::FileRecord input(alloc.get());
    input.name.AssignOrThrow("in.qbf");
    ASSERT_EQ(input.data.append(file.data(), file.size()), 0);
    // The input's own allocations are already counted in calls(), so the first failure to hit is
    // the first allocation made after this point.
    alloc.FailAt(alloc.calls() + fail);
    {
      zep_sqz::FileList list(alloc.get());
      RecordingTracer tracer;
      // Stays -1 when the call throws, so the check below accepts an exception as well as a
      // nonzero result.
      int rc = -1;
      try {
        rc = zep_sqz::unsqueeze_buffer(alloc.get(), input, list, &tracer);
      } catch (const ZEPErrorException& e) {
        EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
      }
      if (alloc.failures() > 0) {
        EXPECT_NE(rc, 0) << "an allocation failure must not pass unnoticed";
      }
      // A failed call may leave the records it had already added, but never more than the file's
      // two.
      EXPECT_LE(list.count(), 2u);
    }
    // Read before Reset, so that the decision to stop rests on this round.
    const bool failed = alloc.failures() > 0;
    alloc.Reset();
    // The input lives outside the inner block, so it is emptied by hand before the live count is
    // checked.
    input.data.clear();
    input.name.Clear();
    EXPECT_EQ(alloc.live(), 0u);
    if (!failed) break;  // past the last allocation
  }
}

TEST_F(Sqz, FromFileWithNonAsciiAndPercentNames) {
  // A name that is not ASCII only appears in messages; it never fails the read.
  const fs::path path = dir_.path() / "\xe6\x97\xa5\xe6\x9c\xac.qbf";
  WriteBytes(path, Squeeze({Entry("x.dll", "xx")}));
  // The same name in UTF-16: the UTF-8 bytes E6 97 A5 and E6 9C AC are U+65E5 and U+672C.
  const std::u16string wpath = U16(dir_.path()) + u"/\u65e5\u672c.qbf";
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  ASSERT_EQ(zep_sqz::unsqueeze_file(alloc_.get(), wpath.c_str(), list, &tracer), 0);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(Data(list, 0), "xx");

  // The name reaches the messages as text, even when it holds '%'.
  WriteBytes(dir_.path() / "\xe6\x97\xa5%s%n.qbf", Bytes{'n', 'o', 'p', 'e'});
  LogCapture log;
  zep_sqz::ZEPSqueezeTracer ztracer;
  const std::u16string bad = U16(dir_.path()) + u"/\u65e5%s%n.qbf";
  EXPECT_EQ(zep_sqz::unsqueeze_file(alloc_.get(), bad.c_str(), list, &ztracer), 1);
  // Were the name used as a format, %s and %n would take arguments that were not passed. It must
  // come out literally. This message carries the last path component only, while a failure to open
  // gives the full path.
  EXPECT_EQ(log.texts_at(2), std::vector<std::u16string>{u"\"\u65e5%s%n.qbf\" is not squeezed file"});
}

// A FIFO, socket or device in a base's place is refused as it opens, without
// waiting for a writer that may never come, and nothing is read from it.
TEST_F(Sqz, WhatIsNoRegularFileIsRefusedAsItOpens) {
  for (const zep_testing::PathKind kind : zep_testing::NonRegularPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    const fs::path odd = dir_.path() / "odd.qbf";
    ASSERT_TRUE(zep_testing::PlantPath(odd.string(), kind));
    LogCapture log;
    zep_sqz::FileList list(alloc_.get());
    RecordingTracer tracer;
    int result = 0;
    // Opening a FIFO for reading normally blocks until a writer appears. The time limit turns such
    // a wait into a failed test rather than a hung run.
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit,
        [&] { result = zep_sqz::unsqueeze_file(alloc_.get(), U16(odd).c_str(), list, &tracer); }, {odd.string()}));
    EXPECT_EQ(result, 1);
    // A folder keeps the system's own text for it; the other kinds are all reported as an invalid
    // argument.
    const char* text = kind == zep_testing::PathKind::kFolder ? "Is a directory" : "Invalid argument";
    EXPECT_EQ(tracer.lines, std::vector<std::u16string>{u"Error: failed to open file \"" + U16(odd) + u"\" (" +
                                                        U16(fs::path(text)) + u")\n"});
    EXPECT_EQ(list.count(), 0u);
  }
}

TEST_F(Sqz, MissingFileMessage) {
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  const std::u16string path = U16(dir_.path() / "missing.qbf");
  EXPECT_EQ(zep_sqz::unsqueeze_file(alloc_.get(), path.c_str(), list, &tracer), 1);
  EXPECT_EQ(tracer.lines,
            std::vector<std::u16string>{u"Error: failed to open file \"" + path + u"\" (No such file or directory)\n"});
}

TEST_F(Sqz, FolderIsRefusedAsItOpens) {
  // A folder in the place of a squeezed file (an update folder holding a
  // folder "ubllist_win.set.qbf") is refused before any buffer is sized
  // from its end position.
  zep_sqz::FileList list(alloc_.get());
  RecordingTracer tracer;
  fs::create_directories(dir_.path() / "folder.qbf");
  const std::u16string path = U16(dir_.path() / "folder.qbf");
  EXPECT_EQ(zep_sqz::unsqueeze_file(alloc_.get(), path.c_str(), list, &tracer), 1);
  EXPECT_EQ(tracer.lines,
            std::vector<std::u16string>{u"Error: failed to open file \"" + path + u"\" (Is a directory)\n"});
  // No allocation at all, so the refusal comes before any buffer is requested, and building the
  // empty list takes no memory either.
  EXPECT_EQ(alloc_.calls(), 0u);
}

// Pins the longest message that gets through: 4094 characters are logged whole and 4095 are
// replaced by a notice. An empty message is also replaced, with a length of 0, so no call to print
// goes without a log line.
TEST(SqzTracers, SqueezeTracerLimits) {
  LogCapture log;
  zep_sqz::ZEPSqueezeTracer tracer;
  tracer.print(u"%s", std::u16string(4094, u'a').c_str());
  tracer.print(u"%s", std::u16string(4095, u'b').c_str());
  tracer.print(u"");
  const auto lines = log.texts_at(2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 4094u);
  EXPECT_EQ(lines[1], u"vsnprintf can not format message with MaxBufSize = 4096. Buflen = 4096");
  EXPECT_EQ(lines[2], u"vsnprintf can not format message with MaxBufSize = 4096. Buflen = 0");
}

TEST(SqzTracers, PrintfTracerWritesToStandardOutput) {
  zep_sqz::PrintfTracer tracer;
  ::testing::internal::CaptureStdout();
  // %hs takes a narrow string, and its UTF-8 bytes must come out unchanged. The tracer itself adds
  // the "Error: " in front and the line end.
  tracer.print(u"\"%hs\" is broken", "f\xc3\xa9.qbf");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: \"f\xc3\xa9.qbf\" is broken\n");
}

// Adds helpers for files in dir_ and keeps the fixture's leak check, so extraction tests are also
// held to freeing all they allocate.
class SqzExtract : public Sqz {
 protected:
  // Returns the path in UTF-16, the form the unsqueeze functions take.
  std::u16string Put(const std::string& name, const Bytes& bytes) {
    WriteBytes(dir_.path() / name, bytes);
    return U16(dir_.path() / name);
  }
  std::string Read(const fs::path& p) {
    const Bytes b = ReadBytes(p);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(SqzExtract, IntoANewFolderUnderBareNamesOnly) {
  // Seven records, of which three may become files. The empty name, "..", "." and the name with a
  // NUL inside are passed over without a message; the explicit length 7 is what keeps that NUL in
  // the string.
  const auto src = Put("in.qbf", Squeeze({Entry("plugins\\engine.dll", "E"), Entry("../../escape", "X"),
                                         Entry("", "nameless"), Entry("..", "up"), Entry(".", "here"),
                                         Entry(std::string("ok\0.txt", 7), "z"), Entry("empty", "")}));
  // Neither folder level exists yet, so both have to be created by the call.
  const fs::path out = dir_.path() / "out" / "deeper";
  RecordingTracer tracer;
  // With a null output name each record is written under its own last component.
  ASSERT_EQ(zep_sqz::unsqueeze_to_directory(alloc_.get(), src.c_str(), U16(out).c_str(), nullptr, &tracer), 0);
  EXPECT_TRUE(tracer.lines.empty());
  EXPECT_EQ(Read(out / "engine.dll"), "E");
  EXPECT_EQ(Read(out / "escape"), "X");
  EXPECT_TRUE(fs::exists(out / "empty"));
  EXPECT_EQ(fs::file_size(out / "empty"), 0u);
  // The name "ok\0.txt" must not be cut at its NUL and written as "ok".
  EXPECT_FALSE(fs::exists(out / "ok"));
  // Joined to the output folder as it stands, "../../escape" would climb from out/deeper to this
  // very path.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u);
}

TEST_F(SqzExtract, OneOutputNameLastRecordWins) {
  const auto src = Put("in.qbf", Squeeze({Entry("a", "first"), Entry("b", "second")}));
  RecordingTracer tracer;
  const std::u16string folder = U16(dir_.path()) + u"/";
  // The given name replaces every record's own, so both records go to one.bin in payload order and
  // the second overwrites the first. The folder is passed with its slash already in place.
  ASSERT_EQ(zep_sqz::unsqueeze_to_directory(alloc_.get(), src.c_str(), folder.c_str(), u"one.bin", &tracer), 0);
  EXPECT_EQ(Read(dir_.path() / "one.bin"), "second");
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
}

TEST_F(SqzExtract, FailuresAreReported) {
  const auto src = Put("in.qbf", Squeeze({Entry("a", "first")}));
  WriteBytes(dir_.path() / "plain", {'p'});
  {
    RecordingTracer tracer;
    // "plain" is a file, so no folder can be created beneath it.
    const std::u16string folder = U16(dir_.path() / "plain" / "sub");
    EXPECT_EQ(zep_sqz::unsqueeze_to_directory(alloc_.get(), src.c_str(), folder.c_str(), nullptr, &tracer), 1);
    ASSERT_EQ(tracer.lines.size(), 1u);
    // rfind with position 0 matches only at the start, so this compares the fixed part of the
    // message and leaves the errno value after it open.
    EXPECT_EQ(tracer.lines[0].rfind(u"Failed to create output directory \"" + folder + u"/\" (5) (errno = ", 0), 0u);
  }
  {
    fs::create_directories(dir_.path() / "o" / "a");  // a folder where the file should go
    RecordingTracer tracer;
    const std::u16string folder = U16(dir_.path() / "o");
    EXPECT_EQ(zep_sqz::unsqueeze_to_directory(alloc_.get(), src.c_str(), folder.c_str(), nullptr, &tracer), 1);
    // 21 is EISDIR on Linux.
    EXPECT_EQ(tracer.lines, std::vector<std::u16string>{u"failed to open file \"" + folder +
                                                        u"/a\" (Is a directory) (errno=21)"});
  }
  {
    // A null tracer prints through standard output.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zep_sqz::unsqueeze_to_directory(alloc_.get(), U16(dir_.path() / "none").c_str(), nullptr, nullptr,
                                              nullptr),
              1);
    // The first "Error: " comes from the printing tracer and the second belongs to the message
    // itself.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error: Error: failed to open file", 0), 0u);
  }
}

TEST_F(SqzExtract, RemoveThenRenamePlacesTheFile) {
  const auto src = Put("in.qbf", Squeeze({Entry("plugins\\new.so", "NEW")}));
  RecordingTracer tracer;
  const std::u16string folder = U16(dir_.path() / "target");
  fs::create_directories(dir_.path() / "target");
  // Missing target: renamed into place.
  zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), folder.c_str(), u"loader.so", &tracer);
  // The record is called new.so, yet the file takes the name passed to the call.
  EXPECT_EQ(Read(dir_.path() / "target" / "loader.so"), "NEW");
  // Present target: replaced.
  WriteBytes(dir_.path() / "target" / "loader.so", {'o', 'l', 'd'});
  zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), folder.c_str(), u"loader.so", &tracer);
  EXPECT_EQ(Read(dir_.path() / "target" / "loader.so"), "NEW");
  // No temporary file stays behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "target")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "loader.so");
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(tracer.lines.empty());
}

// A write lost that only the close reports (a remote file system's; here
// the shim fails the closes of the target folder's files) is the folder's
// refusal, and the file whose writes it lost is not left in use.
TEST_F(SqzExtract, AWriteTheCloseReportsLostIsTheFoldersRefusal) {
  // Outside the shim the test only starts the shimmed run with its settings and returns. The steps
  // below run where InShimChild() is true and closes in the target folder fail with EIO.
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(
        ZEP_TEST_SHIM, {{"ZEP_TEST_FS_NAMES", "/target/"}, {"ZEP_TEST_CLOSE_ERROR", std::to_string(EIO)}}));
    return;
  }
  const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
  fs::create_directories(dir_.path() / "target");
  RecordingTracer tracer;
  try {
    zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), U16(dir_.path() / "target").c_str(), u"t.so",
                                         &tracer);
    ADD_FAILURE() << "no exception";
  } catch (const zep_sqz::TargetWriteError& e) {
    EXPECT_EQ(e.system_error(), EIO);
  }
  // Neither the target nor a temporary file may remain, since the data behind either could be
  // incomplete.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "target"));
}

// A library of the target's name in place is replaced by the rename itself:
// another process that opens it meanwhile (to load it, as one sharing the
// working folder does) finds the old file or the new one, never none.
TEST_F(SqzExtract, ATargetInPlaceIsNeverMissingWhileItIsReplaced) {
  const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
  fs::create_directories(dir_.path() / "target");
  // The hook is a lambda without captures, so it can reach the path and the result only through
  // statics.
  static fs::path target;
  static std::string seen;
  target = dir_.path() / "target" / "t.so";
  WriteBytes(target, {'o', 'l', 'd'});
  // Statics outlive the test, so a repeated run in the same process would otherwise start with the
  // last result.
  seen.clear();
  // Runs inside the unpack, when the new file is complete but not yet renamed. It only records
  // what it sees, and the checks follow after the call.
  zep_sqz::g_before_rename = [](void*) {
    if (!fs::exists(target)) {
      seen = "none";
      return;
    }
    const Bytes bytes = ReadBytes(target);
    seen.assign(bytes.begin(), bytes.end());
  };
  RecordingTracer tracer;
  zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), U16(dir_.path() / "target").c_str(), u"t.so",
                                       &tracer);
  // The hook is global: left set, it would run in the unpacks of later tests.
  zep_sqz::g_before_rename = nullptr;
  EXPECT_EQ(seen, "old") << "the old file stays until the new one takes its name";
  EXPECT_EQ(Read(target), "NEW");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "target")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "t.so");
  }
  EXPECT_EQ(entries, 1u);
}

// An unpack holds its temporary file until it is renamed: a start of
// another process sharing the folder that removes what killed unpacks left
// meanwhile leaves it, and the unpack ends in place. The file a killed unpack
// left goes.
TEST_F(SqzExtract, AnUnpackAtWorkKeepsItsTemporaryFileFromARemovalOfLeftOnes) {
  const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
  const fs::path target = dir_.path() / "target";
  fs::create_directories(target);
  const std::string left = std::string(zep::sqze::kUnpackTemporaryPrefix) + "0123456789abcdef";
  WriteBytes(target / left, {'o', 'l', 'd'});
  static std::string folder;
  static std::vector<std::string> seen;
  folder = target.string();
  seen.clear();
  // Plays the other process: it clears abandoned files at the worst moment, just before the
  // rename, and then lists what is left.
  zep_sqz::g_before_rename = [](void*) {
    platform::RemoveAbandonedFiles(folder, zep::sqze::kUnpackTemporaryPrefix);
    for (const auto& e : fs::directory_iterator(folder)) seen.push_back(e.path().filename().string());
  };
  RecordingTracer tracer;
  zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), U16(target).c_str(), u"t.so", &tracer);
  zep_sqz::g_before_rename = nullptr;
  // Two temporary files were there when the hook ran, the planted one and the unpack's own, and
  // one of them must be gone.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind(zep::sqze::kUnpackTemporaryPrefix, 0), 0u);
  EXPECT_NE(seen[0], left) << "the unpack's own file stays, the left one goes";
  EXPECT_EQ(Read(target / "t.so"), "NEW");
}

// An unpack killed before its rename leaves its temporary file, whose name
// carries the unpacking process's id: a removal of left files takes it,
// whatever the file system answers to locks (where it refuses them all, by
// that id; here its last write is set an hour back, so that no process that
// took the id over since counts as its maker).
TEST_F(SqzExtract, WhatAKilledUnpackLeftIsTakenByItsProcessId) {
  const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
  const fs::path target = dir_.path() / "target";
  fs::create_directories(target);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL cannot be caught, so the child does no cleanup and its finished temporary file stays
    // behind. The hook is set in the child's copy of memory only, so the parent has nothing to
    // reset.
    zep_sqz::g_before_rename = [](void*) { ::raise(SIGKILL); };
    RecordingTracer tracer;
    zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), U16(target).c_str(), u"t.so", &tracer);
    ::_exit(1);
  }
  int status = 0;
  // Waiting also reaps the child; until then its id would still belong to a process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the hook not run, the child would have ended through _exit and not by a signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string prefix = zep::sqze::kUnpackTemporaryPrefix;
  // The name is the prefix, the process id and a dot, followed by more. The dot matters: without
  // it, id 12 would also match a file made by 123.
  EXPECT_EQ(left[0].filename().string().rfind(prefix + std::to_string(child) + ".", 0), 0u) << left[0];
  fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(platform::RemoveAbandonedFiles(target.string(), prefix), 1u);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(SqzExtract, FixedTemporaryNameIsNotFollowed) {
  const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
  fs::create_directories(dir_.path() / "target");
  // A link planted under the old fixed name, pointing at a file outside.
  WriteBytes(dir_.path() / "victim", {'v'});
  fs::create_symlink(dir_.path() / "victim", dir_.path() / "target" / "usqeezed.file.tmp");
  RecordingTracer tracer;
  zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), U16(dir_.path() / "target").c_str(), u"t.so",
                                       &tracer);
  // An unpack that wrote through the planted link would have changed this file.
  EXPECT_EQ(Read(dir_.path() / "victim"), "v");
  EXPECT_EQ(Read(dir_.path() / "target" / "t.so"), "NEW");
}

TEST_F(SqzExtract, RemoveThenRenameFailures) {
  RecordingTracer tracer;
  // A write the target folder refused is a TargetWriteError with its system
  // error; any other failure (`system_error` 0) is not.
  auto expect_code = [&](auto&& call, std::int32_t code, int system_error = 0) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const ZEPErrorException& e) {
      EXPECT_EQ(e.code(), code);
      const auto* refused = dynamic_cast<const zep_sqz::TargetWriteError*>(&e);
      EXPECT_EQ(refused != nullptr ? refused->system_error() : 0, system_error);
    }
  };
  // The null path and the null tracer below are refused as arguments. This differs from
  // unsqueeze_to_directory, which accepts a null tracer and prints instead.
  expect_code([&] { zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), nullptr, u"d", u"t", &tracer); },
              ZEP_ERROR_INVALID_ARGUMENT);
  expect_code([&] { zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), u"p", u"d", u"t", nullptr); },
              ZEP_ERROR_INVALID_ARGUMENT);
  const std::u16string folder = U16(dir_.path());
  {
    LogCapture log;
    const auto bad = Put("bad.qbf", {'n', 'o'});
    // The source is at fault here, not the folder, so the code is still ZEP_ERROR_WRITE but
    // without a system error.
    expect_code([&] { zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), bad.c_str(), folder.c_str(), u"t.so", &tracer); },
                ZEP_ERROR_WRITE);
    EXPECT_EQ(log.texts_at(2), std::vector<std::u16string>{u"zep_sqz::unsqueeze_via_remove_rename Can't extract plugin from (" +
                                                           bad + u") to (" + folder + u"/t.so)"});
  }
  {
    // A target that cannot be removed (a non-empty folder).
    fs::create_directories(dir_.path() / "busy" / "inner");
    const auto src = Put("in.qbf", Squeeze({Entry("x", "NEW")}));
    LogCapture log;
    // A file cannot be renamed over a folder, so the system answers EISDIR, and this one does
    // reach the caller as a TargetWriteError.
    expect_code([&] { zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), folder.c_str(), u"busy", &tracer); },
                ZEP_ERROR_WRITE, EISDIR);
    ASSERT_EQ(log.texts_at(2).size(), 1u);
    EXPECT_EQ(log.texts_at(2)[0].rfind(u"zep_sqz::unsqueeze_via_remove_rename. Can't remove file (" + folder +
                                           u"/busy). Error:",
                                       0),
              0u);
    // The failed rename must not leave a temporary file under this name beside the target.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().rfind("usqeezed.file.tmp", 0), std::string::npos);
  }
}

TEST_F(SqzExtract, NothingToExtractKeepsTheTarget) {
  // No records, or only records that are never written: the library in place
  // stays, and the call fails before anything is removed.
  const std::u16string folder = U16(dir_.path() / "target");
  fs::create_directories(dir_.path() / "target");
  WriteBytes(dir_.path() / "target" / "t.so", {'o', 'l', 'd'});
  // The second input does have records, but their last components are "" and "..", which are never
  // written, so it must end like the empty one.
  const std::vector<Bytes> inputs = {Squeeze({}), Squeeze({Entry("", "X"), Entry("dir\\..", "Y")})};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto src = Put("in" + std::to_string(i) + ".qbf", inputs[i]);
    RecordingTracer tracer;
    LogCapture log;
    try {
      zep_sqz::unsqueeze_via_remove_rename(alloc_.get(), src.c_str(), folder.c_str(), u"t.so", &tracer);
      ADD_FAILURE() << "no exception for input " << i;
    } catch (const ZEPErrorException& e) {
      EXPECT_EQ(e.code(), ZEP_ERROR_WRITE);
    }
    EXPECT_EQ(log.texts_at(2), std::vector<std::u16string>{u"zep_sqz::unsqueeze_via_remove_rename Can't extract plugin from (" +
                                                           src + u") to (" + folder + u"/t.so)"});
    // The old library is intact, and the count below shows that no temporary file was left next to
    // it.
    EXPECT_EQ(Read(dir_.path() / "target" / "t.so"), "old");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() / "target")) {
      ++entries;
      EXPECT_EQ(e.path().filename(), "t.so");
    }
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(SqzExtract, UpdatePluginList) {
  fs::create_directories(dir_.path() / "upd");
  WriteBytes(dir_.path() / "upd" / "ubllist_win.set.qbf", Squeeze({Entry("list", "LIST"), Entry("more", "M")}));
  zep_sqz::FileList list(alloc_.get());
  // All records of the list file come back, not just the first, and the folder may be given with
  // or without a final slash.
  EXPECT_EQ(zep_sqz::read_update_plugin_list(alloc_.get(), U16(dir_.path() / "upd").c_str(), list), 0);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(Data(list, 0), "LIST");
  LogCapture log;
  zep_sqz::FileList empty(alloc_.get());
  const std::u16string missing = U16(dir_.path() / "none") + u"/";
  EXPECT_EQ(zep_sqz::read_update_plugin_list(alloc_.get(), missing.c_str(), empty), 3);
  const auto lines = log.texts_at(2);
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, as the reason for the failed open may be logged before it.
  EXPECT_EQ(lines.back(), u"Error when try unsqueeze (" + missing + u"ubllist_win.set.qbf)");
  WriteBytes(dir_.path() / "upd" / "ubllist_win.set.qbf", Squeeze({}));
  // The file now unpacks without error but holds no records, which gives the same result as a
  // missing file.
  EXPECT_EQ(zep_sqz::read_update_plugin_list(alloc_.get(), U16(dir_.path() / "upd").c_str(), empty), 3);
}

}  // namespace
