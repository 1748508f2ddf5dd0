#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/dynlib.h>
#include <platform/errors.h>
#include <zep_testing/noexec_folder.h>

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

// What a failed load says of its cause, as a child process of the test
// reports it: the last error, the errno of a refusal, the loader's text.
struct LoadAnswer {
  bool loaded = false;
  std::uint32_t error = 0;
  int refused = -1;
  int written = -1;
  std::string text;
};

LoadAnswer TryLoad(const std::string& path, bool throughFile) {
  LoadAnswer answer;
  platform::SetLastError(0);
  void* module = nullptr;
  if (throughFile) {
    platform::ModuleFileLoad how;
    module = platform::LoadModuleFile(path, nullptr, &how);
    answer.refused = how.refused_error;
    answer.written = how.write_error;
  } else {
    module = platform::LoadModule(path, nullptr);
  }
  answer.loaded = module != nullptr;
  answer.error = platform::GetLastError();
  answer.text = platform::LastModuleErrorText();
  if (module != nullptr) platform::FreeModule(module);
  return answer;
}

std::string Describe(const LoadAnswer& a) {
  return std::string(a.loaded ? "loaded" : "failed") + " error=" + std::to_string(a.error) +
         " refused=" + std::to_string(a.refused) + " written=" + std::to_string(a.written) + " text=" + a.text;
}

// A module the folder may hold is not a module: its failure is the module's
// (a bad image), never the folder's, and the loader's words stay for traces.
TEST(LoadModuleFile, AFileThatIsNoModuleIsABadImageNotARefusal) {
  TempFolder folder;
  { std::ofstream(folder.path() + "/text.so") << "not an ELF image at all, only words"; }
  std::string head;
  {
    std::ifstream in(ANSWER_1_MODULE, std::ios::binary);
    head.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(head.size(), 200u);
  { std::ofstream(folder.path() + "/cut.so", std::ios::binary) << head.substr(0, 100); }
  { std::ofstream(folder.path() + "/empty.so"); }
  fs::copy_file(NEEDS_MISSING_MODULE, folder.path() + "/needs.so");
  for (const char* name : {"text.so", "cut.so", "empty.so", "needs.so"}) {
    for (const bool throughFile : {false, true}) {
      SCOPED_TRACE(std::string(name) + (throughFile ? " LoadModuleFile" : " LoadModule"));
      const LoadAnswer a = TryLoad(folder.path() + "/" + name, throughFile);
      EXPECT_FALSE(a.loaded);
      EXPECT_EQ(a.error, platform::kErrorBadExeFormat) << Describe(a);
      if (throughFile) {
        EXPECT_EQ(a.refused, 0) << Describe(a);
      }
      EXPECT_FALSE(a.text.empty());
    }
  }
  EXPECT_NE(TryLoad(folder.path() + "/needs.so", false).text.find("platform_test_defined_nowhere"), std::string::npos);

  // A file that may not be read is refused by its folder, whatever it holds
  // (the super-user reads it all the same).
  fs::copy_file(ANSWER_1_MODULE, folder.path() + "/unreadable.so");
  ASSERT_EQ(::chmod((folder.path() + "/unreadable.so").c_str(), 0), 0);
  if (::geteuid() != 0) {
    const LoadAnswer a = TryLoad(folder.path() + "/unreadable.so", true);
    EXPECT_FALSE(a.loaded);
    EXPECT_EQ(a.error, platform::kErrorAccessDenied) << Describe(a);
    EXPECT_EQ(a.refused, EACCES) << Describe(a);
  }
}

// Runs `body` in a child process whose `folder` refuses executable mappings
// (a "noexec" mount, or the seam that answers as one where no mount is
// permitted): the child writes its lines to a pipe, the parent gets them.
std::string InAFolderThatRefusesExecution(const std::string& folder, bool tryMount,
                                          const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe[0]);
    const zep_testing::NoExecutionSetUp setUp = zep_testing::RefuseExecutionIn(folder, tryMount);
    std::string report;
    if (setUp.how == zep_testing::NoExecution::kFailed)
      report = std::string("set-up failed: ") + setUp.step + ": " + std::strerror(setUp.error);
    else
      report = std::string(setUp.how == zep_testing::NoExecution::kNoexecMount ? "mount" : "seccomp") + "\n" + body();
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "\nchild ended badly";
  return report;
}

// A module in a folder that refuses to map code for execution (mounted
// "noexec") fails as the folder's refusal: access denied, with the EPERM of
// the refused mapping and the loader's words, for a load by path and one
// through LoadModuleFile alike. A file there that is no module is still a
// bad image. On a machine that permits no mount, the seam that refuses the
// mappings the same way stands in; the seam is also tried on every machine.
TEST(LoadModuleFile, AModuleInAFolderThatRefusesExecutionIsTheFoldersRefusal) {
  for (const bool tryMount : {true, false}) {
    SCOPED_TRACE(tryMount ? "a noexec mount where permitted" : "the seam");
    TempFolder folder;
    const std::string path = folder.path();
    const std::string report = InAFolderThatRefusesExecution(path, tryMount, [&] {
      fs::copy_file(ANSWER_1_MODULE, path + "/engine.so");
      { std::ofstream(path + "/text.so") << "not an ELF image"; }
      std::string lines;
      for (const bool throughFile : {false, true}) {
        for (const char* name : {"engine.so", "text.so"}) {
          const LoadAnswer a = TryLoad(path + "/" + name, throughFile);
          lines += std::string(name) + (throughFile ? " file: " : " path: ") + Describe(a) + "\n";
        }
      }
      return lines;
    });
    SCOPED_TRACE(report);
    ASSERT_TRUE(report.rfind("mount\n", 0) == 0 || report.rfind("seccomp\n", 0) == 0);
    if (!tryMount) {
      EXPECT_EQ(report.rfind("seccomp\n", 0), 0u);
    }
    const std::string denied = "failed error=" + std::to_string(platform::kErrorAccessDenied);
    const std::string bad = "failed error=" + std::to_string(platform::kErrorBadExeFormat);
    EXPECT_NE(report.find("engine.so path: " + denied + " refused=-1 written=-1 text=" + path +
                          "/engine.so: failed to map segment"),
              std::string::npos);
    EXPECT_NE(report.find("engine.so file: " + denied + " refused=" + std::to_string(EPERM) + " written=0 text=" +
                          path + "/engine.so: failed to map segment"),
              std::string::npos);
    EXPECT_NE(report.find("text.so path: " + bad), std::string::npos);
    EXPECT_NE(report.find("text.so file: " + bad + " refused=0 written=0"), std::string::npos);
    EXPECT_EQ(report.find("child ended badly"), std::string::npos);
  }
}

// The copy of a module is made under a name nobody can plant ahead: names
// planted for the numbers an older build drew one after the other from 1
// (files, a module among them, links, FIFOs) neither stop the copies nor
// are loaded, opened or removed, and no copy stays.
TEST(LoadModuleFile, NamesPlantedUnderTheCopyPrefixAreSkippedAndNeverLoaded) {
  TempFolder folder;
  const std::string path = folder.path() + "/engine.so";
  fs::copy_file(ANSWER_1_MODULE, path);
  platform::ModuleFileLoad how;
  void* first = platform::LoadModuleFile(path, nullptr, &how);
  ASSERT_NE(first, nullptr) << platform::LastModuleErrorText();
  fs::copy_file(ANSWER_2_MODULE, folder.path() + "/new");
  fs::rename(folder.path() + "/new", path);

  fs::create_directories(folder.path() + "/aside");
  const std::string victim = folder.path() + "/aside/victim";
  { std::ofstream(victim) << "not for the copy"; }
  const std::string stem = folder.path() + "/" + platform::kModuleCopyPrefix + std::to_string(::getpid()) + ".";
  std::vector<std::string> planted;
  for (int n = 0; n <= 160; ++n) {
    const std::string name = stem + std::to_string(n);
    if (n % 4 == 0) {
      ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
    } else if (n % 4 == 1) {
      ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    } else if (n % 4 == 2) {
      fs::copy_file(ANSWER_1_MODULE, name);  // a module that answers 1
    } else {
      std::ofstream(name) << "planted";
    }
    planted.push_back(fs::path(name).filename().string());
  }
  planted.push_back("aside");
  planted.push_back("engine.so");
  std::sort(planted.begin(), planted.end());

  std::vector<void*> copies;
  for (int i = 0; i < 5; ++i) {
    void* module = platform::LoadModuleFile(path, nullptr, &how);
    ASSERT_NE(module, nullptr) << platform::LastModuleErrorText();
    EXPECT_TRUE(how.from_copy);
    EXPECT_EQ(how.write_error, 0);
    EXPECT_EQ(AnswerOf(module), 2) << "the file written, never a planted one";
    copies.push_back(module);
  }
  EXPECT_EQ(NamesIn(folder.path()), planted);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not for the copy");
  for (void* module : copies) EXPECT_TRUE(platform::FreeModule(module));
  EXPECT_TRUE(platform::FreeModule(first));
}

}  // namespace
