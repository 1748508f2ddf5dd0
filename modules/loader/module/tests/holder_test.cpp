// Holders of the version-2 loader: what they keep, what their last release
// gives back, and the failures while making one.
#include "load_fixture.h"

namespace loader_testing {
namespace {

using zep_engine::loader::EngineBasePaths;
using zep_engine::loader::IZepLoaderV2;
using zep_engine::loader::IZepObjectHolder;

constexpr yra::result_t kOk = zep_engine::loader::kLoaderOk;

class HolderTest : public LoaderTest {
 protected:
  // The base set-up comes first: it opens the module that Create needs and makes the folder
  // WriteBases writes into.
  void SetUp() override {
    LoaderTest::SetUp();
    loader_ = Create<IZepLoaderV2>(zep_engine::loader::kClsidLoaderV2, locator_);
    ASSERT_NE(loader_, nullptr);
    base16_ = U16(WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH)));
    // paths_ points into base16_, so the string is filled first and must not change while paths_
    // is in use. The null working folder leaves the choice to the folder in the records.
    paths_ = EngineBasePaths{base16_.c_str(), nullptr};
  }
  void TearDown() override {
    // The loader has to go before the base class's TearDown, which expects no live object in the
    // module and then closes it.
    if (loader_ != nullptr) loader_->Release();
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
    LoaderTest::TearDown();
  }
  FakeLocator locator_;
  IZepLoaderV2* loader_ = nullptr;
  std::u16string base16_;
  EngineBasePaths paths_{};
};

TEST_F(HolderTest, TwoHoldersOnOneBasesKeepTheLibraryWhileEitherLives) {
  IZepObjectHolder<zep_engine::zep_engine550::IZEPEngine>* h550 = nullptr;
  IZepObjectHolder<zep_engine::IZEPEngine>* hPlain = nullptr;
  ASSERT_EQ(loader_->CreateZepEngine550ObjectHolder(&paths_, &h550), kOk);
  ASSERT_EQ(loader_->CreateZepEngineObjectHolder(&paths_, &hPlain), kOk);
  ASSERT_NE(h550->GetObject(), nullptr);
  EXPECT_EQ(h550->GetObject(), h550->GetObjectPtr());
  // Both holders use the same library, yet each has an object of its own.
  EXPECT_NE(static_cast<void*>(h550->GetObject()), static_cast<void*>(hPlain->GetObject()));
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 2);
  EXPECT_EQ(h550->GetObject()->SetLogLevel(5), 0);

  void* q = nullptr;
  // Id 0 gives the holder itself with a reference added, which the Release below returns.
  EXPECT_EQ(h550->QueryInterface(0, &q), 0);
  EXPECT_EQ(q, h550);
  h550->Release();
  // The holder does not pass the engine's interface id on to its object, and it clears the out
  // pointer when it refuses. The engine is reached through GetObject.
  EXPECT_EQ(h550->QueryInterface(zep_engine::zep_engine550::IZEPEngine::kIid, &q), yra::kInterfaceNotSupported);
  EXPECT_EQ(q, nullptr);

  // The last release of a holder also gives up its object: the live count falls from 2 to 1 while
  // the other holder keeps the library loaded.
  EXPECT_EQ(h550->Release(), 0u);
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 1);
  EXPECT_TRUE(IsLoaded(PROBE_FULL_PATH));
  EXPECT_EQ(hPlain->Release(), 0u);
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 0);
  // The first load's entry was kept when its library refused; it goes with
  // the loader.
  EXPECT_TRUE(IsLoaded(PROBE_FULL_PATH));
  loader_->Release();
  loader_ = nullptr;
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
}

TEST_F(HolderTest, TheLastHolderReleaseCanDestroyTheLoader) {
  IZepObjectHolder<zep_engine::zep_engine531::IZEPEngine>* holder = nullptr;
  ASSERT_EQ(loader_->CreateZepEngine531ObjectHolder(&paths_, &holder), kOk);
  // The answer 1 is the reference the holder has on the loader, so the loader lives on without its
  // creator.
  EXPECT_EQ(loader_->Release(), 1u);  // the holder keeps it
  loader_ = nullptr;
  // A nonzero answer means that the module still has live objects.
  EXPECT_EQ(canUnload_(), 1);
  // This one call ends the holder, its object and the loader, and the library goes with them; the
  // allocator is left with only its owner's reference.
  EXPECT_EQ(holder->Release(), 0u);
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
  EXPECT_EQ(canUnload_(), 0);
  EXPECT_EQ(locator_.allocator.refs(), 1u);
}

TEST_F(HolderTest, ObjectWithoutTheInterfaceIsGivenBackAtOnce) {
  setenv("PROBE_NO_ENGINE_IIDS", "1", 1);
  // The address 1 is a marker and is not dereferenced. Unlike null, it would show a write of null
  // as well as of an object.
  auto* untouched = reinterpret_cast<IZepObjectHolder<zep_engine::IZEPEngine>*>(0x1);
  IZepObjectHolder<zep_engine::IZEPEngine>* holder = untouched;
  EXPECT_EQ(loader_->CreateZepEngineObjectHolder(&paths_, &holder), yra::kInterfaceNotSupported);
  EXPECT_EQ(holder, untouched);
  // The loader is still alive here, so the failed call itself must have unloaded the library.
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
  unsetenv("PROBE_NO_ENGINE_IIDS");
}

TEST_F(HolderTest, FailuresLeaveOutUnchangedAndNothingAlive) {
  auto* untouched = reinterpret_cast<IZepObjectHolder<zep_engine::zep_engine554::IZEPVortel>*>(0x1);
  IZepObjectHolder<zep_engine::zep_engine554::IZEPVortel>* holder = untouched;
  // The probe's object does not answer the Vortel interface.
  EXPECT_EQ(loader_->CreateVortel554ObjectHolder(&paths_, &holder), yra::kInterfaceNotSupported);
  EXPECT_EQ(holder, untouched);
  setenv("PROBE_PARENT_FAIL", "8000004b", 1);
  IZepObjectHolder<zep_engine::IZEPEngine>* engine = nullptr;
  // The parent entry's failure code comes back unchanged, in contrast to the two codes that the
  // last test of this fixture expects to be replaced.
  EXPECT_EQ(loader_->CreateZepEngineObjectHolder(&paths_, &engine), yra::MakeResult(0x8000004B));
  EXPECT_EQ(engine, nullptr);
  unsetenv("PROBE_PARENT_FAIL");
  EXPECT_EQ(loader_->CreateZepEngineObjectHolder(&paths_, nullptr), yra::MakeResult(0xA0000001));
  // Checked while the loader still lives: none of the failed calls above leaves the library to the
  // loader's destruction.
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
}

// The object's answer is the library's: the codes of a refused write of the
// working folder never pass up from it.
TEST_F(HolderTest, TheObjectsAnswerNeverPassesForARefusedWrite) {
  // The first two codes are replaced by 0xA00000C8, while the third passes through as the library
  // gave it.
  const std::pair<const char*, yra::result_t> answers[] = {{"80000045", yra::MakeResult(0xA00000C8)},
                                                           {"80000062", yra::MakeResult(0xA00000C8)},
                                                           {"8000004b", yra::MakeResult(0x8000004B)}};
  for (const auto& [code, answered] : answers) {
    SCOPED_TRACE(code);
    setenv("PROBE_QUERY_FAIL", code, 1);
    IZepObjectHolder<zep_engine::IZEPEngine>* holder = nullptr;
    EXPECT_EQ(loader_->CreateZepEngineObjectHolder(&paths_, &holder), answered);
    EXPECT_EQ(holder, nullptr);
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
    unsetenv("PROBE_QUERY_FAIL");
  }
  // The tracer was not cleared between rounds, so the first round's line is still there. It keeps
  // the library's own code, which the returned result no longer shows.
  EXPECT_TRUE(locator_.tracer.Has("its object's QueryInterface answered 0x80000045", yra::kTraceError));
}

}  // namespace
}  // namespace loader_testing
