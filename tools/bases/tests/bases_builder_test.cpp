// The bases and update builders: what they write, read back with the
// loader's own readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "loader/fstorage/fstorage.h"
#include "loader/records/plugin_records.h"
#include "loader/sqz/sqz.h"
#include "zep/bases_builder.h"
#include "loader/util/utf.h"

namespace {

namespace fs = std::filesystem;

// One shell word, whatever the path holds (spaces, quotes).
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::u16string U16(const std::string& s) { return zep_loader_utf::Utf8ToUtf16Lenient(s.data(), s.size()); }

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zep-bases-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path_;
};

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
  EXPECT_EQ(Section(db, 0x400001), "phrase 10 x\n");
  EXPECT_EQ(Section(db, 0x400002), "1234");
  EXPECT_TRUE(fs::exists(f.path_ / "plugins" / "zep-refengine.so"));
  EXPECT_EQ(fs::file_size(f.path_ / "plugins" / "zep-refengine.so"), fs::file_size(ZEP_REFENGINE_PATH));

  const std::string records = Section(db, 0x300001);
  nbx::PluginInfoList list(zep_default_allocator());
  ASSERT_EQ(list.Read(records.data(), records.size()).status, 0);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(Text(list[0].p_workingDir()), (f.path_ / "plugins").string());
  nbx::ZepDllInfoItems items(zep_default_allocator());
  ASSERT_TRUE(zep_engine::loader::FindLoaderDllInfo(list, items));
  std::string unpacked;
  std::uint32_t major = 0;
  for (const nbx::ZepDllInfoItem& item : items.items()) {
    if (item.p_unsqueezeName() != nullptr) unpacked = Text(item.p_unsqueezeName());
    if (item.p_loaderMajorVersion() != nullptr) major = *item.p_loaderMajorVersion();
  }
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
  EXPECT_EQ(FirstRecord((f.path_ / "data.set.idn.qbf").string()), "zep-refengine-updates 1700000500");
  std::string library;
  ASSERT_TRUE(zep::bases::ReadFile(ZEP_REFENGINE_PATH, &library));
  EXPECT_EQ(FirstRecord((f.path_ / "zep-refengine.so.qbf").string()), library);
  std::string rules;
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
  EXPECT_EQ(squeezed, "zep-refengine.so.qbf");
}

TEST(Builders, RefuseNamesWithFoldersAndMissingInput) {
  Folder f;
  std::string error;
  zep::bases::BasesOptions b;
  b.folder = f.str();
  b.library = ZEP_REFENGINE_PATH;
  b.libraryName = "../escape.so";
  EXPECT_NE(zep::bases::BuildBases(b, &error), 0);
  b.libraryName = "ok.so";
  b.library = f.str() + "/missing.so";
  EXPECT_NE(zep::bases::BuildBases(b, &error), 0);
  zep::bases::UpdateOptions u;
  u.folder = f.str();
  u.library = ZEP_REFENGINE_PATH;
  u.squeezedName = "sub/x.qbf";
  EXPECT_NE(zep::bases::BuildUpdate(u, &error), 0);
  EXPECT_FALSE(fs::exists(f.path_ / "escape.so"));
}

TEST(BuilderTools, ExitCodes) {
  Folder f;
  const std::string bases = Quote(ZEP_BASES_BUILD) + " --out " + Quote(f.str() + "/b") + " --library " +
                            Quote(ZEP_REFENGINE_PATH) + " --rules " + Quote(ZEP_REFERENCE_RULES) +
                            " --date 42 > /dev/null 2>&1";
  EXPECT_EQ(std::system(bases.c_str()), 0);
  EXPECT_EQ(Section(f.str() + "/b/db.fs", 0x400002), "42");
  const std::string update = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/u") + " --library " +
                             Quote(ZEP_REFENGINE_PATH) + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(update.c_str()), 0);
  EXPECT_TRUE(fs::exists(f.path_ / "u" / "ubllist_win.set.qbf"));
  const std::string usage = Quote(ZEP_BASES_BUILD) + " --out > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(usage.c_str())), 2);
  const std::string missing = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/m") + " --library " +
                              Quote(f.str() + "/none.so") + " > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 1);

  // URL lists from a file: written when good, exit code 1 when a line or the
  // file is bad. Any bytes do for the library here.
  const std::string library = f.str() + "/engine.so";
  const std::string listFile = f.str() + "/lists.txt";
  auto write = [](const std::string& path, const char* text) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text, out);
    std::fclose(out);
  };
  write(library, "engine");
  const std::pair<const char*, int> lists[] = {{"black key a.example\n", 0}, {"black key A.example\n", 1}};
  for (const auto& [text, code] : lists) {
    write(listFile, text);
    const std::string folder = f.str() + "/l" + std::to_string(code);
    const std::string build = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(folder) + " --library " + Quote(library) +
                              " --url-lists " + Quote(listFile) + " > /dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(build.c_str())), code) << text;
    EXPECT_EQ(fs::exists(folder + "/mrx.set"), code == 0) << text;
  }
  const std::string noLists = Quote(ZEP_UPDATE_BUILD) + " --out " + Quote(f.str() + "/n") + " --library " +
                              Quote(library) + " --url-lists " + Quote(f.str() + "/none.txt") + " > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(noLists.c_str())), 1);
}

}  // namespace
