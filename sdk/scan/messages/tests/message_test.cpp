/*
 * Checks how messages are counted, closed to envelope changes and turned into scan input. The
 * tests play the surrounding roles themselves: AddRef stands for a scan taking the message,
 * Release for its end, and GetScanData is called directly, mostly with a null tracer. File
 * messages work on real files that the fixture writes into its own temporary folder. Sharing of
 * content is shown by comparing data pointers, and replaced or untouched output by values put into
 * the ScanData beforehand.
 */
#include <zepsdk/file_message.h>
#include <zepsdk/memory_message.h>
#include <zepsdk/message.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <zepsdk/globals.h>

#include "capture_tracer.h"

namespace zepsdk {
namespace {

const char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

// Counts its deletions, to watch the last reference go.
class CountedMessage final : public Message {
 public:
  explicit CountedMessage(int* deleted) : deleted_(deleted) {}
  ~CountedMessage() override { ++*deleted_; }
  void GetScanData(ScanData&, yra::ITracer*) const override {}

 private:
  // Borrowed: the counter must outlive the object, because the destructor writes through it.
  int* deleted_;
};

TEST(MessageTest, ReferencesStartAtOneAndTheLastReleaseDeletes) {
  int deleted = 0;
  // Must come from new, because the last Release runs delete on the object.
  auto* m = new CountedMessage(&deleted);
  EXPECT_EQ(m->ReferenceCount(), 1u);
  m->AddRef();
  EXPECT_EQ(m->Release(), 1u);
  EXPECT_EQ(deleted, 0);
  // The table's entry is one reference: destroying the entry releases it.
  m->AddRef();
  DestroyTableRecord(m);
  EXPECT_EQ(deleted, 0);
  // The count has gone 1, 2, 1, 2, 1 and now reaches 0. The object is gone after this call, so
  // only the outside counter may be read.
  EXPECT_EQ(m->Release(), 0u);
  EXPECT_EQ(deleted, 1);
}

TEST(MessageTest, SettersAreRefusedWhileAScanHoldsTheMessage) {
  MemoryMessage m("x", 1);
  EXPECT_NO_THROW(m.EnsureNotScheduled());
  m.AddRef();  // a scan takes the message
  try {
    m.EnsureNotScheduled();
    ADD_FAILURE() << "no exception";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100001u);
    EXPECT_EQ(e.Message(), yra::string16_t(u"This message is already scheduled to scanning"));
  }
  m.AddRef();  // a second scan
  EXPECT_THROW(m.EnsureNotScheduled(), yra::ResultCodeException);
  // The message is a local variable, so its count must not reach 0 here, where Release would
  // delete it. It goes 3, 2, 1 and the constructor's reference stays.
  m.Release();
  m.Release();  // both scans ended: open again
  EXPECT_NO_THROW(m.EnsureNotScheduled());
}

TEST(MessageTest, EnvelopeStartsEmptyAndCopiesAreIndependent) {
  MemoryMessage m("x", 1);
  EXPECT_EQ(m.GetEnvelope(), MessageEnvelope{});
  EXPECT_EQ(m.GetEnvelope().senderAddress.tag, 0);
  m.Envelope().clientName = "first";
  m.Envelope().clientName = "second";
  for (const char* r : {"<a>", "<b>", "<a>"}) m.Envelope().recipients.push_back(r);
  MessageEnvelope copy = m.GetEnvelope();
  EXPECT_EQ(copy.clientName, "second");
  EXPECT_EQ(copy.recipients, (std::vector<std::string>{"<a>", "<b>", "<a>"}));
  copy.clientName = "changed";
  EXPECT_EQ(m.GetEnvelope().clientName, "second");
}

TEST(MemoryMessageTest, CopiesTheBytesIncludingNuls) {
  // The explicit length keeps the NUL and what follows it: 4 + 1 + 4 + 2 = 11 bytes. Without it
  // the string would end after "head".
  std::string buffer("head\0body\r\n", 11);
  MemoryMessage m(buffer.data(), buffer.size());
  buffer.assign(buffer.size(), 'z');  // the caller may reuse its buffer
  m.Envelope().heloName = "gw";
  ScanData data;
  m.GetScanData(data, nullptr);
  EXPECT_EQ(data.content, std::string("head\0body\r\n", 11));
  EXPECT_EQ(data.md5, ContentMD5Hex(std::string("head\0body\r\n", 11)));
  EXPECT_EQ(data.envelope.heloName, "gw");
  // Every scan reads the one copy made at preparation, and its digest.
  ScanData again;
  m.GetScanData(again, nullptr);
  // Equal pointers, not just equal text, show that both scans share one buffer.
  EXPECT_EQ(again.content.data(), data.content.data());
  EXPECT_EQ(again.md5, data.md5);
  EXPECT_EQ(m.Content().data(), data.content.data());
}

// Scans that start together on one message agree on its digest, computed
// once while the others wait for it.
TEST(MemoryMessageTest, ScansOnManyThreadsShareOneDigest) {
  const std::string bytes(64 * 1024, 'm');
  MemoryMessage m(bytes.data(), bytes.size());
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<ScanData> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { m.GetScanData(seen[t], nullptr); });
  for (std::thread& t : threads) t.join();
  for (const ScanData& data : seen) {
    EXPECT_EQ(data.md5, ContentMD5Hex(bytes));
    EXPECT_EQ(data.content.data(), m.Content().data());
  }
}

TEST(MemoryMessageTest, ZeroLengthScansWithTheEmptyDigest) {
  const char byte = 'q';
  // With length 0 the pointer is not read, so a null one must give the same result as a valid one.
  for (const void* p : {static_cast<const void*>(&byte), static_cast<const void*>(nullptr)}) {
    MemoryMessage m(p, 0);
    ScanData data;
    // Old content in the output shows that a scan replaces it even when the new content is empty.
    data.content = "stale";
    m.GetScanData(data, nullptr);
    EXPECT_TRUE(data.content.empty());
    EXPECT_EQ(data.md5, kEmptyMd5);
  }
}

TEST(MemoryMessageTest, ImpossibleLengthFailsAtConstruction) {
  const char byte = 'q';
  // 2^64 - 1 is above the largest size a std::string can have, so the length check throws before
  // anything is read past the single byte.
  EXPECT_THROW(MemoryMessage(&byte, ~std::uint64_t{0}), std::exception);
}

class FileMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder of this process's own: runs of other builds or users
    // at the same time, or leftovers of an earlier run, never meet it.
    std::string pattern = (std::filesystem::temp_directory_path() / "zep_filemsg_XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so pattern must be writable. A failure
    // ends SetUp here with dir_ still empty, which TearDown tests before it removes anything.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not report a failed removal by throwing, so cleanup
    // cannot fail a test that passed.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const char* name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Truncation lets a test rewrite the same name with shorter
    // content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(FileMessageTest, KeepsPathsAsGiven) {
  // Neither file exists, which also shows that construction opens nothing. A normalised path would
  // read "x.eml".
  FileMessage a("rel/../x.eml", nullptr);
  EXPECT_EQ(a.MessagePath(), "rel/../x.eml");
  EXPECT_EQ(a.TranscriptPath(), "");
  EXPECT_EQ(a.ReferenceCount(), 1u);
  FileMessage b("x.eml", "t.txt");
  EXPECT_EQ(b.TranscriptPath(), "t.txt");
}

TEST_F(FileMessageTest, ReadsTheFileAnewAtEveryScan) {
  const std::string path = Write("m.eml", "Subject: one\r\n\r\nbody\r\n");
  FileMessage m(path, nullptr);
  ScanData first;
  m.GetScanData(first, nullptr);
  EXPECT_EQ(first.content, "Subject: one\r\n\r\nbody\r\n");
  EXPECT_EQ(first.md5, ContentMD5Hex(first.content));

  // Same path and same length as before, so only the bytes themselves can tell the two scans
  // apart.
  Write("m.eml", "Subject: two\r\n\r\nbody\r\n");
  ScanData second;
  m.GetScanData(second, nullptr);
  EXPECT_EQ(second.content, "Subject: two\r\n\r\nbody\r\n");
  EXPECT_NE(first.md5, second.md5);

  Write("m.eml", "");
  ScanData empty;
  m.GetScanData(empty, nullptr);
  EXPECT_EQ(empty.md5, kEmptyMd5);
}

// Paths are UTF-8 of any plane; the file is found under exactly that name,
// and its bytes (NULs, CR, LF, bytes above 0x7F) arrive unchanged.
TEST_F(FileMessageTest, NonAsciiPathsAndEveryByteValueArriveUnchanged) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\r\n.\r\n";
  // The name holds UTF-8 sequences of two, three and four bytes; the last kind needs a surrogate
  // pair in UTF-16.
  const std::string path = Write("m\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.eml", bytes);
  const std::string transcript = Write("s\xF0\x9F\x93\xA7.txt", "HELO gw\r\n");
  FileMessage m(path, transcript.c_str());
  ScanData data;
  m.GetScanData(data, nullptr);
  EXPECT_EQ(data.content, bytes);
  EXPECT_EQ(data.md5, ContentMD5Hex(bytes));
  EXPECT_EQ(data.envelope.heloName, "gw");
}

TEST_F(FileMessageTest, DeletedFileFailsAtScanAndProducesNothing) {
  const std::string path = Write("gone.eml", "x");
  FileMessage m(path, nullptr);
  std::filesystem::remove(path);
  ScanData data;
  data.content = "untouched";
  try {
    m.GetScanData(data, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const yra::Exception& e) {
    // The expected text ends with the path, without a closing quote. It is widened byte by byte
    // below, which is right for ASCII paths.
    const std::string expected = "error opening file: '" + path;
    EXPECT_EQ(e.Message(), yra::string16_t(std::u16string(expected.begin(), expected.end()).c_str()));
  }
  EXPECT_EQ(data.content, "untouched");
}

TEST_F(FileMessageTest, TranscriptOverlaysOnlyTheScanCopy) {
  const std::string path = Write("m.eml", "body");
  const std::string transcript =
      Write("s.txt", "EHLO from-transcript\r\nMAIL FROM:<t>\r\nRCPT TO:<t1>\r\n250-srv Hello gw.lan [192.0.2.7]\r\n");
  FileMessage m(path, transcript.c_str());
  m.Envelope().heloName = "from-api";
  m.Envelope().recipients.push_back("<api>");
  IpAddress::Parse("10.0.0.1", m.Envelope().senderAddress);
  const MessageEnvelope before = m.GetEnvelope();

  ScanData data;
  m.GetScanData(data, nullptr);
  EXPECT_EQ(data.envelope.heloName, "from-transcript");
  EXPECT_EQ(data.envelope.mailFrom, "<t>");
  EXPECT_EQ(data.envelope.clientName, "gw.lan");
  // Single values from the transcript replace those set by the caller, while recipients are
  // appended after them.
  EXPECT_EQ(data.envelope.recipients, (std::vector<std::string>{"<api>", "<t1>"}));
  EXPECT_EQ(data.envelope.senderAddress, (IpAddress{0xC0000207u, 0, 4}));
  // The message keeps what the caller set, for later scans too.
  EXPECT_EQ(m.GetEnvelope(), before);
  ScanData again;
  m.GetScanData(again, nullptr);
  // Had the first scan written to the message's own envelope, "<t1>" would appear twice here.
  EXPECT_EQ(again.envelope.recipients, (std::vector<std::string>{"<api>", "<t1>"}));
}

TEST_F(FileMessageTest, TranscriptWarningGoesToTheScanTracer) {
  const std::string path = Write("m.eml", "body");
  // Without "hello" the line takes the pattern's last alternative. The letters a, b and c are
  // allowed between the brackets, so "abc" reaches the address parser and fails there; the
  // envelope has no address yet, so the warning is traced.
  const std::string transcript = Write("s.txt", "250 x [abc]\r\n");
  FileMessage m(path, transcript.c_str());
  zepsdk::testing::CaptureTracer tracer;
  ScanData data;
  m.GetScanData(data, &tracer);
  EXPECT_TRUE(tracer.Has("Invalid IP address in SMTP server HELO/EHLO response: 'abc'"));
}

TEST_F(FileMessageTest, UnreadableTranscriptFailsTheScan) {
  const std::string path = Write("m.eml", "body");
  const std::string transcript = Write("s.txt", "HELO a\r\n");
  FileMessage m(path, transcript.c_str());
  std::filesystem::remove(transcript);
  ScanData data;
  EXPECT_THROW(m.GetScanData(data, nullptr), yra::Exception);
  // The message file itself was read, yet its content does not reach the output, because the
  // transcript failed before the final move.
  EXPECT_TRUE(data.content.empty());
}

TEST_F(FileMessageTest, InvalidUtf8PathFailsAtScan) {
  // The byte 0xFF never occurs in valid UTF-8. The constructor still accepts the path; the
  // conversion to UTF-16 rejects it during the scan.
  FileMessage m("\xff\xfe", nullptr);
  ScanData data;
  EXPECT_THROW(m.GetScanData(data, nullptr), yra::Exception);
}

}  // namespace
}  // namespace zepsdk
