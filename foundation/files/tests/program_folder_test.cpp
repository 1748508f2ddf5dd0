/*
 * Checks how the folder of the running program and the current folder of the process are found.
 * The ordinary cases compare with std::filesystem, while long names and failures are produced by
 * reader functions passed in place of the real one, with g_reads counting their calls. The current
 * folder belongs to the whole process, so the test that changes it must put it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <yra/exception.h>
#include <yra/program_folder.h>

#include "test_folder.h"

namespace {

using files_test::U;

TEST(ExecutableDirectory, IsTheFolderOfThisProgram) {
  // On Linux this link leads to the running program, which gives an expected value that does not
  // come from the code under test.
  const std::string expected = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::string narrow;
  ASSERT_EQ(yra::GetExecutableDirectoryNarrow(narrow), yra::kOk);
  EXPECT_EQ(narrow, expected);
  yra::string16_t wide;
  ASSERT_EQ(yra::GetExecutableDirectory(wide), yra::kOk);
  EXPECT_EQ(U(wide), std::filesystem::path(expected).u16string());  // the folder's name may be any UTF-8
}

TEST(ExecutableDirectory, FolderPartOfAProgramPath) {
  // The length ends before the last slash, so "/opt/zep" gives 8. A path without a slash has no
  // folder part and gives 0.
  EXPECT_EQ(yra::GetExecutableDirectoryLength("/opt/zep/ZEP_x64"), 8u);
  EXPECT_EQ(yra::GetExecutableDirectoryLength("/ZEP_x64"), 1u);  // the root keeps its "/"
  EXPECT_EQ(yra::GetExecutableDirectoryLength("ZEP_x64"), 0u);
}

// A program path of 600 bytes, delivered like the kernel does: cut to the
// buffer, with the length stored.
const std::string& LongPath() {
  // 1 + 300 + 1 + 298 bytes make 600, and the folder part is the first 301.
  static const std::string path = "/" + std::string(300, 'a') + "/" + std::string(298, 'b');
  return path;
}
// Shared by the readers below, so a test that checks it sets it to zero first.
int g_reads = 0;
platform::Error LongPathReader(char* buffer, size_t size, size_t* length) {
  ++g_reads;
  // The stored length is that of the cut text and no error is given, so a completely filled buffer
  // is the only sign that the name may be longer.
  const size_t n = std::min(size, LongPath().size());
  std::memcpy(buffer, LongPath().data(), n);
  *length = n;
  return 0;
}
platform::Error AlwaysCutReader(char* buffer, size_t size, size_t* length) {
  ++g_reads;
  // Every buffer is filled to its end, so no size is ever enough and the caller has to give up by
  // itself.
  std::memset(buffer, 'x', size);
  *length = size;
  return 0;
}
platform::Error FailingReader(char*, size_t, size_t*) { return EACCES; }

TEST(ExecutableDirectory, GrowsTheBufferForALongName) {
  g_reads = 0;
  std::string folder;
  ASSERT_EQ(yra::detail::GetExecutableDirectoryNarrowWith(&LongPathReader, folder), yra::kOk);
  EXPECT_EQ(folder, LongPath().substr(0, 301));
  EXPECT_EQ(g_reads, 3);  // 260 and 520 units are cut, 1040 holds it
}

TEST(ExecutableDirectory, ANameStillCutAfterFiveReadsIsAFailureNotAnEmptyFolder) {
  g_reads = 0;
  std::string folder = "unchanged";
  EXPECT_EQ(yra::detail::GetExecutableDirectoryNarrowWith(&AlwaysCutReader, folder), yra::kBufferTooSmall);
  EXPECT_EQ(folder, "unchanged");
  // Checked before the wide call below, which uses the same reader and raises the count again.
  EXPECT_EQ(g_reads, 5);
  yra::string16_t wide(u"kept");
  EXPECT_EQ(yra::detail::GetExecutableDirectoryWith(&AlwaysCutReader, wide), yra::kBufferTooSmall);
  EXPECT_EQ(U(wide), u"kept");
}

TEST(ExecutableDirectory, AFailedReadGivesItsMappedError) {
  std::string folder;
  // The reader's EACCES comes back as the library's own code, not as a raw errno value.
  EXPECT_EQ(yra::detail::GetExecutableDirectoryNarrowWith(&FailingReader, folder), yra::kAccessDenied);
}

TEST(CurrentDirectory, ReportsTheProcessFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(U(qm_sdk::GetCurrentDirectory()), std::filesystem::path(cwd).u16string());
  yra::string16_t folder;
  EXPECT_EQ(qm_sdk::GetCurrentDirectoryImpl(folder), yra::kOk);
  EXPECT_EQ(U(folder), std::filesystem::path(cwd).u16string());
}

TEST(CurrentDirectory, AFolderThatWasRemovedRaisesWithTheSourceOfTheHelperLibrary) {
  const std::filesystem::path before = std::filesystem::current_path();
  files_test::TempFolder dir;
  const std::string gone = dir.Sub("gone");
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  std::filesystem::current_path(gone);
  // Linux lets an empty folder be removed while a process is in it. The process then has a current
  // folder without a path, and asking for it fails.
  std::filesystem::remove(gone);
  bool raised = false;
  try {
    qm_sdk::GetCurrentDirectory();
  } catch (const yra::CheckResultFailedException& e) {
    raised = true;
    // File and line are fixed values carried by the exception, not the place where this test
    // stands.
    EXPECT_STREQ(e.File(), "oem/helpers/qm_sdk/utils");
    EXPECT_EQ(e.Line(), 198);
    EXPECT_EQ(e.GetResult(), yra::kPlatformFileNotFound);
  }
  // Restored before the last check, so the tests that follow start from an existing folder even if
  // no exception came.
  std::filesystem::current_path(before);
  EXPECT_TRUE(raised);
}

}  // namespace
