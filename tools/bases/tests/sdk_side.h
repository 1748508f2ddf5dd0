// The SDK's side of the engine binding, for tests: the loader module loaded
// by its name rule, the version-2 loader by class and interface id, and one
// engine session with its database, lists and checker.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <platform/dynlib.h>
#include <yra/string.h>
#include <yra/vector.h>

#include "fake_services.h"
#include "zep_engine/engine_api.h"
#include "zep_engine/loader_api.h"
#include "loader/util/utf.h"

namespace sdk_side {

namespace fs = std::filesystem;
using loader_testing::FakeLocator;
using namespace zep_engine;
using zep_engine::loader::IZepLoaderV2;
using zep_engine::loader::IZepObjectHolder;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// Build and temporary paths may hold any UTF-8, not only ASCII.
inline std::u16string U16(const std::string& s) { return zep_loader_utf::Utf8ToUtf16Lenient(s.data(), s.size()); }

inline bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

inline int Anchor() { return 0; }

// The loader module and its version-2 loader, as the SDK's engine holder
// makes them.
class SdkSide : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZEP_REFENGINE_SWITCHES");
    std::random_device rd;
    work_ = fs::temp_directory_path() / ("zep-engine-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(work_ / "tmp");
    fs::create_directories(work_ / "local");
    fs::create_directories(work_ / "service");
    module_ = platform::LoadModule("zep-loader-5-7-0.dll", reinterpret_cast<const void*>(&Anchor));
    ASSERT_NE(module_, nullptr) << platform::LastModuleErrorText();
    auto getFactory = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module_, "yraGetObjectFactory"));
    ASSERT_NE(getFactory, nullptr);
    yra::IObjectFactory* factory = nullptr;
    ASSERT_EQ(getFactory(&locator_, 0x15824474, &factory), 0);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(&locator_, 0xFFB5AC15, &out), 0);
    factory->Release();
    loader_ = static_cast<IZepLoaderV2*>(out);
    bases_ = std::string(ZEP_TESTDATA_DIR) + "/bases/db.fs";
    basesLibrary_ = std::string(ZEP_TESTDATA_DIR) + "/bases/plugins/zep-refengine.so";
  }
  void TearDown() override {
    unsetenv("ZEP_REFENGINE_SWITCHES");
    if (loader_ != nullptr) {
      EXPECT_EQ(loader_->Release(), 0u);
    }
    EXPECT_FALSE(IsLoaded(basesLibrary_));
    if (module_ != nullptr) {
      EXPECT_TRUE(platform::FreeModule(module_));
    }
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // The engine of the bases at `dbPath`; null, with the test failed, when
  // the loader gives none (an EngineSession over null loads nothing).
  IZepObjectHolder<zep_engine550::IZEPEngine>* EngineHolder(const std::string& dbPath) {
    const std::u16string path = U16(dbPath);
    loader::EngineBasePaths paths{path.c_str(), nullptr};
    IZepObjectHolder<zep_engine550::IZEPEngine>* holder = nullptr;
    EXPECT_EQ(loader_->CreateZepEngine550ObjectHolder(&paths, &holder), loader::kLoaderOk)
        << "no engine from the bases at " << dbPath;
    return holder;
  }

  FakeLocator locator_;
  platform::ModuleHandle module_ = nullptr;
  IZepLoaderV2* loader_ = nullptr;
  fs::path work_;
  std::string bases_;
  std::string basesLibrary_;
};

// One loaded engine with its database, checked the way the SDK checks.
// Without a holder (EngineHolder failed the test) nothing is loaded and
// loadResult stays -1, which every caller checks before using the session.
struct EngineSession {
  EngineSession(IZepObjectHolder<zep_engine550::IZEPEngine>* h, const std::string& dbPath) : holder(h) {
    if (holder == nullptr) return;
    engine = holder->GetObject();
    EXPECT_EQ(engine->SetLogLevel(6), 0);
    const std::u16string service = U16(fs::path(dbPath).parent_path().string() + "/service");
    EXPECT_EQ(engine->SetServiceFolder(service.c_str()), 0);
    const std::u16string db = U16(dbPath);
    DatabasePaths paths{db.c_str(), nullptr};
    loadResult = engine->LoadDatabase(0, &paths, &database);
  }
  ~EngineSession() {
    for (IZEPList* l : lists)
      if (l != nullptr) l->Release();
    if (checker != nullptr) checker->Release();
    if (database != nullptr) database->Release();
    if (holder != nullptr) holder->Release();
  }
  // The eight lists in the engine's order, with items per list.
  void MakeLists(const std::vector<std::vector<std::string>>& items) {
    for (std::size_t i = 0; i < 8; ++i) {
      yra::result_t r = 0;
      if (i < 2) r = database->CreateDnsList(0, &lists[i]);
      else if (i < 4) r = database->CreateIpList(0, &lists[i]);
      else if (i < 6) r = database->CreateEmailList(0, &lists[i]);
      else r = database->CreatePhraseList(0, &lists[i]);
      ASSERT_EQ(r, 0);
      if (i >= items.size()) continue;
      for (const std::string& item : items[i]) {
        ASSERT_EQ(lists[i]->AddItem(item.c_str(), 100), 0) << item;
      }
    }
  }
  yra::result_t Check(const std::string& message, const char* mailFrom = "sender@example.org",
                      const std::uint8_t* ipv4 = nullptr) {
    if (checker == nullptr) {
      EXPECT_EQ(database->CreateChecker(0, &checker), 0);
    }
    if (lists[0] == nullptr) MakeLists({});
    EngineEnvelope envelope{};
    if (ipv4 != nullptr) {
      envelope.addressLength = 4;
      std::memcpy(envelope.address, ipv4, 4);
    }
    envelope.clientName = "client.example.org";
    envelope.heloName = "helo.example.org";
    envelope.mailFrom = mailFrom;
    const char* recipients[] = {"rcpt@example.net"};
    envelope.recipients = recipients;
    envelope.recipientCount = 1;
    const CheckOption options[7] = {{1000, 0}, {20, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 0}, {29, 0}};
    CheckParameters parameters{};
    parameters.flags[0] = 1;
    parameters.timeout1 = 5000;
    parameters.optionsBegin = options;
    parameters.optionsEnd = options + 7;
    parameters.optionsLimit = options + 7;
    parameters.lists = lists;
    MessageBlock block{reinterpret_cast<const std::uint8_t*>(message.data()),
                       static_cast<std::uint32_t>(message.size()), 1};
    return checker->Check(&envelope, &block, &parameters);
  }

  IZepObjectHolder<zep_engine550::IZEPEngine>* holder = nullptr;
  zep_engine550::IZEPEngine* engine = nullptr;
  IZEPDatabase* database = nullptr;
  IZEPMessageChecker* checker = nullptr;
  IZEPList* lists[8] = {};
  yra::result_t loadResult = -1;
};

}  // namespace sdk_side
