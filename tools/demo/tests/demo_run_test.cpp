// zep-demo run as a program over the committed samples, with bases and an
// update made by the bases tools: each sample's verdict and header line, the
// envelope a transcript gives, and the one-line errors with their exit codes.
// The expected verdicts follow from the reference rules by hand: "cheap
// pills" 60, "limited offer" 45, "act now" 30, the test string 100; spam at
// 100, probable at 50.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// An exitCode of -1 means the program was not started or not waited for; Start otherwise gives a
// value of zero or more.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A closing line break adds no extra element: "a\n" gives one line and "" gives none, so the size
// can be used to count error lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report of each message: its path, then its indented lines.
std::map<std::string, std::vector<std::string>> Reports(const std::string& out) {
  // Walks the output with one piece of state, the path whose report is open. The blank line
  // printed after each report closes it, and indented lines met while none is open are dropped.
  std::map<std::string, std::vector<std::string>> reports;
  std::string current;
  for (const std::string& line : Lines(out)) {
    if (line.empty()) {
      current.clear();
    } else if (line.rfind("  ", 0) == 0) {
      if (!current.empty()) reports[current].push_back(line);
    } else if (line.rfind("anti-spam engine ready", 0) != 0 && line.rfind("scanned ", 0) != 0) {
      // Any other unindented line is taken as a path, which is why the two summary lines are
      // excluded by their first words.
      current = line;
      // Indexing creates the entry, so a path without any lines below it is still found in the
      // map.
      reports[current];
    }
  }
  return reports;
}

// Also serves as the key into Reports(), because the program prints each path just as it was
// given.
std::string SamplePath(const char* name) { return (fs::path(ZEP_DEMO_SAMPLES) / name).string(); }

// MD5 of samples/06-gtube.eml, computed with md5sum.
constexpr char kGtubeSampleMd5[] = "1a7374a004fd24dade60cd04b7c276dc";

// Compares whole lines, so the expected text must include the two spaces of indent.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test a folder of its own, named by process id and test name, so tests running in
// separate processes do not disturb each other. SetUp creates the update folder but only names the
// working folder; a test that wants ready bases calls CopyBases, and the others start the program
// with that folder missing.
class DemoRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zep_demo_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a killed run may already have this name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    work = dir / "work";
    update = dir / "update";
    fs::create_directories(update);
  }
  void TearDown() override { fs::remove_all(dir); }

  static fs::path TestData(const char* name) { return fs::path(ZEP_DEMO_TESTDATA) / name; }
  static std::string Sample(const char* name) { return SamplePath(name); }
  // Copying a directory this way puts its contents straight into the target, creating it when
  // missing, and not into a "bases" folder below it.
  void CopyBases() { fs::copy(TestData("bases"), work, fs::copy_options::recursive); }
  void CopyUpdate() { fs::copy(TestData("update"), update, fs::copy_options::recursive); }

  // Runs the program with `args`; its output streams go to files.
  ProgramRun Start(const std::vector<std::string>& args) {
    // With files in place of pipes the child cannot block on a full pipe while the parent waits
    // for it to end.
    const fs::path outPath = dir / "stdout.txt", errPath = dir / "stderr.txt";
    std::vector<std::string> all = {ZEP_DEMO_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer to the strings in `all`, which must therefore stay unchanged until
    // execv. The list is built before the fork and ends with the null pointer execv requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The child leaves through _exit, so it neither flushes stream buffers copied from the test
      // process nor runs its exit handlers. As in shells, 127 tells that the program could not be
      // run, apart from its own codes 0, 1 and 2.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ProgramRun run;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "cannot run " << ZEP_DEMO_PROGRAM;
      return run;
    }
    // Death by a signal becomes 128 plus the signal number, so a segmentation fault (11) gives 139
    // and cannot pass for one of the program's own exit codes.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
  }
  // No "--" is put before the messages, so a path passed here must not begin with "-".
  ProgramRun Scan(const std::vector<std::string>& messages) {
    std::vector<std::string> args = {"--update", update.string(), "--work", work.string()};
    args.insert(args.end(), messages.begin(), messages.end());
    return Start(args);
  }

  fs::path dir, work, update;
};

// Apart from the file name, each field holds a complete report line, indent included, ready for
// Has().
struct Expected {
  const char* file;
  const char* status;
  const char* rating;
  const char* method;
  const char* header;
};

// The 75 of 03-phishing.eml is "limited offer" 45 plus "act now" 30: at least 50 but below 100,
// hence probable.
const Expected kSamples[] = {
    {"01-ham.eml", "  status: NOT_SPAM (0)", "  rating: 0", "  method: none",
     "  X-ZEP-RefEngine: content=clean; content-rating=0; method=none"},
    {"02-spam.eml", "  status: SPAM (2)", "  rating: 100", "  method: content-rules",
     "  X-ZEP-RefEngine: content=spam; content-rating=100; method=content-rules"},
    {"03-phishing.eml", "  status: PROBABLE (3)", "  rating: 75", "  method: content-rules",
     "  X-ZEP-RefEngine: content=probable-spam; content-rating=75; method=content-rules"},
    {"04-multipart.eml", "  status: NOT_SPAM (0)", "  rating: 0", "  method: none",
     "  X-ZEP-RefEngine: content=clean; content-rating=0; method=none"},
    {"05-relayed.eml", "  status: NOT_SPAM (0)", "  rating: 0", "  method: none",
     "  X-ZEP-RefEngine: content=clean; content-rating=0; method=none"},
    {"06-gtube.eml", "  status: SPAM (2)", "  rating: 100", "  method: gtube",
     "  X-ZEP-RefEngine: content=spam; content-rating=100; method=gtube"},
};

void ExpectSampleVerdicts(const ProgramRun& run) {
  const auto reports = Reports(run.out);
  for (const Expected& e : kSamples) {
    SCOPED_TRACE(e.file);
    const auto it = reports.find(SamplePath(e.file));
    // A fatal assertion leaves only this helper: the samples after the failing one go unchecked,
    // but the calling test carries on.
    ASSERT_NE(it, reports.end()) << run.out;
    const std::vector<std::string>& lines = it->second;
    EXPECT_TRUE(Has(lines, e.status)) << run.out;
    EXPECT_TRUE(Has(lines, e.rating)) << run.out;
    EXPECT_TRUE(Has(lines, e.method)) << run.out;
    // Pins the count as well, so a second header line would fail the test even with the expected
    // one present.
    EXPECT_TRUE(Has(lines, "  headers (1):")) << run.out;
    EXPECT_TRUE(Has(lines, e.header)) << run.out;
  }
}

TEST_F(DemoRunTest, EverySampleGetsItsVerdictAndHeaderLine) {
  CopyBases();
  CopyUpdate();
  std::vector<std::string> messages;
  for (const Expected& e : kSamples) messages.push_back(Sample(e.file));
  const ProgramRun run = Scan(messages);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ExpectSampleVerdicts(run);
  // This is how UtcText renders 1700000000 seconds since the Unix epoch.
  EXPECT_NE(run.out.find("anti-spam engine ready: database of 2023-11-14 22:13:20 UTC\n"), std::string::npos)
      << run.out;
  // The leading line break ties the match to the start of a line.
  EXPECT_NE(run.out.find("\nscanned 6 of 6 message(s)\n"), std::string::npos) << run.out;

  const auto reports = Reports(run.out);
  // The transcript beside 05-relayed.eml gives its envelope.
  const auto& relayed = reports.at(Sample("05-relayed.eml"));
  // Listed in the order WriteEnvelope prints. The "mail from" value keeps its SIZE parameter, and
  // the two recipients are joined by a comma and a space.
  const std::vector<std::string> envelope = {
      "  smtp transcript: " + SamplePath("05-relayed.smtp"),
      "  sender address: 192.0.2.25",
      "  client name: relay.example.org",
      "  helo: relay.example.org",
      "  mail from: <olga.marsh@example.org> SIZE=500",
      "  recipients: <garden-club@example.net>, <ines.okafor@example.net>",
  };
  // Must stop the test when the report is too short, since begin() + 6 would then run past its
  // end.
  ASSERT_GE(relayed.size(), envelope.size());
  EXPECT_EQ(std::vector<std::string>(relayed.begin(), relayed.begin() + envelope.size()), envelope);
  // Only clean messages carry the URLs the engine found; spam is not asked.
  EXPECT_TRUE(Has(reports.at(Sample("01-ham.eml")), "  urls: https://wiki.example.org/planning/2026-12-08"));
  // rfind with position 0 looks only at the start of the line, so a nonzero result means the line
  // does not begin with this prefix.
  for (const std::string& line : reports.at(Sample("02-spam.eml"))) EXPECT_NE(line.rfind("  urls:", 0), 0u) << line;
  // The MD5 of a sample's bytes, computed apart from the program.
  EXPECT_TRUE(Has(reports.at(Sample("06-gtube.eml")), "  md5: " + std::string(kGtubeSampleMd5)));
}

TEST_F(DemoRunTest, AMissingFileIsReportedOnOneLineAndTheRestIsScanned) {
  CopyBases();
  CopyUpdate();
  const std::string missing = (dir / "no-such-message.eml").string();
  // The two bad arguments fail at different points of ScanOne: the folder is caught by the
  // directory check, while the missing file gets past it and fails inside the try block. With two
  // of three failed, the summary says 1 of 3 and the exit code is 1.
  const ProgramRun run = Scan({missing, Sample("02-spam.eml"), dir.string()});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> errors = Lines(run.err);
  ASSERT_EQ(errors.size(), 2u) << run.err;
  // The reader's own text names the path after an opening quote only.
  EXPECT_EQ(errors[0], "zep-demo: " + missing + ": error opening file: '" + missing + ": 0x80010102 (File not found)");
  EXPECT_EQ(errors[1], "zep-demo: " + dir.string() + ": is a folder, not a message file");
  const auto reports = Reports(run.out);
  // A report is written only after the scan has succeeded, so a failed message leaves no path line
  // on standard output.
  EXPECT_EQ(reports.count(missing), 0u);
  ASSERT_EQ(reports.count(Sample("02-spam.eml")), 1u) << run.out;
  EXPECT_TRUE(Has(reports.at(Sample("02-spam.eml")), "  status: SPAM (2)"));
  EXPECT_NE(run.out.find("\nscanned 1 of 3 message(s)\n"), std::string::npos) << run.out;
}

TEST_F(DemoRunTest, AnUpdateAloneIsCompiledIntoTheEmptyWorkingFolder) {
  CopyUpdate();
  const ProgramRun run = Scan({Sample("02-spam.eml"), Sample("03-phishing.eml")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // SetUp leaves the working folder uncreated and this test copies no bases, so the file can only
  // come from this run.
  EXPECT_TRUE(fs::exists(work / "db.fs"));
  const auto reports = Reports(run.out);
  EXPECT_TRUE(Has(reports.at(Sample("02-spam.eml")), "  status: SPAM (2)")) << run.out;
  EXPECT_TRUE(Has(reports.at(Sample("03-phishing.eml")), "  status: PROBABLE (3)")) << run.out;
}

TEST_F(DemoRunTest, StartFailuresAreOneLineWithExitOne) {
  // Neither bases nor an update: the engine has no database.
  ProgramRun run = Scan({Sample("01-ham.eml")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "zep-demo: cannot start the anti-spam engine: Error loading compiled database\n");
  // The "ready" line is printed only once the engine exists, so a failed start leaves standard
  // output empty.
  EXPECT_EQ(run.out, "");

  const std::string noUpdate = (dir / "no-update").string();
  // Run checks both folders before it loads the services or the engine, so this case and the next
  // need no bases.
  run = Start({"--update", noUpdate, "--work", work.string(), Sample("01-ham.eml")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "zep-demo: update folder '" + noUpdate + "' is not a folder\n");

  const std::string file = Sample("01-ham.eml");
  run = Start({"--update", update.string(), "--work", file, Sample("01-ham.eml")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "zep-demo: working folder '" + file + "' is not a folder\n");
}

TEST_F(DemoRunTest, UsageErrorsExitTwoAndHelpExitsZero) {
  // Calls Start directly because Scan would add both folders.
  ProgramRun run = Start({});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "zep-demo: missing --update DIR (try --help)\n");
  run = Start({"--update", update.string(), "--work", work.string()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "zep-demo: no message files given (try --help)\n");
  // Help needs neither folders nor messages, and its text goes to standard output, which leaves
  // standard error empty.
  run = Start({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("usage: zep-demo --update DIR --work DIR [--] MESSAGE...\n", 0), 0u);
  EXPECT_EQ(run.err, "");
}

}  // namespace
