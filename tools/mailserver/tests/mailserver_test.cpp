#include <zep/mailserver.h>

#include <stdlib.h>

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
