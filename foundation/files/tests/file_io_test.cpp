/*
 * Exercises the FileIO stream object: reference counts and interface queries, reading, writing and
 * seeking, failed opens, and the moment its descriptor is closed. Most tests get the object from
 * OpenFileIO, which hands out one reference on success and null on failure. Two use FileIO::Create
 * instead, which gives an object without a file until SetHandle puts one in. The last Release
 * closes the file, so tests that read the disk afterwards must release first.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <yra/file_io.h>
#include <yra/object_root.h>

#include "test_folder.h"
#include <zep_testing/path_kinds.h>

namespace {

using files_test::TempFolder;

// Only access and disposition are set. Sharing keeps its default, so a test that needs an
// exclusive open sets share itself.
platform::OpenOptions ReadWrite(platform::Disposition d) {
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.disposition = d;
  return o;
}

TEST(FileIO, CreateCountsTheObjectAndAnswersItsInterfaces) {
  // The count covers the whole module, so the test compares with the value before and not with
  // zero.
  const int32_t before = yra::detail::ModuleObjectCount();
  yra::detail::FileIO* io = nullptr;
  ASSERT_EQ(yra::detail::FileIO::Create(&io), yra::kOk);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  // The pointer starts as a non-null dummy, so the check below can tell that a refused query
  // writes null and does not just leave the output alone.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(io->QueryInterface(7, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  yra::IIO* as_io = nullptr;
  ASSERT_EQ(io->QueryInterface(yra::kIidIO, reinterpret_cast<void**>(&as_io)), yra::kOk);
  EXPECT_EQ(as_io, static_cast<yra::IIO*>(io));
  yra::IObject* as_object = nullptr;
  ASSERT_EQ(io->QueryInterface(yra::kIidObject, reinterpret_cast<void**>(&as_object)), yra::kOk);
  // Create gave one reference and each successful query added one, which makes three. The two
  // releases therefore report 2 and 1, and the object lives on for the calls below.
  EXPECT_EQ(as_object->Release(), 2u);
  EXPECT_EQ(as_io->Release(), 1u);
  // Without a file every call reports an invalid handle.
  char c;
  // 99 and 5 are marks: if they are still there after the failed calls, those calls left their
  // outputs untouched.
  uint32_t done = 99;
  int64_t pos = 5;
  EXPECT_EQ(io->Read(&c, 1, &done), yra::kPlatformInvalidHandle);
  EXPECT_EQ(done, 99u);
  EXPECT_EQ(io->Write(&c, 1, &done), yra::kPlatformInvalidHandle);
  EXPECT_EQ(io->Seek(0, 0, &pos), yra::kPlatformInvalidHandle);
  EXPECT_EQ(io->Tell(&pos), yra::kPlatformInvalidHandle);
  EXPECT_EQ(io->GetSize(&pos), yra::kPlatformInvalidHandle);
  EXPECT_EQ(io->SetSize(0), yra::kPlatformInvalidHandle);
  EXPECT_EQ(io->Flush(), yra::kPlatformInvalidHandle);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(io->Release(), 0u);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
}

TEST(FileIO, StreamsOverAFile) {
  TempFolder dir;
  yra::IIO* io = nullptr;
  ASSERT_EQ(yra::OpenFileIO(dir.Wide("f"), ReadWrite(platform::Disposition::kCreateNew), &io), yra::kOk);
  const char text[] = "0123456789";
  uint32_t done = 0;
  // The array also holds a terminating zero, so the length is given as 10 and not as sizeof text.
  ASSERT_EQ(io->Write(text, 10, &done), yra::kOk);
  EXPECT_EQ(done, 10u);
  int64_t pos = -1, size = -1;
  ASSERT_EQ(io->Tell(&pos), yra::kOk);
  EXPECT_EQ(pos, 10);
  ASSERT_EQ(io->Seek(0, 2, &pos), yra::kOk);
  EXPECT_EQ(pos, 2);
  // The first argument is the origin: 0 for the start, 1 for the current position, 2 for the end.
  // With 10 bytes, -3 from the end gives 7, and the next call moves on by 1 to 8. The new position
  // is optional, so null is accepted.
  ASSERT_EQ(io->Seek(2, -3, nullptr), yra::kOk);
  ASSERT_EQ(io->Seek(1, 1, &pos), yra::kOk);
  EXPECT_EQ(pos, 8);
  char buffer[16] = {};
  // Only "89" is left after position 8. A read that gets less than it asked for is a success, and
  // the caller must look at done.
  ASSERT_EQ(io->Read(buffer, sizeof buffer, &done), yra::kOk);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::string(buffer, 2), "89");
  ASSERT_EQ(io->Read(buffer, sizeof buffer, &done), yra::kOk);  // at the end: 0 bytes, success
  EXPECT_EQ(done, 0u);

  // An unknown origin is refused and does not move the position.
  ASSERT_EQ(io->Seek(0, 4, nullptr), yra::kOk);
  pos = 77;
  EXPECT_EQ(io->Seek(3, 1, &pos), yra::kInvalidArgument);
  EXPECT_EQ(pos, 77);
  ASSERT_EQ(io->Tell(&pos), yra::kOk);
  EXPECT_EQ(pos, 4);

  // SetSize leaves the position at the new end.
  ASSERT_EQ(io->SetSize(6), yra::kOk);
  ASSERT_EQ(io->GetSize(&size), yra::kOk);
  EXPECT_EQ(size, 6);
  ASSERT_EQ(io->Tell(&pos), yra::kOk);
  EXPECT_EQ(pos, 6);
  // A negative size and a position before the start are both refused as bad arguments.
  EXPECT_EQ(io->SetSize(-1), yra::kInvalidArgument);
  EXPECT_EQ(io->Seek(0, -100, &pos), yra::kInvalidArgument);
  ASSERT_EQ(io->Flush(), yra::kOk);
  EXPECT_EQ(io->Release(), 0u);

  // Read back through a separate stream after the release. "012345" shows that the cut took effect
  // and that the refused calls changed nothing.
  std::ifstream in(dir.Sub("f"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "012345");
}

TEST(FileIO, OpenFailuresAreMappedAndGiveNoObject) {
  TempFolder dir;
  // A non-null start value shows that a failed open sets the output to null.
  yra::IIO* io = reinterpret_cast<yra::IIO*>(1);
  platform::OpenOptions read;
  EXPECT_EQ(yra::OpenFileIO(dir.Wide("missing"), read, &io), yra::kPlatformFileNotFound);
  EXPECT_EQ(io, nullptr);
  // A missing parent folder has its own code, different from that of a missing file in an existing
  // folder.
  EXPECT_EQ(yra::OpenFileIO(dir.Wide("missing/x"), ReadWrite(platform::Disposition::kCreateNew), &io),
            yra::kPlatformPathNotFound);
  dir.Put("held", "x");
  yra::IIO* holder = nullptr;
  platform::OpenOptions exclusive = ReadWrite(platform::Disposition::kOpenExisting);
  exclusive.share = platform::Share::kNone;
  ASSERT_EQ(yra::OpenFileIO(dir.Wide("held"), exclusive, &holder), yra::kOk);
  // The holder is still open without sharing, so a second open is refused even within the same
  // process.
  EXPECT_EQ(yra::OpenFileIO(dir.Wide("held"), exclusive, &io), yra::kPlatformSharingViolation);
  holder->Release();
}

// A file opened only to be read (a configuration, a list, a stored setting)
// must be a regular file: anything else fails the open at once, with the
// code of a bad parameter (a folder: access denied).
TEST(FileIO, AReadOnlyOpenTakesOnlyARegularFile) {
  TempFolder dir;
  for (const zep_testing::PathKind kind : zep_testing::AllPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    ASSERT_TRUE(zep_testing::PlantPath(dir.Sub("odd"), kind, "abc"));
    yra::IIO* io = nullptr;
    yra::result_t opened = 1;
    // Opening a FIFO for reading can block until a writer comes. The open therefore runs under a
    // time limit, so that a hang becomes a failed test and does not stop the whole run.
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { opened = yra::OpenFileIO(dir.Wide("odd"), platform::OpenOptions{}, &io); },
        {dir.Sub("odd")}));
    // Whatever is neither a regular file nor a folder falls to the default case, so a kind added
    // to the list later is expected to fail with 87 as well.
    switch (kind) {
      case zep_testing::PathKind::kRegular: EXPECT_EQ(opened, yra::kOk); break;
      case zep_testing::PathKind::kFolder: EXPECT_EQ(opened, yra::ResultFromWin32Error(5)); break;
      default: EXPECT_EQ(opened, yra::ResultFromWin32Error(87)); break;
    }
    // Only a successful open gives an object, and it must be released before the next kind is
    // planted under the same name.
    if (io != nullptr) io->Release();
  }
}

TEST(FileIO, TheLastReleaseClosesTheFile) {
  TempFolder dir;
  dir.Put("f", "abc");
  int fd = ::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  yra::detail::FileIO* io = nullptr;
  ASSERT_EQ(yra::detail::FileIO::Create(&io), yra::kOk);
  // From here the object owns the descriptor. The test keeps the number only to probe it and must
  // not close it.
  io->SetHandle(platform::File(fd));
  // With a second reference the first Release goes from 2 to 1 and must leave the file open; only
  // the step to 0 closes it.
  io->AddRef();
  EXPECT_EQ(io->Release(), 1u);
  // F_GETFD changes nothing and returns -1 for a number that is not open. The probe after the last
  // Release needs nothing else to be opened in between, since the system hands out free numbers
  // again.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(io->Release(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(FileHandleGuard, ClosesItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The guard takes only the read end of the pipe, so the write end is closed by hand below.
    yra::FileHandleGuard guard(fds[0]);
    EXPECT_EQ(guard.Get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[1]);
  yra::FileHandleGuard nothing(-1);  // does nothing when its scope ends
}

}  // namespace
