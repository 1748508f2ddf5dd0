#include <zep/mailserver.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace zep::mailserver;
using namespace std::chrono_literals;

class MailServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_mailserver_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // A shell script in the place of the filter: $0 is the first argument.
  StartOptions Script(const ProgramFolder& folder, const std::string& script) {
    StartOptions options = StartOn("/bin/sh", folder);
    options.first_argument = "sh";
    options.arguments = {"-c", script, folder.Path("ZEP_x64")};
    return options;
  }

  std::string root;
};

TEST_F(MailServerTest, FolderLayoutConfigAndQueueFiles) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  for (const char* sub : {"bases", "Submitted", "queue"}) EXPECT_TRUE(fs::is_directory(folder.Path(sub))) << sub;
  EXPECT_EQ(fs::path(folder.path()).parent_path(), fs::path(root));

  const std::string config = StandardConfig(folder, {"UseCloud", "UseIPReputation"}, "MaxScanningThreads = 2;\n");
  EXPECT_NE(config.find("SubmittedDirectory = \"" + folder.ReportFolder() + "\";"), std::string::npos);
  EXPECT_NE(config.find("UseCloud = No;\nUseIPReputation = No;\nMaxScanningThreads = 2;\n"), std::string::npos);
  EXPECT_NE(config.find("Header = \"X-Junk-Score: ^1 [^2]\\eX-ZEP-Score: ^1 [^2]\";"), std::string::npos);

  Envelope envelope;
  envelope.sender = "a@example.org";
  envelope.recipients = {"b@example.net", "c@example.net"};
  envelope.source_ip = "192.0.2.7";
  EXPECT_EQ(QueueFileText(envelope, "Subject: x\n\nbody\n"),
            "P <a@example.org>\nR <b@example.net>\nR <c@example.net>\nS mail.example.org [192.0.2.7]\n\n"
            "Subject: x\n\nbody\n");
  envelope.crlf = true;
  envelope.source_ip.clear();
  envelope.recipients.resize(1);
  EXPECT_EQ(QueueFileText(envelope, "m"), "P <a@example.org>\r\nR <b@example.net>\r\n\r\nm");
  const std::string queued = folder.WriteQueueFile("one.msg", "m");
  EXPECT_EQ(queued, folder.Path("queue/one.msg"));
  EXPECT_TRUE(fs::is_regular_file(queued));

  ASSERT_TRUE(folder.WriteUpdateServers({"/srv/mirror", "/srv/other"}));
  std::ifstream list(folder.UpdateServersFile());
  std::stringstream text;
  text << list.rdbuf();
  EXPECT_NE(text.str().find("/srv/mirror\n/srv/other\n"), std::string::npos);

  ProgramFolder reopened;
  ASSERT_TRUE(ProgramFolder::Open(folder.path() + "/", &reopened, &error));
  EXPECT_EQ(reopened.path(), folder.path());
  EXPECT_TRUE(folder.Remove());
  EXPECT_FALSE(fs::exists(folder.path()));
}

TEST_F(MailServerTest, RepliesAreFiledByTokenInAnyOrderAndTheEndIsSeen) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  std::vector<std::string> seen;
  StartOptions options = Script(folder,
                                "echo \"* started as $0 in $(pwd) TZ=$TZ servers=$ZEP_REFRESH_SERVERS\"; "
                                "read a; read b; echo \"${b%% *} second\"; echo \"${a%% *} first\"; "
                                "echo 'no token'; echo oops >&2; printf 'partial'; exit 7");
  options.on_line = [&seen](const std::string& line) { seen.push_back(line); };
  FilterProcess process;
  ASSERT_TRUE(process.Start(options, &error)) << error;
  ASSERT_TRUE(process.WaitLog("started as", 30s));
  EXPECT_EQ(process.LogLines().front(), "* started as " + folder.Path("ZEP_x64") + " in " + folder.path() +
                                            " TZ=UTC0 servers=" + folder.UpdateServersFile());
  ASSERT_TRUE(process.Send("r1 FILE /q/1"));
  ASSERT_TRUE(process.Send("r2 INTF"));
  EXPECT_EQ(process.WaitReply("r1", 30s), "r1 first");
  EXPECT_EQ(process.WaitReply("r2", 30s), "r2 second");
  EXPECT_EQ(process.WaitExit(30s), 7);
  EXPECT_EQ(process.Stderr(), "oops\n");
  const auto replies = process.Replies();
  EXPECT_EQ(replies.at("no").front(), "no token");
  EXPECT_EQ(replies.at("partial").front(), "partial");  // a last line without its line feed still counts
  EXPECT_EQ(seen, process.Lines());
  EXPECT_FALSE(process.WaitReply("r3", 10ms));  // the output has ended: no waiting
  EXPECT_FALSE(process.Send("late"));           // nobody reads any more
}

TEST_F(MailServerTest, DeadlinesAndKilling) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  FilterProcess process;
  ASSERT_TRUE(process.Start(Script(folder, "echo '* up'; read never"), &error)) << error;
  ASSERT_TRUE(process.WaitLog("up", 30s));
  EXPECT_FALSE(process.WaitReply("x1", 20ms));
  EXPECT_FALSE(process.WaitExit(20ms));
  process.Kill();
  EXPECT_EQ(process.WaitExit(30s), 128 + 9);

  FilterProcess missing;
  StartOptions options = StartOn(root + "/no-such-program", folder);
  EXPECT_FALSE(missing.Start(options, &error));
  EXPECT_NE(error.find("no-such-program"), std::string::npos);
}

}  // namespace

namespace {

// A filter that answers every FILE request as the script says, and QUIT.
const char kEchoFilter[] =
    "while read seq cmd rest; do "
    "  if [ \"$cmd\" = QUIT ]; then echo \"$seq OK\"; exit 0; fi; "
    "  case \"$seq\" in w7) echo \"$seq ADDHEADER \\\"X: 1\\\"\";; esac; "
    "  case \"$seq\" in w9) ;; *) echo \"$seq ADDHEADER \\\"X: 0\\\"\";; esac; "
    "  case \"$seq\" in w3) echo 'w999 ADDHEADER \"X: 0\"';; esac; "
    "done";

TEST_F(MailServerTest, AFlowKeepsItsWindowAndCountsRepliesByToken) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  FilterProcess process;
  ASSERT_TRUE(process.Start(Script(folder, kEchoFilter), &error)) << error;
  FlowOptions options;
  options.queue_files = {folder.WriteQueueFile("a", "m"), folder.WriteQueueFile("b", "m")};
  options.requests = 8;  // w9 would get no reply; w7 gets two, w3 brings a stray
  options.window = 3;
  options.timeout = 60s;
  const FlowReport report = RunFlow(process, options);
  EXPECT_EQ(report.sent, 8u);
  EXPECT_EQ(report.answered, 8u);
  EXPECT_EQ(report.unanswered, 0u);
  EXPECT_EQ(report.strays, 1u);
  EXPECT_FALSE(report.filter_ended);
  EXPECT_GE(report.p99_ms, report.p50_ms);
  EXPECT_GT(report.PerSecond(), 0.0);
  ASSERT_TRUE(process.Send("end QUIT"));
  ASSERT_EQ(process.WaitExit(60s), 0);
  // Over the whole output: w7 came twice.
  EXPECT_EQ(RepliesNotExactlyOnce(process, "w", 8), (std::vector<std::pair<std::string, std::size_t>>{{"w7", 2}}));
  const std::vector<std::string> lines = process.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "w2 FILE " + options.queue_files[1]), lines.end() - 1);

  // A request that never gets its reply: the flow stops after the timeout
  // and names it unanswered.
  FilterProcess silent;
  ASSERT_TRUE(silent.Start(Script(folder, kEchoFilter), &error)) << error;
  options.requests = 12;
  options.window = 12;
  options.timeout = 2s;  // waited for once, after w9 alone is left
  const FlowReport late = RunFlow(silent, options);
  EXPECT_EQ(late.answered, 11u);
  EXPECT_EQ(late.unanswered, 1u);
  EXPECT_EQ(late.duplicates, 1u);
  EXPECT_FALSE(late.filter_ended);
}

// The driver command against filters that end before they answer: it
// reports the filter's exit code instead of a missing reply.
TEST_F(MailServerTest, TheDriverReportsTheExitCodeOfAFilterThatEndsBeforeItAnswers) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  struct Case {
    const char* name;
    const char* script;  // the filter
    std::vector<std::string> arguments;
    int exit_code;
    const char* error;   // expected in its standard error
    const char* output;  // expected in its standard output
  };
  fs::create_directories(root + "/messages");
  for (const char* name : {"m1.eml", "m2.eml", "m3.eml"}) std::ofstream(root + "/messages/" + name) << "Subject: x\n\nx\n";
  const std::vector<Case> cases = {
      // Output closed at once, input read until it ends: the end is seen
      // long before the process has ended.
      {"closes its output first", "exec 1>&-; read first; read second; exit 5", {"INTF"}, 5,
       "the filter ended with exit code 5 before it answered q1", "exit code: 5"},
      {"ends at the first line", "read first; exit 9", {"INTF"}, 9,
       "the filter ended with exit code 9 before it answered q1", "exit code: 9"},
      {"ends cleanly without a reply", "read first; exit 0", {"INTF"}, 3,
       "the filter ended with exit code 0 before it answered q1", "exit code: 0"},
      {"ends in the middle of a flow", "read a; echo \"${a%% *} ADDHEADER x\"; exec 1>&-; read b; exit 4",
       {"--messages", root + "/messages", "--window", "2", "--count", "6", "--quiet"}, 4,
       "the filter ended with exit code 4 before it answered every request", "1 answered exactly once"},
      {"answers a flow, one request twice", kEchoFilter,
       {"--messages", root + "/messages", "--window", "4", "--count", "8", "--quiet"}, 3, "",
       "7 answered exactly once, 1 more than once, 0 without a reply, 1 stray replies"},
      // Why the filter ended is told on standard error, also when --quiet
      // keeps its lines from the output: its last five log lines.
      {"fails its start, quiet",
       "for i in 1 2 3 4 5; do echo \"* line $i\"; done; echo '* Start failed, code = x'; exit 1",
       {"--quiet", "INTF"}, 1,
       "the filter's last lines:\n  * line 2\n  * line 3\n  * line 4\n  * line 5\n  * Start failed, code = x\n",
       "exit code: 1"},
      {"fails its start, not quiet", "echo '* Start failed, code = x'; exit 1", {"INTF"}, 1,
       "the filter's last lines:\n  * Start failed, code = x\n", "* Start failed, code = x"},
      {"fails before any request, quiet", "echo '* Start failed, code = y'; exit 1", {"--quiet"}, 1,
       "the filter's last lines:\n  * Start failed, code = y\n", "exit code: 1"},
      {"fails without a line", "exit 6", {"--quiet", "INTF"}, 6, "the filter wrote no log line", "exit code: 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = root + "/filter.sh";
    {
      std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    std::string command = std::string(ZEP_MAILSERVER_PROGRAM) + " --filter " + script + " --folder " + folder.path() +
                          " --timeout 60";
    for (const std::string& a : c.arguments) command += " " + a;
    command += " >" + root + "/out.txt 2>" + root + "/err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    std::ifstream out(root + "/out.txt"), err(root + "/err.txt");
    std::stringstream out_text, err_text;
    out_text << out.rdbuf();
    err_text << err.rdbuf();
    EXPECT_NE(err_text.str().find(c.error), std::string::npos) << err_text.str();
    EXPECT_EQ(err_text.str().find("no reply to"), std::string::npos) << err_text.str();
    EXPECT_NE(out_text.str().find(c.output), std::string::npos) << out_text.str();
    // Only a filter that ended early or failed has its lines repeated.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(err_text.str().find("the filter's last lines"), std::string::npos) << err_text.str();
    }
  }
}

// A server starts the filter from its own folder: --current-folder plays
// that, the program folder staying where the filter's files are.
TEST_F(MailServerTest, TheDriverStartsTheFilterInTheProgramFolderOrInTheCurrentFolderGiven) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root, &folder, &error)) << error;
  fs::create_directories(root + "/server");
  const std::string script = root + "/filter.sh";
  {
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\necho \"* started in $(pwd)\"\n"
                                           << "read a; echo \"${a%% *} INTF 3 PROD=ZEPR\"; read b; exit 0\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string option;
    int exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no option", "", 0, "* started in " + folder.path() + "\n"},
      {"another folder", " --current-folder " + root + "/server", 0, "* started in " + root + "/server\n"},
      {"a missing folder", " --current-folder " + root + "/none", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = std::string(ZEP_MAILSERVER_PROGRAM) + " --filter " + script + " --folder " +
                                folder.path() + " --timeout 60" + c.option + " INTF >" + root + "/out.txt 2>" +
                                root + "/err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    std::ifstream out(root + "/out.txt"), err(root + "/err.txt");
    std::stringstream out_text, err_text;
    out_text << out.rdbuf();
    err_text << err.rdbuf();
    if (c.exit_code == 0) {
      EXPECT_NE(out_text.str().find(c.output), std::string::npos) << out_text.str();
    } else {
      EXPECT_NE(err_text.str().find("cannot start"), std::string::npos) << err_text.str();
    }
  }
}

}  // namespace
