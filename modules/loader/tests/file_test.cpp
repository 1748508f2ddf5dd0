#include "loader/util/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "log_capture.h"
#include "test_dir.h"
#include <zep_testing/path_kinds.h>

namespace {

using loader_testing::ReadBytes;
using loader_testing::TempDir;
using loader_testing::U16;
using loader_testing::WriteBytes;
using namespace zep_loader;

class SimpleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data.bin";
    WriteBytes(path_, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    wpath_ = U16(path_);
  }
  TempDir dir_;
  std::filesystem::path path_;
  std::u16string wpath_;
};

// A base opened only to be read must be a regular file: a FIFO, socket or
// device in its place fails the open at once (a FIFO would hold the load
// for good, /dev/zero would feed it without end); opens that write are as
// before.
TEST_F(SimpleFileTest, AReadOnlyOpenTakesOnlyARegularFile) {
  for (const zep_testing::PathKind kind : zep_testing::AllPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    const std::filesystem::path odd = dir_ / "odd.bin";
    ASSERT_TRUE(zep_testing::PlantPath(odd.string(), kind, "abc"));
    SimpleFile f;
    std::int32_t opened = -1;
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { opened = f.Open(U16(odd).c_str(), kFileReadOnly, 0); }, {odd.string()}));
    EXPECT_EQ(opened, kind == zep_testing::PathKind::kRegular ? 0 : kFileOpenFailed);
    EXPECT_EQ(f.IsOpen(), kind == zep_testing::PathKind::kRegular);
  }
}

TEST_F(SimpleFileTest, NewObjectIsClosed) {
  SimpleFile f;
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.flags(), 0u);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(f.IsEmpty(), 1);
  char b[2];
  EXPECT_EQ(f.Read(b, 2), -1);
  EXPECT_EQ(f.Seek(0, 0), -1);
  EXPECT_EQ(f.Flush(), kFileIoFailed);
  EXPECT_EQ(f.SetSize(0), kFileIoFailed);
  EXPECT_EQ(f.Unlock(), 0);
  f.Lock();  // nothing on a closed object
}

TEST_F(SimpleFileTest, SetSizeNeedsWriteAccess) {
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileReadOnly, 0), 0);
  EXPECT_EQ(f.SetSize(2), kFileIoFailed);
  EXPECT_EQ(f.Seek(0, 2), 10);
}

TEST_F(SimpleFileTest, ReadLoopAndEndOfFile) {
  loader_testing::LogCapture log;
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileBinary, 0x1FF), 0);
  EXPECT_TRUE(f.IsOpen());
  char b[16] = {};
  EXPECT_EQ(f.Read(b, 0), 0);
  EXPECT_EQ(f.Read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "0123");
  // Crossing the end gives what is there; at the end, 0.
  EXPECT_EQ(f.Read(b, 16), 6);
  EXPECT_EQ(std::string(b, 6), "456789");
  EXPECT_EQ(f.Read(b, 16), 0);
  // Read-only: writing fails.
  EXPECT_EQ(f.Write("x", 1), -1);
}

TEST_F(SimpleFileTest, SeekSemantics) {
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileBinary, 0), 0);
  EXPECT_EQ(f.Seek(5, 0), 5);
  EXPECT_EQ(f.Seek(0, 1), 5);
  EXPECT_EQ(f.Seek(2, 1), 7);
  EXPECT_EQ(f.Seek(-3, 2), 7);
  EXPECT_EQ(f.Seek(0, 2), 10);
  EXPECT_EQ(f.Seek(0, 3), -1);
  EXPECT_EQ(f.Seek(-1, 0), -1);
  EXPECT_EQ(f.Seek(-11, 2), -1);
  // Positions are 64-bit: beyond 4 GiB there is no wrap.
  const std::int64_t far = (std::int64_t{1} << 32) + 5;
  EXPECT_EQ(f.Seek(far, 0), far);
  EXPECT_EQ(f.Seek(0, 1), far);
  char b;
  EXPECT_EQ(f.Read(&b, 1), 0);
  void* p = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(f.SeekPtr(3, 0, &p), 3);
  EXPECT_EQ(p, nullptr);
}

TEST_F(SimpleFileTest, ReadAtAndWriteAtMoveThePosition) {
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileReadWrite, 0), 0);
  char b[3];
  EXPECT_EQ(f.ReadAt(4, b, 3), 3);
  EXPECT_EQ(std::string(b, 3), "456");
  EXPECT_EQ(f.Seek(0, 1), 7);
  EXPECT_EQ(f.WriteAt(1, "ab", 2), 2);
  EXPECT_EQ(f.Seek(0, 1), 3);
  EXPECT_EQ(f.Flush(), 0);
  EXPECT_EQ(f.SetSize(4), 0);
  EXPECT_EQ(f.Seek(0, 1), 4);
  EXPECT_EQ(f.Close(), 0);
  const auto bytes = ReadBytes(path_);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0ab3");
}

TEST_F(SimpleFileTest, OpenFlagMapping) {
  const auto created = dir_ / "new.bin";
  const auto wcreated = U16(created);
  SimpleFile f;
  // Missing file, open existing: 22, flags kept.
  EXPECT_EQ(f.Open(wcreated.c_str(), kFileReadWrite, 0), kFileOpenFailed);
  EXPECT_EQ(f.flags(), kFileReadWrite);
  EXPECT_FALSE(f.IsOpen());
  // Truncate-existing on a missing file: 22.
  EXPECT_EQ(f.Open(wcreated.c_str(), kFileTruncate, 0), kFileOpenFailed);
  // 0x300 creates and gives read and write access though flags & 0xF is 0.
  ASSERT_EQ(f.Open(wcreated.c_str(), kFileCreate | kFileTruncate, 0), 0);
  EXPECT_EQ(f.Write("hello", 5), 5);
  EXPECT_EQ(f.Seek(0, 0), 0);
  char b[5];
  EXPECT_EQ(f.Read(b, 5), 5);
  EXPECT_EQ(f.Close(), 0);
  // 0x300 again truncates.
  ASSERT_EQ(f.Open(wcreated.c_str(), kFileCreate | kFileTruncate, 0), 0);
  EXPECT_EQ(f.IsEmpty(), 1);
  EXPECT_EQ(f.Write("x", 1), 1);
  EXPECT_EQ(f.IsEmpty(), 0);
  // 0x100 opens an existing file keeping its content.
  ASSERT_EQ(f.Open(wcreated.c_str(), kFileCreate, 0), 0);
  EXPECT_EQ(f.Seek(0, 2), 1);
  // 0x100 with 0x400 must create: fails on an existing file.
  EXPECT_EQ(f.Open(wcreated.c_str(), kFileCreate | kFileExclusive, 0), kFileOpenFailed);
  // 0x200 truncates an existing file.
  ASSERT_EQ(f.Open(wcreated.c_str(), kFileTruncate, 0), 0);
  EXPECT_EQ(f.IsEmpty(), 1);
  f.Close();
  // flags & 0xF outside 0..2: opens without access; transfers fail.
  ASSERT_EQ(f.Open(wpath_.c_str(), 0x3, 0), 0);
  EXPECT_EQ(f.Read(b, 1), -1);
  f.Close();
  // Write-only cannot read.
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileWriteOnly, 0), 0);
  EXPECT_EQ(f.Read(b, 1), -1);
  EXPECT_EQ(f.Write("Z", 1), 1);
  f.Close();
  EXPECT_EQ(ReadBytes(path_)[0], 'Z');
}

TEST_F(SimpleFileTest, OpeningAgainClosesTheFirstFile) {
  const auto other = dir_ / "other.bin";
  WriteBytes(other, {'o'});
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), kFileExclusive, 0), 0);
  ASSERT_EQ(f.Open(U16(other).c_str(), 0, 0), 0);
  char b = 0;
  EXPECT_EQ(f.Read(&b, 1), 1);
  EXPECT_EQ(b, 'o');
  // The exclusive lock of the first open went with it: another exclusive
  // open of the first file is granted without waiting.
  SimpleFile g;
  EXPECT_EQ(g.Open(wpath_.c_str(), kFileExclusive, 0), 0);
}

TEST_F(SimpleFileTest, IsEmptyAndTemporary) {
  const auto empty = dir_ / "empty.bin";
  WriteBytes(empty, {});
  SimpleFile f;
  ASSERT_EQ(f.Open(U16(empty).c_str(), 0, 0), 0);
  EXPECT_EQ(f.IsEmpty(), 1);
  ASSERT_EQ(f.Open(wpath_.c_str(), 0, 0), 0);
  EXPECT_EQ(f.IsEmpty(), 0);
  f.Close();

  const auto temp = dir_ / "temp.bin";
  ASSERT_EQ(f.Open(U16(temp).c_str(), kFileCreate | kFileTemporary | kFileReadWrite, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_EQ(f.Close(), 0);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(SimpleFileTest, FailedWriteIsLogged) {
  loader_testing::LogCapture log;
  SimpleFile f;
  ASSERT_EQ(f.Open(wpath_.c_str(), 0, 0), 0);
  EXPECT_EQ(f.Write("abc", 3), -1);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, 2u);
  EXPECT_EQ(log.texts()[0], u"Error during file writing. GetLastError() code: 9.");
}

TEST_F(SimpleFileTest, ExclusiveOpenWaitsForTheHolderToClose) {
  SimpleFile first;
  ASSERT_EQ(first.Open(wpath_.c_str(), kFileExclusive, 0), 0);
  std::atomic<bool> second_open{false};
  std::atomic<bool> first_closed{false};
  bool order_ok = true;
  std::thread t([&] {
    SimpleFile second;
    EXPECT_EQ(second.Open(wpath_.c_str(), kFileExclusive, 0), 0);
    // The open returns only after the holder closed.
    order_ok = first_closed.load();
    second_open = true;
  });
  // Give the second opener every chance to (wrongly) get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_open.load());
  first_closed = true;
  EXPECT_EQ(first.Close(), 0);
  t.join();
  EXPECT_TRUE(second_open.load());
  EXPECT_TRUE(order_ok);
}

TEST_F(SimpleFileTest, SharedLockDoesNotBlockReaders) {
  SimpleFile a;
  SimpleFile b;
  ASSERT_EQ(a.Open(wpath_.c_str(), 0, 0), 0);
  ASSERT_EQ(b.Open(wpath_.c_str(), 0, 0), 0);
  a.Lock();
  b.Lock();  // shared with shared: granted at once
  EXPECT_NE(a.Unlock(), 0);
  EXPECT_NE(b.Unlock(), 0);
}

TEST_F(SimpleFileTest, BadPathsFailToOpen) {
  SimpleFile f;
  EXPECT_EQ(f.Open(nullptr, 0, 0), kFileOpenFailed);
  EXPECT_EQ(f.Open(u"", 0, 0), kFileOpenFailed);
  const char16_t lone[] = {u'/', 0xD800, 0};
  EXPECT_EQ(f.Open(lone, 0, 0), kFileOpenFailed);
  // A folder does not open as a file.
  EXPECT_EQ(f.Open(U16(dir_.path()).c_str(), 0, 0), kFileOpenFailed);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(SimpleFileTest, ContainerStyleLifetime) {
  // The container constructs the object in its own block and destroys it
  // without freeing; the destructor closes the file.
  alignas(SimpleFile) unsigned char block[sizeof(SimpleFile)];
  auto* f = new (block) SimpleFile();
  ASSERT_EQ(f->Open(wpath_.c_str(), kFileExclusive, 0), 0);
  f->~SimpleFile();
  SimpleFile g;
  EXPECT_EQ(g.Open(wpath_.c_str(), kFileExclusive, 0), 0);  // lock was released
}

}  // namespace
