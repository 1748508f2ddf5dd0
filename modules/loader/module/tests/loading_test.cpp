// Loading engine libraries through the version-1 loader: records, names,
// entry points, failures after the load, giving objects back.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <yra/result.h>
#include <zep_testing/noexec_folder.h>

#include "load_fixture.h"

namespace loader_testing {
namespace {

using zep_engine::loader::EngineBasePaths;
using zep_engine::loader::EngineUpdatePaths;
using zep_engine::loader::IZepLoader;

constexpr yra::result_t kOk = zep_engine::loader::kLoaderOk;

// Each test starts with one version-1 loader and one locator. A test that releases the loader
// itself must set loader_ to null, or TearDown releases it a second time.
class V1Test : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    loader_ = Create<IZepLoader>(zep_engine::loader::kClsidLoaderV1, locator_);
    ASSERT_NE(loader_, nullptr);
  }
  void TearDown() override {
    if (loader_ != nullptr) loader_->Release();
    loader_ = nullptr;
    // Destroying the loader has to unload what it still held. This is checked before the base
    // class closes the module.
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
    LoaderTest::TearDown();
  }
  // The UTF-16 path is kept in a member so that the pointer in `paths` stays valid through the
  // call. A null workingDir makes the loader use the folder from the records.
  yra::result_t CreateFrom(const std::string& bases, yra::IObject** out, const char16_t* workingDir = nullptr) {
    base16_ = U16(bases);
    EngineBasePaths paths{base16_.c_str(), workingDir};
    return loader_->CreateEngine(&paths, out);
  }

  FakeLocator locator_;
  IZepLoader* loader_ = nullptr;
  std::u16string base16_;
};

TEST_F(V1Test, LoadsTheLibraryTheRecordsNameAndIntroducesTheObject) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  yra::IObject* object = nullptr;
  ASSERT_EQ(CreateFrom(bases, &object), kOk);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(IsLoaded(PROBE_FULL_PATH));
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 1);
  EXPECT_TRUE(locator_.tracer.Has(std::string("Loading library: ") + PROBE_FULL_PATH, 800));
  // The parent is the loader's own interface; the context is the module's.
  EXPECT_EQ(ProbeEntry<yra::IObject* (*)()>(PROBE_FULL_PATH, "probe_last_parent")(),
            static_cast<yra::IObject*>(loader_));
  // Going through void* takes the address exactly as the loader returned it, with no adjustment
  // between classes.
  auto* engine = static_cast<zep_engine::zep_engine550::IZEPEngine*>(static_cast<void*>(object));
  EXPECT_EQ(engine->SetLogLevel(3), 0);
  const zep_engine::EngineContext* ctx =
      ProbeEntry<const zep_engine::EngineContext* (*)()>(PROBE_FULL_PATH, "probe_last_context")();
  ASSERT_NE(ctx, nullptr);
  // This loader is the module's only one, so the shared context names the services of this test's
  // locator.
  EXPECT_EQ(ctx->tracer, static_cast<yra::ITracer*>(&locator_.tracer));
  ASSERT_NE(ctx->allocator, nullptr);
  void* block = ctx->allocator->alloc(ctx->allocator->context, 32);
  EXPECT_NE(block, nullptr);
  ctx->allocator->free(ctx->allocator->context, block);
  // Engine lines reach the host's tracer with the level map.
  ctx->trace(3, u"engine says hello", 17);
  // The engine's level 3 reaches the host as 500.
  EXPECT_TRUE(locator_.tracer.Has("engine says hello", 500));

  // The library had one object only, so giving it back also unloads the library while the loader
  // lives on.
  EXPECT_EQ(loader_->DestroyEngine(object), kOk);
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
}

TEST_F(V1Test, WorkingFolderFromTheCallerWinsAndSeparatorsAreKept) {
  const std::string folder = FolderOf(PROBE_FULL_PATH);
  // The folder in the records does not exist, so a load can succeed only through the caller's
  // folder.
  const std::string bases = WriteBases("db.fs", "/nonexistent/folder", NameOf(PROBE_FULL_PATH));
  // A folder without a closing separator gets a "/" before the name. One that ends in "/" or "\"
  // is joined as it stands, and the trace shows that spelling.
  for (const std::string& dir : {folder, folder + "/", folder + "\\"}) {
    yra::IObject* object = nullptr;
    locator_.tracer.clear();
    ASSERT_EQ(CreateFrom(bases, &object, U16(dir).c_str()), kOk);
    EXPECT_TRUE(locator_.tracer.Has(std::string("Loading library: ") + dir + (dir == folder ? "/" : "") +
                                    NameOf(PROBE_FULL_PATH)));
    // An object made by CreateEngine is accepted by DestroyVortel too: the Destroy methods are not
    // tied to the Create method that made the object.
    EXPECT_EQ(loader_->DestroyVortel(object), kOk);
  }
  // Without the caller's folder the record's folder is used, and fails.
  yra::IObject* object = nullptr;
  EXPECT_TRUE(yra::Failed(CreateFrom(bases, &object)));
  EXPECT_EQ(object, nullptr);
}

TEST_F(V1Test, RecordProblemsGiveTheirCodes) {
  const std::string folder = FolderOf(PROBE_FULL_PATH);
  struct Case {
    const char* what;
    std::vector<PluginEntrySpec> entries;
    yra::result_t code;
    const char* trace;
  };
  // Six of the seven cases share the code 0xA00000CB, so the trace text is what tells a missing
  // kind, a missing folder and an unacceptable name apart. An empty working folder has a code of
  // its own.
  const Case cases[] = {
      {"no loader kind",
       {PluginEntrySpec::WorkingDir(folder),
        PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kVotrel),
                                  PluginItemSpec::UnsqueezeName(NameOf(PROBE_FULL_PATH))})},
       yra::MakeResult(0xA00000CB), "No information about ZEP-Engine plugin"},
      {"no working folder",
       {PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader),
                                  PluginItemSpec::UnsqueezeName(NameOf(PROBE_FULL_PATH))})},
       yra::MakeResult(0xA00000CB), "No information about ZEP-Engine plugin working dir"},
      {"name climbs out",
       {PluginEntrySpec::WorkingDir(folder + "/sub"),
        PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader),
                                  PluginItemSpec::UnsqueezeName("../" + NameOf(PROBE_FULL_PATH))})},
       yra::MakeResult(0xA00000CB), "Invalid ZEP-Engine plugin library name"},
      {"name with a folder",
       {PluginEntrySpec::WorkingDir("/"),
        PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader),
                                  PluginItemSpec::UnsqueezeName(std::string(PROBE_FULL_PATH).substr(1))})},
       yra::MakeResult(0xA00000CB), "Invalid ZEP-Engine plugin library name"},
      {"no library name",
       {PluginEntrySpec::WorkingDir(folder), PluginEntrySpec::Library({PluginItemSpec::Kind(5)})},
       yra::MakeResult(0xA00000CB), "Invalid ZEP-Engine plugin library name"},
      {"dot name",
       {PluginEntrySpec::WorkingDir(folder),
        PluginEntrySpec::Library({PluginItemSpec::Kind(5), PluginItemSpec::UnsqueezeName("..")})},
       yra::MakeResult(0xA00000CB), "Invalid ZEP-Engine plugin library name"},
      {"empty working folder",
       {PluginEntrySpec::WorkingDir(""),
        PluginEntrySpec::Library({PluginItemSpec::Kind(5), PluginItemSpec::UnsqueezeName(NameOf(PROBE_FULL_PATH))})},
       yra::MakeResult(0xA0000003), "Empty ZEP-Engine plugin working dir"},
  };
  for (const Case& c : cases) {
    locator_.tracer.clear();
    const std::string bases = WriteBasesWith("db.fs", c.entries);
    // A marker that is not dereferenced. These failures are found before any library is loaded,
    // and the out pointer must then keep its old value.
    yra::IObject* object = reinterpret_cast<yra::IObject*>(0x1);
    EXPECT_EQ(CreateFrom(bases, &object), c.code) << c.what;
    EXPECT_EQ(object, reinterpret_cast<yra::IObject*>(0x1)) << c.what;
    EXPECT_TRUE(locator_.tracer.Has(c.trace, 300)) << c.what;
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH)) << c.what;
  }
}

TEST_F(V1Test, BrokenOrMissingBasesAndNullArguments) {
  yra::IObject* object = nullptr;
  // The storage is well formed and only the section's three bytes cannot be decoded, so the code
  // differs from that of a file that cannot be opened.
  const std::string corrupt = WriteSection("corrupt.fs", {0x01, 0x05, 0x01});
  EXPECT_EQ(CreateFrom(corrupt, &object), yra::MakeResult(0xA0000002));
  EXPECT_TRUE(locator_.tracer.Has("Error while extract plugin info from base", 300));
  // No bases file at all (a first start, before anything was compiled) gets
  // the answer of a file that cannot be opened, traced at debug level only;
  // a file that is there but unusable is an error, as is a folder.
  WriteAll(dir_ / "garbage.fs", {'n', 'o', 't', ' ', 'F', 'S', 'H', '1'});
  fs::create_directories(dir_ / "folder.fs");
  // The flag says that the file is absent. All three cases return the same code, and only the
  // trace level differs: 800 for the absent file, 300 for the two that exist.
  const std::pair<std::string, bool> unopened[] = {
      {"missing.fs", true}, {"garbage.fs", false}, {"folder.fs", false}};
  for (const auto& [name, absent] : unopened) {
    SCOPED_TRACE(name);
    locator_.tracer.clear();
    EXPECT_EQ(CreateFrom((dir_ / name).string(), &object), yra::MakeResult(0xA0000007));
    EXPECT_TRUE(locator_.tracer.Has("Error while extract plugin info from base", absent ? 800 : 300));
    EXPECT_EQ(locator_.tracer.Has("fstorage_connect: FSTORAGE_ERROR_OPEN", 300), !absent);
    if (absent) {
      // Smaller numbers are more severe, so no line of this round may be an error.
      for (const TraceLine& line : locator_.tracer.lines()) EXPECT_GT(line.level, 300) << line.text;
    }
  }

  EXPECT_EQ(loader_->CreateEngine(nullptr, &object), yra::MakeResult(0xA0000001));
  // Complete bases, so that the null out pointer is the only reason left for the next call to
  // fail.
  const std::u16string path = U16(WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH)));
  EngineBasePaths paths{path.c_str(), nullptr};
  EXPECT_EQ(loader_->CreateEngine(&paths, nullptr), yra::MakeResult(0xA0000001));
  // The record itself is given and only its path is null. This is found later, when the path is
  // converted, and so leaves a trace line.
  EngineBasePaths nopath{nullptr, nullptr};
  EXPECT_EQ(loader_->CreateEngine(&nopath, &object), yra::MakeResult(0xA0000001));
  EXPECT_TRUE(locator_.tracer.Has("Error during basePath string conversion", 300));
  EXPECT_EQ(loader_->DestroyEngine(nullptr), yra::MakeResult(0xA0000001));
}

// The records are in order and the folder exists; only the library is absent. The platform's error
// then comes back wrapped as a result instead of one of the loader's own codes.
TEST_F(V1Test, MissingLibraryGivesThePlatformCode) {
  const std::string bases = WriteBases("db.fs", dir_.string(), "absent.so");
  yra::IObject* object = nullptr;
  const yra::result_t r = CreateFrom(bases, &object);
  EXPECT_EQ(r, yra::ResultFromWin32Error(126));
  EXPECT_EQ(object, nullptr);
  // The line is written even though the load failed, so the trace names the full path that was
  // tried.
  EXPECT_TRUE(locator_.tracer.Has("Loading library: " + (dir_ / "absent.so").string(), 800));
}

// The "Loading library" line and the final check together show that the library was loaded and
// then let go by the failing call, since the loader is still alive.
TEST_F(V1Test, LibraryWithoutParentEntryIsUnloadedAgain) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_NOPARENT_PATH), NameOf(PROBE_NOPARENT_PATH));
  yra::IObject* object = nullptr;
  EXPECT_EQ(CreateFrom(bases, &object), yra::MakeResult(0xA00000C8));
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(locator_.tracer.Has("Loading library: ", 800));
  EXPECT_FALSE(IsLoaded(PROBE_NOPARENT_PATH));
}

TEST_F(V1Test, FailureAfterTheLoadUndoesEverything) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  // The three stages that follow a load, in order: getting the factory, creating the object and
  // handing it its parent. A failure at a later stage has more to undo.
  const char* switches[] = {"PROBE_FACTORY_FAIL", "PROBE_CREATE_FAIL", "PROBE_PARENT_FAIL"};
  for (const char* name : switches) {
    setenv(name, "80000046", 1);
    // The marker shows that the out pointer is cleared here. Once a library has been loaded, a
    // failure leaves null, whereas a failure in the records leaves the old value.
    yra::IObject* object = reinterpret_cast<yra::IObject*>(0x1);
    EXPECT_EQ(CreateFrom(bases, &object), yra::kInvalidArgument) << name;
    EXPECT_EQ(object, nullptr) << name;
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH)) << name;
    unsetenv(name);
  }
}

// Out of space and access denied say that the working folder refused one of
// the loader's own writes, which keeps the set of bases in use. The library
// comes with the set: whatever it answers is the set's failure, and the
// trace says which of its calls failed.
TEST_F(V1Test, ALibrarysAnswerNeverPassesForARefusedWrite) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  struct Call {
    const char* switchName;
    const char* traced;
  };
  const Call calls[] = {{"PROBE_FACTORY_FAIL", "its factory entry answered 0x"},
                        {"PROBE_CREATE_FAIL", "its factory's CreateInstance answered 0x"},
                        {"PROBE_PARENT_FAIL", "its parent entry answered 0x"}};
  struct Answer {
    const char* code;
    yra::result_t loaderAnswers;
  };
  // The two codes that stand for a refused write are replaced by 0xA00000C8 and the third is
  // passed on. With three calls to fail, this gives nine rounds.
  const Answer answers[] = {{"80000045", yra::MakeResult(0xA00000C8)},
                            {"80000062", yra::MakeResult(0xA00000C8)},
                            {"80004005", yra::MakeResult(0x80004005)}};
  for (const Call& call : calls) {
    for (const Answer& answer : answers) {
      SCOPED_TRACE(std::string(call.switchName) + "=" + answer.code);
      setenv(call.switchName, answer.code, 1);
      yra::IObject* object = nullptr;
      EXPECT_EQ(CreateFrom(bases, &object), answer.loaderAnswers);
      EXPECT_EQ(object, nullptr);
      // The trace has to carry the library's own code, since the returned result no longer shows
      // it after a replacement.
      EXPECT_TRUE(locator_.tracer.Has(std::string(call.traced) + answer.code, yra::kTraceError));
      unsetenv(call.switchName);
    }
  }
}

// The records name the library as it was published ("engine.dll"); the
// file here is "engine.so", and a name is judged by that file's name, as
// the unpack that wrote the file judged it: 252 bytes and ".dll" are 255
// bytes once named ".so", which every folder takes.
TEST_F(V1Test, ARecordsLibraryNameIsJudgedAsTheFileItNames) {
  const std::string stem(252, 'n');
  // The file on disk has a name of 252 + 3 = 255 bytes, while the records below give one of 256.
  fs::copy_file(PROBE_FULL_PATH, dir_ / (stem + ".so"));
  const std::string bases = WriteBases("db.fs", dir_.string(), stem + ".dll");
  yra::IObject* object = nullptr;
  ASSERT_EQ(CreateFrom(bases, &object), kOk);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(loader_->DestroyEngine(object), kOk);
  // One byte more is past what a folder entry takes once named ".so".
  const std::string longer = WriteBases("db2.fs", dir_.string(), stem + "n.dll");
  // Here the stem has 253 bytes, so the name is 253 + 3 = 256 bytes as ".so" and is refused as a
  // bad name before a file is looked for.
  EXPECT_EQ(CreateFrom(longer, &object), yra::MakeResult(0xA00000CB));
}

TEST_F(V1Test, ObjectOfAnotherLoaderIsNeitherFoundNorReleased) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  IZepLoader* other = Create<IZepLoader>(zep_engine::loader::kClsidLoaderV1, locator_);
  ASSERT_NE(other, nullptr);
  // The paths are built by hand because CreateFrom works on loader_, and this object must belong
  // to the other loader.
  base16_ = U16(bases);
  EngineBasePaths paths{base16_.c_str(), nullptr};
  yra::IObject* object = nullptr;
  ASSERT_EQ(other->CreateEngine(&paths, &object), kOk);
  // Each loader finds only the objects it made itself. The live count below shows that the refused
  // call released nothing.
  EXPECT_EQ(loader_->DestroyEngine(object), yra::MakeResult(0xA00000CC));
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 1);
  EXPECT_EQ(other->DestroyQuarantine(object), kOk);
  // The answer 0 shows that no reference to the second loader is left; one left over would fail
  // the live-object check in TearDown.
  EXPECT_EQ(other->Release(), 0u);
}

TEST_F(V1Test, RefusedUnloadKeepsTheLibraryUntilTheLoaderGoes) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  // Makes the probe library refuse to be unloaded when it is asked.
  setenv("PROBE_KEEP_LOADED", "1", 1);
  yra::IObject* object = nullptr;
  ASSERT_EQ(CreateFrom(bases, &object), kOk);
  // The call succeeds although the library stays: giving the object back and unloading the library
  // are separate matters, and only the first decides the result.
  EXPECT_EQ(loader_->DestroyEngine(object), kOk);
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 0);
  EXPECT_TRUE(IsLoaded(PROBE_FULL_PATH));
  // Giving the same pointer back again finds nothing.
  EXPECT_EQ(loader_->DestroyEngine(object), yra::MakeResult(0xA00000CC));
  unsetenv("PROBE_KEEP_LOADED");
  // The entry kept after the refusal is freed together with the loader.
  loader_->Release();
  loader_ = nullptr;
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
}

TEST_F(V1Test, LibraryWithoutUnloadQueryStaysUntilTheLoaderGoes) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_NOUNLOAD_PATH), NameOf(PROBE_NOUNLOAD_PATH));
  yra::IObject* object = nullptr;
  ASSERT_EQ(CreateFrom(bases, &object), kOk);
  // A library that cannot be asked is treated like one that refuses: the object is released and
  // the library is kept.
  EXPECT_EQ(loader_->DestroyEngine(object), kOk);
  EXPECT_TRUE(IsLoaded(PROBE_NOUNLOAD_PATH));
  loader_->Release();
  loader_ = nullptr;
  EXPECT_FALSE(IsLoaded(PROBE_NOUNLOAD_PATH));
}

TEST_F(V1Test, DestroyingTheLoaderReleasesObjectsAndFreesLibrariesWithoutAsking) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  yra::IObject* a = nullptr;
  yra::IObject* b = nullptr;
  // Two creations from the same bases give two objects in one library, as the live count of 2
  // shows.
  ASSERT_EQ(CreateFrom(bases, &a), kOk);
  ASSERT_EQ(CreateFrom(bases, &b), kOk);
  EXPECT_EQ(ProbeLive(PROBE_FULL_PATH), 2);
  // Nothing was given back before this release, so the loader has to release both objects and then
  // free the library. `a` and `b` must not be used afterwards.
  loader_->Release();
  loader_ = nullptr;
  EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH));
  // The references held by the loader and by the shared context have both been returned.
  EXPECT_EQ(locator_.tracer.refs(), 1u);
}

TEST_F(V1Test, RunningOutOfMemoryAnywhereIsAFailureCodeNeverAnException) {
  const std::string bases = WriteBases("db.fs", FolderOf(PROBE_FULL_PATH), NameOf(PROBE_FULL_PATH));
  bool succeeded = false;
  bool sawCaughtZepError = false;
  // Round n lets n allocator calls succeed and fails those after them, so the failure moves one
  // call further each round until a load succeeds. The limit of 200 ends the loop if none does.
  for (int budget = 0; budget < 200 && !succeeded; ++budget) {
    // Call numbers run on from round to round, so they are set back for the budget to count from
    // this load's first call.
    locator_.allocator.calls = 0;
    locator_.allocator.failFrom = budget;
    locator_.tracer.clear();
    yra::IObject* object = nullptr;
    const yra::result_t r = CreateFrom(bases, &object);
    // Lifted before the checks, so that DestroyEngine below does not run under the limit.
    locator_.allocator.failFrom = -1;
    if (r == kOk) {
      succeeded = true;
      EXPECT_EQ(loader_->DestroyEngine(object), kOk);
    } else {
      EXPECT_EQ(object, nullptr) << budget;
      // The reader's codes (2 undecodable, 3 no memory, 7 not opened) or a
      // caught exception (3).
      EXPECT_TRUE(r == yra::MakeResult(0xA0000002) || r == yra::MakeResult(0xA0000003) ||
                  r == yra::MakeResult(0xA0000007))
          << std::hex << r;
      if (locator_.tracer.Has("Exception in (zep_engine::loader::CZepLoaderBase::CreateFromBase), content "
                              "(ZEP_ERROR_NO_MEMORY)",
                              300))
        sawCaughtZepError = true;
    }
    // Holds for both outcomes: a failed load leaves nothing loaded, and the successful one has
    // just been given back.
    EXPECT_FALSE(IsLoaded(PROBE_FULL_PATH)) << budget;
  }
  // Without this check the test would also pass if each of the 200 rounds failed.
  EXPECT_TRUE(succeeded);
  // Shows that at least one round failed through a thrown error that was caught, and not only
  // through returned codes.
  EXPECT_TRUE(sawCaughtZepError);
}

// --- updates ----------------------------------------------------------------

class UpdateTest : public V1Test {
 protected:
  // An update folder whose list names `squeezed` (holding the probe library
  // under `unpacked`).
  std::string WriteUpdate(const std::vector<PluginItemSpec>& items, const std::string& squeezedFile,
                          bool corrupt = false) {
    const fs::path upd = dir_ / "upd";
    fs::create_directories(upd);
    fs::create_directories(dir_ / "tmp");
    // The list has a library entry only. No working folder is recorded, because an update is
    // loaded from the temporary folder the caller names.
    const auto list = zep_engine::loader::EncodePluginInfo({PluginEntrySpec::Library(items)});
    WriteAll(upd / "ubllist_win.set.qbf", zep::sqze::Squeeze({zep::sqze::FileEntry{"list", list}}));
    std::vector<std::uint8_t> packed = zep::sqze::Squeeze({zep::sqze::FileEntry{"lib", ReadAll(PROBE_FULL_PATH)}});
    // Flips a single bit in the middle, leaving the file's name and size as they were, so only the
    // unpacking can notice the damage.
    if (corrupt) packed[packed.size() / 2] ^= 0x40;
    // The file name is separate from the names in `items`, so a test can let the list point
    // elsewhere.
    WriteAll(upd / squeezedFile, packed);
    return upd.string();
  }
  // Uses the fixed folders that WriteUpdate makes, so call that first. The members keep both
  // UTF-16 strings alive during the call.
  yra::result_t CreateFromUpdate(yra::IObject** out) {
    upd16_ = U16((dir_ / "upd").string());
    tmp16_ = U16((dir_ / "tmp").string());
    EngineUpdatePaths paths{upd16_.c_str(), tmp16_.c_str()};
    return loader_->CreateEngineFromUpdate(&paths, out);
  }
  std::u16string upd16_;
  std::u16string tmp16_;
};

// The library is unpacked under the name it is then loaded by: a name the
// records give with ".dll" (any letter case) is written and loaded as ".so".
TEST_F(UpdateTest, UnpacksTheNewerLibraryIntoTheTemporaryFolderAndLoadsIt) {
  const std::pair<std::string, std::string> names[] = {
      {"unpacked.so", "unpacked.so"}, {"engine.dll", "engine.so"}, {"Engine2.DLL", "Engine2.so"}};
  for (const auto& [named, file] : names) {
    SCOPED_TRACE(named);
    // The list gives two squeezed names and only the second exists as a file, so the load succeeds
    // only if the last one is used.
    WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("first.qbf"),
                 PluginItemSpec::SqueezeName("lib.qbf"), PluginItemSpec::UnsqueezeName(named)},
                "lib.qbf");
    yra::IObject* object = nullptr;
    ASSERT_EQ(CreateFromUpdate(&object), kOk);
    const std::string unpacked = (dir_ / "tmp" / file).string();
    EXPECT_TRUE(fs::exists(unpacked));
    if (named != file) {
      EXPECT_FALSE(fs::exists(dir_ / "tmp" / named)) << "a file under a name nothing loads";
    }
    EXPECT_TRUE(IsLoaded(unpacked));
    // The unpacked file must be the original library byte for byte.
    EXPECT_EQ(ReadAll(unpacked), ReadAll(PROBE_FULL_PATH));
    EXPECT_EQ(loader_->DestroyEngineFromUpdate(object), kOk);
    EXPECT_FALSE(IsLoaded(unpacked));
  }
}

TEST_F(UpdateTest, CorruptedSqueezedLibraryIsNeverLoaded) {
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"),
               PluginItemSpec::UnsqueezeName("unpacked.so")},
              "lib.qbf", /*corrupt=*/true);
  yra::IObject* object = nullptr;
  EXPECT_EQ(CreateFromUpdate(&object), yra::MakeResult(0xA0000005));
  // Two lines are expected: the unpacking says what went wrong, and the loader adds the step that
  // failed.
  EXPECT_TRUE(locator_.tracer.Has("Something happened while unsqueezing data from update ZEP_ERROR_WRITE", 300));
  EXPECT_TRUE(locator_.tracer.Has("Error while extracting loader library from update", 300));
  // The failed unpack may leave no partial file under the library's name.
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "unpacked.so"));
  EXPECT_EQ(object, nullptr);
}

// A temporary folder that refuses the library (here a folder left at its
// name) is no fault of the update: the answer is that of a refused write,
// and the trace says what the system refused.
TEST_F(UpdateTest, ALibraryTheTemporaryFolderRefusesAnswersARefusedWrite) {
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"),
               PluginItemSpec::UnsqueezeName("unpacked.so")},
              "lib.qbf");
  // The inner folder makes the one in the library's place non-empty, so it cannot be cleared away
  // like a file or an empty folder.
  fs::create_directories(dir_ / "tmp" / "unpacked.so" / "in-the-way");
  yra::IObject* object = nullptr;
  EXPECT_EQ(CreateFromUpdate(&object), yra::kAccessDenied);
  EXPECT_TRUE(locator_.tracer.Has(
      std::string("The library cannot be written into the temporary folder: ") + std::strerror(EISDIR), 300));
  EXPECT_EQ(object, nullptr);
}

// A temporary folder that takes the library but refuses to run it (mounted
// "noexec"; where no mount is permitted, the seam that refuses executable
// mappings the same way) is no fault of the update either: the answer is
// that of a refused write, and the trace gives the system's words. Run in a
// child process, which keeps what the refusal sets up.
TEST_F(UpdateTest, ALibraryTheTemporaryFolderRefusesToRunAnswersARefusedWrite) {
  // The first round uses a mount if the system permits one, the second goes straight to the seam,
  // so the seam is tested on each machine.
  for (const bool tryMount : {true, false}) {
    SCOPED_TRACE(tryMount ? "a noexec mount where permitted" : "the seam");
    WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"),
                 PluginItemSpec::UnsqueezeName("unpacked.so")},
                "lib.qbf");
    const std::string tmp = (dir_ / "tmp").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code and leaves by _exit. That skips TearDown, which
    // would otherwise remove the folder the parent is still using.
    if (child == 0) {
      const zep_testing::NoExecutionSetUp setUp = zep_testing::RefuseExecutionIn(tmp, tryMount);
      // 100 cannot be mistaken for a test result, because the four bits below add up to 15 at
      // most.
      if (setUp.how == zep_testing::NoExecution::kFailed) _exit(100);
      yra::IObject* object = nullptr;
      const yra::result_t r = CreateFromUpdate(&object);
      // Each failed check sets its own bit, so an exit code of 3 means a wrong answer and a
      // missing trace line.
      int code = 0;
      if (r != yra::kAccessDenied) code |= 1;
      if (!locator_.tracer.Has("The working folder refuses to load the library: " + tmp +
                                   "/unpacked.so: failed to map segment",
                               300))
        code |= 2;
      if (object != nullptr) code |= 4;
      // The file has to be there: it shows that the library was written and that the refusal came
      // only when it was loaded.
      if (!fs::exists(tmp + "/unpacked.so")) code |= 8;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no set-up; 1: the answer; 2: the trace; 4: an object; 8: no file";
    // Keeps the first round's unpacked library from passing for the second's. WriteUpdate makes
    // the folder again.
    fs::remove_all(dir_ / "tmp");
  }
}

// A library from the update that is no library at all is the update's
// failure: the platform's code for a bad image, never a refused write.
TEST_F(UpdateTest, ALibraryThatIsNoModuleIsTheUpdatesFailure) {
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"),
               PluginItemSpec::UnsqueezeName("unpacked.so")},
              "lib.qbf");
  const std::string text = "no ELF image, only text";
  // Replaces the packed library with intact packed text, so that unpacking succeeds and the
  // failure comes from the load.
  WriteAll(dir_ / "upd" / "lib.qbf",
           zep::sqze::Squeeze({zep::sqze::FileEntry{"lib", std::vector<std::uint8_t>(text.begin(), text.end())}}));
  yra::IObject* object = nullptr;
  const yra::result_t r = CreateFromUpdate(&object);
  EXPECT_EQ(r, yra::ResultFromWin32Error(193));
  // Callers tell the two kinds of failure apart with this query, so the code of a bad image must
  // not count as a refused write.
  EXPECT_FALSE(zep_engine::IsWorkingFolderWriteResult(r));
  EXPECT_EQ(object, nullptr);
  EXPECT_FALSE(locator_.tracer.Has("The working folder refuses to load the library: ", 300));
}

TEST_F(UpdateTest, NamesFromTheUpdateMustBeBare) {
  // In each pair one name is unacceptable and the other is valid. "../upd/lib.qbf" would even lead
  // to the real file, so it is refused for its form and not because nothing is found.
  const std::pair<std::string, std::string> names[] = {
      {"../upd/lib.qbf", "unpacked.so"}, {"lib.qbf", "../unpacked.so"}, {"lib.qbf", ""}, {"lib.qbf", "."},
      // Names no folder entry takes: the update's fault, not the folder's.
      {"lib.qbf", std::string(256, 'u')}, {"lib.qbf", std::string(296, 'u') + ".dll"},
      {std::string(300, 'q'), "unpacked.so"}};
  for (const auto& [squeezed, unpacked] : names) {
    WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName(squeezed), PluginItemSpec::UnsqueezeName(unpacked)},
                "lib.qbf");
    yra::IObject* object = nullptr;
    EXPECT_EQ(CreateFromUpdate(&object), yra::MakeResult(0xA00000CB)) << squeezed << " " << unpacked;
    EXPECT_TRUE(locator_.tracer.Has("Incorrect data in archive with plugins information", 300));
  }
  // This is where "../unpacked.so" would have landed, one level above the temporary folder.
  EXPECT_FALSE(fs::exists(dir_ / "unpacked.so"));
  EXPECT_TRUE(!fs::exists(dir_ / "tmp") || fs::is_empty(dir_ / "tmp")) << "nothing is unpacked for a refused name";
}

// An empty update folder names no folder: it is refused before anything is
// read, even with a complete update in the process's current folder.
TEST_F(UpdateTest, EmptyUpdateFolderIsRefusedBeforeAnythingIsRead) {
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"),
               PluginItemSpec::UnsqueezeName("unpacked.so")},
              "lib.qbf");
  const fs::path before = fs::current_path();
  // With the update as current folder, an empty path joined to the file names would find every
  // file, so only a check of the path itself can make the call fail.
  fs::current_path(dir_ / "upd");
  const std::u16string empty;
  tmp16_ = U16((dir_ / "tmp").string());
  EngineUpdatePaths paths{empty.c_str(), tmp16_.c_str()};
  yra::IObject* object = nullptr;
  const yra::result_t r = loader_->CreateEngineFromUpdate(&paths, &object);
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before TearDown removes the folder.
  fs::current_path(before);
  EXPECT_EQ(r, yra::MakeResult(0xA0000001));
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(locator_.tracer.Has("Error during tPath string conversion", 300));
  EXPECT_TRUE(locator_.tracer.Has("Error while extracting information from update", 300));
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "unpacked.so"));
}

TEST_F(UpdateTest, IncompleteOrMissingInformation) {
  // The entry says which file to unpack but not under which name, and that is refused like a bad
  // name.
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf")}, "lib.qbf");
  yra::IObject* object = nullptr;
  EXPECT_EQ(CreateFromUpdate(&object), yra::MakeResult(0xA00000CB));
  // Without the list file the answer changes to 0xA0000003: information that is absent is told
  // apart from information that is incomplete.
  fs::remove(dir_ / "upd" / "ubllist_win.set.qbf");
  EXPECT_EQ(CreateFromUpdate(&object), yra::MakeResult(0xA0000003));
  EXPECT_TRUE(locator_.tracer.Has("Error while extracting information from update", 300));
  const std::u16string empty;
  upd16_ = U16((dir_ / "upd").string());
  EngineUpdatePaths noTemp{upd16_.c_str(), empty.c_str()};
  // Brings back the list removed above and completes it, so the empty temporary folder is the only
  // thing wrong with the last call.
  WriteUpdate({PluginItemSpec::Kind(5), PluginItemSpec::SqueezeName("lib.qbf"), PluginItemSpec::UnsqueezeName("u.so")},
              "lib.qbf");
  EXPECT_EQ(loader_->CreateEngineFromUpdate(&noTemp, &object), yra::MakeResult(0xA0000001));
  EXPECT_TRUE(locator_.tracer.Has("Error during tempDir string conversion", 300));
}

}  // namespace
}  // namespace loader_testing
