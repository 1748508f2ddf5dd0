/*
 * The tests call the C exports and then look behind them, through the process-wide message table,
 * at the state each call left. EnvelopeOf, HoldForScan, EndScan and TableSize take the table lock
 * themselves and give it back before they return, so the tests call them, like the exports, with
 * the lock free. A HoldForScan stands for a running scan and must be paired with one EndScan. As
 * the table is shared by the whole process, sizes are compared with a count taken at the start of
 * a check, and tests destroy the messages they prepare.
 */
#include <zepsdk.h>

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zepsdk/globals.h>
#include <zepsdk/memory_message.h>
#include <zepsdk/message.h>
#include <zepsdk/path_attributes.h>
#include <zep_testing/path_kinds.h>

namespace zepsdk {
namespace {

// Reads a message's envelope the way a scan does: under the table lock.
MessageEnvelope EnvelopeOf(std::uint64_t handle) {
  // The handle must be live, since the result of Get is used without a check. The envelope is
  // copied while the lock is held, so the caller can compare it later whatever happens to the
  // message.
  MessageHandleTable& table = MessageTable();
  table.Lock().LockWrite();
  const MessageEnvelope e = table.Get(handle)->GetEnvelope();
  table.Lock().Unlock();
  return e;
}

// Takes and gives back a scan's reference, as the scan exports do.
Message* HoldForScan(std::uint64_t handle) {
  // Lookup and AddRef happen under one lock, so no other thread can destroy the message between
  // them. After that the pointer stays valid without the lock, even past ZEP_DestroyMessage, until
  // EndScan gives the reference back.
  MessageHandleTable& table = MessageTable();
  table.Lock().LockWrite();
  Message* m = table.Get(handle);
  m->AddRef();
  table.Lock().Unlock();
  return m;
}
void EndScan(Message* m) {
  // This may be the last reference, when the handle was destroyed during the hold; the release
  // then deletes the message, so m must not be used afterwards.
  MessageTable().Lock().LockWrite();
  m->Release();
  MessageTable().Lock().Unlock();
}

std::size_t TableSize() {
  // Reading the size changes nothing, so the read lock is enough. The number holds only while no
  // other thread prepares or destroys, which is why the concurrency test asks for it before the
  // threads start and after they are joined.
  MessageTable().Lock().LockRead();
  const std::size_t n = MessageTable().Size();
  MessageTable().Lock().Unlock();
  return n;
}

// Uses EXPECT because an ASSERT can't be used in a function that returns a value. If the prepare
// fails, the test goes on with h as the call left it, which starts as 0.
std::uint64_t Prepare(const std::string& bytes = "Subject: x\r\n\r\nbody") {
  std::uint64_t h = 0;
  EXPECT_EQ(ZEP_PrepareMessage(&h, bytes.data(), bytes.size()), ZEP_S_OK);
  return h;
}

TEST(MessageExportsTest, FirstHandleAfterLoadIsOne) {
  // A fresh process, so no other test has handed out a handle yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process and reports through its exit code: 0 only when both prepares worked
  // and gave 1 and then 2. The two messages are not destroyed, as the process ends here.
  const auto firstTwo = [] {
    std::uint64_t a = 0, b = 0;
    const char byte = 'x';
    const bool ok = ZEP_PrepareMessage(&a, &byte, 1) == 0 && ZEP_PrepareMessage(&b, &byte, 1) == 0;
    std::exit(ok && a == 1 && b == 2 ? 0 : 1);
  };
  EXPECT_EXIT(firstTwo(),
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageExportsTest, PrepareMessageArguments) {
  const std::size_t before = TableSize();
  const char byte = 'x';
  // 77 is a marker no call here should produce by chance; finding it unchanged proves that the
  // refused calls did not touch the output, not even to clear it.
  std::uint64_t h = 77;
  EXPECT_EQ(ZEP_PrepareMessage(nullptr, &byte, 1), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_PrepareMessage(&h, nullptr, 1), ZEP_E_BAD_PARAMETER);
  // A null body is refused even at length 0. The empty message further down needs a real pointer
  // together with length 0.
  EXPECT_EQ(ZEP_PrepareMessage(&h, nullptr, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(h, 77u);  // a failed prepare writes no handle
  EXPECT_EQ(TableSize(), before);

  ASSERT_EQ(ZEP_PrepareMessage(&h, &byte, 0), ZEP_S_OK);
  EXPECT_NE(h, 0u);
  MessageTable().Lock().LockRead();
  // The pointer is looked up and used under the read lock, and the cast also proves which class
  // the export built for a message given as bytes.
  auto* m = dynamic_cast<MemoryMessage*>(MessageTable().Get(h));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Content().empty());
  MessageTable().Lock().Unlock();
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST(MessageExportsTest, ImpossibleLengthFailsAndLeavesNothing) {
  const std::size_t before = TableSize();
  const char byte = 'x';
  std::uint64_t h = 77;
  // The length is 2^64-1 while only one byte stands behind the pointer, so the call has to fail
  // before it copies anything. The failure must arrive as a result code, because no C++ exception
  // may reach a C caller.
  EXPECT_EQ(ZEP_PrepareMessage(&h, &byte, ~std::uint64_t{0}), ZEP_E_FAILED);
  EXPECT_EQ(h, 77u);
  EXPECT_EQ(TableSize(), before);
}

TEST(MessageExportsTest, TwoMessagesGetTwoHandlesAndDestroyTwiceGivesBadParameter) {
  const std::uint64_t a = Prepare();
  const std::uint64_t b = Prepare();
  EXPECT_NE(a, b);
  EXPECT_EQ(ZEP_DestroyMessage(a), ZEP_S_OK);
  // Destroying takes the handle out of the table, so the second call meets an unknown number and
  // gets the same code as handle 0 below.
  EXPECT_EQ(ZEP_DestroyMessage(a), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DestroyMessage(b), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(0), ZEP_E_BAD_PARAMETER);
}

TEST(MessageExportsTest, HandlesWrapPastTheLargestAndSkipLiveOnes) {
  MessageHandleTable& table = MessageTable();
  table.Lock().LockWrite();
  const std::uint64_t saved = table.Counter();
  // The counter holds the last number handed out and the next handle is one more: set to 2^64-2,
  // it makes the next prepare return 2^64-1, the largest value. The one after that wraps, and 0 is
  // passed over because it is never a valid handle.
  table.SetCounter(~std::uint64_t{0} - 1);
  table.Lock().Unlock();
  const std::uint64_t last = Prepare();
  EXPECT_EQ(last, ~std::uint64_t{0});
  const std::uint64_t one = Prepare();
  // 1 may still be held by a message from the start of this run; then 2 or later.
  EXPECT_GE(one, 1u);
  // The bound leaves room for low numbers still in use, yet proves that the counter wrapped and
  // did not stay near the top.
  EXPECT_LT(one, 1000u);
  table.Lock().LockWrite();
  table.SetCounter(one - 1);  // the next candidate is `one`, which is live
  table.Lock().Unlock();
  // If `one` is 1, the counter now stands at 0, the candidate 1 is live, and the search moves on
  // to 2 or the next free number.
  const std::uint64_t next = Prepare();
  EXPECT_GT(next, one);
  for (std::uint64_t h : {last, one, next}) EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
  table.Lock().LockWrite();
  // Later tests continue above the numbers handed out before this test, away from the low range
  // used here after the wrap.
  table.SetCounter(saved + 1000);
  table.Lock().Unlock();
}

// The string setters share one signature, so a rule common to them can be checked in one loop,
// with the name telling which setter failed.
struct SetterCase {
  const char* name;
  int32_t (*call)(uint64_t, const char*);
};
// A setter added here is covered both by the argument checks and by the test of a message held by
// a scan.
const SetterCase kStringSetters[] = {
    {"client name", ZEP_MessageSetClientName},
    {"HELO name", ZEP_MessageSetHeloName},
    {"MAIL FROM", ZEP_MessageSetMailFrom},
    {"recipient", ZEP_MessageAddRecipient},
};

TEST(MessageExportsTest, ArgumentsAreCheckedBeforeTheHandle) {
  const std::uint64_t h = Prepare();
  // About 3.9e15, far from the numbers this run hands out, both the low ones and those at the very
  // top, so it names no live message.
  const std::uint64_t never = 0xDEADBEEFull << 20;
  const MessageEnvelope before = EnvelopeOf(h);
  for (const SetterCase& s : kStringSetters) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(h, nullptr), ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(s.call(h, ""), ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(s.call(never, nullptr), ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(s.call(never, "value"), ZEP_E_BAD_PARAMETER);
  }
  EXPECT_EQ(ZEP_MessageSetIp4Address(h, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_MessageSetIp6Address(h, nullptr), ZEP_E_BAD_PARAMETER);
  // Sixteen bytes serve both address setters; the IPv4 one takes four.
  const std::uint8_t bytes[16] = {};
  EXPECT_EQ(ZEP_MessageSetIp4Address(never, bytes), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_MessageSetIp6Address(never, bytes), ZEP_E_BAD_PARAMETER);
  // The whole envelope is compared, so a refused call that still changed one field, or added an
  // empty recipient, would show here.
  EXPECT_EQ(EnvelopeOf(h), before);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST(MessageExportsTest, SettersWriteTheEnvelope) {
  const std::uint64_t h = Prepare();
  EXPECT_EQ(ZEP_MessageSetClientName(h, "first"), ZEP_S_OK);
  // A second call replaces the name, while recipients add up: the list below keeps the order of
  // the calls and the repeated <r1>.
  EXPECT_EQ(ZEP_MessageSetClientName(h, "second"), ZEP_S_OK);
  EXPECT_EQ(ZEP_MessageSetHeloName(h, "gw.example"), ZEP_S_OK);
  // The text is stored as given, with the brackets and the parameter after the address, and is not
  // parsed or trimmed.
  EXPECT_EQ(ZEP_MessageSetMailFrom(h, "<a@example.com> SIZE=10"), ZEP_S_OK);
  for (const char* r : {"<r1>", "<r2>", "<r1>"}) EXPECT_EQ(ZEP_MessageAddRecipient(h, r), ZEP_S_OK);
  const MessageEnvelope e = EnvelopeOf(h);
  EXPECT_EQ(e.clientName, "second");
  EXPECT_EQ(e.heloName, "gw.example");
  EXPECT_EQ(e.mailFrom, "<a@example.com> SIZE=10");
  EXPECT_EQ(e.recipients, (std::vector<std::string>{"<r1>", "<r2>", "<r1>"}));
  // Tag 0 means that no address was set; the address setters make it 4 or 6.
  EXPECT_EQ(e.senderAddress.tag, 0);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST(MessageExportsTest, AddressesInNetworkOrder) {
  const std::uint64_t h = Prepare();
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  ASSERT_EQ(ZEP_MessageSetIp4Address(h, v4), ZEP_S_OK);
  // The literal lists the low half, the high half and the tag. The first byte is the most
  // significant: 192, 0, 2, 1 are C0, 00, 02, 01 in hex, which gives 0xC0000201.
  EXPECT_EQ(EnvelopeOf(h).senderAddress, (IpAddress{0xC0000201u, 0, 4}));
  EXPECT_EQ(EnvelopeOf(h).senderAddress.ToText(), "192.0.2.1");

  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(ZEP_MessageSetIp6Address(h, v6), ZEP_S_OK);
  // The first eight bytes form the high half and the last eight the low one: 20 01 0d b8 04 05 06
  // 07 becomes 0x20010DB804050607. The text form drops leading zeros in each group, so 0405 is
  // written as 405.
  EXPECT_EQ(EnvelopeOf(h).senderAddress, (IpAddress{0x08090A0B0C0D0E0Full, 0x20010DB804050607ull, 6}));
  EXPECT_EQ(EnvelopeOf(h).senderAddress.ToText(), "2001:db8:405:607:809:a0b:c0d:e0f");

  // IPv4 again: the high half and the tag go back to IPv4's.
  ASSERT_EQ(ZEP_MessageSetIp4Address(h, v4), ZEP_S_OK);
  EXPECT_EQ(EnvelopeOf(h).senderAddress, (IpAddress{0xC0000201u, 0, 4}));
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST(MessageExportsTest, SettersAreRefusedWhileAScanHoldsTheMessage) {
  const std::uint64_t h = Prepare();
  ASSERT_EQ(ZEP_MessageSetHeloName(h, "before"), ZEP_S_OK);
  // From here on the message carries a reference besides the table's own, and that is what makes
  // the setters refuse it.
  Message* held = HoldForScan(h);
  const std::uint8_t bytes[16] = {1, 2, 3, 4};
  for (const SetterCase& s : kStringSetters) EXPECT_EQ(s.call(h, "during"), ZEP_E_ALREADY_STARTED) << s.name;
  EXPECT_EQ(ZEP_MessageSetIp4Address(h, bytes), ZEP_E_ALREADY_STARTED);
  EXPECT_EQ(ZEP_MessageSetIp6Address(h, bytes), ZEP_E_ALREADY_STARTED);
  // The argument check still comes first.
  EXPECT_EQ(ZEP_MessageSetHeloName(h, ""), ZEP_E_BAD_PARAMETER);
  MessageEnvelope e = EnvelopeOf(h);
  EXPECT_EQ(e.heloName, "before");
  // No recipient was added before the hold, so an empty list shows that the refused call stored
  // nothing.
  EXPECT_TRUE(e.recipients.empty());
  EXPECT_EQ(e.senderAddress.tag, 0);

  EndScan(held);
  // The refusal lasts only as long as the hold; the same handle takes changes again once the
  // scan's reference is back.
  EXPECT_EQ(ZEP_MessageSetHeloName(h, "after"), ZEP_S_OK);
  EXPECT_EQ(EnvelopeOf(h).heloName, "after");
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST(MessageExportsTest, DestroyWhileAScanHoldsTheMessageKeepsItForTheScan) {
  const std::uint64_t h = Prepare("full content");
  ASSERT_EQ(ZEP_MessageSetMailFrom(h, "<kept>"), ZEP_S_OK);
  Message* held = HoldForScan(h);
  // Destroy succeeds at once and does not wait for the scan: it removes the handle and drops the
  // table's reference, while the object lives on.
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_E_BAD_PARAMETER);
  // With the handle gone from the table the lookup fails first, so the code is ZEP_E_BAD_PARAMETER
  // and not ZEP_E_ALREADY_STARTED, although the scan still holds the message.
  EXPECT_EQ(ZEP_MessageSetMailFrom(h, "<x>"), ZEP_E_BAD_PARAMETER);
  // Only the scan's reference is left, so the message can still be read below and goes with
  // EndScan.
  EXPECT_EQ(held->ReferenceCount(), 1u);
  ScanData data;
  held->GetScanData(data, nullptr);
  EXPECT_EQ(data.content, "full content");
  EXPECT_EQ(data.envelope.mailFrom, "<kept>");
  EndScan(held);  // the scan's release deletes it (ASan would see a leak otherwise)
}

// Gives each test a small tree: a message file, a transcript, a folder, and one link each to the
// folder and the message file. missing_ is only a path; nothing is created there.
class PrepareFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder of this process's own: runs of other builds or users
    // at the same time, or leftovers of an earlier run, never meet it.
    std::string pattern = (std::filesystem::temp_directory_path() / "zep_prepfile_XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real folder name. dir_ is set only after success, so it stays empty when this fails.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "folder");
    file_ = Write("m.eml", "Subject: s\r\n\r\nbody");
    transcript_ = Write("s.txt", "EHLO gw\r\n");
    missing_ = (dir_ / "missing.eml").string();
    folder_ = (dir_ / "folder").string();
    std::filesystem::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
    std::filesystem::create_symlink(dir_ / "m.eml", dir_ / "link-to-file");
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a SetUp that failed early, when dir_ is still empty and there is
    // nothing to remove. The error_code form keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const char* name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    // Binary mode keeps the bytes exactly as given. The temporary stream is closed at the end of
    // the statement, so the file is complete when the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::string file_, transcript_, missing_, folder_;
};

TEST_F(PrepareFileTest, PathChecks) {
  // The cases below store bare pointers into these strings, so the strings must live as long as
  // the table of cases.
  const std::string linkFolder = Path("link-to-folder"), linkFile = Path("link-to-file");
  struct Case {
    const char* name;
    const char* message;
    const char* transcript;
    int32_t code;
  };
  // The codes fix the order of the checks: a null or empty message path first, then the
  // transcript, then the message on disk. With a folder as message and a missing transcript the
  // answer is ZEP_E_FILE_NOT_FOUND, from the transcript; with an empty message path it is
  // ZEP_E_BAD_PARAMETER, whatever the transcript. A null transcript means there is none, while an
  // empty one counts as a file that was not found.
  const Case cases[] = {
      {"file, no transcript", file_.c_str(), nullptr, ZEP_S_OK},
      {"file and transcript", file_.c_str(), transcript_.c_str(), ZEP_S_OK},
      {"missing message file", missing_.c_str(), nullptr, ZEP_E_FILE_NOT_FOUND},
      {"message path is a folder", folder_.c_str(), nullptr, ZEP_E_BAD_PARAMETER},
      {"existing transcript, missing message", missing_.c_str(), transcript_.c_str(), ZEP_E_FILE_NOT_FOUND},
      {"empty transcript path", file_.c_str(), "", ZEP_E_FILE_NOT_FOUND},
      {"missing transcript", file_.c_str(), missing_.c_str(), ZEP_E_FILE_NOT_FOUND},
      {"transcript is a folder", file_.c_str(), folder_.c_str(), ZEP_E_BAD_PARAMETER},
      {"transcript tested before the message", folder_.c_str(), missing_.c_str(), ZEP_E_FILE_NOT_FOUND},
      {"transcript folder before a missing message", missing_.c_str(), folder_.c_str(), ZEP_E_BAD_PARAMETER},
      {"empty message path", "", nullptr, ZEP_E_BAD_PARAMETER},
      {"null message path", nullptr, transcript_.c_str(), ZEP_E_BAD_PARAMETER},
      {"empty message path before the transcript", "", missing_.c_str(), ZEP_E_BAD_PARAMETER},
      {"link to a folder", linkFolder.c_str(), nullptr, ZEP_E_BAD_PARAMETER},
      {"link to a file", linkFile.c_str(), nullptr, ZEP_S_OK},
      {"path that is not UTF-8", "\xff\xfe", nullptr, ZEP_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = TableSize();
    std::uint64_t h = 0;
    EXPECT_EQ(ZEP_PrepareFile(&h, c.message, c.transcript), c.code);
    if (c.code == ZEP_S_OK) {
      EXPECT_NE(h, 0u);
      EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
    } else {
      // A refused call writes no handle, so h keeps the 0 it was given, and no half-made entry
      // stays in the table.
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(TableSize(), before);
    }
  }
  EXPECT_EQ(ZEP_PrepareFile(nullptr, file_.c_str(), nullptr), ZEP_E_BAD_PARAMETER);
}

TEST_F(PrepareFileTest, FileIsReadAtScanTime) {
  std::uint64_t h = 0;
  ASSERT_EQ(ZEP_PrepareFile(&h, file_.c_str(), transcript_.c_str()), ZEP_S_OK);
  ASSERT_EQ(ZEP_MessageSetHeloName(h, "api"), ZEP_S_OK);
  Message* held = HoldForScan(h);
  ScanData data;
  held->GetScanData(data, nullptr);
  EXPECT_EQ(data.content, "Subject: s\r\n\r\nbody");
  // For the scan, the name in the transcript's EHLO line wins over the "api" set by the caller.
  // The merge happens in the scan's own data only: the envelope of the message still says "api"
  // below.
  EXPECT_EQ(data.envelope.heloName, "gw");
  EndScan(held);
  EXPECT_EQ(EnvelopeOf(h).heloName, "api");

  std::filesystem::remove(file_);  // accepted at preparation, fails at scan
  // A new hold for a second scan: reading the file again is what must now fail, since content from
  // the first read is not kept for later.
  held = HoldForScan(h);
  EXPECT_THROW(held->GetScanData(data, nullptr), std::exception);
  EndScan(held);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
}

TEST_F(PrepareFileTest, PathAttributes) {
  EXPECT_EQ(ReadPathAttributes(nullptr), PathAttributes::kUnreadable);
  EXPECT_EQ(ReadPathAttributes(""), PathAttributes::kUnreadable);
  EXPECT_EQ(ReadPathAttributes(missing_.c_str()), PathAttributes::kUnreadable);
  EXPECT_EQ(ReadPathAttributes(file_.c_str()), PathAttributes::kFile);
  EXPECT_EQ(ReadPathAttributes(folder_.c_str()), PathAttributes::kNotFile);
  EXPECT_EQ(ReadPathAttributes(Path("link-to-folder").c_str()), PathAttributes::kNotFile);
  // The link itself exists but has no target, so its target type is kNone, which counts as a file.
  // A path where nothing stands at all, like missing_ above, is unreadable instead.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(ReadPathAttributes(Path("dangling").c_str()), PathAttributes::kFile);
  // A device exists and can be opened, yet it is not a regular file.
  EXPECT_EQ(ReadPathAttributes("/dev/null"), PathAttributes::kNotFile);
}

// A message or transcript path that names no regular file is refused as a
// folder is: a FIFO would hold every scan of it, a device would feed it
// without end.
TEST_F(PrepareFileTest, OnlyRegularFilesArePrepared) {
  for (const zep_testing::PathKind kind : zep_testing::AllPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    const std::string odd = Path("odd");
    // Every round plants its kind at the same path, in place of what the round before left there.
    ASSERT_TRUE(zep_testing::PlantPath(odd, kind, "Subject: s\r\n\r\nbody"));
    const int32_t expected = kind == zep_testing::PathKind::kRegular ? ZEP_S_OK : ZEP_E_BAD_PARAMETER;
    for (const bool asTranscript : {false, true}) {
      SCOPED_TRACE(asTranscript ? "transcript" : "message");
      const std::size_t before = TableSize();
      std::uint64_t h = 0;
      // When the odd path is the transcript, the message is the good file_, so the code can only
      // come from the path under test.
      EXPECT_EQ(ZEP_PrepareFile(&h, asTranscript ? file_.c_str() : odd.c_str(), asTranscript ? odd.c_str() : nullptr),
                expected);
      // Tests the handle and not the expected code, so a message prepared against expectation is
      // destroyed too and the size check stays meaningful.
      if (h != 0) {
        EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
      }
      EXPECT_EQ(TableSize(), before);
    }
  }
}

// What stands at a prepared path when the scan reads it is checked again on
// the open file: a FIFO or a device put there after the preparation fails
// the read at once, never holding the scan.
TEST_F(PrepareFileTest, WhatIsSwappedInAfterPreparationFailsTheScanAtOnce) {
  for (const zep_testing::PathKind kind : zep_testing::NonRegularPathKinds()) {
    for (const bool asTranscript : {false, true}) {
      SCOPED_TRACE(std::string(zep_testing::PathKindName(kind)) + (asTranscript ? " as transcript" : " as message"));
      const std::string message = Path("swap.eml");
      const std::string transcript = Path("swap.txt");
      // Both paths start as regular files so that the preparation accepts them; only then is one
      // of them exchanged.
      ASSERT_TRUE(zep_testing::PlantPath(message, zep_testing::PathKind::kRegular, "Subject: s\r\n\r\nbody"));
      ASSERT_TRUE(zep_testing::PlantPath(transcript, zep_testing::PathKind::kRegular, "EHLO gw\r\n"));
      std::uint64_t h = 0;
      ASSERT_EQ(ZEP_PrepareFile(&h, message.c_str(), transcript.c_str()), ZEP_S_OK);
      const std::string swapped = asTranscript ? transcript : message;
      ASSERT_TRUE(zep_testing::PlantPath(swapped, kind));
      Message* held = HoldForScan(h);
      // Set inside the timed call and checked after it: returning in time is not enough, the read
      // must also have failed.
      bool threw = false;
      // Opening a FIFO for reading normally waits for a writer, so a read that does not guard
      // against it would run into this limit.
      EXPECT_TRUE(zep_testing::ReturnsWithin(
          zep_testing::kHangLimit,
          [&] {
            ScanData data;
            try {
              held->GetScanData(data, nullptr);
            } catch (const std::exception&) {
              threw = true;
            }
          },
          {swapped}));
      EXPECT_TRUE(threw);
      EndScan(held);
      EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
    }
  }
}

// Prepares, setters, lookups and destroys from many threads at once: every
// handle distinct, nothing left behind, and the held-message rule intact.
TEST(MessageExportsConcurrencyTest, ManyThreadsShareTheTable) {
  const std::size_t before = TableSize();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // One list per thread, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  // The threads only count failures; the total is judged once, after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string big(64 * 1024, 'b');
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::uint64_t h = 0;
        // Every tenth round copies 64 KiB, so long and short prepares overlap. The choice yields a
        // temporary string, which the reference keeps alive to the end of the round.
        const std::string& bytes = (i % 10 == 0) ? big : std::string("small");
        if (ZEP_PrepareMessage(&h, bytes.data(), bytes.size()) != ZEP_S_OK) ++failures;
        seen[t].push_back(h);
        if (ZEP_MessageAddRecipient(h, "<r>") != ZEP_S_OK) ++failures;
        const std::uint8_t v4[4] = {10, 0, 0, static_cast<std::uint8_t>(t)};
        if (ZEP_MessageSetIp4Address(h, v4) != ZEP_S_OK) ++failures;
        Message* held = HoldForScan(h);
        // This thread holds the message itself, so the refusal is certain whatever the other
        // threads do.
        if (ZEP_MessageSetHeloName(h, "x") != ZEP_E_ALREADY_STARTED) ++failures;
        // Even rounds end the scan before the destroy; odd rounds destroy first, so that EndScan
        // drops the last reference. Both ways of ending a message thus run against each other.
        if (i % 2 == 0) {
          EndScan(held);
          if (ZEP_DestroyMessage(h) != ZEP_S_OK) ++failures;
        } else {
          if (ZEP_DestroyMessage(h) != ZEP_S_OK) ++failures;
          EndScan(held);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(TableSize(), before);
  std::set<std::uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // 8 threads times 300 rounds make 2400 handles. One number given out twice would make the set
  // smaller, even if the first holder was already destroyed.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace zepsdk
