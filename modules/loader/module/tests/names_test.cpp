// Library names from records: only bare file names are accepted.
#include <gtest/gtest.h>

#include <string>

#include "loader_base.h"

namespace {

TEST(BareFileName, AcceptsOnlyNamesWithoutFolders) {
  const std::pair<std::string, bool> table[] = {
      {"libengine.so", true}, {"a", true},          {"..x", true},      {"x..", true},
      {"", false},            {".", false},         {"..", false},      {"../x.so", false},
      {"a/b.so", false},      {"a\\b.so", false},   {"/abs.so", false}, {"dir/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : table)
    EXPECT_EQ(zep_engine::loader::IsBareFileName(name.data(), name.size()), ok) << name;
  EXPECT_FALSE(zep_engine::loader::IsBareFileName(nullptr, 0));
}

}  // namespace
