// The reference engine driven the way the SDK drives it: the loader module
// loaded by its name rule, the version-2 loader by class and interface id,
// engine and compiler holders from a bases folder and an update folder made
// by the tools, then real messages through the engine's checker.
#include "sdk_side.h"
#include "zep/bases_builder.h"

namespace {

using namespace sdk_side;
using namespace zep_engine;
using zep_engine::loader::IZepObjectHolder;

// Two URLs in one sentence, the second followed by a full stop, so the test can also show that the
// stop is not taken as part of the URL.
const char kCleanMessage[] =
    "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: lunch\r\n\r\n"
    "Menu at https://example.org/menu and http://example.com/x.\r\n";

TEST_F(SdkSide, GtubeIsSpamAndACleanMessageIsNotAndGivesItsUrls) {
  // The same path is used twice: to find the engine's library through the holder and to load the
  // database.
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
    // The header repeats the verdict, rating and method that the fields above give one by one.
    EXPECT_EQ(std::string(result.headers[0].c_str()), "X-ZEP-RefEngine: content=spam; content-rating=100; method=gtube");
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
    // The sentence's full stop after the URL is gone.
    EXPECT_EQ(std::string(data.urls[1].c_str()), "http://example.com/x");
    // The text and the one text part: the body, held by the record itself.
    const std::string body = "Menu at https://example.org/menu and http://example.com/x.\r\n";
    EXPECT_EQ(std::string(data.textBegin, data.textEnd), body);
    ASSERT_EQ(data.parts.size(), 1u);
    EXPECT_EQ(data.parts[0].kind, 0);
    EXPECT_EQ(std::string(data.parts[0].contentBegin, data.parts[0].contentEnd), body);
    // The record must not depend on the checker, which serves the next message.
    ASSERT_EQ(s.Check(std::string("Subject: test\r\n\r\n") + kGtube + "\r\n"), 0);
    EXPECT_EQ(std::string(data.textBegin, data.textEnd), body);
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
  // The lists are told apart by position only: index 2 holds the blocked network, index 5 the
  // sender address. The order of the eight entries must therefore stay as it is.
  s.MakeLists({{}, {}, {"192.0.2.0/24"}, {}, {}, {"friend@example.org"}, {"unsubscribe"}, {}});
  const std::uint8_t ip[4] = {192, 0, 2, 7};
  const std::string spam = std::string("Subject: x\r\n\r\n") + kGtube;
  // Three things meet here: a spam text, an address on list 2 and a sender on list 5. The verdict
  // 5 shows that the sender's list wins over both others.
  ASSERT_EQ(s.Check(spam, "friend@example.org", ip), 0);
  EngineResult trusted{};
  ASSERT_EQ(s.checker->GetResult(&trusted), 0);
  EXPECT_EQ(trusted.verdict, 5u);
  // With another sender only the address still matches. The message is clean, so the verdict 4 can
  // come from the list alone.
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
  // Set while the engine is already loaded, yet the next check obeys it: the switches are not
  // fixed when the database loads.
  setenv("ZEP_REFENGINE_SWITCHES", ("verdict=6;dump=" + dump).c_str(), 1);
  ASSERT_EQ(s.Check(kCleanMessage), 0);
  EngineResult forced{};
  ASSERT_EQ(s.checker->GetResult(&forced), 0);
  EXPECT_EQ(forced.verdict, 6u);
  EXPECT_EQ(std::string(forced.method.c_str()), "forced");
  std::ifstream in(dump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The sum is 208 bytes. The assertion comes first because the lines below read single bytes as
  // far as offset 116.
  ASSERT_GT(bytes.size(), 8u + 4 + 104 + 4 + 88);
  EXPECT_EQ(bytes.substr(0, 4), "RDMP");
  // Byte 12 follows the first 8 + 4 bytes and is where the 104 bytes of parameters begin.
  EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 1u);           // parameter byte 0
  // Offset 8 + 4 + 104 = 116, right after the parameters, holds the low byte of the envelope's
  // size, the same 88 that the length above counts.
  EXPECT_EQ(static_cast<unsigned char>(bytes[8 + 4 + 104]), 88u);  // envelope size

  // The last argument makes setenv replace the old value, so the forced verdict and the dump are
  // no longer in force. The number is written in hexadecimal without 0x.
  setenv("ZEP_REFENGINE_SWITCHES", "check-fail=a0000024", 1);
  EXPECT_EQ(s.Check(kCleanMessage), yra::MakeResult(0xA0000024));
  // After a failed check there is no result to give: the checker returns an error and not the
  // verdict 6 of the message before.
  EngineResult none{};
  EXPECT_EQ(s.checker->GetResult(&none), yra::MakeResult(0x8000006B));
}

TEST_F(SdkSide, BasesCanEnableSwitchesForTheirEngine) {
  zep::bases::BasesOptions o;
  o.folder = (work_ / "switched").string();
  o.library = ZEP_REFENGINE_PATH;
  // In rules each switch has a line of its own, while the environment variable joins them with
  // semicolons.
  o.rules = "switch verdict=3\nswitch rating=7\n";
  std::string error;
  ASSERT_EQ(zep::bases::BuildBases(o, &error), 0) << error;
  const std::string db = o.folder + "/db.fs";
  {
    // The block ends this session before the same folder is written again below, so the new bases
    // do not replace files that are in use.
    EngineSession s(EngineHolder(db), db);
    ASSERT_EQ(s.loadResult, 0);
    ASSERT_EQ(s.Check(kCleanMessage), 0);
    EngineResult r{};
    ASSERT_EQ(s.checker->GetResult(&r), 0);
    EXPECT_EQ(r.verdict, 3u);
    EXPECT_EQ(r.rating, 7u);
  }
  // Bad rules in the bases: the database does not load.
  o.rules = "switch nothing\n";
  // The builder accepts these rules and returns 0: it does not check the engine's rules, so the
  // error shows only when the engine loads the database.
  ASSERT_EQ(zep::bases::BuildBases(o, &error), 0) << error;
  EngineSession bad(EngineHolder(db), db);
  EXPECT_EQ(bad.loadResult, yra::MakeResult(0x80000069));
  EXPECT_EQ(bad.database, nullptr);
}

TEST_F(SdkSide, CompilerFromTheUpdateBuildsALoadableDatabase) {
  const std::string core = std::string(ZEP_TESTDATA_DIR) + "/update/core";
  // The path structures hold bare pointers into these strings, so the strings must be named
  // variables that live as long as the paths are used. A temporary would leave a dangling pointer.
  const std::u16string upd = U16(core);
  const std::u16string tmp = U16((work_ / "tmp").string());
  loader::EngineUpdatePaths paths{upd.c_str(), tmp.c_str()};
  IZepObjectHolder<IZEPEngineCompiler>* compiler = nullptr;
  // Making the holder already unpacks the library into the temporary folder and loads it from
  // there; the compile comes later.
  ASSERT_EQ(loader_->CreateZepEngineObjectHolderEx(&paths, &compiler), loader::kLoaderOk);
  EXPECT_TRUE(fs::exists(work_ / "tmp" / "zep-refengine.so"));
  IZEPEngineCompiler* c = compiler->GetObject();
  EXPECT_EQ(c->SetLogLevel(5), 0);
  const std::u16string service = U16((work_ / "service").string());
  EXPECT_EQ(c->SetServiceFolder(service.c_str()), 0);
  const std::u16string local = U16((work_ / "local").string());
  const std::u16string db = U16((work_ / "db.fs").string());
  const std::u16string plugins = U16((work_ / "plugins").string());
  // Five pointers of one type, told apart by order alone: update, local, temporary, database and
  // plug-in folder. A swapped pair would still compile.
  CompilePaths folders{upd.c_str(), local.c_str(), tmp.c_str(), db.c_str(), plugins.c_str()};
  std::uint32_t one = 1;
  ASSERT_EQ(c->Compile(0, &folders, &one), 0);
  // Zero means that no reference is left, and the library in the temporary folder must then be
  // unloaded. What the compile wrote has to work without it.
  EXPECT_EQ(compiler->Release(), 0u);
  EXPECT_FALSE(IsLoaded((work_ / "tmp" / "zep-refengine.so").string()));

  ASSERT_TRUE(fs::exists(work_ / "db.fs"));
  ASSERT_TRUE(fs::exists(work_ / "plugins" / "zep-refengine.so"));
  {
    EngineSession s(EngineHolder((work_ / "db.fs").string()), (work_ / "db.fs").string());
    ASSERT_EQ(s.loadResult, 0);
    std::uint64_t date = 0;
    EXPECT_EQ(s.database->GetDatabaseDate(&date), 0);
    // The date of the update, 1700000500, has reached the database. The ready-made bases of the
    // first test have 1700000000, so the two cannot be confused.
    EXPECT_EQ(date, 1700000500u);
    // The engine now runs from the copy in the plug-in folder and no longer from the temporary
    // one.
    EXPECT_TRUE(IsLoaded((work_ / "plugins" / "zep-refengine.so").string()));
    ASSERT_EQ(s.Check(std::string("Subject: t\r\n\r\n") + kGtube), 0);
    EngineResult r{};
    ASSERT_EQ(s.checker->GetResult(&r), 0);
    EXPECT_EQ(r.verdict, 1u);
  }
  // The library stays loaded only as long as the session, which ended with the block above.
  EXPECT_FALSE(IsLoaded((work_ / "plugins" / "zep-refengine.so").string()));

  // A compile over a broken update fails and keeps the database.
  const std::u16string empty = U16((work_ / "local").string());
  // Only the first path changes: the local folder takes the place of the update. The holder below
  // is still made from the good update, so the failure comes from Compile and not from finding the
  // compiler. The database path is the same as before, which is why the file must still be there
  // at the end.
  CompilePaths broken{empty.c_str(), local.c_str(), tmp.c_str(), db.c_str(), plugins.c_str()};
  IZepObjectHolder<IZEPEngineCompiler>* again = nullptr;
  ASSERT_EQ(loader_->CreateZepEngineObjectHolderEx(&paths, &again), loader::kLoaderOk);
  EXPECT_EQ(again->GetObject()->Compile(0, &broken, &one), yra::MakeResult(0x8000004C));
  again->Release();
  EXPECT_TRUE(fs::exists(work_ / "db.fs"));
}

// A library that the records name "*.dll" (any letter case) is written by
// the bases builder and by the update's compiler under the file that name
// loads, so bases made either way load and check.
TEST_F(SdkSide, LibrariesNamedDllLoadFromBasesAndFromACompiledUpdate) {
  // Each recorded name comes with the file it must load. Only the ending changes: "Engine2.DLL"
  // gives "Engine2.so", with its capital letter kept.
  const std::pair<std::string, std::string> names[] = {{"engine.dll", "engine.so"}, {"Engine2.DLL", "Engine2.so"}};
  for (const auto& [name, file] : names) {
    SCOPED_TRACE(name);
    const fs::path folder = work_ / name;
    // Loads a database, expects the library at the given path to be in use, checks one spam
    // message and expects the library to be gone once the session has ended. Both ways of making
    // bases go through it. An ASSERT inside leaves only the lambda.
    const auto checksGtube = [&](const std::string& db, const fs::path& library) {
      {
        EngineSession s(EngineHolder(db), db);
        ASSERT_EQ(s.loadResult, 0);
        EXPECT_TRUE(IsLoaded(library.string()));
        ASSERT_EQ(s.Check(std::string("Subject: t\r\n\r\n") + kGtube), 0);
        EngineResult r{};
        ASSERT_EQ(s.checker->GetResult(&r), 0);
        EXPECT_EQ(r.verdict, 1u);
      }
      EXPECT_FALSE(IsLoaded(library.string()));
    };

    zep::bases::BasesOptions b;
    b.folder = (folder / "bases").string();
    b.library = ZEP_REFENGINE_PATH;
    b.libraryName = name;
    b.rules = "phrase 10 x\n";
    std::string error;
    ASSERT_EQ(zep::bases::BuildBases(b, &error), 0) << error;
    // The recorded name keeps its ending, but the file must not have it, or the loader would look
    // for another file than the one written.
    EXPECT_FALSE(fs::exists(folder / "bases" / "plugins" / name)) << "a file under a name nothing loads";
    checksGtube((folder / "bases" / "db.fs").string(), folder / "bases" / "plugins" / file);

    zep::bases::UpdateOptions u;
    u.folder = (folder / "update").string();
    u.library = ZEP_REFENGINE_PATH;
    u.libraryName = name;
    // The squeezed name follows the recorded name, ending included, as the tool does it for
    // --name: engine.dll gives engine.dll.qbf.
    u.squeezedName = name + ".qbf";
    u.rules = "phrase 10 x\n";
    ASSERT_EQ(zep::bases::BuildUpdate(u, &error), 0) << error;
    const std::u16string upd = U16(u.folder);
    // Each name has its own temporary, database and plug-in paths, so the second round cannot pass
    // on files left by the first.
    const std::u16string tmp = U16((folder / "tmp").string());
    loader::EngineUpdatePaths paths{upd.c_str(), tmp.c_str()};
    IZepObjectHolder<IZEPEngineCompiler>* compiler = nullptr;
    ASSERT_EQ(loader_->CreateZepEngineObjectHolderEx(&paths, &compiler), loader::kLoaderOk);
    const std::u16string local = U16((work_ / "local").string());
    const std::u16string db = U16((folder / "db.fs").string());
    const std::u16string plugins = U16((folder / "plugins").string());
    CompilePaths folders{upd.c_str(), local.c_str(), tmp.c_str(), db.c_str(), plugins.c_str()};
    std::uint32_t one = 1;
    EXPECT_EQ(compiler->GetObject()->Compile(0, &folders, &one), 0);
    // The compiler goes before the database is tested, so the check below depends only on the
    // compiled files.
    EXPECT_EQ(compiler->Release(), 0u);
    EXPECT_FALSE(fs::exists(folder / "plugins" / name)) << "a file under a name nothing loads";
    checksGtube((folder / "db.fs").string(), folder / "plugins" / file);
  }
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
  // Starts at 7, a value that neither check expects, so a call that succeeds without writing its
  // answer cannot pass.
  std::uint8_t needed = 7;
  ASSERT_EQ(vortel->IsRestartNeeded(&needed), 0);
  EXPECT_EQ(needed, 0u);
  // The component is already running, so the second answer shows that the switch is read at the
  // time of the question.
  setenv("ZEP_REFENGINE_SWITCHES", "restart-needed=1", 1);
  ASSERT_EQ(vortel->IsRestartNeeded(&needed), 0);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(vortel->Stop(), 0);
  // The holder goes last: the component it holds is used up to the call of Stop.
  holder->Release();

  // The quarantine component is not provided by this engine.
  loader::IZepObjectHolder<quarantine::IZEPQuarantine>* q = nullptr;
  // The refusal must leave the pointer null, so there is nothing to release afterwards.
  EXPECT_EQ(loader_->CreateQuarantineObjectHolder(&paths, &q), yra::kNotImplemented);
  EXPECT_EQ(q, nullptr);
}

}  // namespace

namespace {

TEST(LoaderModuleName, BothBareNamesFindTheModuleBesideTheProgram) {
  // An address inside the test program, from which the folder to search is found when a name has
  // no path of its own.
  const void* anchor = reinterpret_cast<const void*>(&sdk_side::Anchor);
  // Two changes are expected of this name: "lib" is put in front and ".dll" becomes ".so". The
  // second name already has its "lib", which must not be added twice, so both end at the same
  // file.
  const std::string viaRule = platform::ResolveModulePath("zep-loader-5-7-0.dll", anchor);
  const std::string direct = platform::ResolveModulePath("libzep-loader-5-7-0.dll", anchor);
  EXPECT_EQ(viaRule, direct);
  EXPECT_EQ(std::filesystem::path(direct).filename().string(), "libzep-loader-5-7-0.so");
  EXPECT_TRUE(std::filesystem::exists(direct));
}

}  // namespace
