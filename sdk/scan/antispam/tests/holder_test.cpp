// The engine holder against the real loader module and the reference engine:
// start-up with and without updates, compile and load, swaps, log levels,
// the Vortel component and where engine libraries may come from.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <loader/records/plugin_info_builder.h>
#include <loader/records/plugin_records.h>
#include <platform/dynlib.h>
#include <platform/errors.h>
#include <platform/new_file.h>
#include <zepsdk/antispam/bases_folder_claim.h>
#include <zep/fsh1_writer.h>
#include <zep/sqze_format.h>
#include <zep/sqze_writer.h>

#include <yra/interface_query.h>
#include <yra/tracer_socks.h>

#include "antispam_env.h"

namespace zepsdk {
namespace {

using testing::AntispamTest;
using testing::Utf8;
namespace fs = std::filesystem;

constexpr FileTime kBasesDate = UnixSecondsToFileTime(1700000000);
constexpr FileTime kNewerDate = UnixSecondsToFileTime(1700000500);

TEST_F(AntispamTest, NoUpdatesDateFileGivesOneTraceAndAPlainLoad) {
  CopyBases();
  auto holder = Make();
  const std::string path = Utf8(holder->CoreFolder()) + "/data.set.idn.qbf";
  EXPECT_EQ(Line("Loading updates datetime from: "), "Loading updates datetime from: '" + path + "'");
  EXPECT_EQ(Count("Error loading updates datetime from '" + path + "': "), 1);
  EXPECT_EQ(Count("Error loading updates datetime"), 1);
  EXPECT_EQ(Count("Updates datetime (local): "), 0);
  EXPECT_TRUE(TmpIsEmpty());  // nothing compiled
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  EXPECT_EQ(Line("ZEP Engine Version: "), "ZEP Engine Version: 5.7.1, 'reference rules'");
  // The folders of the working folder exist; "db.fs" was not made by us.
  for (const char* sub : {"service", "local", "plugins", "tmp"}) EXPECT_TRUE(fs::is_directory(work / sub)) << sub;
}

TEST_F(AntispamTest, NoDatabaseAndNoUpdateFailsWithoutCompiling) {
  try {
    Make();
    FAIL() << "built";
  } catch (const yra::CheckFailedException& e) {
    EXPECT_EQ(Utf8(e.Message()), "Error loading compiled database");
  }
  EXPECT_EQ(Count("Can not load database: 0x"), 1);
  EXPECT_TRUE(TmpIsEmpty());
}

// In place of the engine library a compile unpacked into "plugins": one that
// refuses its set-up. A new file, never the old one written over, which this
// process may still have mapped.
void PutRefusingEngineLibrary(const fs::path& work) {
  const fs::path library = work / "plugins" / "zep-refengine.so";
  fs::remove(library);
  fs::copy_file(REFUSING_ENGINE_LIBRARY, library);
}

constexpr char kNotKnown[] = "The compiled database is not known to come from the bases in place; they are compiled";
constexpr char kFirstLoadFailed[] = "The compiled database does not load; the bases are compiled again: ";

// Compiled by an earlier start from these very bases, with their date: the
// second start loads it as it is.
TEST_F(AntispamTest, EqualDatesLoadWithoutCompiling) {
  UseUpdate("update-same");
  Make().reset();
  fs::remove_all(work / "tmp");
  const int versions = Count("ZEP Engine Version: ");
  auto holder = Make();
  EXPECT_EQ(Count(kNotKnown), 1);  // the first start's
  EXPECT_EQ(Count("Updates datetime (local): "), 2);
  EXPECT_EQ(Count("Database datetime (local): "), 1);
  EXPECT_EQ(Count("ZEP Engine Version: "), versions + 1);
  EXPECT_TRUE(TmpIsEmpty());
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  EXPECT_EQ(holder->ReadUpdatesDateTime(), kBasesDate);
}

// A database that no start compiled from the bases in place (here one made
// elsewhere, with the same date) is never loaded: the bases are compiled.
TEST_F(AntispamTest, ADatabaseNotCompiledFromTheBasesInPlaceIsCompiledFirst) {
  CopyBases();
  UseUpdate("update-same");
  auto holder = Make();
  EXPECT_EQ(Count(kNotKnown), 1);
  EXPECT_EQ(Count("Database datetime (local): "), 0);
  EXPECT_EQ(Count("ZEP Engine Version: "), 1);
  EXPECT_FALSE(TmpIsEmpty());
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
}

TEST_F(AntispamTest, NewerUpdateCompilesThenLoads) {
  CopyBases();
  UseUpdate("update-newer");
  auto holder = Make();
  EXPECT_EQ(Count("ZEP Engine Version: "), 1);
  EXPECT_EQ(Line("ZEP Engine Version: 5.7.2"), "ZEP Engine Version: 5.7.2, 'newer rules'");
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kNewerDate);
  EXPECT_FALSE(TmpIsEmpty());  // the update's compiler library was unpacked there
}

// The bases rolled back under a database compiled from an update whose
// engine cannot run here: the start never loads what that update left (its
// library refuses its set-up), it compiles the bases in place.
TEST_F(AntispamTest, WhatAnUpdateRolledBackSinceLeftIsNeverLoaded) {
  UseUpdate("update-same");
  Make().reset();
  UseUpdate("update-newer");
  Make().reset();
  PutRefusingEngineLibrary(work);
  UseUpdate("update-same");
  auto holder = Make();
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  EXPECT_EQ(Count("The engine refused SetLogLevel"), 0);
  EXPECT_EQ(Count(kNotKnown), 3);
}

// A database compiled from the bases in place that no longer loads, by a
// failure the loader reports or by an exception of the engine made from it:
// the bases are compiled afresh, and only that compile and load count.
TEST_F(AntispamTest, AnyFailureOfTheFirstLoadLeadsOnToTheCompile) {
  const struct {
    const char* name;
    std::function<void(const fs::path& work)> damage;
    const char* said;  // the start of the trace of the first load's failure, or null
  } cases[] = {
      {"database cut short",
       [](const fs::path& w) { fs::resize_file(w / "db.fs", fs::file_size(w / "db.fs") / 2); }, nullptr},
      {"engine library refuses its set-up",
       PutRefusingEngineLibrary,
       "The engine refused SetLogLevel (answered 0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    UseUpdate("update-same");
    Make().reset();
    c.damage(work);
    const int failures = Count(kFirstLoadFailed);
    auto holder = Make();
    EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
    if (c.said != nullptr) {
      EXPECT_EQ(Count(kFirstLoadFailed), failures + 1);
      EXPECT_NE(Line(kFirstLoadFailed).find(c.said), std::string::npos) << Line(kFirstLoadFailed);
    }
    // Compiled afresh, the bases load from then on as they are.
    holder.reset();
    const int before = Count("Database datetime (local): ");
    EXPECT_EQ(Make()->CurrentInstance()->GetDatabaseDate(), kBasesDate);
    EXPECT_EQ(Count("Database datetime (local): "), before + 1);
  }
}

// The record of the compiled bases goes before a compile writes anything; a
// record the working folder will not let go of stops the compile as that
// folder's refusal, never as the update's.
TEST_F(AntispamTest, ARecordTheFolderKeepsIsTheFoldersRefusal) {
  UseUpdate("update-same");
  fs::create_directories(work / "db.fs.from" / "in-the-way");
  try {
    Make();
    FAIL() << "built";
  } catch (const WorkingFolderRefusal& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0x80000045u);
    EXPECT_NE(Utf8(e.Message()).find("db.fs.from"), std::string::npos) << Utf8(e.Message());
  }
  EXPECT_FALSE(fs::exists(work / "db.fs"));
}

// The rules' text with its version's name replaced by `name`.
std::string RulesNamed(const fs::path& rules, const std::string& name) {
  std::string text = testing::ReadWholeFile(rules);
  const std::size_t at = text.find("reference rules");
  if (at != std::string::npos) text.replace(at, std::string("reference rules").size(), name);
  return text;
}

// Bases changed with every name and size kept are other bases all the same:
// the start compiles them, whether the file was written anew or in place
// with its time of last modification put back.
TEST_F(AntispamTest, BasesChangedWithTheirNamesAndSizesKeptAreCompiled) {
  const struct {
    const char* name;
    void (*change)(const fs::path& rules, const std::string& text);
  } cases[] = {
      {"written anew",
       [](const fs::path& rules, const std::string& text) {
         const fs::path next = rules.string() + ".next";
         std::ofstream(next, std::ios::binary) << text;
         fs::rename(next, rules);
       }},
      {"written in place, its time put back",
       [](const fs::path& rules, const std::string& text) {
         const fs::file_time_type time = fs::last_write_time(rules);
         std::fstream(rules, std::ios::binary | std::ios::in | std::ios::out) << text;
         fs::last_write_time(rules, time);
       }},
  };
  const std::string changed = "ZEP Engine Version: 5.7.1, 'REFERENCE RULES'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    UseUpdate("update-same");
    Make().reset();
    const fs::path rules = update / "core" / "antispam-rules.txt";
    const std::string text = RulesNamed(rules, "REFERENCE RULES");
    ASSERT_EQ(text.size(), fs::file_size(rules));
    c.change(rules, text);
    const int compiles = Count(kNotKnown);
    const int runs = Count(changed);
    auto holder = Make();
    EXPECT_EQ(Count(kNotKnown), compiles + 1);
    EXPECT_EQ(Count(changed), runs + 1) << "the changed rules are in use";
  }
}

// Another process sharing the bases installs a set and rolls it back while
// a start compiles: the compiler reads the installed set's rules, and the
// rollback puts the earlier file back by rename, with its size, time of
// last modification and inode. No record may name the bases for what was
// compiled: the next start compiles them and runs their rules.
TEST_F(AntispamTest, BasesChangedUnderTheCompileAreCompiledAgainAtTheNextStart) {
  UseUpdate("update-same");
  const fs::path rules = update / "core" / "antispam-rules.txt";
  const fs::path aside = dir / "rolled-back-rules.txt";
  const std::string installed = RulesNamed(rules, "installed rules");
  AntispamEngineOptions options;
  options.compiling = [&](bool compiled) {
    if (!compiled) {
      fs::rename(rules, aside);
      std::ofstream(rules, std::ios::binary) << installed;
    } else {
      fs::rename(aside, rules);
    }
  };
  Make(false, options).reset();
  EXPECT_EQ(Count("ZEP Engine Version: 5.7.1, 'installed rules'"), 1) << "the compiler read the installed set";
  EXPECT_EQ(Count("The bases changed while they were compiled; "), 1);
  EXPECT_FALSE(fs::exists(work / "db.fs.from"));

  const int compiles = Count(kNotKnown);
  auto holder = Make();
  EXPECT_EQ(Count(kNotKnown), compiles + 1);
  EXPECT_EQ(Count("ZEP Engine Version: 5.7.1, 'reference rules'"), 1) << "the rules in place are in use";
  EXPECT_EQ(Count("ZEP Engine Version: 5.7.1, 'installed rules'"), 1);
  EXPECT_TRUE(fs::exists(work / "db.fs.from"));
}

// A process that writes "<file>.tmp-<its pid>-<n>" beside `file` and is
// killed before it renames it, as a start killed while it wrote the
// database or its record.
void LeaveAsAKilledProcess(const fs::path& database) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "printf x > \"$0.tmp-$$-1\"; printf x > \"$0.from.tmp-$$-2\"; kill -KILL $$",
            database.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fs::exists(database.string() + ".tmp-" + std::to_string(child) + "-1"));
}

std::vector<std::string> Temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// Starts killed before they renamed the database or its record into place
// left the whole file beside it, each under a name of its own: the next
// start removes those of processes that ended, however many there were, and
// keeps those of a process that still runs.
TEST_F(AntispamTest, WhatKilledStartsLeftBesideTheDatabaseGoesAtTheNextStart) {
  UseUpdate("update-same");
  Make().reset();
  const std::string running = "db.fs.tmp-" + std::to_string(::getpid()) + "-1";
  std::ofstream(work / running) << "still being written";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(LeaveAsAKilledProcess(work / "db.fs"));
    ASSERT_NO_FATAL_FAILURE(LeaveAsAKilledProcess(work / "db.fs"));
    EXPECT_EQ(Temporaries(work).size(), 5u);
    Make().reset();
    EXPECT_EQ(Temporaries(work), std::vector<std::string>{running});
  }
}

TEST_F(AntispamTest, DatabaseNewerThanTheUpdatesIsCompiledToo) {
  CopyBases();
  UseUpdate("update-newer");
  Make().reset();
  UseUpdate("update-same");
  auto holder = Make();
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  EXPECT_EQ(Line("ZEP Engine Version: 5.7.1"), "ZEP Engine Version: 5.7.1, 'reference rules'");
}

// The first start: no "db.fs" yet. That is no fault, so nothing of it is
// traced at error level.
TEST_F(AntispamTest, MissingDatabaseWithAnUpdateIsCompiledAndLoaded) {
  UseUpdate("update-newer");
  auto holder = Make();
  EXPECT_EQ(Count(kNotKnown), 1);
  EXPECT_EQ(Count("Can not load database: "), 0);
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kNewerDate);
  EXPECT_TRUE(fs::exists(work / "db.fs"));
  for (const yra_testing::CapturedLine& line : sink.Captured()) {
    EXPECT_NE(line.level, yra::kTraceError) << line.text;
  }
}

// A compile that fails leaves no record beside what it left, whatever an
// earlier compile had recorded.
TEST_F(AntispamTest, FailingCompilationGivesItsTextAndLeavesNoRecord) {
  UseUpdate("update-newer");
  Make().reset();
  ASSERT_TRUE(fs::exists(work / "db.fs.from"));
  fs::remove(update / "core" / "antispam-rules.txt");
  try {
    Make();
    FAIL() << "built";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(Utf8(e.Message()), "Error compiling zep database (updates). Updates may be invalid");
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0x8000004Cu);
  }
  EXPECT_FALSE(fs::exists(work / "db.fs.from"));
}

TEST_F(AntispamTest, MissingLoaderModuleGivesTheExactMessage) {
  EXPECT_STREQ(kLoaderModuleName, "libzep-loader-5-7-0.dll");
  CopyBases();
  AntispamEngineOptions options;
  options.loaderModule = "libzep-loader-missing.dll";
  try {
    Make(false, options);
    FAIL() << "built";
  } catch (const yra::CheckResultFailedException& e) {
    // The file this platform loads and the one folder it was looked for in,
    // not the library search path, which is never consulted.
    EXPECT_EQ(Utf8(e.Message()), "Can not load libzep-loader-missing.so module from " +
                                     platform::ModuleFolderOf(yra::ThisModuleAnchor()) + " (no such module)");
    EXPECT_EQ(e.GetResult(), yra::ResultFromWin32Error(platform::kErrorModNotFound));
  }
}

TEST_F(AntispamTest, TracerWithoutControlInterfaceFailsTheLoad) {
  CopyBases();
  // A locator whose tracer is only a prefixing wrapper: no level to read.
  auto tracer = yra::ref_ptr<TracerSocks>::adopt(TracerSocks::Create(root.Locator()));
  auto locator = yra::ref_ptr<ServiceLocatorSocks>::adopt(ServiceLocatorSocks::Create(root.Locator(), tracer.get()));
  try {
    AntispamEngine holder(locator.get(), work.string(), update.string(), false);
    FAIL() << "built";
  } catch (const yra::BadQueryInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0xFA0CE748u);
  }
}

TEST_F(AntispamTest, LoaderTracesCarryTheEnginePrefix) {
  CopyBases();
  auto holder = Make();
  EXPECT_GE(Count("ZEP_ENGINE: "), 1);
}

TEST_F(AntispamTest, LogLevelGoesToTheEngineOnlyWhenItChanges) {
  CopyBases();
  auto holder = Make();
  EXPECT_EQ(holder->AppliedTraceLevel(), 1000);
  holder->SetLogLevel(1000);
  EXPECT_EQ(Count("Setting zep engine log level to "), 0);
  holder->SetLogLevel(650);
  EXPECT_EQ(Line("Setting zep engine log level to "), "Setting zep engine log level to ZEP_LOG_LEVEL_INFO");
  EXPECT_EQ(holder->AppliedTraceLevel(), 650);
  holder->SetLogLevel(650);
  EXPECT_EQ(Count("Setting zep engine log level to "), 1);
}

// What processes that ended half-way left in "plugins" and "tmp" (an
// unpack's temporary file, a library's copy) goes at a start; a file that a
// maker at work holds (this process here, as another one sharing the folders
// would) stays, and so does whatever else is there.
TEST_F(AntispamTest, AStartRemovesWhatEndedUnpacksAndLoadsLeftAndNothingElse) {
  CopyBases();
  const std::string unpack = zep::sqze::kUnpackTemporaryPrefix;
  std::vector<fs::path> left;
  std::vector<fs::path> kept;
  std::vector<std::unique_ptr<platform::HeldNewFile>> atWork;
  for (const char* name : {"plugins", "tmp"}) {
    const fs::path folder = work / name;
    fs::create_directories(folder);
    for (const std::string& file : {unpack + "0123456789abcdef", std::string(platform::kModuleCopyPrefix) + "4242.7"}) {
      left.push_back(folder / file);
      std::ofstream(left.back()) << "left";
    }
    kept.push_back(folder / "notes.txt");
    std::ofstream(kept.back()) << "mine";
    kept.push_back(folder / (unpack + "fedcba9876543210"));
    atWork.push_back(std::make_unique<platform::HeldNewFile>());
    ASSERT_EQ(atWork.back()->Create(kept.back().string(), 0644), 0);
  }
  auto holder = Make();
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(AntispamTest, UpdateCompiledAndLoadedSwapsTheEngine) {
  CopyBases();
  auto holder = Make();
  std::weak_ptr<EngineInstance> old = holder->CurrentInstance();
  UseUpdate("update-newer");
  holder->CompileDatabase();
  ASSERT_TRUE(holder->LoadEngine());
  EXPECT_TRUE(old.expired());  // nobody was checking with it
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kNewerDate);
}

TEST_F(AntispamTest, UpdateWhoseLoadFailsKeepsTheOldEngine) {
  CopyBases();
  auto holder = Make();
  const std::shared_ptr<EngineInstance> before = holder->CurrentInstance();
  Switches("load-fail=80000069");
  EXPECT_FALSE(holder->LoadEngine());
  EXPECT_EQ(Line("Error loading database: "), "Error loading database: 0x80000069 (Bases corrupted)");
  EXPECT_EQ(holder->CurrentInstance(), before);
}

TEST_F(AntispamTest, VortelStartsWithTheFirstEngineRestartsWhenAskedAndStops) {
  CopyBases();
  UseUpdate("update-same");
  auto holder = Make(true);
  EXPECT_EQ(Count("Vortel: starting..."), 1);
  EXPECT_EQ(Count("Vortel: started"), 1);
  EXPECT_EQ(holder->VortelComponent().StateWord(), 1u);
  // The same database again: the component sees no change.
  ASSERT_TRUE(holder->LoadEngine());
  EXPECT_EQ(Count("Vortel: restart is NOT needed"), 1);
  EXPECT_EQ(Count("Vortel: starting..."), 1);
  // A newer database: it asks for a restart.
  UseUpdate("update-newer");
  holder->CompileDatabase();
  ASSERT_TRUE(holder->LoadEngine());
  EXPECT_EQ(Count("Vortel: restart IS needed"), 1);
  EXPECT_EQ(Count("Vortel: stopped."), 1);
  EXPECT_EQ(Count("Vortel: started"), 2);
  holder.reset();
  EXPECT_EQ(Count("Vortel: stopping..."), 2);
  EXPECT_EQ(Count("Vortel: stopped."), 2);
}

// A newer set whose Vortel component refuses its set-up (its library,
// written where the compile puts it, is one whose component answers
// SetLogLevel with a refused write's code): its engine loads, but goes
// again with the component. The engine and the component of the set before
// it stay in use together, the component never stopped; the failure is the
// set's, never the working folder's.
TEST_F(AntispamTest, ANewEngineGoesInOnlyTogetherWithItsVortelComponent) {
  CopyBases();
  UseUpdate("update-same");
  auto holder = Make(true);
  const std::shared_ptr<EngineInstance> before = holder->CurrentInstance();
  ASSERT_EQ(before->GetDatabaseDate(), kBasesDate);
  UseUpdate("update-newer");
  holder->CompileDatabase();
  const fs::path library = work / "plugins" / "zep-refengine.so";
  fs::remove(library);
  fs::copy_file(REFUSING_VORTEL_LIBRARY, library);
  try {
    holder->LoadEngine();
    ADD_FAILURE() << "loaded";
  } catch (const WorkingFolderRefusal& e) {
    ADD_FAILURE() << "taken for the working folder's refusal: " << Utf8(e.GetDescription());
  } catch (const yra::CheckResultFailedException& e) {
    const std::string text = Utf8(e.GetDescription());
    EXPECT_NE(text.find("The Vortel component refused SetLogLevel"), std::string::npos) << text;
  }
  EXPECT_EQ(holder->CurrentInstance(), before);
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  EXPECT_TRUE(holder->VortelComponent().HasComponent());
  EXPECT_EQ(holder->VortelComponent().StateWord(), 1u);
  EXPECT_EQ(Count("Vortel: restart IS needed"), 1);
  EXPECT_EQ(Count("Vortel: stopping..."), 0) << "the component of the running engine stays running";
  EXPECT_EQ(Count("Vortel: starting..."), 1);
}

// What a start of a holder with `bases` on `work` meets: nothing (it served,
// and went again) or the text of its refusal, which must be one.
std::string RefusalOf(yra::IServiceLocator* locator, const fs::path& work, const std::string& bases) {
  try {
    std::make_unique<AntispamEngine>(locator, work.string(), bases, false);
    return "";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument) << Utf8(e.GetDescription());
    return Utf8(e.Message());
  }
}

// The beginning of a refusal's text, whether locks or the record alone
// told: the working folder, the bases folder served and the one asked for.
std::string RefusalBegins(const fs::path& work, const std::string& served, const std::string& asked) {
  return "The working folder '" + work.string() + "' serves the bases folder '" + served + "' and cannot serve '" +
         asked + "' as well: ";
}

// The whole text where locks tell that a holder serves.
std::string Refusal(const fs::path& work, const std::string& served, const std::string& asked) {
  return RefusalBegins(work, served, asked) + "give each bases folder a working folder of its own (a start with '" +
         asked + "' takes the working folder over once no process serves it)";
}

std::string Begin(const std::string& text, const std::string& begins) { return text.substr(0, begins.size()); }

// A working folder served from a bases folder, named relative to the
// current folder (as the filter program names it), is joined by a holder
// with that folder however it names it, and by no other holder while the
// first serves: not by a folder of the same relative name seen from
// another current folder, nor one that is not there. Nothing is compiled
// for those, and the first holder's database stays as it was.
TEST_F(AntispamTest, AWorkingFolderServedIsJoinedOnlyByItsOwnBasesFolder) {
  UseUpdate("update-same");
  const fs::path elsewhere = dir / "elsewhere";
  const fs::path other = elsewhere / "update";
  fs::create_directories(elsewhere);
  fs::copy(TestData("update-newer"), other, fs::copy_options::recursive);
  fs::create_directory_symlink(update, dir / "cur");
  fs::create_directory_symlink(other, dir / "other-link");
  const fs::path current = fs::current_path();
  fs::current_path(dir);
  std::unique_ptr<AntispamEngine> serving;
  EXPECT_NO_THROW(serving = Make(false, {}, "update"));
  fs::current_path(current);
  ASSERT_TRUE(serving);
  const auto database = fs::last_write_time(work / "db.fs");

  const struct {
    const char* name;
    fs::path from;  // the current folder of the start
    std::string bases;
    std::string refused;  // the folder asked for, as the refusal names it; empty: it serves
  } cases[] = {
      {"its own path", current, update.string(), ""},
      {"with a trailing slash", current, update.string() + "/", ""},
      {"ending in \"/.\"", current, update.string() + "/.", ""},
      {"through a link", current, (dir / "cur").string(), ""},
      {"relative, from the same folder", dir, "update", ""},
      {"relative, from another folder", elsewhere, "update", other.string()},
      {"another folder", current, other.string(), other.string()},
      {"another folder through a link", current, (dir / "other-link").string(), (dir / "other-link").string()},
      {"a folder not there", current, (dir / "missing").string(), (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(c.from);
    const std::string refusal = RefusalOf(root.Locator(), work, c.bases);
    fs::current_path(current);
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      const std::string begins = RefusalBegins(work, update.string(), c.refused);
      EXPECT_EQ(Begin(refusal, begins), begins) << refusal;
    }
  }
  EXPECT_EQ(fs::last_write_time(work / "db.fs"), database);
  EXPECT_EQ(serving->CurrentInstance()->GetDatabaseDate(), kBasesDate);
}

// Once no holder serves a working folder, the next start serves it from
// whichever bases folder it names, with nothing to remove by hand: the
// folder a link names after it was switched to another one (while that one
// serves, the folder served before is refused, by its own path too), the
// folder served before, a moved installation whose record names its old
// place, and a folder made anew at the path served before. Each serves its
// own set.
TEST_F(AntispamTest, AWorkingFolderNoHolderServesIsTakenOverByTheNextBasesFolder) {
  const fs::path blue = dir / "blue";
  const fs::path green = dir / "green";
  const fs::path cur = dir / "cur";
  fs::copy(TestData("update-same"), blue, fs::copy_options::recursive);
  fs::copy(TestData("update-newer"), green, fs::copy_options::recursive);
  fs::create_directory_symlink(blue, cur);
  const auto dateOn = [&](const fs::path& on, const std::string& bases) {
    return std::make_unique<AntispamEngine>(root.Locator(), on.string(), bases, false)
        ->CurrentInstance()
        ->GetDatabaseDate();
  };
  EXPECT_EQ(dateOn(work, cur.string()), kBasesDate);

  fs::remove(cur);
  fs::create_directory_symlink(green, cur);
  {
    std::unique_ptr<AntispamEngine> serving;
    ASSERT_NO_THROW(serving = Make(false, {}, cur.string() + "/"));
    EXPECT_EQ(serving->CurrentInstance()->GetDatabaseDate(), kNewerDate);
    EXPECT_EQ(RefusalOf(root.Locator(), work, blue.string()), Refusal(work, cur.string() + "/", blue.string()));
  }
  EXPECT_EQ(Count("The working folder '" + work.string() + "' served the bases folder '" + cur.string() +
                  "', which no process serves it from now: it serves '" + cur.string() + "/'"),
            1);
  EXPECT_EQ(dateOn(work, blue.string()), kBasesDate);

  const fs::path moved = dir / "moved";
  fs::create_directories(moved);
  fs::copy(work, moved / "work", fs::copy_options::recursive);
  fs::copy(blue, moved / "blue", fs::copy_options::recursive);
  EXPECT_EQ(dateOn(moved / "work", (moved / "blue").string()), kBasesDate);

  fs::rename(blue, dir / "blue-before");
  fs::copy(TestData("update-newer"), blue, fs::copy_options::recursive);
  EXPECT_EQ(dateOn(work, blue.string()), kNewerDate);
  EXPECT_EQ(Count("The working folder '" + work.string() + "' served the bases folder that '" + blue.string() +
                  "' named before, which no process serves it from now: it serves the one that path names now"),
            1);
}

// A folder that is not there is the same as no other: a holder with one
// such bases folder (on a working folder whose database it loads as it
// is) is joined by no holder with another.
TEST_F(AntispamTest, AWorkingFolderServedFromAFolderNotThereIsJoinedByNoOther) {
  CopyBases();
  const std::string first = (dir / "not-there").string();
  std::unique_ptr<AntispamEngine> serving;
  ASSERT_NO_THROW(serving = Make(false, {}, first));
  EXPECT_EQ(serving->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  const std::string second = (dir / "not-there-either").string();
  EXPECT_EQ(RefusalOf(root.Locator(), work, second), Refusal(work, first, second));
}

// Where the file system refuses the locks (here a folder at the lock's
// name refuses it for every file system), a start is not kept down: the
// record alone tells which bases folder the working folder serves, a
// warning says so, and a start with another one is refused until the
// record is removed by hand.
TEST_F(AntispamTest, WhereLocksAreRefusedTheRecordAloneTellsTheBasesFolder) {
  UseUpdate("update-same");
  fs::create_directories(work / kBasesFolderGateName / "in-the-way");
  EXPECT_EQ(Make()->CurrentInstance()->GetDatabaseDate(), kBasesDate);
  const std::string warning = "The file system of the working folder '" + work.string() + "' refuses its locks (errno ";
  EXPECT_EQ(Count(warning), 1);
  EXPECT_NE(Line(warning).find("): which bases folder it serves is told by the record '" +
                               (work / kBasesFolderRecordName).string() +
                               "' alone, and a start with another one is refused until the record is removed"),
            std::string::npos)
      << Line(warning);

  const fs::path other = dir / "other";
  fs::copy(TestData("update-newer"), other, fs::copy_options::recursive);
  const std::string record = (work / kBasesFolderRecordName).string();
  EXPECT_EQ(RefusalOf(root.Locator(), work, other.string()),
            RefusalBegins(work, update.string(), other.string()) +
                "give each bases folder a working folder of its own (the file system there refuses locks, so the "
                "record '" + record + "' alone tells which bases folder it serves: remove it once no process "
                "serves the working folder from '" + update.string() + "')");
  fs::remove(record);
  EXPECT_EQ(std::make_unique<AntispamEngine>(root.Locator(), work.string(), other.string(), false)
                ->CurrentInstance()
                ->GetDatabaseDate(),
            kNewerDate);
}

// Where the file system refuses the locks, nothing orders first starts at
// once but the record: of processes that claim a new working folder
// together, each with a bases folder of its own, one has its claim and the
// others are refused, round after round.
TEST_F(AntispamTest, WhereLocksAreRefusedOneOfTheFirstClaimsAtOnceIsHad) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> bases;
  for (int i = 0; i < kProcesses; ++i) {
    bases.push_back((dir / ("bases-" + std::to_string(i))).string());
    fs::create_directories(bases.back());
  }
  for (int round = 0; round < kRounds; ++round) {
    const fs::path folder = dir / ("work-" + std::to_string(round));
    fs::create_directories(folder / kBasesFolderGateName / "in-the-way");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> claimers;
    for (const std::string& mine : bases) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // Every claimer goes at once, when the test closes its end.
        if (::read(go[0], &byte, 1) != 0) ::_exit(3);
        try {
          const WorkingFolderClaim claim = WorkingFolderClaim::Take(folder.string(), mine, nullptr);
          ::_exit(0);
        } catch (...) {
          ::_exit(1);
        }
      }
      claimers.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    int had = 0;
    for (const pid_t child : claimers) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
      had += WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    EXPECT_EQ(had, 1) << "round " << round;
  }
}

// A record of the bases folder that cannot be read or written: one that is
// not whole is written anew for the bases folder of the start, one that
// cannot be written (a folder at its name) lets the start go on, as the
// start's own writes would meet whatever refused it.
TEST_F(AntispamTest, ARecordOfTheBasesFolderThatCannotBeHadLetsTheStartGoOn) {
  UseUpdate("update-same");
  const fs::path record = work / kBasesFolderRecordName;
  const struct {
    const char* name;
    std::function<void()> put;
    bool written;
  } cases[] = {
      {"a record cut short", [&] { std::ofstream(record) << "12 34"; }, true},
      {"a record of no numbers", [&] { std::ofstream(record) << "x y\n/elsewhere\n"; }, true},
      {"a folder at its name", [&] { fs::create_directories(record / "in-the-way"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    c.put();
    EXPECT_EQ(Make()->CurrentInstance()->GetDatabaseDate(), kBasesDate);
    EXPECT_EQ(fs::is_regular_file(record), c.written);
    if (c.written) {
      std::ifstream in(record);
      std::string device, path;
      std::getline(in, device);
      std::getline(in, path);
      EXPECT_EQ(path, update.string());
    }
  }
}

TEST_F(AntispamTest, VortelOffMakesNoComponent) {
  CopyBases();
  auto holder = Make(false);
  holder.reset();
  EXPECT_EQ(Count("Vortel constructor: "), 1);
  EXPECT_EQ(Count("Vortel: "), 0);
}

TEST_F(AntispamTest, VortelThatFailsToStartLeavesScansWorking) {
  CopyBases();
  Switches("start-fail=80000045");
  auto holder = Make(true);
  EXPECT_EQ(Count("Vortel is failed to start: 0x80000045"), 1);
  ::unsetenv(testing::kSwitches);
  // The component that failed to start is asked on the next load; it never
  // read its database, so the query fails and is traced too.
  ASSERT_TRUE(holder->LoadEngine());
  EXPECT_EQ(Count("Vortel is failed to restart: "), 1);
  EXPECT_EQ(Count("Vortel: restart is NOT needed"), 1);
  EngineSettings settings;
  ScanData data;
  data.content = "Subject: hello\r\n\r\nlunch?\r\n";
  zep_engine::MessageData messageData{};
  CheckResult result(0);
  bool hold = true;
  holder->CheckMessage(settings, data, messageData, result, hold);
  EXPECT_EQ(result.status, kStatusNotSpam);
}

void WriteSqueezed(const fs::path& file, const std::string& name, const std::string& text) {
  const std::vector<std::uint8_t> bytes = zep::sqze::Squeeze({{name, {text.begin(), text.end()}}});
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(AntispamTest, DateTextEndingInALineBreakIsUnknownWithoutATrace) {
  CopyBases();
  UseUpdate("update-newer");
  WriteSqueezed(update / "core" / "data.set.idn.qbf", "data.set.idn", "zep-refengine-updates 1700000500\n");
  auto holder = Make();
  EXPECT_EQ(Count("Error loading updates datetime"), 0);
  EXPECT_EQ(Count("Updates datetime (local): "), 0);
  EXPECT_TRUE(TmpIsEmpty());  // loaded as it is, not compiled
  EXPECT_EQ(holder->ReadUpdatesDateTime(), kUnknownTime);
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kBasesDate);

  WriteSqueezed(update / "core" / "data.set.idn.qbf", "data.set.idn", "zep-refengine-updates 1700000500");
  EXPECT_EQ(holder->ReadUpdatesDateTime(), kNewerDate);
}

// --- where engine code may come from ----------------------------------------

TEST_F(AntispamTest, UpdateNamingACompilerOutsideItsFoldersIsRefused) {
  using zep_engine::loader::PluginEntrySpec;
  using zep_engine::loader::PluginItemSpec;
  CopyBases();
  UseUpdate("update-newer");
  auto holder = Make();  // compiled from the genuine update
  const std::vector<std::uint8_t> list = zep_engine::loader::EncodePluginInfo(
      {PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader),
                                 PluginItemSpec::SqueezeName("zep-refengine.so.qbf"),
                                 PluginItemSpec::UnsqueezeName("../../escaped.so")})});
  const std::vector<std::uint8_t> bytes = zep::sqze::Squeeze({{"ubllist_win.set", list}});
  std::ofstream(update / "core" / "ubllist_win.set.qbf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  try {
    holder->CompileDatabase();
    FAIL() << "compiled";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA00000CBu);
  }
  EXPECT_FALSE(fs::exists(dir / "escaped.so"));
  EXPECT_FALSE(fs::exists(work / "escaped.so"));
  // The engine in use is not touched.
  EXPECT_EQ(holder->CurrentInstance()->GetDatabaseDate(), kNewerDate);
}

void WriteDatabase(const fs::path& file, const std::string& workingDir, const std::string& libraryName) {
  using zep_engine::loader::PluginEntrySpec;
  using zep_engine::loader::PluginItemSpec;
  const std::vector<std::uint8_t> records = zep_engine::loader::EncodePluginInfo(
      {PluginEntrySpec::WorkingDir(workingDir),
       PluginEntrySpec::Library({PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader),
                                 PluginItemSpec::UnsqueezeName(libraryName)})});
  const std::string rules = "version 5 7 9 crafted\n";
  const std::string date = "1700000000";
  ASSERT_EQ(zep::fsh1::WriteFile(file.string(), 1,
                                 {zep::fsh1::Section{zep::fsh1::kPluginInfoSection, records},
                                  zep::fsh1::Section{0x400001, {rules.begin(), rules.end()}},
                                  zep::fsh1::Section{0x400002, {date.begin(), date.end()}}}),
            0);
}

bool IsLoaded(const fs::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST_F(AntispamTest, EngineLibraryOutsideTheWorkingFolderIsNotLoaded) {
  // A database naming another folder that holds a loadable engine library.
  const fs::path elsewhere = dir / "elsewhere";
  fs::copy(TestData("bases") / "plugins", elsewhere, fs::copy_options::recursive);
  fs::create_directories(work);
  WriteDatabase(work / "db.fs", elsewhere.string(), "zep-refengine.so");
  EXPECT_THROW(Make(), yra::CheckFailedException);
  EXPECT_EQ(Count("Can not load database: "), 1);
  EXPECT_FALSE(IsLoaded(elsewhere / "zep-refengine.so"));

  // The same library in the working folder's plug-in folder is used.
  fs::copy(elsewhere, work / "plugins", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto holder = Make();
  EXPECT_EQ(Line("ZEP Engine Version: "), "ZEP Engine Version: 5.7.9, 'crafted'");
}

TEST_F(AntispamTest, EngineLibraryNameThatIsNoBareFileNameIsRefused) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::copy(TestData("bases") / "plugins", elsewhere, fs::copy_options::recursive);
  fs::create_directories(work / "plugins");
  const std::string names[] = {"../../elsewhere/zep-refengine.so", "..\\..\\elsewhere\\zep-refengine.so",
                               (elsewhere / "zep-refengine.so").string(), "..", ""};
  for (const std::string& name : names) {
    WriteDatabase(work / "db.fs", (work / "plugins").string(), name);
    EXPECT_THROW(Make(), yra::CheckFailedException) << name;
    EXPECT_FALSE(IsLoaded(elsewhere / "zep-refengine.so")) << name;
  }
}

}  // namespace
}  // namespace zepsdk
