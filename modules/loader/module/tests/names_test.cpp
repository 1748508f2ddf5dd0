// Library names from records: only bare file names are accepted. What a
// failed write of a library answers: only the working folder's own refusals
// answer the codes that keep a set.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "loader_base.h"
#include "zep_engine/engine_api.h"

namespace {

TEST(BareFileName, AcceptsOnlyNamesWithoutFolders) {
  const std::pair<std::string, bool> table[] = {
      {"libengine.so", true}, {"a", true},          {"..x", true},      {"x..", true},
      {"", false},            {".", false},         {"..", false},      {"../x.so", false},
      {"a/b.so", false},      {"a\\b.so", false},   {"/abs.so", false}, {"dir/", false},
      {std::string("a\0b", 3), false},
      // No folder entry takes more than 255 bytes, however the name is
      // spelled.
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {std::string(300, 'x'), false},
      {std::string(296, 'x') + ".dll", false},
      {[] {
         std::string name;  // 265 bytes, 106 characters
         for (int i = 0; i < 53; ++i) name += "\u00e9\u20ac";
         return name;
       }(),
       false},
  };
  for (const auto& [name, ok] : table)
    EXPECT_EQ(zep_engine::loader::IsBareFileName(name.data(), name.size()), ok) << name;
  EXPECT_FALSE(zep_engine::loader::IsBareFileName(nullptr, 0));
}

TEST(WorkingFolderWrite, OnlyTheFoldersOwnRefusalsAnswerTheCodesThatKeepASet) {
  const yra::result_t updateFault = yra::MakeResult(0xA0000000u | 0x0Bu);
  struct Row {
    int error;
    yra::result_t answer;
  };
  const Row rows[] = {
      // Full or over quota.
      {ENOSPC, yra::kOutOfSpace},
      {EDQUOT, yra::kOutOfSpace},
      // No access, or read-only.
      {EACCES, yra::kAccessDenied},
      {EPERM, yra::kAccessDenied},
      {EROFS, yra::kAccessDenied},
      // A folder, file or link left where the write goes.
      {EEXIST, yra::kAccessDenied},
      {ENOTEMPTY, yra::kAccessDenied},
      {EISDIR, yra::kAccessDenied},
      {ENOTDIR, yra::kAccessDenied},
      {ELOOP, yra::kAccessDenied},
      // No descriptors left.
      {EMFILE, yra::kAccessDenied},
      {ENFILE, yra::kAccessDenied},
      // The folder's device failed, also as a remote file system reports it
      // only at the sync after the writes.
      {EIO, yra::kAccessDenied},
      // A remote file system whose server lost the file written.
      {ESTALE, yra::kAccessDenied},
      // What an update's own content brings about, and anything else.
      {ENAMETOOLONG, updateFault},
      {EINVAL, updateFault},
      {EFBIG, updateFault},
      {EILSEQ, updateFault},
      {ENOENT, updateFault},
      {0, updateFault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error == 0 ? std::string("no error") : std::string(std::strerror(row.error)));
    EXPECT_EQ(zep_engine::WorkingFolderWriteResult(row.error, updateFault), row.answer);
    EXPECT_EQ(zep_engine::IsWorkingFolderWriteResult(row.answer), row.answer != updateFault);
  }
}

}  // namespace
