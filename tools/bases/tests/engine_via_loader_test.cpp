// The reference engine driven the way the SDK drives it: the loader module
// loaded by its name rule, the version-2 loader by class and interface id,
// engine and compiler holders from a bases folder and an update folder made
// by the tools, then real messages through the engine's checker.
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

namespace {

namespace fs = std::filesystem;
using loader_testing::FakeLocator;
using namespace zep_engine;
using zep_engine::loader::IZepLoaderV2;
using zep_engine::loader::IZepObjectHolder;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

int Anchor() { return 0; }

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

  IZepObjectHolder<zep_engine550::IZEPEngine>* EngineHolder(const std::string& dbPath) {
    const std::u16string path = U16(dbPath);
    loader::EngineBasePaths paths{path.c_str(), nullptr};
    IZepObjectHolder<zep_engine550::IZEPEngine>* holder = nullptr;
    EXPECT_EQ(loader_->CreateZepEngine550ObjectHolder(&paths, &holder), loader::kLoaderOk);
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
struct EngineSession {
  EngineSession(IZepObjectHolder<zep_engine550::IZEPEngine>* h, const std::string& dbPath) : holder(h) {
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

  IZepObjectHolder<zep_engine550::IZEPEngine>* holder;
  zep_engine550::IZEPEngine* engine = nullptr;
  IZEPDatabase* database = nullptr;
  IZEPMessageChecker* checker = nullptr;
  IZEPList* lists[8] = {};
  yra::result_t loadResult = -1;
};

const char kCleanMessage[] =
    "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: lunch\r\n\r\n"
    "Menu at https://example.org/menu and http://example.com/x.\r\n";

TEST_F(SdkSide, GtubeIsSpamAndACleanMessageIsNotAndGivesItsUrls) {
  EngineSession s(EngineHolder(bases_), bases_);
  ASSERT_EQ(s.loadResult, 0);
  EXPECT_TRUE(IsLoaded(basesLibrary_));
  std::uint64_t date = 0;
  EXPECT_EQ(s.database->GetDatabaseDate(&date), 0);
  EXPECT_EQ(date, 1700000000u);
  DatabaseVersion version{};
  ASSERT_EQ(s.database->GetVersion(&version), 0);
  EXPECT_EQ(version.major, 5u);
  EXPECT_EQ(version.minor, 7u);
  EXPECT_EQ(version.build, 1u);
  EXPECT_EQ(std::string(version.text.c_str()), "reference rules");
  // The engine traces through the loader's context into the host's tracer.
  EXPECT_TRUE(locator_.tracer.Has("reference engine: database loaded from", 700));

  const std::string spam = std::string("Subject: test\r\n\r\n") + kGtube + "\r\n";
  ASSERT_EQ(s.Check(spam), 0);
  {
    EngineResult result{};
    ASSERT_EQ(s.checker->GetResult(&result), 0);
    EXPECT_EQ(result.verdict, 1u);
    EXPECT_EQ(result.rating, 100u);
    EXPECT_EQ(std::string(result.method.c_str()), "gtube");
    ASSERT_EQ(result.headers.size(), 1u);
    EXPECT_EQ(std::string(result.headers[0].c_str()), "X-ZEP-RefEngine: verdict=spam; rating=100; method=gtube");
  }
  ASSERT_EQ(s.Check(kCleanMessage), 0);
  {
    EngineResult result{};
    ASSERT_EQ(s.checker->GetResult(&result), 0);
    EXPECT_EQ(result.verdict, 0u);
    EXPECT_EQ(result.rating, 0u);
    MessageData data{};
    ASSERT_EQ(s.checker->GetMessageData(&data), 0);
    ASSERT_EQ(data.urls.size(), 2u);
    EXPECT_EQ(std::string(data.urls[0].c_str()), "https://example.org/menu");
    EXPECT_EQ(std::string(data.urls[1].c_str()), "http://example.com/x");
    EXPECT_TRUE(data.first.empty());
    EXPECT_TRUE(data.parts.empty());
  }
  // Phrases of the bases' rules: 60 + 30 reaches "probable".
  ASSERT_EQ(s.Check("Subject: Cheap Pills\r\n\r\nACT NOW"), 0);
  EngineResult result{};
  ASSERT_EQ(s.checker->GetResult(&result), 0);
  EXPECT_EQ(result.verdict, 2u);
  EXPECT_EQ(result.rating, 90u);
}

TEST_F(SdkSide, ListsFromTheSdkDecideFirst) {
  EngineSession s(EngineHolder(bases_), bases_);
  ASSERT_EQ(s.loadResult, 0);
  s.MakeLists({{}, {}, {"192.0.2.0/24"}, {}, {}, {"friend@example.org"}, {"unsubscribe"}, {}});
  const std::uint8_t ip[4] = {192, 0, 2, 7};
  const std::string spam = std::string("Subject: x\r\n\r\n") + kGtube;
  ASSERT_EQ(s.Check(spam, "friend@example.org", ip), 0);
  EngineResult trusted{};
  ASSERT_EQ(s.checker->GetResult(&trusted), 0);
  EXPECT_EQ(trusted.verdict, 5u);
  ASSERT_EQ(s.Check(kCleanMessage, "other@example.org", ip), 0);
  EngineResult black{};
  ASSERT_EQ(s.checker->GetResult(&black), 0);
  EXPECT_EQ(black.verdict, 4u);
  // Items a list cannot hold are refused.
  EXPECT_EQ(s.lists[2]->AddItem("not an address", 0), yra::kInvalidArgument);
}

TEST_F(SdkSide, SwitchesComeOnlyFromTheEnvironmentOrTheBases) {
  EngineSession s(EngineHolder(bases_), bases_);
  ASSERT_EQ(s.loadResult, 0);
  // A message naming a switch changes nothing.
  ASSERT_EQ(s.Check("Subject: x\r\nX-Switch: verdict=1\r\n\r\nswitch verdict=1 ZEP_REFENGINE_SWITCHES=check-fail=1"), 0);
  EngineResult plain{};
  ASSERT_EQ(s.checker->GetResult(&plain), 0);
  EXPECT_EQ(plain.verdict, 0u);

  const std::string dump = (work_ / "dump.bin").string();
  setenv("ZEP_REFENGINE_SWITCHES", ("verdict=6;dump=" + dump).c_str(), 1);
  ASSERT_EQ(s.Check(kCleanMessage), 0);
  EngineResult forced{};
  ASSERT_EQ(s.checker->GetResult(&forced), 0);
  EXPECT_EQ(forced.verdict, 6u);
  EXPECT_EQ(std::string(forced.method.c_str()), "forced");
  std::ifstream in(dump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u + 4 + 104 + 4 + 88);
  EXPECT_EQ(bytes.substr(0, 4), "RDMP");
  EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 1u);           // parameter byte 0
  EXPECT_EQ(static_cast<unsigned char>(bytes[8 + 4 + 104]), 88u);  // envelope size

  setenv("ZEP_REFENGINE_SWITCHES", "check-fail=a0000024", 1);
  EXPECT_EQ(s.Check(kCleanMessage), yra::MakeResult(0xA0000024));
  EngineResult none{};
  EXPECT_EQ(s.checker->GetResult(&none), yra::MakeResult(0x8000006B));
}

TEST_F(SdkSide, CompilerFromTheUpdateBuildsALoadableDatabase) {
  const std::string core = std::string(ZEP_TESTDATA_DIR) + "/update/core";
  const std::u16string upd = U16(core);
  const std::u16string tmp = U16((work_ / "tmp").string());
  loader::EngineUpdatePaths paths{upd.c_str(), tmp.c_str()};
  IZepObjectHolder<IZEPEngineCompiler>* compiler = nullptr;
  ASSERT_EQ(loader_->CreateZepEngineObjectHolderEx(&paths, &compiler), loader::kLoaderOk);
  EXPECT_TRUE(fs::exists(work_ / "tmp" / "zep-refengine.so"));
  IZEPEngineCompiler* c = compiler->GetObject();
  EXPECT_EQ(c->SetLogLevel(5), 0);
  const std::u16string service = U16((work_ / "service").string());
  EXPECT_EQ(c->SetServiceFolder(service.c_str()), 0);
  const std::u16string local = U16((work_ / "local").string());
  const std::u16string db = U16((work_ / "db.fs").string());
  const std::u16string plugins = U16((work_ / "plugins").string());
  CompilePaths folders{upd.c_str(), local.c_str(), tmp.c_str(), db.c_str(), plugins.c_str()};
  std::uint32_t one = 1;
  ASSERT_EQ(c->Compile(0, &folders, &one), 0);
  EXPECT_EQ(compiler->Release(), 0u);
  EXPECT_FALSE(IsLoaded((work_ / "tmp" / "zep-refengine.so").string()));

  ASSERT_TRUE(fs::exists(work_ / "db.fs"));
  ASSERT_TRUE(fs::exists(work_ / "plugins" / "zep-refengine.so"));
  {
    EngineSession s(EngineHolder((work_ / "db.fs").string()), (work_ / "db.fs").string());
    ASSERT_EQ(s.loadResult, 0);
    std::uint64_t date = 0;
    EXPECT_EQ(s.database->GetDatabaseDate(&date), 0);
    EXPECT_EQ(date, 1700000500u);
    EXPECT_TRUE(IsLoaded((work_ / "plugins" / "zep-refengine.so").string()));
    ASSERT_EQ(s.Check(std::string("Subject: t\r\n\r\n") + kGtube), 0);
    EngineResult r{};
    ASSERT_EQ(s.checker->GetResult(&r), 0);
    EXPECT_EQ(r.verdict, 1u);
  }
  EXPECT_FALSE(IsLoaded((work_ / "plugins" / "zep-refengine.so").string()));

  // A compile over a broken update fails and keeps the database.
  const std::u16string empty = U16((work_ / "local").string());
  CompilePaths broken{empty.c_str(), local.c_str(), tmp.c_str(), db.c_str(), plugins.c_str()};
  IZepObjectHolder<IZEPEngineCompiler>* again = nullptr;
  ASSERT_EQ(loader_->CreateZepEngineObjectHolderEx(&paths, &again), loader::kLoaderOk);
  EXPECT_EQ(again->GetObject()->Compile(0, &broken, &one), yra::MakeResult(0x8000004C));
  again->Release();
  EXPECT_TRUE(fs::exists(work_ / "db.fs"));
}

TEST_F(SdkSide, VortelComponentStartsAndAsksForRestarts) {
  const std::u16string path = U16(bases_);
  loader::EngineBasePaths paths{path.c_str(), nullptr};
  IZepObjectHolder<zep_engine554::IZEPVortel>* holder = nullptr;
  ASSERT_EQ(loader_->CreateVortel554ObjectHolder(&paths, &holder), loader::kLoaderOk);
  zep_engine554::IZEPVortel* vortel = holder->GetObject();
  EXPECT_EQ(vortel->SetLogLevel(3), 0);
  VortelStartParams params{yra::string16_t(path.c_str()), yra::string16_t(u"service"), yra::string16_t(u"plugins")};
  std::uint32_t state = 0;
  ASSERT_EQ(vortel->Start(&params, &state), 0);
  EXPECT_EQ(state, 1u);
  std::uint8_t needed = 7;
  ASSERT_EQ(vortel->IsRestartNeeded(&needed), 0);
  EXPECT_EQ(needed, 0u);
  setenv("ZEP_REFENGINE_SWITCHES", "restart-needed=1", 1);
  ASSERT_EQ(vortel->IsRestartNeeded(&needed), 0);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(vortel->Stop(), 0);
  holder->Release();

  // The quarantine component is not provided by this engine.
  loader::IZepObjectHolder<quarantine::IZEPQuarantine>* q = nullptr;
  EXPECT_EQ(loader_->CreateQuarantineObjectHolder(&paths, &q), yra::kNotImplemented);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
