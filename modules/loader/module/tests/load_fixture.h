// The loader module loaded for real, with bases and updates written into a
// fresh folder per test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <yra/object.h>

#include "fake_services.h"
#include "loader/records/plugin_info_builder.h"
#include "loader/records/plugin_records.h"
#include "zep/fsh1_writer.h"
#include "zep/sqze_writer.h"
#include "zep_engine/engine_api.h"
#include "zep_engine/engine_context.h"
#include "zep_engine/loader_api.h"
#include "loader/util/utf.h"

namespace loader_testing {

using zep_engine::loader::PluginEntrySpec;
using zep_engine::loader::PluginItemSpec;
namespace fs = std::filesystem;

// Build and temporary paths may hold any UTF-8, not only ASCII.
inline std::u16string U16(const std::string& s) { return zep_loader_utf::Utf8ToUtf16Lenient(s.data(), s.size()); }

// The extra parentheses around the first iterator keep the line from being parsed as a function
// declaration. A file that cannot be opened gives an empty vector.
inline std::vector<std::uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True while the library at `path` is loaded in this process.
inline bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only when the library is already loaded, but that handle counts as
  // a reference. Without the dlclose the probe itself would keep the library loaded.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// An exported function of a loaded library, or null.
template <class F>
F ProbeEntry(const std::string& path, const char* name) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto f = reinterpret_cast<F>(dlsym(h, name));
  // The handle is closed before the pointer is returned, so the function may be called only while
  // someone else keeps the library loaded.
  dlclose(h);
  return f;
}

// Gives -1 when the library is not loaded or lacks the entry, which tells that case from 0 live
// objects.
inline int ProbeLive(const std::string& path) {
  auto f = ProbeEntry<int (*)()>(path, "probe_live");
  return f != nullptr ? f() : -1;
}

// Opens the module anew for each test and demands at the end that no object is left. A derived
// fixture calls this SetUp before its own steps and this TearDown after releasing its loader.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("zep-loadermod-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    module_ = dlopen(LOADER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    getFactory_ = reinterpret_cast<yraGetObjectFactoryFn>(dlsym(module_, "yraGetObjectFactory"));
    canUnload_ = reinterpret_cast<yraCanUnloadModuleFn>(dlsym(module_, "yraCanUnloadModule"));
    ASSERT_NE(getFactory_, nullptr);
    ASSERT_NE(canUnload_, nullptr);
    // A test that stops at a failed ASSERT skips its own unsetenv, so the switches are cleared
    // here before the next one starts.
    for (const char* v : {"PROBE_FACTORY_FAIL", "PROBE_CREATE_FAIL", "PROBE_PARENT_FAIL", "PROBE_NO_ENGINE_IIDS", "PROBE_QUERY_FAIL",
                          "PROBE_KEEP_LOADED"})
      unsetenv(v);
  }
  void TearDown() override {
    // Must run before dlclose, because canUnload_ points into the module.
    EXPECT_EQ(canUnload_(), 0) << "a loader object outlived its test";
    if (module_ != nullptr) dlclose(module_);
    // With an error code, remove_all reports a failed clean-up without throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Takes a factory for the class, makes one object with it and releases the factory. The caller
  // owns the one reference returned; null comes with a recorded failure.
  template <class I>
  I* Create(yra::clsid_t clsid, FakeLocator& locator) {
    yra::IObjectFactory* factory = nullptr;
    EXPECT_EQ(getFactory_(&locator, clsid, &factory), 0);
    if (factory == nullptr) return nullptr;
    void* out = nullptr;
    EXPECT_EQ(factory->CreateInstance(&locator, I::kIid, &out), 0);
    factory->Release();
    // Valid because the factory was asked for I::kIid, so the void pointer already is the address
    // of that interface.
    return static_cast<I*>(out);
  }

  // A bases file naming `library` in `folder` (the working-folder entry is
  // left out when folder is empty).
  std::string WriteBases(const std::string& name, const std::string& folder, const std::string& library) {
    std::vector<PluginEntrySpec> entries;
    if (!folder.empty()) entries.push_back(PluginEntrySpec::WorkingDir(folder));
    entries.push_back(PluginEntrySpec::Library(
        {PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader), PluginItemSpec::UnsqueezeName(library)}));
    return WriteBasesWith(name, entries);
  }
  std::string WriteBasesWith(const std::string& name, const std::vector<PluginEntrySpec>& entries) {
    return WriteSection(name, zep_engine::loader::EncodePluginInfo(entries));
  }
  // Writes a storage with a single section, whose bytes may be invalid plugin information: the
  // tests of undecodable bases use it directly.
  std::string WriteSection(const std::string& name, const std::vector<std::uint8_t>& data) {
    const std::string path = (dir_ / name).string();
    EXPECT_EQ(zep::fsh1::WriteFile(path, 1, {zep::fsh1::Section{zep::fsh1::kPluginInfoSection, data}}), 0);
    return path;
  }

  // Removed with all it contains in TearDown, so a library loaded from here has to be unloaded
  // within the test.
  fs::path dir_;
  void* module_ = nullptr;
  yraGetObjectFactoryFn getFactory_ = nullptr;
  yraCanUnloadModuleFn canUnload_ = nullptr;
};

// For "/a/b/lib.so" this gives "/a/b" without a closing separator, and NameOf gives "lib.so".
inline std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
inline std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace loader_testing
