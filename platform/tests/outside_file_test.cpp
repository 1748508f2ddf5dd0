#include "platform/outside_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <platform/clock.h>
#include <platform/registry.h>
#include <zep_testing/path_kinds.h>
#include <zep_testing/temp_folder.h>

namespace {

using zep_testing::PathKind;

// What a reader of a file from outside meets at each kind of path: the
// answer comes at once, from the descriptor, whatever stands there.
TEST(OutsideFile, EveryKindOfPathIsAnsweredAtOnce) {
  zep_testing::TempFolder dir;
  struct Case {
    PathKind kind;
    platform::Error error;
  } const cases[] = {
      {PathKind::kFifo, EINVAL},   {PathKind::kSocket, EINVAL}, {PathKind::kDevZeroLink, EINVAL},
      {PathKind::kFolder, EISDIR}, {PathKind::kRegular, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zep_testing::PathKindName(c.kind));
    const std::string path = dir.Sub("file");
    ASSERT_TRUE(zep_testing::PlantPath(path, c.kind, "content"));
    platform::Error opened = -1;
    platform::Error read = -1;
    std::string bytes;
    platform::FileStatus status;
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit,
        [&] {
          platform::File file;
          opened = platform::OpenOutsideFile(path, {}, &file);
          read = platform::ReadOutsideFile(path, {}, &bytes, &status);
        },
        {path}));
    EXPECT_EQ(opened, c.error);
    EXPECT_EQ(read, c.error);
    if (c.error == 0) {
      EXPECT_EQ(bytes, "content");
      EXPECT_EQ(status.type, platform::FileType::kRegular);
      EXPECT_EQ(status.size, 7u);
    } else {
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// The platform's own readers of outside files: a zone file named by the
// environment and the registry's backing file. What is no regular file there
// is refused at once, never waited on or read without end.
TEST(OutsideFile, TheZoneAndRegistryReadersRefuseWhatIsNoRegularFile) {
  zep_testing::TempFolder dir;
  for (const PathKind kind : zep_testing::NonRegularPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    const std::string path = dir.Sub("odd");
    ASSERT_TRUE(zep_testing::PlantPath(path, kind));
    bool zone = true;
    std::uint32_t backing = 0;
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit,
        [&] {
          zone = platform::LoadTimeZoneSource(path) != nullptr;
          backing = platform::registry::SetBackingFile(path);
        },
        {path}));
    EXPECT_FALSE(zone);
    EXPECT_EQ(backing, 13u);  // invalid data, as for a damaged file
  }
  platform::registry::ResetForTests();
}

TEST(OutsideFile, LinksAreFollowedOnlyWhenMeant) {
  zep_testing::TempFolder dir;
  dir.Put("target", "abc");
  std::filesystem::create_symlink(dir.Sub("target"), dir.Sub("link"));
  std::filesystem::create_symlink(dir.Sub("missing"), dir.Sub("dangling"));
  platform::OutsideFileOptions follow;
  platform::OutsideFileOptions nofollow;
  nofollow.follow_links = false;
  std::string bytes;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("link"), follow, &bytes), 0);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("link"), nofollow, &bytes), ELOOP);
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("dangling"), follow, &bytes), ENOENT);
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("dangling"), nofollow, &bytes), ELOOP);
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("missing"), follow, &bytes), ENOENT);
  EXPECT_EQ(platform::ReadOutsideFile("", follow, &bytes), ENOENT);
  EXPECT_EQ(bytes, "abc");  // failures leave the out parameter alone
}

TEST(OutsideFile, TheSizeCapRefusesOrCuts) {
  zep_testing::TempFolder dir;
  dir.Put("five", "12345");
  platform::OutsideFileOptions options;
  std::string bytes;
  std::vector<uint8_t> data;
  for (uint64_t cap : {5u, 6u}) {
    options.max_size = cap;
    EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("five"), options, &bytes), 0);
    EXPECT_EQ(bytes, "12345");
  }
  options.max_size = 4;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("five"), options, &bytes), EFBIG);
  platform::File file;
  EXPECT_EQ(platform::OpenOutsideFile(dir.Sub("five"), options, &file), EFBIG);
  options.cut_at_max_size = true;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("five"), options, &data), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), "1234");
}

// A sparse file claims a size far beyond its blocks: the cap is decided on
// that claim before any memory is taken.
TEST(OutsideFile, AHugeSparseFileTakesNoMemoryBeyondTheCap) {
  zep_testing::TempFolder dir;
  dir.Put("sparse", "");
  std::filesystem::resize_file(dir.Sub("sparse"), 6ull << 30);
  platform::OutsideFileOptions options;
  options.max_size = 1 << 20;
  std::string bytes;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("sparse"), options, &bytes), EFBIG);
  options.cut_at_max_size = true;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("sparse"), options, &bytes), 0);
  EXPECT_EQ(bytes, std::string(1 << 20, '\0'));
}

TEST(OutsideFile, ShareReadConflictsWithAnExclusiveHolder) {
  zep_testing::TempFolder dir;
  dir.Put("held", "x");
  platform::OpenOptions exclusive;
  exclusive.share = platform::Share::kNone;
  exclusive.access = platform::Access::kReadWrite;
  platform::File holder;
  ASSERT_EQ(platform::File::Open(dir.Sub("held"), exclusive, &holder), 0);
  platform::OutsideFileOptions options;
  options.share = platform::Share::kRead;
  std::string bytes;
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("held"), options, &bytes), EWOULDBLOCK);
  holder.Close();
  EXPECT_EQ(platform::ReadOutsideFile(dir.Sub("held"), options, &bytes), 0);
}

// The open reads nothing a FIFO has not been given and does not wait for a
// writer, also while one is there.
TEST(OutsideFile, AFifoWithAWriterIsRefusedToo) {
  zep_testing::TempFolder dir;
  const std::string path = dir.Sub("fifo");
  ASSERT_TRUE(zep_testing::PlantPath(path, PathKind::kFifo));
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  std::string bytes;
  EXPECT_EQ(platform::ReadOutsideFile(path, {}, &bytes), EINVAL);
  char back[8];
  EXPECT_EQ(::read(reader, back, sizeof back), 4);  // nothing was taken
  ::close(writer);
  ::close(reader);
}

}  // namespace
