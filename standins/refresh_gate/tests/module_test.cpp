// The update stand-in modules as loaded binaries: their two exports, the
// classes they offer and their live-object counts.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <updater/update_library.h>
#include <yra/object.h>
#include <yra/text.h>

#include "digest.h"
#include "manifest.h"

namespace {

namespace fs = std::filesystem;

// The link /proc/self/exe leads to the running test binary, so modules are found beside it
// whatever the working directory is.
fs::path BuildFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Loads one module and holds it open for the life of the object. The code of the objects it hands
// out lives in that library, so a test releases them before its Module goes out of scope. When
// loading fails, all three fields stay null.
class Module {
 public:
  // A bare name is a module of the build folder.
  explicit Module(const fs::path& name) {
    // An absolute `name` replaces the left side of the `/` operator, which is how a copy of the
    // module outside the build folder is loaded through the same constructor.
    const std::string path = (BuildFolder() / name).string();
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. RTLD_LOCAL keeps
    // the exports out of the global scope, as the modules use the same two export names.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    lookup = reinterpret_cast<yraGetObjectFactoryFn>(::dlsym(handle_, "yraGetObjectFactory"));
    canUnload = reinterpret_cast<yraCanUnloadModuleFn>(::dlsym(handle_, "yraCanUnloadModule"));
  }
  ~Module() {
    if (handle_) ::dlclose(handle_);
  }
  void* handle_ = nullptr;
  yraGetObjectFactoryFn lookup = nullptr;
  yraCanUnloadModuleFn canUnload = nullptr;
};

// Makes an object in two steps: the module gives the class factory, the factory gives the object.
// `*r` holds the code of the last step reached. A non-null result carries a reference that the
// caller must release, and the module's lookup pointer must already be set.
void* Create(Module& m, std::uint32_t clsid, std::uint32_t iid, yra::result_t* r) {
  yra::IObjectFactory* factory = nullptr;
  *r = m.lookup(nullptr, clsid, &factory);
  if (yra::Failed(*r)) return nullptr;
  void* out = nullptr;
  *r = factory->CreateInstance(nullptr, iid, &out);
  // Released whether or not the creation worked, so that a refused interface does not leave the
  // factory alive.
  factory->Release();
  return out;
}

// For each row the unload answer goes from 0 to 1 and back to 0 around the life of a single
// object, which ties the live count to that object.
TEST(RefreshModules, OfferTheirClassesAndCountObjects) {
  struct Case {
    const char* module;
    std::uint32_t clsid;
    // The interface asked of CreateInstance. The row with 0 names no particular interface and
    // still expects an object.
    std::uint32_t iid;
  } cases[] = {
      {"refresh_gate.so", update::kClsidGateSettings, update::kIidGateSettings},
      {"refresh_gate.so", update::kClsidGateSources, update::kIidGateSources},
      {"refresh_gate.so", update::kClsidTargetFilter, update::kIidTargetFilterProvider},
      {"refresh_gate.so", update::kClsidGatePublished, 0},
      {"refresh_gate.so", update::kClsidTaskFactory, update::kIidBasesUpdateFactory},
      {"refresh_gate.so", update::kClsidTaskFactory, update::kIidUpdaterSettingsSink},
      {"refresh_gate.so", update::kClsidReleaseDateFactory, update::kIidReleaseDateFactory},
      {"refresh_info.so", update::kClsidUpdateMetadata, update::kIidUpdateMetadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.clsid));
    Module m(c.module);
    ASSERT_NE(m.handle_, nullptr) << ::dlerror();
    ASSERT_NE(m.lookup, nullptr);
    ASSERT_NE(m.canUnload, nullptr);
    EXPECT_EQ(m.canUnload(), 0);
    yra::result_t r = 0;
    // Whatever interface the row asked for, the pointer is used as plain IObject, since the test
    // calls just QueryInterface and Release on it.
    auto* object = static_cast<yra::IObject*>(Create(m, c.clsid, c.iid, &r));
    ASSERT_EQ(r, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m.canUnload(), 1);
    // Starts as a non-null marker, so the null check below proves that the refused query cleared
    // it.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(0x12345678u, &other), yra::kInterfaceNotSupported);
    EXPECT_EQ(other, nullptr);
    object->Release();
    // The creation's reference was the last one: releasing it must destroy the object and bring
    // the answer back to 0.
    EXPECT_EQ(m.canUnload(), 0);
  }
}

TEST(RefreshModules, RefuseUnknownClassesAndInterfaces) {
  for (const char* name : {"refresh_gate.so", "refresh_info.so"}) {
    Module m(name);
    ASSERT_NE(m.handle_, nullptr) << ::dlerror();
    // Another non-null marker: the refused lookup has to overwrite it with null.
    yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(1);
    EXPECT_EQ(m.lookup(nullptr, 0x11111111u, &factory), yra::kNotImplemented);
    EXPECT_EQ(factory, nullptr);
    // The class is unknown here too, yet the code is the one for a bad argument, so the out
    // pointer must be checked before the class id.
    EXPECT_EQ(m.lookup(nullptr, 0x11111111u, nullptr), yra::kInvalidArgument);
    // The mangled name of an internal function, refresh::Sha256Hex with a pointer and a length.
    // Finding it would mean that hidden symbols leak out of the module.
    EXPECT_EQ(::dlsym(m.handle_, "_ZN7refresh9Sha256HexB5cxx11EPKvm"), nullptr) << "nothing else exported";
  }
  Module gate("refresh_gate.so");
  yra::result_t r = 0;
  // Both ids are known to the module but belong to different classes, so the lookup succeeds and
  // the refusal comes from CreateInstance.
  EXPECT_EQ(Create(gate, update::kClsidGateSettings, update::kIidGateSources, &r), nullptr);
  EXPECT_EQ(r, yra::kInterfaceNotSupported);
  EXPECT_EQ(gate.canUnload(), 0) << "a refused query leaves no object behind";
}

TEST(RefreshModules, TaskBeforeSettingsIsRefused) {
  Module gate("refresh_gate.so");
  yra::result_t r = 0;
  // Fetched directly, without going through the settings sink as MakeFactory does, so this factory
  // has no settings.
  auto* factory = static_cast<update::IBasesUpdateTaskFactory*>(
      Create(gate, update::kClsidTaskFactory, update::kIidBasesUpdateFactory, &r));
  ASSERT_NE(factory, nullptr);
  update::BasesUpdateOptions options;
  update::IUpdateTask* task = reinterpret_cast<update::IUpdateTask*>(1);
  EXPECT_EQ(factory->CreateTask(&options, &task), yra::kNotInitialized);
  EXPECT_EQ(task, nullptr);
  // The factory still has no settings, but null options give the argument error: arguments are
  // checked before the settings.
  EXPECT_EQ(factory->CreateTask(nullptr, &task), yra::kInvalidArgument);
  factory->Release();
  EXPECT_EQ(gate.canUnload(), 0);
}

// A fresh folder of this test only, with the control file the stand-in reads.
class ControlledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // `pattern` holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "refresh_module_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ZEP_REFRESH_CONTROL", (root_ / "control.txt").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZEP_REFRESH_CONTROL");
    fs::remove_all(root_);
  }
  // Replaces the whole control file but keeps the log line, so SetControl("") drops every other
  // key while calls go on being logged. The temporary stream closes at the end of the statement,
  // so the file is complete on return.
  void SetControl(const std::string& lines) {
    std::ofstream(root_ / "control.txt") << "log=" << (root_ / "calls.log").string() << "\n" << lines << "\n";
  }
  // Reads the log afresh on each call. A log that does not exist yet gives an empty list, which
  // lets a test poll it.
  std::vector<std::string> CallLines() {
    std::ifstream in(root_ / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path root_;
};

// A task factory of `gate` that has its settings.
template <class Factory>
Factory* MakeFactory(Module& gate, std::uint32_t iid, const update::UpdaterSettings& settings) {
  yra::result_t r = 0;
  auto* sink = static_cast<update::IUpdaterSettingsSink*>(
      Create(gate, update::kClsidTaskFactory, update::kIidUpdaterSettingsSink, &r));
  if (sink == nullptr) return nullptr;
  void* factory = nullptr;
  // The interface is queried from the very object that took the settings. A second creation would
  // give a factory without them.
  if (sink->SetSettings(&settings) != 0 || sink->QueryInterface(iid, &factory) != 0) factory = nullptr;
  // Drops the reference from Create. On success the one from QueryInterface keeps the object alive
  // for the caller.
  sink->Release();
  // The cast is unchecked, so callers must pass the `iid` that belongs to `Factory`.
  return static_cast<Factory*>(factory);
}

TEST_F(ControlledRun, ADelayHoldsTheTaskAfterSayingSo) {
  Module gate("refresh_gate.so");
  ASSERT_NE(gate.handle_, nullptr) << ::dlerror();
  // The second key gives another task a value that is no number; it must not disturb the 150 ms
  // hold of this one.
  SetControl("delay.selfupdate=150\ndelay.update=x\n");
  update::UpdaterSettings settings;
  auto* factory = MakeFactory<update::ISelfUpdateTaskFactory>(gate, update::kIidSelfUpdateFactory, settings);
  ASSERT_NE(factory, nullptr);
  update::SelfUpdateOptions options;
  update::IUpdateTask* task = nullptr;
  ASSERT_EQ(factory->CreateTask(&options, &task), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(task->Update(nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  task->Release();
  factory->Release();

  std::vector<std::string> lines = CallLines();
  // The line count stands for "not found", as it is one past the last valid index.
  std::size_t delay = lines.size(), update = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "Delay\ttask=selfupdate\tms=150") delay = i;
    // A prefix match, because the rest of the line holds further fields.
    if (lines[i].rfind("Update\ttask=selfupdate", 0) == 0) update = i;
  }
  ASSERT_LT(delay, lines.size()) << "the hold is announced";
  EXPECT_LT(delay, update) << "before the task's own line";
  EXPECT_EQ(gate.canUnload(), 0);
}

// A test ends a long hold by taking its key out of the control file: the task
// goes on at once instead of at the end of the hold.
TEST_F(ControlledRun, ADelayEndsWhenItsKeyLeavesTheControlFile) {
  Module gate("refresh_gate.so");
  ASSERT_NE(gate.handle_, nullptr) << ::dlerror();
  // 3600000 ms is an hour, far beyond the 60 seconds this test waits, so the hold cannot run out
  // by itself in that time.
  SetControl("delay.selfupdate=3600000\n");
  update::UpdaterSettings settings;
  auto* factory = MakeFactory<update::ISelfUpdateTaskFactory>(gate, update::kIidSelfUpdateFactory, settings);
  ASSERT_NE(factory, nullptr);
  update::SelfUpdateOptions options;
  update::IUpdateTask* task = nullptr;
  ASSERT_EQ(factory->CreateTask(&options, &task), 0);
  // -1 means that Update has not returned. It is atomic because the worker thread writes it while
  // this thread polls.
  std::atomic<yra::result_t> result{-1};
  std::thread run([&] { result = task->Update(nullptr); });
  const auto held = [&] {
    for (const std::string& line : CallLines())
      if (line == "Delay\ttask=selfupdate\tms=3600000") return true;
    return false;
  };
  // One deadline covers both waits below: time spent waiting for the announcement is taken from
  // the wait for the end.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(held()) << "the hold is announced";
  EXPECT_EQ(result.load(), -1) << "the task is held";
  SetControl("");
  while (result.load() == -1 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool ended = result.load() != -1;
  EXPECT_TRUE(ended) << "the hold did not end with its key";
  if (!ended) {
    // Nothing here can end the hold: leave without waiting an hour.
    std::fflush(nullptr);
    // Joining would block for the rest of the hold, and destroying a joinable std::thread
    // terminates the program. _Exit runs no destructors and need not flush streams, hence the
    // flush before it.
    std::_Exit(1);
  }
  run.join();
  EXPECT_EQ(result.load(), 1);
  task->Release();
  factory->Release();
  EXPECT_EQ(gate.canUnload(), 0);
}

// The update servers are a setting beside the module: a copy of the module in
// a folder of its own reads the list there, tries the mirrors in order and
// installs from the first that has an update.
TEST_F(ControlledRun, UpdatesFromTheServersListedBesideTheModule) {
  ::unsetenv("ZEP_REFRESH_SERVERS");
  const fs::path install = root_ / "program";
  fs::create_directories(install);
  // The module looks for its list in its own folder, so the copy gets a list that the build folder
  // never sees.
  fs::copy_file(BuildFolder() / "refresh_gate.so", install / "refresh_gate.so");
  // The second mirror has an update; the first has none (no manifest).
  fs::create_directories(root_ / "mirrors" / "empty");
  const fs::path mirror = root_ / "mirrors" / "full";
  fs::create_directories(mirror / "core");
  std::ofstream(mirror / "core" / "rules.dat") << "R1";
  refresh::Manifest manifest;
  manifest.releaseDate = 1000;
  // The entry has to agree with the file written above: component "core", 2 bytes, the digest of
  // "R1".
  manifest.files.push_back({"core", 2, refresh::Sha256Hex("R1"), "rules.dat"});
  std::ofstream(mirror / "manifest.txt") << refresh::FormatManifest(manifest);
  SetControl("");

  update::UpdaterSettings settings;
  settings.sources.push_back(update::UpdateSource{});  // kind 2, the servers
  const std::string core = (root_ / "bases" / "core").string(), data = (root_ / "bases" / "data").string();
  ASSERT_EQ(yra::text::Utf8RangeToWide(core.data(), core.data() + core.size(), settings.baseFolder), 0);
  ASSERT_EQ(yra::text::Utf8RangeToWide(data.data(), data.data() + data.size(), settings.dataFolder), 0);

  const std::string list = (install / "refresh_servers.txt").string();
  struct Case {
    const char* list;  // null: no list file
    yra::result_t result;
    std::string detail;  // what the call log (and the host's log) says why
  } cases[] = {
      {nullptr, update::kResultNetworkError, "no update servers: the update-server list " + list + " is missing"},
      {"# nothing but a comment\n\n", update::kResultNetworkError,
       "no update servers: the update-server list " + list + " names no server"},
      {"https://updates.example.com/\n", update::kResultNetworkError, "no network in this library"},
      {"../mirrors/empty\r\n  # the next one has it\n  ../mirrors/full  \n", 0, ""},
  };
  // The order of the rows matters. The row without a list must run before a list is written, and
  // the successful row comes last because the file it installs stays for the rest of the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(no file)");
    // Relative entries count from the folder of the list: "../mirrors/full" in root/program leads
    // to root/mirrors/full. The last row also mixes in a carriage return, an indented comment and
    // spaces around an entry.
    if (c.list) std::ofstream(install / "refresh_servers.txt") << c.list;
    Module gate(install / "refresh_gate.so");
    ASSERT_NE(gate.handle_, nullptr) << ::dlerror();
    auto* factory = MakeFactory<update::IBasesUpdateTaskFactory>(gate, update::kIidBasesUpdateFactory, settings);
    ASSERT_NE(factory, nullptr);
    update::BasesUpdateOptions options;
    update::IUpdateTask* task = nullptr;
    ASSERT_EQ(factory->CreateTask(&options, &task), 0);
    EXPECT_EQ(task->Update(nullptr), c.result);
    task->Release();
    factory->Release();
    EXPECT_EQ(fs::exists(root_ / "bases" / "core" / "rules.dat"), c.result == 0);
    if (!c.detail.empty()) {
      // The log grows from row to row, so the last matching line is the one this row wrote.
      std::string last;
      for (const std::string& line : CallLines())
        if (line.rfind("Update\ttask=update", 0) == 0) last = line;
      // The closing tab makes the whole field match, so a longer detail with the same beginning
      // fails.
      EXPECT_NE(last.find("detail=" + c.detail + "\t"), std::string::npos) << last;
    }
  }
  bool toldWhere = false;
  for (const std::string& line : CallLines())
    toldWhere |= line.find("servers_file=" + (install / "refresh_servers.txt").string()) != std::string::npos;
  EXPECT_TRUE(toldWhere) << "the call log names the list it read";
}

}  // namespace
