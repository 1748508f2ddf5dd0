// Hosts of one bases folder in different pid namespaces (containers sharing
// the bases' volume): each knows the others to live by the locks they hold
// for their lives, never by their process ids, which name other processes,
// or none, across the namespaces.
#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

class PidNamespaces : public EndedStarts {};

// Host P, in a pid namespace of its own under an id that names no process
// here, updates to the good release C and starts on it, slowly. A start
// here meanwhile takes P's trial for the live one it is: it counts nothing
// against C and puts nothing back under P, it waits for that trial and
// runs C, as P does; C stays in place.
TEST_F(PidNamespaces, AStartBesideTheTrialOfAHostInAnotherPidNamespaceWaitsForIt) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  zep::mailserver::FilterProcess p;
  zep::mailserver::StartOptions options;
  options.program = CHILD_PROGRAM;
  options.arguments = {"pidns",       CHILD_PROGRAM,         "refused_bases_child", "update-start",
                       folder_.Path("Temp"), folder_.Path("bases"), Source("C")};
  // Long enough for the start here to begin well within it.
  options.environment = {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=8000"}};
  // The sanitizer's leak check stops the process's threads through a tracer
  // that a pid namespace of the process's own does not let run: off there.
  if (const char* sanitizer = std::getenv("ASAN_OPTIONS"); sanitizer != nullptr)
    options.environment.emplace_back("ASAN_OPTIONS", std::string(sanitizer) + ":detect_leaks=0");
  std::string error;
  ASSERT_TRUE(p.Start(options, &error)) << error;
  if (!WaitLine(p, "pidns ")) {
    const std::optional<int> code = p.WaitExit(kDeadline);
    if (code == std::optional<int>(77)) GTEST_SKIP() << "no pid namespace here: " << p.Stderr();
    FAIL() << "P never began: " << p.Stderr();
  }
  std::string id;
  for (const std::string& line : p.Lines())
    if (line.rfind("pidns ", 0) == 0) id = line.substr(6);
  const fs::path marker = BackupFolder() / (id + ".pid");
  const fs::path note = BackupFolder() / (id + ".release");
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  std::error_code missing;
  while (!(fs::exists(marker, missing) && ReadFile(marker) == "0") && !p.OutputEnded() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(note, missing)) << "P's trial never began" << p.Stderr();

  const Outcome here = StartOnly();
  EXPECT_EQ(here.runsOn, "C") << here.said;
  EXPECT_EQ(p.WaitExit(kDeadline), std::optional<int>(0)) << p.Stderr();
  std::string runs;
  std::string said;
  for (const std::string& line : p.Lines()) {
    said += "\n  " + line;
    if (line.rfind("date ", 0) == 0) runs = ReleaseOfSeconds(std::stoll(line.substr(5)));
  }
  EXPECT_EQ(runs, "C") << said;
  EXPECT_EQ(Record(), "") << "nothing counted";
  EXPECT_EQ(StartOnly().runsOn, "C");
}

}  // namespace
}  // namespace zep_ended_starts
