/*
 * Tests reading a whole file into bytes or a string, and the exception thrown when it cannot be
 * opened. Each test works in its own temporary folder, removed afterwards. Two tests skip the
 * opening step and call the inner read loop with a handle and an expected size, to show what
 * happens when fewer bytes arrive than promised.
 */
#include "yra/whole_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <platform/file.h>
#include <yra/exception.h>

namespace {

namespace fs = std::filesystem;

// The temporary folder's name may hold any UTF-8, not only ASCII.
yra::string16_t Wide(const std::string& utf8) {
  // The length is passed on explicitly, so the text does not depend on a terminating zero.
  const std::u16string u = fs::path(utf8).u16string();
  return yra::string16_t(u.data(), u.size());
}

std::string Narrow(const yra::string16_t& w) {
  return fs::path(std::u16string(w.data(), w.size())).string();
}

class WholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "yra_util_wf_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the X characters inside tmpl, so the folder's name is known only after the
    // call.
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before the path is returned. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(WholeFileTest, ReadsTheWholeContent) {
  std::string content;
  // As 7 is odd, the low byte of i * 7 runs through all 256 values before repeating, so zeros and
  // line ends are included.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
  const std::string path = Write("big.bin", content);
  const auto bytes = qm_sdk::ReadWholeFile(Wide(path));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  EXPECT_EQ(qm_sdk::ReadWholeFileToString(Wide(path)), content);
}

TEST_F(WholeFileTest, EmptyFileGivesNothing) {
  EXPECT_TRUE(qm_sdk::ReadWholeFile(Wide(Write("empty", ""))).empty());
  EXPECT_EQ(qm_sdk::ReadWholeFileToString(Wide(Write("empty2", ""))), "");
}

TEST_F(WholeFileTest, MissingFileThrowsWithTheOpeningMessage) {
  const std::string path = (dir_ / "missing.txt").string();
  try {
    qm_sdk::ReadWholeFile(Wide(path));
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(Narrow(e.Message()), "error opening file: '" + path);
    EXPECT_EQ(static_cast<uint32_t>(e.GetResult()), 0x80010102u);  // file not found
  }
}

TEST_F(WholeFileTest, FileHeldOpenForWritingCannotBeOpened) {
  const std::string path = Write("busy.txt", "data");
  platform::File writer;
  platform::OpenOptions o;
  o.access = platform::Access::kWrite;
  o.disposition = platform::Disposition::kOpenExisting;
  // The writer allows other readers, yet the read below is still refused while it is open.
  o.share = platform::Share::kRead;
  ASSERT_EQ(platform::File::Open(path, o, &writer), 0);
  try {
    qm_sdk::ReadWholeFile(Wide(path));
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(Narrow(e.Message()), "error opening file: '" + path);
    EXPECT_EQ(static_cast<uint32_t>(e.GetResult()), 0x80010104u);  // sharing violation
  }
  writer.Close();
  // The same path reads normally after the close, so the open handle alone caused the refusal.
  EXPECT_EQ(qm_sdk::ReadWholeFileToString(Wide(path)), "data");
}

TEST_F(WholeFileTest, AFolderIsNoFile) {
  EXPECT_THROW(qm_sdk::ReadWholeFile(Wide(dir_.string())), yra::CheckResultFailedException);
}

// A file that shrinks between taking its size and reading gives the shorter
// content, never zero filler.
TEST_F(WholeFileTest, ShrunkFileGivesTheShorterContent) {
  const std::string path = Write("shrinking.bin", std::string(100, 'x'));
  platform::File file;
  platform::OpenOptions o;
  ASSERT_EQ(platform::File::Open(path, o, &file), 0);
  uint64_t size = 0;
  ASSERT_EQ(file.GetSize(&size), 0);
  ASSERT_EQ(size, 100u);
  // Shortens the file through its path while the handle stays open, which leaves size at 100, too
  // large by 60.
  ASSERT_EQ(truncate(path.c_str(), 40), 0);
  const auto bytes = qm_sdk::detail::ReadFileContent(file, size);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(40, 'x'));
}

TEST_F(WholeFileTest, PipeIsReadInPiecesUntilItsEnd) {
  // A pipe hands out its bytes in pieces; the reader keeps going until it
  // has the count or the writer is gone.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  platform::File reader(fds[0]);
  const std::string part1(3000, 'a'), part2(5000, 'b');
  // The pipe has to hold both parts, 8000 bytes, before anything is read; much larger parts would
  // block the write.
  ASSERT_EQ(write(fds[1], part1.data(), part1.size()), static_cast<ssize_t>(part1.size()));
  ASSERT_EQ(write(fds[1], part2.data(), part2.size()), static_cast<ssize_t>(part2.size()));
  // Closing the write end is what ends the data. Otherwise the reader, asked for 10000 bytes and
  // given 8000, would wait forever for the rest.
  close(fds[1]);
  const auto bytes = qm_sdk::detail::ReadFileContent(reader, 10000);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), part1 + part2);
}

}  // namespace
