// Runs the zep-fsh1 program as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "../../../modules/loader/tests/test_dir.h"

namespace {

using loader_testing::ReadBytes;
using loader_testing::TempDir;
using loader_testing::WriteBytes;

// The status is the exit code, or -1 when the program could not be run or did not end by exiting.
// The text holds standard output and standard error together.
struct ToolRun {
  int status;
  std::string out;
};

// One shell word, whatever the path holds (spaces, quotes).
std::string Quote(const std::string& s) {
  // Inside single quotes the shell leaves everything but the quote itself alone. A quote therefore
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The arguments are pasted into a shell command as they are, so callers pass each path through
// Quote.
ToolRun Tool(const std::string& args) {
  const std::string cmd = Quote(ZEP_FSH1_TOOL) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ToolRun r{-1, {}};
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  // Reading to end of file comes first, so the program cannot be stuck on a full pipe while pclose
  // waits for it.
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Text(const std::filesystem::path& p) {
  const auto b = ReadBytes(p);
  return std::string(b.begin(), b.end());
}

TEST(Fsh1Tool, WriteListExtract) {
  TempDir dir;
  WriteBytes(dir / "a.bin", {'h', 'i', '!'});
  WriteBytes(dir / "b.bin", {});
  const std::string fs = Quote((dir / "db.fs").string());
  ASSERT_EQ(Tool("write " + fs + " --project 7 0x300001:" + Quote((dir / "a.bin").string()) + " 5:" +
                 Quote((dir / "b.bin").string()))
                .status,
            0);
  const ToolRun list = Tool("list " + fs);
  EXPECT_EQ(list.status, 0);
  // The first data follows a 32-byte file header and a 32-byte section header, hence 64. Its 3
  // bytes are padded to 96, and another section header puts the empty section's data at 128.
  EXPECT_EQ(list.out, "project 0x00000007, 2 sections\n0x00300001 3 bytes at 64\n0x00000005 0 bytes at 128\n");
  ASSERT_EQ(Tool("extract " + fs + " 0x300001 " + Quote((dir / "out.bin").string())).status, 0);
  EXPECT_EQ(Text(dir / "out.bin"), "hi!");
  // Status 1 is expected for a section id the file lacks and for input that is no container.
  // Status 2 is expected for missing arguments and an unknown command.
  EXPECT_EQ(Tool("extract " + fs + " 9 " + Quote((dir / "none.bin").string())).status, 1);
  EXPECT_EQ(Tool("list " + Quote((dir / "a.bin").string())).status, 1);
  EXPECT_EQ(Tool("write").status, 2);
  EXPECT_EQ(Tool("frobnicate x").status, 2);
}

TEST(Fsh1Tool, SqueezedFiles) {
  TempDir dir;
  WriteBytes(dir / "e.dll", {'E', 'N', 'G'});
  WriteBytes(dir / "l.txt", {'l'});
  const std::string qbf = Quote((dir / "pack.qbf").string());
  // The four backslashes reach the shell as two, and outside quotes the shell makes them one, so
  // the tool sees plugins\engine.dll. The listing below expects the name without its folder.
  ASSERT_EQ(Tool("sqze-pack " + qbf + " plugins\\\\engine.dll=" + Quote((dir / "e.dll").string()) + " list.txt=" +
                 Quote((dir / "l.txt").string()))
                .status,
            0);
  const ToolRun list = Tool("sqze-list " + qbf);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "engine.dll 3 bytes\nlist.txt 1 bytes\n");
  ASSERT_EQ(Tool("sqze-extract " + qbf + " " + Quote((dir / "out").string())).status, 0);
  EXPECT_EQ(Text(dir / "out" / "engine.dll"), "ENG");
  EXPECT_EQ(Text(dir / "out" / "list.txt"), "l");
  // This input is the plain three-byte member, not a pack. Its message can be searched for because
  // Tool merges standard error into the output.
  const ToolRun bad = Tool("sqze-list " + Quote((dir / "e.dll").string()));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("is not squeezed file"), std::string::npos);
}

}  // namespace
