// A host whose own update still loads new bases when it ends: the engine
// library's constructor runs inside the system loader's load of it, which
// holds the loader's lock, for good when it hangs. ZEP_DestroyEngine gives
// up on that load; the host then returns from main or calls exit, and ends
// within seconds all the same, with its status and its output flushed. A
// stop before the bound of a hang counts nothing, and the set, a good one,
// runs at the next start.
#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

// C's bases with a library that opens as slowly as the environment of its
// process says.
constexpr char kSlowRelease[] = "C-slow";

class ExitDuringLoad : public EndedStarts {
 protected:
  static void SetUpTestSuite() {
    EndedStarts::SetUpTestSuite();
    if (::testing::Test::HasFatalFailure()) return;
    zep::bases::UpdateOptions o;
    const fs::path input = sets_ / (std::string(kSlowRelease) + "_input");
    o.folder = (input / "core").string();
    o.library = OPENS_SLOWLY;
    o.libraryName = fs::path(OPENS_SLOWLY).filename().string();
    o.rules = ReadFile(ENGINE_RULES) + "phrase 60 release c words\n";
    o.date = kFirstSeconds + 2 * 86400;
    o.phishscan.library = PHISHSCAN_LIBRARY;
    o.phishscan.rules = ReadFile(PHISHSCAN_RULES);
    o.urlLists = ReadFile(URL_LISTS);
    std::string error;
    ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
    zep_tools::UpdateFolderOptions folder;
    folder.releaseDate = kFirstRelease + 2 * kDayOfFileTime;
    ASSERT_TRUE(zep_tools::BuildUpdateFolder(input.string(), (sets_ / kSlowRelease).string(), folder, &error))
        << error;
  }

  // A host serving A updates to the slow release, whose library takes
  // `openingMs` to open in that process; once the load is inside the
  // library's constructor the host destroys its engine (ZEP_E_TIMEOUT) and
  // ends with `status` as `how` says ("return" from main, or "exit").
  void EndDuringTheReload(const std::string& how, int status, const std::string& openingMs) {
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const fs::path opening = root_ / "opening";
    zep::mailserver::StartOptions options;
    options.program = CHILD_PROGRAM;
    options.arguments = {"leave-loading", folder_.Path("Temp"), folder_.Path("bases"), Source(kSlowRelease), how,
                         std::to_string(status)};
    options.environment = {{"ZEP_TEST_OPENING_FILE", opening.string()}, {"ZEP_TEST_OPENING_DELAY_MS", openingMs}};
    zep::mailserver::FilterProcess host;
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    ASSERT_TRUE(WaitLine(host, "date ")) << Said(host);
    const fs::path marker = BackupFolder() / (std::to_string(host.pid()) + ".pid");
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    const auto inTheConstructor = [&] {
      std::error_code e;
      return fs::exists(opening, e) && fs::exists(marker, e) && ReadFile(marker) == "3";
    };
    while (!inTheConstructor() && !host.OutputEnded() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inTheConstructor()) << Said(host);
    ASSERT_TRUE(host.Send("go"));
    ASSERT_TRUE(WaitLine(host, "destroy ")) << Said(host);
    const auto destroyed = std::chrono::steady_clock::now();
    const std::optional<int> code = host.WaitExit(60s);
    const auto took = std::chrono::steady_clock::now() - destroyed;
    if (!code) host.Kill();
    EXPECT_EQ(code, std::optional<int>(status)) << Said(host);
    EXPECT_LT(took, 15s);
    EXPECT_NE(Said(host).find("\n  destroy 16\n  ending"), std::string::npos) << Said(host);
    // A stop before the bound of a hang.
    EXPECT_EQ(Record(), "");
    // The set before is put back for the stop; updated again, the good set
    // runs, its library opening at once now.
    const Outcome next = StartThroughTheInterface(kSlowRelease);
    EXPECT_EQ(next.runsOn, "C") << next.said;
    EXPECT_EQ(Record(), "");
  }

  static std::string Said(const zep::mailserver::FilterProcess& process) {
    std::string said;
    for (const std::string& line : process.Lines()) said += "\n  " + line;
    return said + process.Stderr();
  }
};

TEST_F(ExitDuringLoad, AHostThatReturnsFromMainDuringAHungReloadEndsWithinSecondsCountingNothing) {
  EndDuringTheReload("return", 7, "3600000");
}

TEST_F(ExitDuringLoad, AHostThatExitsDuringASlowGoodReloadEndsPromptlyAndTheSetRunsNext) {
  EndDuringTheReload("exit", 5, "40000");
}

}  // namespace
}  // namespace zep_ended_starts
