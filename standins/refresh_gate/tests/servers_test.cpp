/*
 * Checks how a server list is parsed from text and how its file is found and loaded. The parser is
 * tested on plain strings, the loader on files in a fresh temporary folder. The loader tests share
 * the process environment, so the variable is cleared before the default case and again at the
 * end.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "servers.h"
#include <zep_testing/path_kinds.h>

namespace refresh {
namespace {

namespace fs = std::filesystem;

TEST(ServerList, ReadsEntriesInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"/srv/a\n/srv/b", {"/srv/a", "/srv/b"}},
      {"  mirror \r\n\t# not this\n", {"/opt/zep/mirror"}},
      {"../up\nhttps://host/path\n", {"/opt/zep/../up", "https://host/path"}},
  };
  // Relative entries are joined to the given folder without being normalised: "../up" becomes
  // "/opt/zep/../up". Absolute paths and URLs stay as written.
  for (const Case& c : cases) EXPECT_EQ(ParseServerList(c.text, "/opt/zep"), c.servers) << c.text;
}

TEST(ServerList, TheVariableNamesAnotherFileAndAnythingOddIsNoList) {
  std::string pattern = (fs::temp_directory_path() / "refresh_servers_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  std::ofstream(root / kServersFileName) << "beside\n";
  std::ofstream(root / "other.txt") << "elsewhere\n/abs\n";
  fs::create_directory(root / "folder.txt");
  // 70000 bytes on a single line, to be refused for size.
  std::ofstream(root / "huge.txt") << std::string(70000, 'x');

  ::unsetenv(kServersVariable);
  ServerList list = LoadServerList(root.string());
  EXPECT_EQ(list.file, (root / kServersFileName).string());
  EXPECT_EQ(list.servers, std::vector<std::string>{(root / "beside").string()});

  ::setenv(kServersVariable, (root / "other.txt").c_str(), 1);
  // "elsewhere" resolves against the folder of the file the variable names, not against the
  // "/nowhere" passed in.
  EXPECT_EQ(LoadServerList("/nowhere").servers,
            (std::vector<std::string>{(root / "elsewhere").string(), "/abs"}));
  // Decided on the open file: what cannot be read as a regular file of a
  // list's size is no list, and nothing waits on it.
  ASSERT_TRUE(zep_testing::PlantPath((root / "fifo.txt").string(), zep_testing::PathKind::kFifo));
  ASSERT_TRUE(zep_testing::PlantPath((root / "socket.txt").string(), zep_testing::PathKind::kSocket));
  ASSERT_TRUE(zep_testing::PlantPath((root / "zero.txt").string(), zep_testing::PathKind::kDevZeroLink));
  for (const char* odd : {"missing.txt", "folder.txt", "huge.txt", "fifo.txt", "socket.txt", "zero.txt"}) {
    ::setenv(kServersVariable, (root / odd).c_str(), 1);
    // The good list beside is still in `root`, so an empty result also shows that the loader does
    // not fall back to it.
    EXPECT_TRUE(LoadServerList(root.string()).servers.empty()) << odd;
  }
  ::unsetenv(kServersVariable);
  fs::remove_all(root);
}

}  // namespace
}  // namespace refresh
