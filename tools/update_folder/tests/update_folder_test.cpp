/*
 * Exercises the update-folder builder from two sides: the built program is run through the shell
 * for its exit codes and output, and the library functions are called directly where the error
 * text matters. Each test works below its own temporary folder, created before it and deleted
 * after it. Inputs are written there, and the resulting manifest and copies are read back.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <zep/update_folder.h>
#include <zep_testing/file_text.h>

namespace {

namespace fs = std::filesystem;

using zep_testing::ReadFile;
using zep_testing::WriteFile;

// One word for the shell, whatever the folder names hold.
std::string Q(const std::string& word) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The arguments are several words and go in unquoted, so callers must pass paths through Q. A tool
// that did not exit normally gives -1, which matches no expected code.
int RunTool(const std::string& args) {
  const int status = std::system((Q(UPDATE_FOLDER_PATH) + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UpdateFolderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder of this run only, never one left by an earlier run.
    std::string pattern = (fs::temp_directory_path() / "update_folder_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs this writable string, which
    // afterwards holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// "abc" and "" have the published SHA-256 digests below.
TEST_F(UpdateFolderTool, SplitInputGivesManifestWithDigests) {
  WriteFile(root_ / "in" / "core" / "b.bin", "abc");
  WriteFile(root_ / "in" / "data" / "a.dat", "");
  ASSERT_EQ(RunTool("build --release-date 133000000000000000 " + Q((root_ / "in").string()) + " " + Q((root_ / "out").string())), 0);
  // b.bin stands before a.dat because core precedes data whatever the names are. The empty file
  // still gets its entry, with size 0.
  EXPECT_EQ(ReadFile(root_ / "out" / "manifest.txt"),
            "ZEP-UPDATE-MANIFEST 1\n"
            "release_date 133000000000000000\n"
            "file core 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad b.bin\n"
            "file data 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 a.dat\n");
  EXPECT_EQ(ReadFile(root_ / "out" / "core" / "b.bin"), "abc");
  EXPECT_EQ(RunTool("verify " + Q((root_ / "out").string())), 0);
  // The new text is also three bytes long, so the size check passes and only the digest can reveal
  // the change.
  WriteFile(root_ / "out" / "core" / "b.bin", "abd");
  EXPECT_EQ(RunTool("verify " + Q((root_ / "out").string())), 1);
}

TEST_F(UpdateFolderTool, FlatInputGoesToTheGivenTarget) {
  // The two files differ in length so that their sizes identify them in the manifest: y has 2
  // bytes and z has 1. They are created in the opposite of name order.
  WriteFile(root_ / "in" / "z", "1");
  WriteFile(root_ / "in" / "y", "22");
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = 7;
  options.defaultTarget = "data";
  std::string error;
  ASSERT_TRUE(zep_tools::BuildUpdateFolder((root_ / "in").string(), (root_ / "out").string(), options, &error)) << error;
  const std::string manifest = ReadFile(root_ / "out" / "manifest.txt");
  EXPECT_LT(manifest.find("file data 2 "), manifest.find("file data 1 ")) << "files in name order";
  EXPECT_EQ(ReadFile(root_ / "out" / "data" / "z"), "1");
}

TEST_F(UpdateFolderTool, RefusesWhatItWouldLeaveOut) {
  std::string error;
  zep_tools::UpdateFolderOptions options;
  WriteFile(root_ / "in" / "core" / "a", "1");
  WriteFile(root_ / "in" / "loose", "2");
  EXPECT_FALSE(zep_tools::BuildUpdateFolder((root_ / "in").string(), (root_ / "out").string(), options, &error));
  EXPECT_NE(error.find("outside core/ and data/"), std::string::npos) << error;
  // The loose file is found while listing, before the first copy, so no manifest can exist.
  EXPECT_FALSE(fs::exists(root_ / "out" / "manifest.txt"));

  // Without core or data the input counts as flat, and there a subfolder is an entry that is not a
  // regular file.
  WriteFile(root_ / "in2" / "sub" / "a", "1");
  EXPECT_FALSE(zep_tools::BuildUpdateFolder((root_ / "in2").string(), (root_ / "out2").string(), options, &error));
  // An ordinary file in a valid target folder, refused only because its name is reserved there.
  WriteFile(root_ / "in5" / "data" / "release_date.txt", "1");
  EXPECT_FALSE(zep_tools::BuildUpdateFolder((root_ / "in5").string(), (root_ / "out5").string(), options, &error));
  EXPECT_NE(error.find("cannot be listed"), std::string::npos) << error;
  // The manifest holds one file per line, so a name with a line break would split its entry.
  WriteFile(root_ / "in4" / "a\nb", "1");
  EXPECT_FALSE(zep_tools::BuildUpdateFolder((root_ / "in4").string(), (root_ / "out4").string(), options, &error));
  EXPECT_NE(error.find("cannot be listed"), std::string::npos) << error;
  options.defaultTarget = "bin";
  EXPECT_FALSE(zep_tools::BuildUpdateFolder((root_ / "in").string(), (root_ / "out3").string(), options, &error));
  EXPECT_EQ(RunTool("build"), 2);
  // The option has a value and two folders follow, so the unknown name alone causes the usage
  // error.
  EXPECT_EQ(RunTool("build --bogus 1 a b"), 2);
  // The command line is well formed, so the missing input is a failure with 1 and not a usage
  // error.
  EXPECT_EQ(RunTool("build " + Q((root_ / "missing").string()) + " " + Q((root_ / "o").string())), 1);
}

// --help says on standard output what the tool is for and what its date
// means, and ends with 0; a wrong command line still gets the usage on
// standard error and 2.
TEST_F(UpdateFolderTool, HelpSaysWhatTheToolAndItsDateAreFor) {
  const fs::path out = root_ / "help.txt";
  // RunTool returns only the exit code, so the command is built here to capture standard output.
  // Standard error is discarded, which proves that the help text did not go there.
  const std::string base = Q(UPDATE_FOLDER_PATH) + " --help > " + Q(out.string()) + " 2>/dev/null";
  const int status = std::system(base.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string help = ReadFile(out);
  // Each phrase has to stand within one line of the help text; rewrapping the help could split one
  // and fail this test.
  for (const char* text : {"usage: zep-update-folder build", "update source folder", "--release-date FILETIME",
                           "100-nanosecond", "\"Database time\"", "--date of", "--target core|data", "verify"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  EXPECT_EQ(RunTool("--bogus"), 2);
}

}  // namespace
