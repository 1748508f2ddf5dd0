#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/dynlib.h>
#include <platform/errors.h>

namespace {

namespace fs = std::filesystem;

// The shared library that holds the C math functions: a real module on every
// machine, and an anchor whose folder is known.
std::string MathLibraryPath() {
  Dl_info info{};
  double (*cosine)(double) = &::cos;
  if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::canonical(info.dli_fname).string();
}

const void* MathAnchor() {
  double (*cosine)(double) = &::cos;
  return reinterpret_cast<const void*>(cosine);
}

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/zep_dynlib_XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Anchor() { return 0; }

TEST(ModuleNameRule, DllBecomesSoAndBareNamesSitBesideTheBinary) {
  const std::string here = platform::ModuleFolderOf(reinterpret_cast<const void*>(&Anchor));
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(fs::path(here), fs::canonical("/proc/self/exe").parent_path());
  const void* anchor = reinterpret_cast<const void*>(&Anchor);
  EXPECT_EQ(platform::ResolveModulePath("ratingcore.dll", anchor), here + "/ratingcore.so");
  EXPECT_EQ(platform::ResolveModulePath("qm_service.DLL", anchor), here + "/qm_service.so");
  EXPECT_EQ(platform::ResolveModulePath("plain.so", anchor), here + "/plain.so");
  EXPECT_EQ(platform::ResolveModulePath("/opt/x/engine.dll", anchor), "/opt/x/engine.so");
  EXPECT_EQ(platform::ResolveModulePath("sub\\engine.dll", anchor), "sub/engine.so");
  EXPECT_EQ(platform::ResolveModulePath("", anchor), "");
  EXPECT_EQ(platform::ResolveModulePath(".dll", anchor), here + "/.so");
  // The file a module name loads, as the writers of module files name it.
  EXPECT_EQ(platform::ModuleFileName("engine.dll"), "engine.so");
  EXPECT_EQ(platform::ModuleFileName("Engine.DlL"), "Engine.so");
  EXPECT_EQ(platform::ModuleFileName("engine.so"), "engine.so");
  EXPECT_EQ(platform::ModuleFileName("engine"), "engine");
  EXPECT_EQ(platform::ModuleFileName("dll"), "dll");
}

TEST(ModuleNameRule, BareNameFallsBackToTheLibPrefixedFile) {
  const void* anchor = reinterpret_cast<const void*>(&Anchor);
  const std::string here = platform::ModuleFolderOf(anchor);
  ASSERT_FALSE(here.empty());
  const std::string tag = std::to_string(::getpid());
  const std::string onlyPrefixed = "fallback-" + tag;
  const std::string both = "both-" + tag;
  const std::vector<std::string> files = {here + "/lib" + onlyPrefixed + ".so", here + "/" + both + ".so",
                                          here + "/lib" + both + ".so"};
  for (const std::string& f : files) std::ofstream(f) << "x";
  // Only "lib" + name exists: that file.
  EXPECT_EQ(platform::ResolveModulePath(onlyPrefixed + ".dll", anchor), here + "/lib" + onlyPrefixed + ".so");
  // The name's own file wins when both exist.
  EXPECT_EQ(platform::ResolveModulePath(both + ".dll", anchor), here + "/" + both + ".so");
  // Neither exists: the name's own file, so the failure names it.
  EXPECT_EQ(platform::ResolveModulePath("absent-" + tag + ".dll", anchor), here + "/absent-" + tag + ".so");
  // A name with a folder never gets the prefix.
  EXPECT_EQ(platform::ResolveModulePath(here + "/" + onlyPrefixed + ".dll", anchor), here + "/" + onlyPrefixed + ".so");
  for (const std::string& f : files) fs::remove(f);
}

TEST(LoadModule, ByFullPathAndByBareNameBesideTheAnchor) {
  const std::string path = MathLibraryPath();
  ASSERT_FALSE(path.empty());
  void* byPath = platform::LoadModule(path, nullptr);
  ASSERT_NE(byPath, nullptr) << platform::LastModuleErrorText();
  auto cosine = reinterpret_cast<double (*)(double)>(platform::FindSymbol(byPath, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  // A bare name resolves in the folder of the anchor's binary, never the
  // current folder or the search path.
  void* bare = platform::LoadModule(fs::path(path).filename().string(), MathAnchor());
  ASSERT_NE(bare, nullptr) << platform::LastModuleErrorText();
  EXPECT_TRUE(platform::FreeModule(bare));
  EXPECT_TRUE(platform::FreeModule(byPath));
}

TEST(LoadModule, DllNameLoadsTheSoFile) {
  TempFolder folder;
  fs::copy_file(MathLibraryPath(), folder.path() + "/mathcopy.so");
  void* module = platform::LoadModule(folder.path() + "/mathcopy.dll", nullptr);
  ASSERT_NE(module, nullptr) << platform::LastModuleErrorText();
  EXPECT_NE(platform::FindSymbol(module, "sin"), nullptr);
  EXPECT_TRUE(platform::FreeModule(module));
}

TEST(LoadModule, AFailureIsDescribedByTheFileThisPlatformLoadsItsFolderAndTheReason) {
  TempFolder folder;
  { std::ofstream(folder.path() + "/junk.so") << "not an ELF image"; }
  const std::string mathFolder = fs::path(MathLibraryPath()).parent_path().string();
  struct Case {
    std::string name;
    const void* anchor;
    std::string file, folder, reason;
  } cases[] = {
      {"bundle_reader.dll", MathAnchor(), "bundle_reader.so", mathFolder, "no such module"},
      {"qm_service.DLL", MathAnchor(), "qm_service.so", mathFolder, "no such module"},
      {folder.path() + "/missing.dll", nullptr, "missing.so", folder.path(), "no such module"},
      {folder.path() + "\\missing.dll", nullptr, "missing.so", folder.path(), "no such module"},
      {folder.path() + "/junk.so", nullptr, "junk.so", folder.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(platform::LoadModule(c.name, c.anchor), nullptr);
    const platform::ModuleLoadFailure failure = platform::DescribeModuleLoadFailure(c.name, c.anchor);
    EXPECT_EQ(failure.file, c.file);
    EXPECT_EQ(failure.folder, c.folder);
    if (!c.reason.empty()) {
      EXPECT_EQ(failure.reason, c.reason);
    } else {
      // The loader's own words, without the path in front.
      EXPECT_FALSE(failure.reason.empty());
      EXPECT_EQ(failure.reason.find(c.folder), std::string::npos) << failure.reason;
    }
  }
  EXPECT_EQ(platform::ModuleFileName("ratingcore.dll"), "ratingcore.so");
  EXPECT_EQ(platform::ModuleFileName("core/phishscan.dll"), "core/phishscan.so");
  EXPECT_EQ(platform::ModuleFileName("libzepsdk.so"), "libzepsdk.so");
}

TEST(LoadModule, FailuresSetTheLastError) {
  platform::SetLastError(0);
  EXPECT_EQ(platform::LoadModule("", reinterpret_cast<const void*>(&Anchor)), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);

  EXPECT_EQ(platform::LoadModule("no_such_module_here.dll", reinterpret_cast<const void*>(&Anchor)), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);

  // Not found through the current folder either.
  TempFolder folder;
  fs::copy_file(MathLibraryPath(), folder.path() + "/incwd.so");
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  EXPECT_EQ(platform::LoadModule("incwd.dll", reinterpret_cast<const void*>(&Anchor)), nullptr);
  fs::current_path(before);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);

  // A file that is not a module.
  { std::ofstream(folder.path() + "/junk.so") << "not an ELF image"; }
  EXPECT_EQ(platform::LoadModule(folder.path() + "/junk.so", nullptr), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorBadExeFormat);
  EXPECT_FALSE(platform::LastModuleErrorText().empty());

  void* math = platform::LoadModule(MathLibraryPath(), nullptr);
  ASSERT_NE(math, nullptr);
  EXPECT_EQ(platform::FindSymbol(math, "yraGetObjectFactory"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorProcNotFound);
  EXPECT_EQ(platform::FindSymbol(nullptr, "cos"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
  EXPECT_TRUE(platform::FreeModule(math));
  EXPECT_FALSE(platform::FreeModule(nullptr));
}

int AnswerOf(void* module) {
  auto answer = reinterpret_cast<int (*)()>(platform::FindSymbol(module, "platform_test_answer"));
  return answer != nullptr ? answer() : -1;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file written anew (renamed over, as an update writes one) under the path
// of a module that is still loaded: the system hands back the loaded module
// for the path, LoadModuleFile the file's own code, from a copy that does not
// stay. The file as it is gives the module already loaded from it.
TEST(LoadModuleFile, AFileWrittenAnewUnderALoadedModulesPathRunsItsOwnCode) {
  TempFolder folder;
  const std::string path = folder.path() + "/engine.so";
  fs::copy_file(ANSWER_1_MODULE, path);
  platform::ModuleFileLoad how;
  void* first = platform::LoadModuleFile(path, nullptr, &how);
  ASSERT_NE(first, nullptr) << platform::LastModuleErrorText();
  EXPECT_FALSE(how.from_copy);
  EXPECT_EQ(AnswerOf(first), 1);
  void* again = platform::LoadModuleFile(path, nullptr, &how);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(how.from_copy);

  fs::copy_file(ANSWER_2_MODULE, folder.path() + "/new");
  fs::rename(folder.path() + "/new", path);
  void* byName = platform::LoadModule(path, nullptr);
  EXPECT_EQ(byName, first) << "the system hands back the module loaded under the path";
  void* second = platform::LoadModuleFile(path, nullptr, &how);
  ASSERT_NE(second, nullptr) << platform::LastModuleErrorText();
  EXPECT_TRUE(how.from_copy);
  EXPECT_EQ(how.write_error, 0);
  EXPECT_EQ(AnswerOf(second), 2);
  EXPECT_EQ(NamesIn(folder.path()), std::vector<std::string>{"engine.so"});

  // Once the older module is gone the path loads the file itself.
  for (void* module : {first, again, byName}) EXPECT_TRUE(platform::FreeModule(module));
  void* third = platform::LoadModuleFile(path, nullptr, &how);
  ASSERT_NE(third, nullptr) << platform::LastModuleErrorText();
  EXPECT_FALSE(how.from_copy);
  EXPECT_EQ(AnswerOf(third), 2);
  for (void* module : {second, third}) EXPECT_TRUE(platform::FreeModule(module));
  EXPECT_EQ(NamesIn(folder.path()), std::vector<std::string>{"engine.so"});
}

}  // namespace
