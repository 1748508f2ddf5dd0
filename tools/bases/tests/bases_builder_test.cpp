// The bases and update builders: what they write, read back with the
// loader's own readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "loader/fstorage/fstorage.h"
#include "loader/records/plugin_records.h"
#include "loader/sqz/sqz.h"
#include "zep/bases_builder.h"
#include "loader/util/utf.h"

namespace {

namespace fs = std::filesystem;

// One shell word, whatever the path holds (spaces, quotes).
std::string Quote(const std::string& s) {
  // Within single quotes the shell takes each character as it is except the quote itself. So a
  // quote closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::u16string U16(const std::string& s) { return zep_loader_utf::Utf8ToUtf16Lenient(s.data(), s.size()); }

// A unique path under the temporary folder, removed with all it holds at the end of the test. The
// constructor only picks the name and makes no folder, so a test that puts its own files there
// before a builder has run must create it first.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zep-bases-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~Folder() {
    // With an error code, remove_all reports a file system error there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path_;
};

// Reads one section of a storage file. "<missing>" stands for a file that does not open and for a
// section that is absent or does not load, so neither can be mistaken for an empty section. The
// bytes are copied by size, zero bytes included, before the storage is freed.
std::string Section(const std::string& file, std::uint32_t id) {
  fstorage_t* s = fstorage_create(zep_default_allocator());
  std::string out = "<missing>";
  if (fstorage_connect(s, U16(file).c_str(), 0, 0x1ff, kFstorageModeRead, nullptr) == FSTORAGE_OK) {
    fstorage_section_t* section = fstorage_get_section(s, id);
    if (section != nullptr && fstorage_section_load(section) == FSTORAGE_OK)
      out.assign(static_cast<const char*>(fstorage_section_data(section)), fstorage_section_size(section));
  }
  fstorage_free(s);
  return out;
}

// Unpacks a squeezed file and returns the bytes of its first record, or "<bad>" when unpacking
// fails or gives no record. The copy is needed because the record's data belongs to the local
// list.
std::string FirstRecord(const std::string& file) {
  zep_sqz::FileList files(zep_default_allocator());
  zep_sqz::PrintfTracer tracer;
  if (zep_sqz::unsqueeze_file(zep_default_allocator(), U16(file).c_str(), files, &tracer) != 0 || files.empty())
    return "<bad>";
  return std::string(reinterpret_cast<const char*>(files[0]->data.begin()), files[0]->data.count());
}

std::string Text(const nbx::OctetString* s) { return s != nullptr ? std::string(s->c_str(), s->GetLength()) : "<none>"; }

TEST(BasesBuilder, WritesRecordsRulesDateAndTheLibrary) {
  Folder f;
  zep::bases::BasesOptions o;
  o.folder = f.str();
  o.library = ZEP_REFENGINE_PATH;
  o.rules = "phrase 10 x\n";
  o.date = 1234;
  std::string error;
  ASSERT_EQ(zep::bases::BuildBases(o, &error), 0) << error;
  const std::string db = (f.path_ / "db.fs").string();
  // The rules come back byte for byte, the date as decimal text and not as a binary number.
  EXPECT_EQ(Section(db, 0x400001), "phrase 10 x\n");
  EXPECT_EQ(Section(db, 0x400002), "1234");
  EXPECT_TRUE(fs::exists(f.path_ / "plugins" / "zep-refengine.so"));
  EXPECT_EQ(fs::file_size(f.path_ / "plugins" / "zep-refengine.so"), fs::file_size(ZEP_REFENGINE_PATH));

  const std::string records = Section(db, 0x300001);
  nbx::PluginInfoList list(zep_default_allocator());
  ASSERT_EQ(list.Read(records.data(), records.size()).status, 0);
  ASSERT_EQ(list.count(), 2u);
  // The plug-in record names the plugins folder by its path under the output folder, not by a bare
  // "plugins".
  EXPECT_EQ(Text(list[0].p_workingDir()), (f.path_ / "plugins").string());
  nbx::ZepDllInfoItems items(zep_default_allocator());
  ASSERT_TRUE(zep_engine::loader::FindLoaderDllInfo(list, items));
  // An item need not carry each field, and a field it lacks is a null pointer. So the loop tests
  // each pointer and collects the values from whichever items hold them.
  std::string unpacked;
  std::uint32_t major = 0;
  for (const nbx::ZepDllInfoItem& item : items.items()) {
    if (item.p_unsqueezeName() != nullptr) unpacked = Text(item.p_unsqueezeName());
    if (item.p_loaderMajorVersion() != nullptr) major = *item.p_loaderMajorVersion();
  }
  // No library name was set above, so this also pins the default name.
  EXPECT_EQ(unpacked, "zep-refengine.so");
  EXPECT_EQ(major, 5u);
}

TEST(UpdateBuilder, WritesTheSqueezedListLibraryRulesAndDate) {
  Folder f;
  zep::bases::UpdateOptions o;
  o.folder = f.str();
  o.library = ZEP_REFENGINE_PATH;
  o.rules = "phrase 20 y\n";
  o.date = 1700000500;
  std::string error;
  ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
  // In an update the date travels as text at the end of a squeezed record, where the bases keep it
  // in a section of db.fs.
  EXPECT_EQ(FirstRecord((f.path_ / "data.set.idn.qbf").string()), "zep-refengine-updates 1700000500");
  std::string library;
  ASSERT_TRUE(zep::bases::ReadFile(ZEP_REFENGINE_PATH, &library));
  // Squeezing must lose nothing: the unpacked bytes are compared with the whole library, not only
  // with its size.
  EXPECT_EQ(FirstRecord((f.path_ / "zep-refengine.so.qbf").string()), library);
  std::string rules;
  // The rules are read directly, without unpacking: unlike the list, the date and the library,
  // they lie in the update as plain text.
  ASSERT_TRUE(zep::bases::ReadFile((f.path_ / "antispam-rules.txt").string(), &rules));
  EXPECT_EQ(rules, "phrase 20 y\n");
  const std::string listBytes = FirstRecord((f.path_ / "ubllist_win.set.qbf").string());
  nbx::PluginInfoList list(zep_default_allocator());
  ASSERT_EQ(list.Read(listBytes.data(), listBytes.size()).status, 0);
  nbx::ZepDllInfoItems items(zep_default_allocator());
  ASSERT_TRUE(zep_engine::loader::FindLoaderDllInfo(list, items));
  std::string squeezed;
  for (const nbx::ZepDllInfoItem& item : items.items())
    if (item.p_squeezeName() != nullptr) squeezed = Text(item.p_squeezeName());
  // The name in the list must be that of the file unpacked above, since a loader finds the
  // squeezed library through this record.
  EXPECT_EQ(squeezed, "zep-refengine.so.qbf");
}

TEST(Builders, RefuseNamesWithFoldersAndMissingInput) {
  Folder f;
  std::string error;
  zep::bases::BasesOptions b;
  b.folder = f.str();
  b.library = ZEP_REFENGINE_PATH;
  // Taken from the plugins folder, this name would lead one level up, to escape.so in the output
  // folder itself. The last check of the test looks for a file at exactly that place.
  b.libraryName = "../escape.so";
  EXPECT_NE(zep::bases::BuildBases(b, &error), 0);
  // A good name is put back, so the next failure can only come from the missing library.
  b.libraryName = "ok.so";
  b.library = f.str() + "/missing.so";
  EXPECT_NE(zep::bases::BuildBases(b, &error), 0);
  zep::bases::UpdateOptions u;
  u.folder = f.str();
  u.library = ZEP_REFENGINE_PATH;
  // A squeezed name is held to the same rule as a library name: a folder in it is refused, even
  // one below the output folder.
  u.squeezedName = "sub/x.qbf";
  EXPECT_NE(zep::bases::BuildUpdate(u, &error), 0);
  EXPECT_FALSE(fs::exists(f.path_ / "escape.so"));
}

TEST(BuilderTools, ExitCodes) {
  Folder f;
  // Runs the real programs through the shell, so paths are quoted and the output is thrown away.
  // The date given here is read back from the written bases.
  const std::string bases = Quote(ZEP_BASES_BUILD) + " --out " + Quote(f.str() + "/b") + " --library " +
                            Quote(ZEP_REFENGINE_PATH) + " --rules " + Quote(ZEP_REFERENCE_RULES) +
                            " --date 42 > /dev/null 2>&1";
  EXPECT_EQ(std::system(bases.c_str()), 0);
  EXPECT_EQ(Section(f.str() + "/b/db.fs", 0x400002), "42");
  // Neither --rules nor --date is given: both are optional, and the build must still end with 0.
  const std::string update = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/u") + " --library " +
                             Quote(ZEP_REFENGINE_PATH) + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(update.c_str()), 0);
  EXPECT_TRUE(fs::exists(f.path_ / "u" / "ubllist_win.set.qbf"));
  // The shell takes the redirections away, so the tool sees --out as its last argument without a
  // value, which is a usage error.
  const std::string usage = Quote(ZEP_BASES_BUILD) + " --out > /dev/null 2>&1";
  // std::system returns a wait status, not the exit code, so a code other than 0 has to be taken
  // out with WEXITSTATUS. A plain 0 above can be compared directly.
  EXPECT_EQ(WEXITSTATUS(std::system(usage.c_str())), 2);
  const std::string missing = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/m") + " --library " +
                              Quote(f.str() + "/none.so") + " > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 1);

  // URL lists from a file: written when good, exit code 1 when a line or the
  // file is bad. Any bytes do for the library here.
  const std::string library = f.str() + "/engine.so";
  const std::string listFile = f.str() + "/lists.txt";
  // ASSERT_NE needs a function that returns void and leaves only the lambda, so after a failed
  // write the test itself goes on.
  auto write = [](const std::string& path, const char* text) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text, out);
    std::fclose(out);
  };
  // The parent folder exists by now because the builds above wrote their b and u folders into it.
  write(library, "engine");
  // Each text comes with the exit code it must give. The two differ only in the capital letter,
  // which the list compiler refuses.
  const std::pair<const char*, int> lists[] = {{"black key a.example\n", 0}, {"black key A.example\n", 1}};
  for (const auto& [text, code] : lists) {
    write(listFile, text);
    // The expected code also names the folder (l0, l1), so the file written by the good build
    // cannot be found by the check on the bad one.
    const std::string folder = f.str() + "/l" + std::to_string(code);
    const std::string build = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(folder) + " --library " + Quote(library) +
                              " --url-lists " + Quote(listFile) + " > /dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(build.c_str())), code) << text;
    EXPECT_EQ(fs::exists(folder + "/mrx.set"), code == 0) << text;
  }
  // A list file that does not exist is a failure and not a usage error: the command line is well
  // formed, but the tool cannot read the file.
  const std::string noLists = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/n") + " --library " +
                              Quote(library) + " --url-lists " + Quote(f.str() + "/none.txt") + " > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(noLists.c_str())), 1);
}

// The result of ReadFile is dropped, since the callers compare the text itself.
std::string ReadText(const std::string& path) {
  std::string text;
  zep::bases::ReadFile(path, &text);
  return text;
}

// The heuristic anti-phishing rules are read line by line as the library
// reads them: a line it would refuse fails the tool with the line's number,
// and nothing of the folder is written.
TEST(BuilderTools, BadPhishscanRulesLineIsRefusedByNumberBeforeAnythingIsWritten) {
  Folder f;
  // The rules file and the captured errors go into this folder before any tool has run, so it must
  // be made here.
  fs::create_directories(f.path_);
  const std::string rules = f.str() + "/phishscan-rules.txt";
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"phishscan-rules 1\ntext 1 confirm your password\n", ""},
      {"# rules\nphishscan-rules 1\nlink 1 /verify\n", "line 3: unknown rule 'link'"},
      {"phishscan-rules 1\nurl 1 /ok\nurl 256 /verify\n", "line 3: bad verdict '256'"},
      {"phishscan-rules 1\n\npart-kind 1 folder\n", "line 3: bad value"},
      {"text 1 no format line\n", "not a phishscan rules file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::FILE* out = std::fopen(rules.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs(c.text, out);
      // The file must be closed before the tool starts, or the text could still sit in the
      // stream's buffer.
      std::fclose(out);
    }
    const bool good = c.message[0] == '\0';
    // Both build modes check these rules, so each case runs against both tools.
    for (const std::string tool : {ZEP_UPDATE_BUILD, ZEP_BASES_BUILD}) {
      // The counter gives each run a folder of its own, out1 to out10 for five cases and two
      // tools. The check that nothing was written relies on this: a folder left by an accepted run
      // would break it.
      const std::string folder = f.str() + "/out" + std::to_string(++n);
      const std::string errors = f.str() + "/errors.txt";
      const std::string command = Quote(tool) + " --out " + Quote(folder) + " --library " + Quote(ZEP_REFENGINE_PATH) +
                                  " --phishscan " + Quote(ZEP_REFENGINE_PATH) + " --phishscan-rules " + Quote(rules) +
                                  " > /dev/null 2> " + Quote(errors);
      const int status = std::system(command.c_str());
      // The exit code means something only when the program ended by itself and not by a signal.
      ASSERT_TRUE(WIFEXITED(status)) << tool;
      EXPECT_EQ(WEXITSTATUS(status), good ? 0 : 1) << tool;
      const std::string said = ReadText(errors);
      if (good) {
        // A successful build must be silent on standard error.
        EXPECT_EQ(said, "") << tool;
      } else {
        EXPECT_NE(said.find(std::string("phishscan rules: ") + c.message), std::string::npos) << tool << ": " << said;
        EXPECT_FALSE(fs::exists(folder)) << tool << ": something was written";
      }
    }
  }
}

// --help says on standard output what each tool is for and what each option
// means, which date is which, and ends with 0.
TEST(BuilderTools, HelpSaysWhatEachToolAndOptionIsFor) {
  Folder f;
  fs::create_directories(f.path_);
  const std::vector<std::string> common = {"--out DIR", "--library FILE", "--name NAME", "\".dll\"",
                                           "--rules FILE", "--date SECONDS", "seconds since 1970",
                                           "\"Database time\"", "--release-date FILETIME", "--phishscan LIBRARY",
                                           "--phishscan-rules FILE", "--url-lists FILE", "Exit codes"};
  const std::pair<std::string, std::vector<std::string>> tools[] = {
      {ZEP_UPDATE_BUILD, {"usage: zep-update-build", "an update", "zep-update-folder", "--squeezed NAME"}},
      {ZEP_BASES_BUILD, {"usage: zep-bases-build", "compiled bases", "db.fs"}},
  };
  for (const auto& [tool, own] : tools) {
    SCOPED_TRACE(tool);
    const std::string out = f.str() + "/help.txt";
    // Only standard output is kept, so a help text printed to standard error would leave the file
    // empty and fail the checks.
    const int status = std::system((Quote(tool) + " --help > " + Quote(out) + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string help = ReadText(out);
    // A fresh copy for each tool, so what only one of them must say is not expected from the
    // other.
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), own.begin(), own.end());
    // Each text is searched for by itself, so the order of the help is free, but a searched phrase
    // must not be broken over two of its lines.
    for (const std::string& text : expected) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

}  // namespace
