// Hostile bases that an update brings, one table: damaged URL lists, a
// damaged bundle, a heuristic library that is not one, anti-spam bases that
// do not load. The update library installs each (its manifest is honest
// about the damaged bytes); the engine must refuse the set with its code
// and keep the set before it in use, with that set's date and verdicts. Then
// ZEP_x64 starts on the same folders with the hostile set on its update
// server: the refusal counted that release as refused, so it installs
// nothing and starts on the good set. A set whose library has the file name of the library in use is run
// and judged by its own code in process all the same.
#include <zepsdk.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zep/bases_builder.h>
#include <zep/bundle_writer.h>
#include <zep/mailserver.h>
#include <zep/update_folder.h>
#include <zep_testing/file_text.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;
// The exit code of refused_bases_child where the machine permits it no
// private mount.
constexpr int kChildNotPermitted = 77;
// The good set: released 2023-11-14 22:13:20 UTC; the hostile ones a day
// later.
constexpr std::uint64_t kGoodRelease = 133444736000000000ull;
constexpr std::uint64_t kDay = 864000000000ull;
constexpr std::uint64_t kHostileRelease = kGoodRelease + kDay;
constexpr std::int64_t kGoodSeconds = 1700000000;

using zep_testing::ReadFile;
using zep_testing::WriteFile;

std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Scan texts: one the hostile sets' anti-spam rules would call spam, one with
// a URL the good set's lists hold, one with a URL only the hostile sets'
// lists hold.
const char kHostileWords[] = "Subject: note\r\n\r\nPlease read these hostile set words today.\r\n";
const char kGoodListUrl[] = "Subject: mailbox\r\n\r\nSee http://mailbox-quota-check.example/login now.\r\n";
const char kHostileListUrl[] = "Subject: parcel\r\n\r\nSee http://hostile-only.example/track now.\r\n";
// And one that no set's rules or lists call spam: only an engine library's
// own code can.
const char kPlainText[] = "Subject: lunch\r\n\r\nShall we meet at noon?\r\n";

// The statuses of the three scan texts.
struct Verdicts {
  std::int32_t hostileWords, goodListUrl, hostileListUrl;
  bool operator==(const Verdicts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdicts& v) {
  return out << "{" << v.hostileWords << ", " << v.goodListUrl << ", " << v.hostileListUrl << "}";
}

// The update input of the good set, or of the hostile set: its anti-spam
// rules and URL lists each hold one entry more, and its anti-spam bases are a
// day newer too, so that a start compiles them rather than taking the good
// set's compiled database as up to date.
zep::bases::UpdateOptions InputOptions(const fs::path& input, bool hostile) {
  zep::bases::UpdateOptions o;
  o.folder = (input / "core").string();
  o.library = ENGINE_LIBRARY;
  o.rules = ReadFile(ENGINE_RULES) + (hostile ? "phrase 150 hostile set words\n" : "");
  o.date = kGoodSeconds + (hostile ? 86400 : 0);
  o.phishscan.library = PHISHSCAN_LIBRARY;
  o.phishscan.rules = ReadFile(PHISHSCAN_RULES);
  o.urlLists = ReadFile(URL_LISTS) + (hostile ? "black key hostile-only.example\n" : "");
  return o;
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& core)> apply;
  std::int32_t code;  // what ZEP_Update answers
};

// A working folder that refuses the writes of a start, and what that start
// answers.
struct CannotWrite {
  const char* name;
  long long room;        // > 0: Temp is a small file system with this much room
  const char* leftover;  // else a folder, not empty, left at this name in Temp
  std::int32_t code;     // what ZEP_InitializeInprocMode answers
  const char* said;      // the text of that code in ZEP_x64's line
};

struct TwoBasesFolders;

class RefusedBases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zep_refused_bases_sets_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sets_ = pattern;
    BuildInput(InputOptions(sets_ / "good_input", false));
    BuildInput(InputOptions(sets_ / "hostile_input", true));
    std::string error;
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = kGoodRelease;
    ASSERT_TRUE(zep_tools::BuildUpdateFolder((sets_ / "good_input").string(), (sets_ / "good").string(), options,
                                             &error))
        << error;
    // The whole hostile set, undamaged: it loads.
    options.releaseDate = kHostileRelease;
    ASSERT_TRUE(zep_tools::BuildUpdateFolder((sets_ / "hostile_input").string(), (sets_ / "whole").string(), options,
                                             &error))
        << error;
  }
  static void TearDownTestSuite() { fs::remove_all(sets_); }

  static void BuildInput(const zep::bases::UpdateOptions& o) {
    std::string error;
    ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
  }

  // The hostile set with `damage` done to its core files, as an update
  // source whose manifest lists the damaged bytes.
  static std::string HostileSource(const Damage& damage) { return HostileSourceFor(damage.name, damage.apply); }

 public:
  // The same, as the update source `name`, released at `release`.
  static std::string HostileSourceFor(const char* name, const std::function<void(const fs::path& core)>& apply,
                                      std::uint64_t release = kHostileRelease) {
    const fs::path input = sets_ / (std::string(name) + "_input");
    fs::remove_all(input);
    fs::copy(sets_ / "hostile_input", input, fs::copy_options::recursive);
    apply(input / "core");
    const fs::path source = sets_ / name;
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = release;
    std::string error;
    EXPECT_TRUE(zep_tools::BuildUpdateFolder(input.string(), source.string(), options, &error)) << error;
    return source.string();
  }

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_refused_bases_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    NewProgramFolder();
  }
  void TearDown() override { fs::remove_all(root_); }
  // A fresh program folder (bases, working folder) under the test's folder.
  void NewProgramFolder() {
    std::string error;
    ASSERT_TRUE(zep::mailserver::ProgramFolder::Create(root_.string(), &folder_, &error)) << error;
  }

  // An engine on the program folder's bases, as ZEP_x64 makes it, without
  // the cloud.
  std::uint64_t MakeEngine() {
    std::uint64_t engine = 0;
    EXPECT_EQ(ZEP_CreateEngine(&engine, ZEP_API_VERSION, folder_.Path("Temp").c_str(), folder_.Path("bases").c_str()),
              ZEP_S_OK);
    EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_CLOUD), ZEP_S_OK);
    EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
    return engine;
  }

  // The good set installed, then `newer` over it, with no start between:
  // the next start compiles and loads `newer`.
  void InstallTheGoodSetThen(const char* newer) {
    const std::uint64_t engine = MakeEngine();
    ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
    ASSERT_EQ(ZEP_Update(engine, (sets_ / newer).c_str(), 0), ZEP_S_OK);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  }

  static std::int32_t Scan(std::uint64_t engine, const char* text) {
    std::uint64_t message = 0;
    if (ZEP_PrepareMessage(&message, text, std::char_traits<char>::length(text)) != ZEP_S_OK) return -1;
    std::uint64_t result = 0;
    const std::int32_t status = ZEP_ScanMessage(engine, message, &result);
    ZEP_DestroyCheckResult(result);
    ZEP_DestroyMessage(message);
    return status;
  }
  static std::int64_t Date(std::uint64_t engine) {
    std::int64_t date = 0;
    EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_S_OK);
    return date;
  }
  static Verdicts VerdictsOf(std::uint64_t engine) {
    return {Scan(engine, kHostileWords), Scan(engine, kGoodListUrl), Scan(engine, kHostileListUrl)};
  }

  // The case through the C interface and through ZEP_x64; false when this
  // machine permits no private mount of the small file system it needs.
  bool StartsThatCannotWriteKeepTheNewerSet(const CannotWrite& c);

  // ZEP_x64 started on the program folder with `server` as its update
  // server: it starts on the bases released at `databaseTime` (as its log
  // writes it) and ends in order on QUIT.
  void ZepX64StartsOn(const std::string& server, const char* databaseTime);
  // A start through the child program (its own process, with `environment`
  // added): its exit code, its lines and what it said on standard error.
  struct ChildStart {
    std::optional<int> code;
    std::vector<std::string> lines;
    std::string said;
  };
  ChildStart StartInAChild(const std::vector<std::pair<std::string, std::string>>& environment = {});

  // The good set installed in the program folder's bases, the whole hostile
  // one in another bases folder.
  TwoBasesFolders InstallTwoBasesFolders();

  static fs::path sets_;
  fs::path root_;
  zep::mailserver::ProgramFolder folder_;
};

fs::path RefusedBases::sets_;

// The bytes of a bundle's content, damaged inside and packed again whole.
void DamageInsideBundle(const fs::path& file) {
  std::vector<std::uint8_t> content = zep::bundle::Unpack(Bytes(ReadFile(file)));
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] ^= 0x5A;
  WriteFile(file, Text(zep::bundle::Pack(content, zep::bundle::Method::kZlib)));
}

// The hostile set's update rebuilt with its engine library under `name` in
// the plug-in list.
void NameTheLibrary(const fs::path& core, const std::string& name) {
  zep::bases::UpdateOptions o = InputOptions(core.parent_path(), true);
  o.libraryName = name;
  std::string error;
  ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
}

// The hostile set's update rebuilt with `library` as its engine library,
// under the name it has here with `ownName`, else under the name of the
// library in use, which a process that runs the set before it has loaded
// from the very path the new one is written to.
void PublishTheLibrary(const fs::path& core, const std::string& library, bool ownName = false) {
  zep::bases::UpdateOptions o = InputOptions(core.parent_path(), true);
  o.library = library;
  if (ownName) o.libraryName = fs::path(library).filename().string();
  std::string error;
  ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
}

// One more line in the hostile set's anti-spam rules.
void AddRule(const fs::path& core, const char* rule) {
  std::ofstream(core / "antispam-rules.txt", std::ios::app) << rule << "\n";
}

// The hostile set with `library` as its engine library, as an update source
// named `name`.
std::string LibrarySource(const char* name, const char* library) {
  return RefusedBases::HostileSourceFor(name,
                                        [library](const fs::path& core) { PublishTheLibrary(core, library, true); });
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// What a process needs in its environment to run under the test-only shim
// with `switches`.
Environment UnderTheShim(Environment switches) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  switches.emplace_back("LD_PRELOAD", ZEP_TEST_SHIM);
  // The sanitizers' runtime would refuse a library preloaded ahead of it.
  switches.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
  return switches;
}

std::string LinesOf(const zep::mailserver::FilterProcess& filter) {
  std::string text;
  for (const std::string& line : filter.Lines()) text += "\n  " + line;
  return text;
}

void RefusedBases::ZepX64StartsOn(const std::string& server, const char* databaseTime) {
  ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_)));
  ASSERT_TRUE(folder_.WriteUpdateServers({server}));
  zep::mailserver::FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_), &error)) << error;
  EXPECT_TRUE(filter.WaitLog(std::string("* Database time: ") + databaseTime, kDeadline)) << LinesOf(filter);
  EXPECT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), 0) << LinesOf(filter);
}

RefusedBases::ChildStart RefusedBases::StartInAChild(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  zep::mailserver::StartOptions start;
  start.program = CHILD_PROGRAM;
  start.arguments = {"start", folder_.Path("Temp"), folder_.Path("bases")};
  start.environment = environment;
  zep::mailserver::FilterProcess process;
  std::string error;
  if (!process.Start(start, &error)) return {std::nullopt, {}, error};
  const std::optional<int> code = process.WaitExit(kDeadline);
  return {code, process.Lines(), process.Stderr()};
}

const Damage kDamages[] = {
    {"url_lists_damaged_inside", [](const fs::path& core) { DamageInsideBundle(core / "mrx-lists.dat"); },
     ZEP_E_NOT_SUPPORTED},
    {"url_lists_cut_short",
     [](const fs::path& core) {
       const std::string bytes = ReadFile(core / "mrx-lists.dat");
       WriteFile(core / "mrx-lists.dat", bytes.substr(0, bytes.size() / 2));
     },
     ZEP_E_BASES_CORRUPTED},
    {"url_list_missing", [](const fs::path& core) { WriteFile(core / "mrx.set", "mrx-lists.dat\nmrx-gone.dat\n"); },
     ZEP_E_FILE_NOT_FOUND},
    {"heuristic_bundle_damaged",
     [](const fs::path& core) {
       std::string bytes = ReadFile(core / "mrx14.dat");
       bytes[bytes.size() - 3] ^= 0x5A;
       WriteFile(core / "mrx14.dat", bytes);
     },
     ZEP_E_BASES_CORRUPTED},
    {"heuristic_library_not_elf",
     [](const fs::path& core) { WriteFile(core / "phishscan.so", "#!/bin/sh\necho not a library\n"); },
     ZEP_E_UPDATE_FAILED},
    {"antispam_bases_do_not_load",
     [](const fs::path& core) {
       std::ofstream(core / "antispam-rules.txt", std::ios::app) << "switch load-fail=80000069\n";
     },
     ZEP_E_UPDATE_FAILED},
    // Refused by the engine's compiler, where a working folder that refuses
    // a write fails too: this one must still cost the set.
    {"antispam_rules_do_not_compile",
     [](const fs::path& core) { std::ofstream(core / "antispam-rules.txt", std::ios::app) << "no such rule\n"; },
     ZEP_E_BASES_CORRUPTED},
    // A plug-in list naming a library no file system takes a name of: every
    // write of it fails, in any folder, and that is the set's fault.
    {"library_name_of_256_bytes", [](const fs::path& core) { NameTheLibrary(core, std::string(256, 'n')); },
     ZEP_E_BASES_CORRUPTED},
    {"library_name_of_300_bytes", [](const fs::path& core) { NameTheLibrary(core, std::string(296, 'n') + ".dll"); },
     ZEP_E_BASES_CORRUPTED},
    // An engine library that cannot run here answering the codes that a
    // refused write of the working folder answers: the code is the
    // library's, and so is the failure.
    {"library_factory_answers_access_denied",
     [](const fs::path& core) { PublishTheLibrary(core, FACTORY_ANSWERS_ACCESS_DENIED); }, ZEP_E_UPDATE_FAILED},
    {"library_factory_answers_out_of_space",
     [](const fs::path& core) { PublishTheLibrary(core, FACTORY_ANSWERS_OUT_OF_SPACE); }, ZEP_E_UPDATE_FAILED},
    // An engine library that compiles its database, then refuses to be set
    // up (its engine answers SetLogLevel with a failure, or with the code of
    // a refused write, which is the library's all the same).
    {"engine_refuses_its_log_level",
     [](const fs::path& core) { PublishTheLibrary(core, ENGINE_LOG_LEVEL_FAILS, true); }, ZEP_E_UPDATE_FAILED},
    {"engine_refuses_its_log_level_as_access_denied",
     [](const fs::path& core) { PublishTheLibrary(core, ENGINE_LOG_LEVEL_ACCESS_DENIED, true); }, ZEP_E_UPDATE_FAILED},
    // The same for what is set up after the engine: its database's version,
    // its Vortel component's log level.
    {"database_refuses_its_version_as_access_denied",
     [](const fs::path& core) { AddRule(core, "switch version-fail=80000045"); }, ZEP_E_UPDATE_FAILED},
    {"vortel_refuses_its_log_level_as_access_denied",
     [](const fs::path& core) { PublishTheLibrary(core, VORTEL_LOG_LEVEL_ACCESS_DENIED, true); }, ZEP_E_UPDATE_FAILED},
    // A database that will not tell its date, asked in the load that follows
    // the compile as in any other.
    {"database_refuses_its_date", [](const fs::path& core) { AddRule(core, "switch date-fail=80004005"); },
     ZEP_E_UPDATE_FAILED},
    // The same under the file name of the library in use: the update is
    // judged by its own code all the same.
    {"engine_refuses_its_log_level_under_the_name_in_use",
     [](const fs::path& core) { PublishTheLibrary(core, ENGINE_LOG_LEVEL_FAILS); }, ZEP_E_UPDATE_FAILED},
};

TEST_F(RefusedBases, EachIsRefusedWithItsCodeAndTheGoodSetStaysInUse) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    NewProgramFolder();
    const std::string hostile = HostileSource(damage);
    const std::uint64_t engine = MakeEngine();
    ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
    ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
    const Verdicts good = VerdictsOf(engine);
    EXPECT_EQ(good.hostileWords, ZEP_CHECK_STATUS_NOT_SPAM);
    EXPECT_NE(good.goodListUrl, ZEP_CHECK_STATUS_NOT_SPAM) << "the good set's URL lists are in use";
    EXPECT_EQ(good.hostileListUrl, ZEP_CHECK_STATUS_NOT_SPAM);

    EXPECT_EQ(ZEP_Update(engine, hostile.c_str(), 0), damage.code);
    EXPECT_EQ(Date(engine), kGoodSeconds);
    EXPECT_EQ(VerdictsOf(engine), good);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);

    // A new engine on the folders starts on the good set.
    const std::uint64_t next = MakeEngine();
    EXPECT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
    EXPECT_EQ(Date(next), kGoodSeconds);
    EXPECT_EQ(VerdictsOf(next), good);
    EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);

    // ZEP_x64 with the hostile set on its update server.
    ZepX64StartsOn(hostile, "2023/11/14 22:13:20");
  }
}

// A newer set whose engine library compiles its database and then refuses
// to be set up, installed over the good set with no start between: the
// start compiles it, is refused, puts the good set back and starts on it.
// What the refused set compiled and unpacked stays in the working folder,
// and is never loaded for the good set: the next starts, and ZEP_x64 with
// that set on its update server, run on the good set; a good newer set that
// comes later is taken.
TEST_F(RefusedBases, WhatARefusedSetCompiledNeverKeepsTheSetBeforeItDown) {
  const std::pair<const char*, const char*> refusals[] = {
      {"set_up_refused", ENGINE_LOG_LEVEL_FAILS},
      {"set_up_refused_as_access_denied", ENGINE_LOG_LEVEL_ACCESS_DENIED},
  };
  for (const auto& [name, library] : refusals) {
    SCOPED_TRACE(name);
    NewProgramFolder();
    const std::string refused = LibrarySource(name, library);
    ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen(name));
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE(start);
      const std::uint64_t engine = MakeEngine();
      EXPECT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
      EXPECT_EQ(Date(engine), kGoodSeconds);
      EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
    }
    ZepX64StartsOn(refused, "2023/11/14 22:13:20");
    ZepX64StartsOn((sets_ / "whole").string(), "2023/11/15 22:13:20");
  }
}

// An engine library that ends the process as it loads (exit(3) in its
// constructor), installed over the good set: the start that compiles it
// ends with code 3. That start never showed that its set runs, so the next
// start puts the good set back and runs on it, through the C interface. As
// ZEP_x64 (with that set on its update server) the update after the
// rollback installs the set once more, as it would a good set whose start
// was only stopped; that start ends too, and the next one skips the set
// and runs on the good one.
TEST_F(RefusedBases, ASetWhoseLibraryEndsTheStartIsPutBackAtTheNextStart) {
  const std::string ending = LibrarySource("library_ends_the_process", LIBRARY_ENDS_THE_PROCESS);
  for (const bool x64 : {false, true}) {
    SCOPED_TRACE(x64 ? "ZEP_x64" : "C interface");
    NewProgramFolder();
    ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("library_ends_the_process"));
    const ChildStart first = StartInAChild();
    EXPECT_EQ(first.code, std::optional<int>(3)) << first.said;
    EXPECT_EQ(first.lines, std::vector<std::string>{});
    // In a process of its own too: a start that loaded the library would
    // end with it.
    if (x64) {
      ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_)));
      ASSERT_TRUE(folder_.WriteUpdateServers({ending}));
      zep::mailserver::FilterProcess again;
      std::string error;
      ASSERT_TRUE(again.Start(zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_), &error)) << error;
      EXPECT_EQ(again.WaitExit(kDeadline), std::optional<int>(3)) << LinesOf(again);
      ZepX64StartsOn(ending, "2023/11/14 22:13:20");
    } else {
      const ChildStart next = StartInAChild();
      EXPECT_EQ(next.code, std::optional<int>(0)) << next.said;
      EXPECT_EQ(next.lines, (std::vector<std::string>{"inproc 0", "date " + std::to_string(kGoodSeconds),
                                                      "a-words " + std::to_string(ZEP_CHECK_STATUS_NOT_SPAM)}));
    }
  }
}

// A first install (no set before it to put back): code that came with the
// set answering the codes of a refused write to the calls that set it up
// fails the start as any failure of the set does (ZEP_E_FAILED), as its
// factory answering them would, never as the folder's refusal.
TEST_F(RefusedBases, OnAFirstInstallASetUpAnsweredWithARefusedWritesCodeIsAPlainFailure) {
  const std::string engineRefuses = LibrarySource("first_install_engine_refuses", ENGINE_LOG_LEVEL_ACCESS_DENIED);
  const std::string vortelRefuses = LibrarySource("first_install_vortel_refuses", VORTEL_LOG_LEVEL_ACCESS_DENIED);
  const std::string versionRefused = HostileSourceFor(
      "first_install_version_refused", [](const fs::path& core) { AddRule(core, "switch version-fail=80000045"); });
  const struct {
    const char* name;
    std::string source;
    std::vector<std::pair<std::string, std::string>> environment;
  } cases[] = {
      {"the compiler's SetLogLevel", (sets_ / "whole").string(), {{"ZEP_REFENGINE_SWITCHES", "compiler-fail=80000045"}}},
      {"the engine's SetLogLevel", engineRefuses, {}},
      {"the database's GetVersion", versionRefused, {}},
      {"the Vortel component's SetLogLevel", vortelRefuses, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProgramFolder();
    const std::uint64_t engine = MakeEngine();
    ASSERT_EQ(ZEP_Update(engine, c.source.c_str(), 0), ZEP_S_OK);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
    const ChildStart start = StartInAChild(c.environment);
    EXPECT_EQ(start.code, std::optional<int>(0)) << start.said;
    EXPECT_EQ(start.lines, std::vector<std::string>{"inproc " + std::to_string(ZEP_E_FAILED)}) << start.said;
  }
}

// ZEP_x64 killed after its first start on empty bases: the next start rolls
// the bases back (the killed process left its marker), and the backup of a
// first install holds nothing to put back, so the bases stay and it starts.
TEST_F(RefusedBases, ZepX64KilledAfterItsFirstStartStartsAgain) {
  ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_)));
  ASSERT_TRUE(folder_.WriteUpdateServers({(sets_ / "good").string()}));
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    zep::mailserver::FilterProcess filter;
    std::string error;
    ASSERT_TRUE(filter.Start(zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_), &error)) << error;
    EXPECT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
    filter.Kill();
    EXPECT_TRUE(filter.WaitExit(kDeadline));
  }
}

// A start that fails for a reason of the working folder (the engine's
// database path is a folder: access denied) is no refusal of the bases: the
// newer set stays, and once the folder is mended the next start runs on it.
TEST_F(RefusedBases, AStartThatFailsOnTheWorkingFolderKeepsTheNewerSet) {
  ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("whole"));
  const fs::path database = fs::path(folder_.Path("Temp")) / "db.fs";
  fs::remove(database);
  fs::create_directories(database / "in-the-way");

  const std::uint64_t failing = MakeEngine();
  EXPECT_EQ(ZEP_InitializeInprocMode(failing), ZEP_E_ACCESS_DENIED);
  EXPECT_EQ(Date(failing), kGoodSeconds + 86400);
  EXPECT_EQ(ZEP_DestroyEngine(failing), ZEP_S_OK);

  fs::remove_all(database);
  const std::uint64_t next = MakeEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
  EXPECT_EQ(Date(next), kGoodSeconds + 86400);
  EXPECT_NE(Scan(next, kHostileWords), ZEP_CHECK_STATUS_NOT_SPAM) << "the newer set's rules are in use";
  EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
}

// A start that cannot write in its working folder (Temp): a file system full
// of other files, with no room for the update's compiler or room for it
// alone, or a folder left at a name the engine unpacks its library under.
// That is no refusal of the bases: a full file system still takes an empty
// entry, so only the failure's own cause can tell. Started through the C
// interface and through ZEP_x64, the start fails with the code of that
// cause (ZEP_E_FAILED for a full file system, ZEP_E_ACCESS_DENIED for a
// folder in the way), and the next start, with the cause gone (the small
// file system ends with its process), runs on the newer set.
bool RefusedBases::StartsThatCannotWriteKeepTheNewerSet(const CannotWrite& c) {
  for (const bool x64 : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (x64 ? ", ZEP_x64" : ", C interface"));
    NewProgramFolder();
    InstallTheGoodSetThen("whole");
    const fs::path temp = folder_.Path("Temp");
    if (c.leftover != nullptr) fs::create_directories(temp / c.leftover / "in-the-way");

    zep::mailserver::StartOptions options;
    if (x64) {
      EXPECT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_)));
      EXPECT_TRUE(folder_.WriteUpdateServers({(sets_ / "whole").string()}));
      options = zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_);
    } else {
      options.program = CHILD_PROGRAM;
      options.arguments = {"start", temp.string(), folder_.Path("bases")};
    }
    if (c.room > 0) {
      // The program runs inside the child, on a small file system of its
      // own on Temp; its first argument stays the one it was given.
      const auto library = static_cast<long long>(fs::file_size(ENGINE_LIBRARY));
      const std::string argv0 = options.first_argument.empty() ? options.program : options.first_argument;
      std::vector<std::string> arguments = {"smallfs",    std::to_string(2 * library + (8 << 20)),
                                            std::to_string(c.room), temp.string(), options.program, argv0};
      arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
      options.program = CHILD_PROGRAM;
      options.first_argument.clear();
      options.arguments = arguments;
    }
    zep::mailserver::FilterProcess process;
    std::string error;
    if (!process.Start(options, &error)) {
      ADD_FAILURE() << error;
      return true;
    }
    const std::optional<int> code = process.WaitExit(kDeadline);
    const std::string said = LinesOf(process) + "\n  " + process.Stderr();
    if (code == kChildNotPermitted && process.Stderr().rfind("not permitted ", 0) == 0) {
      std::cout << "this machine permits no private mount of a small file system:" << said << std::endl;
      return false;
    }
    if (x64) {
      EXPECT_NE(code, std::optional<int>(0)) << said;
      EXPECT_TRUE(process.WaitLog(std::string("* Initialize failed, code = ") + c.said, kDeadline)) << said;
      EXPECT_EQ(said.find("bases are corrupted"), std::string::npos) << said;
    } else {
      EXPECT_EQ(code, std::optional<int>(0)) << said;
      const std::vector<std::string> lines = process.Lines();
      EXPECT_EQ(lines, std::vector<std::string>{"inproc " + std::to_string(c.code)}) << said;
    }

    if (c.leftover != nullptr) fs::remove_all(temp / c.leftover);
    const std::uint64_t next = MakeEngine();
    EXPECT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
    EXPECT_EQ(Date(next), kGoodSeconds + 86400);
    EXPECT_NE(Scan(next, kHostileWords), ZEP_CHECK_STATUS_NOT_SPAM) << "the newer set's rules are in use";
    EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
  }
  return true;
}

TEST_F(RefusedBases, AStartThatCannotWriteInTheWorkingFolderKeepsTheNewerSet) {
  const auto library = static_cast<long long>(fs::file_size(ENGINE_LIBRARY));
  const CannotWrite cases[] = {
      {"full, no room for the compiler", 64 << 10, nullptr, ZEP_E_FAILED, "operation has failed"},
      {"full, room for the compiler alone", library + library / 2, nullptr, ZEP_E_FAILED, "operation has failed"},
  };
  for (const CannotWrite& c : cases)
    if (!StartsThatCannotWriteKeepTheNewerSet(c))
      GTEST_SKIP() << "this machine permits no private mount of a small file system";
}

// The same with a folder left in the way: no mount needed, so these run on
// every machine.
TEST_F(RefusedBases, AStartThatFindsAFolderInTheWayKeepsTheNewerSet) {
  const CannotWrite cases[] = {
      {"a folder left in tmp", 0, "tmp/zep-refengine.so", ZEP_E_ACCESS_DENIED, "access denied"},
      {"a folder left in plugins", 0, "plugins/zep-refengine.so", ZEP_E_ACCESS_DENIED, "access denied"},
  };
  for (const CannotWrite& c : cases) EXPECT_TRUE(StartsThatCannotWriteKeepTheNewerSet(c));
}

// A working folder that refuses a write of the SDK's or the loader's own:
// how the child makes Temp refuse it (on a file system of its own where
// `mount` says so), and what a start on the newer set answers in it.
struct FolderRefusal {
  const char* name;
  bool mount;
  std::string step;
  std::vector<std::string> start;  // empty: the start runs on the newer set
  // Not empty: the child runs under the test-only shim with these switches.
  std::vector<std::pair<std::string, std::string>> shim = {};
};

// The newer set brings its own engine code (a library of the name in use
// that calls every message PROBABLE) and its own rules. Each refusal, met by
// an in-process update (after a start on the good set) and by a start on the
// newer set, never costs the newer set: the update answers
// ZEP_E_ACCESS_DENIED with the newer set installed (its date) while the
// scans run the good set whole, its engine code and its rules (no engine of
// the newer set over them); the start answers the folder's code, or runs on
// the newer set where nothing of it met the refusal. Once the folder is
// mended (the child's file system goes with it, a folder left is removed)
// the next start runs on the newer set.
TEST_F(RefusedBases, AWorkingFolderThatRefusesAWriteNeverCostsTheNewerSet) {
  const std::string newer = HostileSourceFor(
      "newer_with_its_own_code", [](const fs::path& core) { PublishTheLibrary(core, ENGINE_FIXED_VERDICT_2); });
  const long long library = static_cast<long long>(
      std::max(fs::file_size(ENGINE_LIBRARY), fs::file_size(ENGINE_FIXED_VERDICT_2)));
  const std::string date = "date " + std::to_string(kGoodSeconds + 86400);
  const auto scan = [](std::int32_t status) { return "scan " + std::to_string(status); };
  // The shim's switches that fail a call of the loader's library copies
  // with `error`, on a remote file system.
  const auto lateAtTheCopy = [](const char* call, int error) -> Environment {
    return {{"ZEP_TEST_FS_TYPE", "nfs"}, {call, std::to_string(error)}, {"ZEP_TEST_FS_NAMES", "/module-copy."}};
  };

  // The control: the newer set started where nothing refuses.
  ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("newer_with_its_own_code"));
  const std::uint64_t control = MakeEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(control), ZEP_S_OK);
  const std::vector<std::string> newerRuns = {"inproc 0", date, scan(Scan(control, kPlainText)),
                                              scan(Scan(control, kHostileWords))};
  EXPECT_EQ(newerRuns[2], scan(ZEP_CHECK_STATUS_PROBABLE)) << "the newer set's own code";
  EXPECT_EQ(ZEP_DestroyEngine(control), ZEP_S_OK);

  const FolderRefusal refusals[] = {
      {"full", true, "full=65536", {"inproc " + std::to_string(ZEP_E_FAILED)}},
      // Refused by the engine's creation already, which proves the folder
      // writable.
      {"read-only", true, "read-only", {"create " + std::to_string(ZEP_E_ACCESS_DENIED)}},
      // The libraries are copied there, and refused as they load.
      {"noexec", true, "noexec", {"inproc " + std::to_string(ZEP_E_ACCESS_DENIED)}},
      // Written by the loader beside the library in use, after a compile
      // that left this little room; a start loads the file itself.
      {"the engine's copy refused", true, "switches=room-after-compile=" + std::to_string(library / 2), {}},
      {"the Vortel component's copy refused", true,
       "switches=room-after-compile=" + std::to_string(library + library / 2), {}},
      {"a name taken", false, "leftover=plugins/zep-refengine.so", {"inproc " + std::to_string(ZEP_E_ACCESS_DENIED)}},
      // A remote file system that reports a failed device only at the sync
      // after the writes: the loader's copy of the engine library meets it
      // as its flush; a start loads the file itself. So with a file the
      // server lost (stale), a file system turned read-only under the
      // writes, and a failed device reported only at the close.
      {"the engine's copy fails at its sync", false, "-", {}, lateAtTheCopy("ZEP_TEST_SYNC_ERROR", EIO)},
      {"the engine's copy goes stale at its sync", false, "-", {}, lateAtTheCopy("ZEP_TEST_SYNC_ERROR", ESTALE)},
      {"the engine's copy is refused read-only at its sync", false, "-", {},
       lateAtTheCopy("ZEP_TEST_SYNC_ERROR", EROFS)},
      {"the engine's copy fails at its close", false, "-", {}, lateAtTheCopy("ZEP_TEST_CLOSE_ERROR", EIO)},
  };
  for (const FolderRefusal& r : refusals) {
    for (const bool update : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (update ? ", in-process update" : ", start"));
      NewProgramFolder();
      if (update) {
        const std::uint64_t engine = MakeEngine();
        ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
        EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
      } else {
        ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("newer_with_its_own_code"));
      }
      const fs::path temp = folder_.Path("Temp");
      zep::mailserver::StartOptions start;
      start.program = CHILD_PROGRAM;
      start.arguments = {"run",
                         temp.string(),
                         folder_.Path("bases"),
                         update ? "-" : r.step,
                         update ? newer : "-",
                         update ? r.step : "-",
                         kPlainText,
                         kHostileWords};
      if (!r.shim.empty()) start.environment = UnderTheShim(r.shim);
      if (r.mount) {
        const std::string size = std::to_string(8 * library + (8 << 20));
        std::vector<std::string> arguments = {"smallfs", size, size, temp.string(), CHILD_PROGRAM, CHILD_PROGRAM};
        arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
        start.arguments = arguments;
      }
      zep::mailserver::FilterProcess child;
      std::string error;
      ASSERT_TRUE(child.Start(start, &error)) << error;
      const std::optional<int> code = child.WaitExit(kDeadline);
      if (code == kChildNotPermitted && child.Stderr().rfind("not permitted ", 0) == 0) {
        std::cout << "this machine permits no private mount of a small file system: " << r.name << std::endl;
        continue;
      }
      EXPECT_EQ(code, std::optional<int>(0)) << child.Stderr();
      const std::vector<std::string> said =
          update ? std::vector<std::string>{"inproc 0", "update " + std::to_string(ZEP_E_ACCESS_DENIED), date,
                                            scan(ZEP_CHECK_STATUS_NOT_SPAM), scan(ZEP_CHECK_STATUS_NOT_SPAM)}
                 : (r.start.empty() ? newerRuns : r.start);
      EXPECT_EQ(child.Lines(), said) << child.Stderr();

      if (fs::is_directory(temp / "plugins" / "zep-refengine.so")) fs::remove_all(temp / "plugins" / "zep-refengine.so");
      const std::uint64_t next = MakeEngine();
      ASSERT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
      EXPECT_EQ(Date(next), kGoodSeconds + 86400);
      EXPECT_EQ(scan(Scan(next, kPlainText)), newerRuns[2]);
      EXPECT_EQ(scan(Scan(next, kHostileWords)), newerRuns[3]);
      EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
    }
  }
}

// An in-process update whose reload the working folder refused: once the
// folder is mended, the next update from the same source finds nothing new
// to install and loads the set in place, which the process then runs.
TEST_F(RefusedBases, AReloadThatTheWorkingFolderRefusedIsMadeOnceItIsMended) {
  const std::string newer = HostileSourceFor(
      "newer_with_its_own_code", [](const fs::path& core) { PublishTheLibrary(core, ENGINE_FIXED_VERDICT_2); });
  const long long library = static_cast<long long>(
      std::max(fs::file_size(ENGINE_LIBRARY), fs::file_size(ENGINE_FIXED_VERDICT_2)));
  const auto scan = [](std::int32_t status) { return "scan " + std::to_string(status); };
  for (const char* step : {"read-only", "noexec"}) {
    SCOPED_TRACE(step);
    NewProgramFolder();
    const std::uint64_t engine = MakeEngine();
    ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
    const fs::path temp = folder_.Path("Temp");
    const std::string size = std::to_string(8 * library + (8 << 20));
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"smallfs", size, size, temp.string(), CHILD_PROGRAM, CHILD_PROGRAM, "run", temp.string(),
                       folder_.Path("bases"), "-", newer, step, kPlainText, "then", "mended"};
    zep::mailserver::FilterProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(start, &error)) << error;
    const std::optional<int> code = child.WaitExit(kDeadline);
    if (code == kChildNotPermitted && child.Stderr().rfind("not permitted ", 0) == 0) {
      std::cout << "this machine permits no private mount of a small file system: " << step << std::endl;
      continue;
    }
    EXPECT_EQ(code, std::optional<int>(0)) << child.Stderr();
    EXPECT_EQ(child.Lines(), (std::vector<std::string>{"inproc 0", "update " + std::to_string(ZEP_E_ACCESS_DENIED),
                                                       "date " + std::to_string(kGoodSeconds + 86400),
                                                       scan(ZEP_CHECK_STATUS_NOT_SPAM), "update 0",
                                                       scan(ZEP_CHECK_STATUS_PROBABLE)}))
        << child.Stderr();
  }
}

// A backup folder that the process cannot write (here a read-only mount of
// it, which refuses root as well; so does a lock file of another user's)
// never keeps a host from starting: the bases' guard is had through an open
// of its lock file for reading, or, where there is none, of the folder
// itself. The start answers 0 on the set in place and scans with it, as a
// start of this process where the folder can be written does; what it
// cannot write there it does without.
TEST_F(RefusedBases, AStartOnABackupFolderItCannotWriteRuns) {
  for (const bool lockFile : {true, false}) {
    SCOPED_TRACE(lockFile ? "its lock file there" : "no lock file");
    NewProgramFolder();
    const std::uint64_t control = MakeEngine();
    ASSERT_EQ(ZEP_Update(control, (sets_ / "good").c_str(), 0), ZEP_S_OK);
    ASSERT_EQ(ZEP_InitializeInprocMode(control), ZEP_S_OK);
    const std::vector<std::string> runs = {"inproc 0", "date " + std::to_string(Date(control)),
                                           "scan " + std::to_string(Scan(control, kGoodListUrl))};
    EXPECT_EQ(ZEP_DestroyEngine(control), ZEP_S_OK);
    EXPECT_EQ(runs[1], "date " + std::to_string(kGoodSeconds));

    const fs::path backup = fs::path(folder_.Path("bases")) / "updater" / "zepsdk6" / "backup";
    const fs::path guard = backup / "zepsdk_sem.lock";
    ASSERT_TRUE(fs::is_regular_file(guard));
    if (!lockFile) fs::remove(guard);
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"readonly", backup.string(), CHILD_PROGRAM, CHILD_PROGRAM, "run", folder_.Path("Temp"),
                       folder_.Path("bases"), "-", "-", "-", kGoodListUrl};
    // Locks as a local file system takes them, in every run of these tests.
    start.environment = {{"ZEP_TEST_FLOCK", ""}};
    zep::mailserver::FilterProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(start, &error)) << error;
    const std::optional<int> code = child.WaitExit(kDeadline);
    if (code == kChildNotPermitted && child.Stderr().rfind("not permitted ", 0) == 0) {
      std::cout << "this machine permits no private mount: " << child.Stderr() << std::endl;
      continue;
    }
    EXPECT_EQ(code, std::optional<int>(0)) << child.Stderr();
    EXPECT_EQ(child.Lines(), runs) << child.Stderr();
    EXPECT_EQ(fs::exists(guard), lockFile) << "a file made in a read-only folder";
  }
}

// A host in a process of its own (refused_bases_child serve) on a working
// folder and a bases folder, from the current folder `from` when given,
// seeing bind[0] at bind[1] too (a bind mount) when given, and with
// `environment` added to its own. It starts when told to go and serves
// until it is ended.
class Host {
 public:
  Host(const std::string& work, const std::string& bases, const std::string& from = {},
       const std::vector<std::string>& bind = {},
       const Environment& environment = {}) {
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"serve", work, bases, kHostileWords};
    start.working_folder = from;
    start.environment = environment;
    if (!bind.empty())
      start.arguments.insert(start.arguments.begin(), {"bind", bind[0], bind[1], CHILD_PROGRAM, CHILD_PROGRAM});
    std::string error;
    EXPECT_TRUE(process_.Start(start, &error)) << error;
  }
  ~Host() { End(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Go() { EXPECT_TRUE(process_.Send("go")); }
  // What its start said: "inproc <code>", then, when it serves, "date
  // <seconds>" and "scan <status>" of the hostile set's words; or, when it
  // ended without starting, "ended <code>: <standard error>".
  std::vector<std::string> Said() {
    if (!process_.WaitLog("started", kDeadline)) {
      ended_ = true;
      const std::optional<int> code = process_.WaitExit(kDeadline);
      return {"ended " + (code ? std::to_string(*code) : std::string("-")) + ": " + process_.Stderr()};
    }
    std::vector<std::string> lines;
    for (const std::string& line : process_.Lines())
      if (line.rfind("* ", 0) != 0) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Start() {
    Go();
    return Said();
  }
  // Once it serves: what it says of an in-process update from `source`
  // ("update <code>", then the date and the scan as at its start).
  std::vector<std::string> Update(const std::string& source) {
    EXPECT_TRUE(process_.Send("update " + source));
    if (!process_.WaitLog("* updated " + source, kDeadline)) return {"no update: " + process_.Stderr()};
    std::vector<std::string> lines;
    for (const std::string& line : process_.Lines()) {
      if (line == "* updated " + source) break;
      if (line.rfind("* ", 0) == 0)
        lines.clear();
      else
        lines.push_back(line);
    }
    return lines;
  }
  // Its engine destroyed, it ends.
  void End() {
    if (std::exchange(ended_, true)) return;
    process_.CloseInput();
    EXPECT_EQ(process_.WaitExit(kDeadline), std::optional<int>(0)) << process_.Stderr();
  }

 private:
  zep::mailserver::FilterProcess process_;
  bool ended_ = false;
};

// Whether a host said that this machine permits it no private mount. Where
// the tests run as root (CI) that fails the test: the case must run there.
bool NotPermitted(const std::vector<std::string>& said) {
  if (said.size() != 1 || said[0].rfind("ended " + std::to_string(kChildNotPermitted) + ": not permitted ", 0) != 0)
    return false;
  if (::geteuid() == 0) ADD_FAILURE() << "root is permitted no private bind mount here: " << said[0];
  std::cout << "this machine permits no private bind mount: " << said[0] << std::endl;
  return true;
}

// Two bases folders with their sets: the program folder's "bases" with the
// good set, and "bases" of the folder "elsewhere" beside it with the whole
// hostile one (installed through a working folder of its own), and what a
// host that serves each says.
struct TwoBasesFolders {
  fs::path good, whole;
  std::vector<std::string> servesGood, servesWhole;
  std::vector<std::string> refused = {"inproc " + std::to_string(ZEP_E_BAD_PARAMETER)};
};

TwoBasesFolders RefusedBases::InstallTwoBasesFolders() {
  TwoBasesFolders two;
  two.good = folder_.Path("bases");
  two.whole = root_ / "elsewhere" / "bases";
  fs::create_directories(two.whole);
  std::uint64_t engine = MakeEngine();
  EXPECT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  EXPECT_EQ(ZEP_CreateEngine(&engine, ZEP_API_VERSION, (root_ / "elsewhere" / "Temp").c_str(), two.whole.c_str()),
            ZEP_S_OK);
  EXPECT_EQ(ZEP_Update(engine, (sets_ / "whole").c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  two.servesGood = {"inproc 0", "date " + std::to_string(kGoodSeconds),
                    "scan " + std::to_string(ZEP_CHECK_STATUS_NOT_SPAM)};
  two.servesWhole = {"inproc 0", "date " + std::to_string(kGoodSeconds + 86400),
                     "scan " + std::to_string(ZEP_CHECK_STATUS_SPAM)};
  return two;
}

// A working folder knows its bases folder by what it is. While a host
// serves it from the program folder's "bases", named relative to the
// program folder (as ZEP_x64 names it), a host with the same folder joins
// it however it names it (its own path, a trailing slash, a link, a bind
// mount, relative from the same folder) and runs its set; a host with a
// folder of the same relative name seen from another current folder, or
// with another folder, is refused while the first serves, and the first
// serves on untouched. Once no host serves the working folder, the next
// start, from another current folder, serves its own set: nothing to mend
// by hand.
TEST_F(RefusedBases, AWorkingFolderKnowsItsBasesFolderByWhatItIs) {
  const TwoBasesFolders two = InstallTwoBasesFolders();
  const std::string temp = folder_.Path("Temp");
  const std::string elsewhere = (root_ / "elsewhere").string();
  fs::create_directory_symlink(two.good, root_ / "cur");
  fs::create_directories(root_ / "bound");

  Host serving(temp, "bases", folder_.path());
  ASSERT_EQ(serving.Start(), two.servesGood);
  const struct {
    const char* name;
    std::string from;
    std::string bases;
    std::vector<std::string> bind;
    bool joins;
  } cases[] = {
      {"its own path", {}, two.good.string(), {}, true},
      {"with a trailing slash", {}, two.good.string() + "/", {}, true},
      {"relative, from the program folder", folder_.path(), "./bases", {}, true},
      {"through a link", {}, (root_ / "cur").string(), {}, true},
      {"through a bind mount", {}, (root_ / "bound").string(), {two.good.string(), (root_ / "bound").string()}, true},
      {"relative, from another folder", elsewhere, "bases", {}, false},
      {"another folder", {}, two.whole.string(), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(temp, c.bases, c.from, c.bind);
    const std::vector<std::string> said = host.Start();
    if (NotPermitted(said)) continue;
    EXPECT_EQ(said, c.joins ? two.servesGood : two.refused);
  }
  serving.End();

  Host next(temp, "bases", elsewhere);
  EXPECT_EQ(next.Start(), two.servesWhole);
}

// A host that serves a working folder through a link keeps the folder the
// link named at its start: once the link is switched to another folder, its
// update installs into and loads from the folder it serves (the update
// finds nothing new there and runs that folder's set on), a start with that
// folder's own path joins it, and a start through the link is refused.
// Once no host serves a working folder, a start serves it from whichever
// bases folder it names: the folder a link names after it was switched to
// another one (and while that one serves, the folder served before is
// refused, by its own path too), the folder served before, and a moved
// installation (copied elsewhere whole) whose record names its old place.
// Each runs its own set.
TEST_F(RefusedBases, AWorkingFolderNoHostServesServesTheNextBasesFolder) {
  const TwoBasesFolders two = InstallTwoBasesFolders();
  const std::string temp = folder_.Path("Temp");
  const fs::path cur = root_ / "cur";
  fs::create_directory_symlink(two.good, cur);
  {
    Host serving(temp, cur.string());
    ASSERT_EQ(serving.Start(), two.servesGood);
    fs::remove(cur);
    fs::create_directory_symlink(two.whole, cur);
    std::vector<std::string> updated = two.servesGood;
    updated[0] = "update " + std::to_string(ZEP_S_NOTHING_TO_UPDATE);
    EXPECT_EQ(serving.Update((sets_ / "good").string()), updated);
    EXPECT_EQ(Host(temp, two.good.string()).Start(), two.servesGood);
    EXPECT_EQ(Host(temp, cur.string()).Start(), two.refused);
  }
  {
    Host switched(temp, cur.string() + "/");
    ASSERT_EQ(switched.Start(), two.servesWhole);
    EXPECT_EQ(Host(temp, two.good.string()).Start(), two.refused);
  }
  EXPECT_EQ(Host(temp, two.good.string()).Start(), two.servesGood);

  const fs::path moved = root_ / "moved";
  fs::copy(folder_.path(), moved, fs::copy_options::recursive);
  EXPECT_EQ(Host((moved / "Temp").string(), (moved / "bases").string()).Start(), two.servesGood);
}

// Two first starts at once on one working folder, with two bases folders:
// at most one serves while the other is there, the other is refused; once
// the one that serves has ended, the other's next start serves its own set.
// Where the file system refuses the locks (here the shim refuses those of
// the working folder's claim), nothing orders the starts but the record:
// they meet in many rounds, and the record that stays refuses the other's
// next start until it is removed.
TEST_F(RefusedBases, TwoFirstStartsAtOnceWithTwoBasesFoldersNeverServeBoth) {
  const TwoBasesFolders two = InstallTwoBasesFolders();
  const struct {
    const char* name;
    Environment environment;
    int rounds;
  } cases[] = {
      {"locks", {}, 3},
      {"locks refused",
       UnderTheShim({{"ZEP_TEST_FLOCK", "refuse"}, {"ZEP_TEST_FLOCK_NAMES", "/zepsdk_bases_folder."}}),
       30},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const fs::path work = root_ / c.name / std::to_string(round);
      std::optional<Host> hosts[2];
      hosts[0].emplace(work.string(), two.good.string(), std::string(), std::vector<std::string>(), c.environment);
      hosts[1].emplace(work.string(), two.whole.string(), std::string(), std::vector<std::string>(), c.environment);
      hosts[0]->Go();
      hosts[1]->Go();
      const std::vector<std::string> said[2] = {hosts[0]->Said(), hosts[1]->Said()};
      const bool goodServes = said[0] == two.servesGood;
      EXPECT_EQ(said[0], goodServes ? two.servesGood : two.refused);
      EXPECT_EQ(said[1], goodServes ? two.refused : two.servesWhole);
      hosts[0].reset();
      hosts[1].reset();
      const std::string other = (goodServes ? two.whole : two.good).string();
      if (!c.environment.empty()) {
        EXPECT_EQ(Host(work.string(), other, {}, {}, c.environment).Start(), two.refused);
        fs::remove(work / "zepsdk_bases_folder.txt");
      }
      EXPECT_EQ(Host(work.string(), other, {}, {}, c.environment).Start(),
                goodServes ? two.servesWhole : two.servesGood);
    }
  }
}

// Two program folders whose working folders are one (the second's "Temp" a
// link to the first's), each with its own bases and its own update
// servers, started the way a server starts ZEP_x64 from its program folder
// (so both name their bases "./bases"): while the first runs, the second's
// start is refused with the code of a bad parameter, and the library's log
// names the working folder and both bases folders; once the first has
// ended, the second starts on its own set.
TEST_F(RefusedBases, ZepX64OnAWorkingFolderAnotherServesStartsOnceThatHasEnded) {
  const zep::mailserver::ProgramFolder first = folder_;
  NewProgramFolder();
  const zep::mailserver::ProgramFolder second = folder_;
  fs::remove_all(second.Path("Temp"));
  fs::create_directory_symlink(first.Path("Temp"), second.Path("Temp"));
  // A copy of the program in its folder, with the library's log switched on
  // beside it.
  fs::copy_file(ZEP_X64_PROGRAM, second.Path("ZEP_x64"));
  const fs::path logs = second.Path("logs");
  fs::create_directories(logs);
  ASSERT_TRUE(second.WriteFile("zeplog.conf", "<LOGGING>\n  <Dir>" + logs.string() +
                                                  "</Dir>\n  <Level>err</Level>\n  <SizeLimit>0</SizeLimit>\n"
                                                  "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
                                                  "</LOGGING>\n"));
  const auto startOn = [](const zep::mailserver::ProgramFolder& folder, const fs::path& server,
                          const std::string& program) {
    EXPECT_TRUE(folder.WriteConfig(zep::mailserver::StandardConfig(folder)));
    EXPECT_TRUE(folder.WriteUpdateServers({server.string()}));
    zep::mailserver::StartOptions start = zep::mailserver::StartOn(program, folder);
    start.first_argument = "./ZEP_x64";
    return start;
  };
  zep::mailserver::FilterProcess running;
  std::string error;
  ASSERT_TRUE(running.Start(startOn(first, sets_ / "good", ZEP_X64_PROGRAM), &error)) << error;
  ASSERT_TRUE(running.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(running);

  {
    zep::mailserver::FilterProcess refused;
    ASSERT_TRUE(refused.Start(startOn(second, sets_ / "whole", second.Path("ZEP_x64")), &error)) << error;
    EXPECT_NE(refused.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(refused);
    EXPECT_TRUE(refused.WaitLog("* Initialize failed, code = ", kDeadline)) << LinesOf(refused);
    const std::string refusal = "The working folder '" + second.Path("Temp") + "' serves the bases folder '" +
                                first.Path("bases") + "' and cannot serve '" + second.Path("bases") + "' as well";
    const std::string log = ReadFile(logs / ("zep_" + std::to_string(refused.pid()) + ".log"));
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
  }
  EXPECT_TRUE(running.Send("q QUIT"));
  EXPECT_EQ(running.WaitExit(kDeadline), 0) << LinesOf(running);

  zep::mailserver::FilterProcess next;
  ASSERT_TRUE(next.Start(startOn(second, sets_ / "whole", second.Path("ZEP_x64")), &error)) << error;
  EXPECT_TRUE(next.WaitLog("* Database time: 2023/11/15 22:13:20", kDeadline)) << LinesOf(next);
  EXPECT_TRUE(next.Send("q QUIT"));
  EXPECT_EQ(next.WaitExit(kDeadline), 0) << LinesOf(next);
}

// The update's compiler answering the codes of a refused write to the calls
// that set it up (its log level, its service folder: no write there) is a
// compiler that cannot run here: the start puts the set before the update
// back, whatever the code. The switch reaches the good set's compiler too,
// so the start fails, with a plain failure, never the folder's refusal.
TEST_F(RefusedBases, ACompilerThatRefusesItsSetUpCountsAgainstTheSet) {
  for (const char* code : {"80000045", "80000062"}) {
    SCOPED_TRACE(code);
    NewProgramFolder();
    ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("whole"));

    const ChildStart start = StartInAChild({{"ZEP_REFENGINE_SWITCHES", std::string("compiler-fail=") + code}});
    EXPECT_EQ(start.code, std::optional<int>(0)) << start.said;
    EXPECT_EQ(start.lines, std::vector<std::string>{"inproc " + std::to_string(ZEP_E_FAILED)}) << start.said;

    const std::uint64_t next = MakeEngine();
    EXPECT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
    EXPECT_EQ(Date(next), kGoodSeconds) << "the set whose compiler refused is still in place";
    EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
  }
}

// A write past the largest file the system allows (EFBIG, here a file-size
// limit) is no refusal of the working folder: a set whose files are that
// large fails the same way wherever it goes. Once when the loader unpacks
// the update's compiler (a limit below the library's size): that start
// fails, and the set before the update is back in place; once when the
// compiler writes the database (rules larger than the library, a limit
// between): the start goes on with the set before the update.
TEST_F(RefusedBases, AWritePastTheLargestFileAllowedCountsAgainstTheSet) {
  const auto library = static_cast<long long>(fs::file_size(ENGINE_LIBRARY));
  zep::bases::UpdateOptions large = InputOptions(sets_ / "large_rules_input", true);
  const std::string padding = "# " + std::string(1022, 'p') + "\n";
  for (long long size = 0; size < library + (2 << 20); size += static_cast<long long>(padding.size()))
    large.rules += padding;
  BuildInput(large);
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = kHostileRelease;
  std::string error;
  ASSERT_TRUE(zep_tools::BuildUpdateFolder((sets_ / "large_rules_input").string(), (sets_ / "large_rules").string(),
                                           options, &error))
      << error;

  struct Case {
    const char* name;
    const char* set;
    long long limit;
    std::vector<std::string> said;  // by the start under the limit
  };
  const Case cases[] = {
      {"the loader's unpack", "whole", library / 2, {"inproc " + std::to_string(ZEP_E_FAILED)}},
      {"the database write", "large_rules", library + (1 << 20),
       {"inproc 0", "date " + std::to_string(kGoodSeconds), "a-words " + std::to_string(ZEP_CHECK_STATUS_NOT_SPAM)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProgramFolder();
    ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen(c.set));

    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"fsize", std::to_string(c.limit), CHILD_PROGRAM,       CHILD_PROGRAM,
                       "start", folder_.Path("Temp"),    folder_.Path("bases")};
    zep::mailserver::FilterProcess process;
    ASSERT_TRUE(process.Start(start, &error)) << error;
    EXPECT_EQ(process.WaitExit(kDeadline), std::optional<int>(0)) << process.Stderr();
    EXPECT_EQ(process.Lines(), c.said) << process.Stderr();

    const std::uint64_t next = MakeEngine();
    EXPECT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
    EXPECT_EQ(Date(next), kGoodSeconds) << "the set past the limit is still in place";
    EXPECT_EQ(Scan(next, kHostileWords), ZEP_CHECK_STATUS_NOT_SPAM);
    EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
  }
}

// ZEP_x64 that ends in order with a scan still inside the library (here a
// scan that crashed under OnProblem Ignore, then QUIT) leaves its engine
// open, and that is no crash of the bases: the next start keeps the newer
// set. Under OnProblem Quit a crashed scan ends the filter at once, and that
// counts against the bases: the next start puts the set before it back.
TEST_F(RefusedBases, ZepX64EndingInOrderKeepsTheNewerSetAQuitOnACrashDoesNot) {
  struct Case {
    const char* onProblem;
    bool quitAfterTheCrash;
    int exitCode;
    std::int64_t date;
  };
  const Case cases[] = {
      {"Ignore", true, 0, kGoodSeconds + 86400},
      {"Quit", false, 1, kGoodSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onProblem);
    NewProgramFolder();
    ASSERT_NO_FATAL_FAILURE(InstallTheGoodSetThen("whole"));

    ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(
        folder_, {}, std::string("OnProblem = ") + c.onProblem + ";\n")));
    ASSERT_TRUE(folder_.WriteUpdateServers({(sets_ / "whole").string()}));
    zep::mailserver::StartOptions options = zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_);
    options.environment.emplace_back("ZEP_REFENGINE_SWITCHES", "crash=access;crash-on=CRASH-ME");
    zep::mailserver::FilterProcess filter;
    std::string error;
    ASSERT_TRUE(filter.Start(options, &error)) << error;
    ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/15 22:13:20", kDeadline)) << LinesOf(filter);
    const std::string queued = folder_.WriteQueueFile("c1", "P <a@example.org>\n\nCRASH-ME\n");
    ASSERT_TRUE(filter.Send("c1 FILE " + queued));
    if (c.quitAfterTheCrash) {
      EXPECT_TRUE(filter.WaitReply("c1", kDeadline).has_value()) << LinesOf(filter);
      EXPECT_TRUE(filter.Send("q QUIT"));
    }
    EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(c.exitCode)) << LinesOf(filter);

    const std::uint64_t next = MakeEngine();
    EXPECT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
    EXPECT_EQ(Date(next), c.date);
    EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
  }
}

// Good sets whose engine libraries have the file name of the library in use,
// installed one after the other in process: each compile writes its library
// to the path the library in use was loaded from, and each set runs its own
// code at once (a library that calls every message PROBABLE, the reference
// library, that one again), as a start on the last one does. The working
// folder's plug-in and temporary folders hold after each update what they
// held after the first: neither the loads nor the unpacks leave files behind.
TEST_F(RefusedBases, SameNamedLibrariesOfGoodSetsRunAtOnceAndLeaveNothingBehind) {
  const fs::path temp = folder_.Path("Temp");
  const auto names = [&temp] {
    std::vector<std::string> found;
    for (const char* folder : {"plugins", "tmp"})
      for (const auto& entry : fs::directory_iterator(temp / folder))
        found.push_back(std::string(folder) + "/" + entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::uint64_t engine = MakeEngine();
  ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  ASSERT_EQ(Scan(engine, kPlainText), ZEP_CHECK_STATUS_NOT_SPAM);
  std::vector<std::string> afterTheFirst;
  const char* const libraries[] = {ENGINE_FIXED_VERDICT_2, ENGINE_LIBRARY, ENGINE_FIXED_VERDICT_2};
  std::int32_t status = ZEP_CHECK_STATUS_NOT_SPAM;
  for (std::uint64_t day = 0; day < std::size(libraries); ++day) {
    SCOPED_TRACE(day);
    const char* library = libraries[day];
    status = library == std::string(ENGINE_LIBRARY) ? ZEP_CHECK_STATUS_NOT_SPAM : ZEP_CHECK_STATUS_PROBABLE;
    const std::string source = HostileSourceFor(
        ("same_name_day_" + std::to_string(day)).c_str(),
        [library](const fs::path& core) { PublishTheLibrary(core, library); }, kHostileRelease + day * kDay);
    ASSERT_EQ(ZEP_Update(engine, source.c_str(), 0), ZEP_S_OK);
    EXPECT_EQ(Date(engine), kGoodSeconds + 86400 * static_cast<std::int64_t>(day + 1));
    EXPECT_EQ(Scan(engine, kPlainText), status) << "the new library's own verdict";
    if (day == 0)
      afterTheFirst = names();
    else
      EXPECT_EQ(names(), afterTheFirst);
  }
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);

  const std::uint64_t next = MakeEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(next), ZEP_S_OK);
  EXPECT_EQ(Scan(next, kPlainText), status);
  EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
}

// The control: the same hostile set undamaged loads, and is then in use.
TEST_F(RefusedBases, TheSameSetUndamagedIsTaken) {
  const std::uint64_t engine = MakeEngine();
  ASSERT_EQ(ZEP_Update(engine, (sets_ / "good").c_str(), 0), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  EXPECT_EQ(ZEP_Update(engine, (sets_ / "whole").c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(Date(engine), kGoodSeconds + 86400);
  const Verdicts taken = VerdictsOf(engine);
  EXPECT_NE(taken.hostileWords, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_NE(taken.goodListUrl, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_NE(taken.hostileListUrl, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
}

}  // namespace
