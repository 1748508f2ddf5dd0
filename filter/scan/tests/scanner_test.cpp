/*
 * Runs whole scans on real files in a temporary folder, with a recording engine in place of the
 * library. Each test writes a queue file, scans it through the fixture and then compares the reply
 * line, the recorded engine calls, the log or the counters. The clock is moved by hand, so scan
 * times are exact. Two tests add a second thread, one that scans while settings are published and
 * one that swaps the queue file during the scans.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zepfilter/scanner.h>
#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/fake_engine.h>
#include <zepfilter/testing/temp_folder.h>
#include <zep_testing/path_kinds.h>

namespace zepfilter {
namespace {

using testing::CaptureOutput;
using testing::FakeEngine;
using testing::TempFolder;

constexpr std::int64_t kNow = 1700000000;

class ScannerTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration below, not of this list: state needs log
  // and fake, stats needs clock and the lock inside state, and scanner refers to all of them. Keep
  // that order when adding a member.
  ScannerTest()
      : clock(kNow), state(log.out, fake.api), stats(clock, kNow, &state.stats_lock),
        scanner(state, stats, whitelist, clock) {
    // Any recognisable value will do; it comes back as the first argument in the recorded
    // ScanMessage(7,1).
    state.engine_handle = 7;
  }

  // Scans a queue file with these bytes; gives the reply line.
  std::string Scan(const std::string& bytes, const std::string& seq = "q1") {
    dir.Put("queued.msg", bytes);
    return ScanPath(dir.Sub("queued.msg"), seq);
  }
  std::string ScanPath(const std::string& path, const std::string& seq = "q1") {
    // The log is emptied before the scan, so after it log.Text() holds this scan's lines only.
    // Earlier text must be checked before the next call.
    log.Clear();
    ScanRequest request(seq, path);
    scanner.Scan(request);
    EXPECT_TRUE(request.Answered());
    std::string reply;
    // The reply is the line that starts with the sequence token; debug and late lines start with
    // "*" instead. Without such a line the result is empty.
    for (const std::string& line : log.Lines())
      if (line.rfind(seq + " ", 0) == 0) {
        EXPECT_EQ(reply, "") << "two replies";
        reply = line;
      }
    return reply;
  }
  // Takes the recorded calls and clears them, so the next check starts from an empty list.
  std::vector<std::string> EngineCalls() {
    std::vector<std::string> calls = fake.Calls();
    fake.ClearCalls();
    return calls;
  }

  TempFolder dir;
  FakeEngine fake;
  CaptureOutput log{true};
  ManualClock clock;
  ProgramState state;
  Statistics stats;
  Whitelist whitelist;
  Scanner scanner;
};

TEST_F(ScannerTest, EnvelopeReachesTheEngineAndTheReplyCarriesTheScore) {
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  EXPECT_EQ(Scan("P <bob@example.org>\r\n"
                 "R <alice@example.net>\r\n"
                 "R <carol@example.net>\r\n"
                 "S mx.example.org [192.0.2.7]\r\n"
                 "\r\n" +
                 message),
            "q1 ADDHEADER \"X-Junk-Score:  42 [XX]\\eX-ZEP-Score:  42 [XX]\"");
  // The full list also fixes the order: sender, recipients and address are set before the scan,
  // and the result is destroyed before its message. The prepared size is that of the message
  // alone, without the envelope and its blank line.
  EXPECT_EQ(EngineCalls(), (std::vector<std::string>{
                               "PrepareMessage(" + std::to_string(message.size()) + ")",
                               "MessageSetMailFrom(1,'bob@example.org')",
                               "MessageAddRecipient(1,'alice@example.net')",
                               "MessageAddRecipient(1,'carol@example.net')",
                               "MessageSetIp4Address(1,192.0.2.7)",
                               "ScanMessage(7,1)",
                               "DestroyCheckResult(1000001)",
                               "DestroyMessage(1)",
                           }));
  // Nothing may be left alive in the engine, or each scanned mail would leak a handle.
  EXPECT_EQ(fake.LiveMessages(), 0u);
  EXPECT_EQ(fake.LiveResults(), 0u);
  const std::string debug = log.Text();
  EXPECT_NE(debug.find("* from='bob@example.org'\n* rcpt='alice@example.net'\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("* IP='192.0.2.7'\n"), std::string::npos);
}

// A reload publishes new settings while the workers scan: each scan takes
// the settings in force as it begins, whole, never a mix (and, under the
// thread sanitizer, never a read beside the write).
TEST_F(ScannerTest, AScanTakesTheSettingsInForceWhileAReloadPublishesNew) {
  const std::string message = "P <bob@example.org>\n\nSubject: hi\n\nbody\n";
  FilterSettings first = state.settings;
  first.header = "X-First: ^1";
  FilterSettings second = state.settings;
  // The two headers differ in wording, length and placeholders, so a reply mixed from both would
  // match neither expected text.
  second.header = "X-Second-Of-Another-Length: ^1 [^2]";
  state.publish_config(first, nullptr);
  // The expected replies are made by undisturbed scans of the same message, before the worker
  // thread exists.
  const std::string firstReply = Scan(message);
  state.publish_config(second, nullptr);
  const std::string secondReply = Scan(message);
  ASSERT_NE(firstReply, secondReply);
  std::atomic<bool> done{false};
  // Written by the worker alone and read only after join. While it runs, the main thread must
  // leave the log and the folder alone too, because Scan uses both.
  std::vector<std::string> replies;
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) replies.push_back(Scan(message));
    done = true;
  });
  // Publishing goes on until the worker has finished, so its 200 scans run against a steady stream
  // of changes.
  for (bool which = false; !done.load(); which = !which) state.publish_config(which ? first : second, nullptr);
  worker.join();
  for (const std::string& reply : replies) EXPECT_TRUE(reply == firstReply || reply == secondReply) << reply;
}

// A dot in the text selects the IPv4 parser, anything else the IPv6 parser. A text that its parser
// refuses leaves the message without an address, but the scan still takes place.
TEST_F(ScannerTest, AddressTexts) {
  struct Case {
    const char* sLine;
    const char* call;  // null: no address call
  };
  const Case cases[] = {
      {"S a [2001:db8::1]", "MessageSetIp6Address(1,20010db8000000000000000000000001)"},
      {"S a [0.0.0.0]", nullptr},
      {"S a [not.an.address]", nullptr},
      {"S a [unknown]", nullptr},
      {"S a [1]", nullptr},
  };
  for (const Case& c : cases) {
    FakeEngine fresh;  // handles start at 1 again
    Scan(std::string(c.sLine) + "\n\nbody");
    std::vector<std::string> calls = fresh.Calls();
    // Stops before calls[1] is read from a list that is too short. With no P or R line, the entry
    // after PrepareMessage is either the address call or the scan itself.
    ASSERT_GE(calls.size(), 2u);
    if (c.call == nullptr)
      EXPECT_EQ(calls[1], "ScanMessage(7,1)") << c.sLine;
    else
      EXPECT_EQ(calls[1], c.call) << c.sLine;
  }
}

// An ordinary header line comes first, so the later "P <x@y>" belongs to the message: the prepared
// size is the whole file and no sender is set.
TEST_F(ScannerTest, WithoutEnvelopeTheWholeFileIsTheMessage) {
  const std::string bytes = "Subject: no envelope\n\nP <x@y>\n\nbody";
  Scan(bytes);
  const std::vector<std::string> calls = EngineCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "PrepareMessage(" + std::to_string(bytes.size()) + ")");
  EXPECT_EQ(calls[1], "ScanMessage(7,1)");
}

TEST_F(ScannerTest, WhitelistedSendersAreNotScanned) {
  dir.Put("whitelist.txt", "*@trusted.example\n");
  whitelist.Load(dir.Sub("whitelist.txt"), log.out);
  // With level 0 a scanned message would carry the alert header, so the bare reply shows that the
  // whitelist path was taken.
  state.settings.alert_level = 0;
  // The second P line replaces the first as sender, and the pattern matches although the case
  // differs. The score is "0" without padding, unlike the three columns of a scanned message.
  EXPECT_EQ(Scan("P <other@example.org>\nP <Boss@Trusted.Example>\n\nbody"),
            "q1 ADDHEADER \"X-Junk-Score: 0 []\\eX-ZEP-Score: 0 []\"");
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_NE(log.Text().find("* checking whitelist for Boss@Trusted.Example\n"
                            "* Boss@Trusted.Example is whitelisted by *@trusted.example\n"),
            std::string::npos);
  auto lock = stats.Lock();
  EXPECT_EQ(stats.Daily().messagesTotal, 1u);  // counted, but not in the histogram
  EXPECT_EQ(stats.Daily().scores[0], 0u);
  // A whitelisted message still counts as a completed scan, which the program's first-scan wait
  // depends on.
  EXPECT_EQ(state.scans_completed(), 1u);
}

TEST_F(ScannerTest, FilesThatCannotBeReadAreAnsweredAtOnce) {
  // A regular file, so that using it as a folder in "gone.msg/x" below gives ENOTDIR instead of
  // ENOENT.
  dir.Put("gone.msg", "x");
  std::filesystem::create_directory(dir.Sub("folder.msg"));
  ::mkfifo(dir.Sub("pipe.msg").c_str(), 0600);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.Sub("missing.msg"), ENOENT},
      {dir.Sub("folder.msg"), EISDIR},
      {dir.Sub("pipe.msg"), EINVAL},  // would block a worker for good
      {dir.Sub("gone.msg/x"), ENOTDIR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScanPath(c.path), "q1 FAILURE Unable to access file: " + c.path + ", errno=" + std::to_string(c.error));
  EXPECT_TRUE(EngineCalls().empty());
  // Each of the four failures counts as completed, so an unreadable file cannot leave the
  // first-scan wait hanging.
  EXPECT_EQ(state.scans_completed(), 4u);
}

// The queue looked at the name when the request came; a path swapped for a
// FIFO after that look must not hold the worker: what the scan opens is
// checked on its descriptor. Another thread swaps the queue file with a FIFO
// back and forth as fast as it can while the same path is scanned.
TEST_F(ScannerTest, AQueueFileSwappedForAFifoNeverHoldsTheWorker) {
  const std::string path = dir.Sub("queued.msg");
  const std::string other = dir.Sub("other");
  dir.Put("queued.msg", "Subject: hi\r\n\r\nbody\r\n");
  ASSERT_TRUE(zep_testing::PlantPath(other, zep_testing::PathKind::kFifo));
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE swaps both names in one step. The path is thus never absent, and a scan
      // can meet only the message or the FIFO, not ENOENT.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  constexpr int kScans = 3000;
  int scanned = 0, refused = 0;
  const bool returned = zep_testing::ReturnsWithin(
      zep_testing::kHangLimit,
      [&] {
        for (int i = 0; i < kScans; ++i) {
          const std::string reply = ScanPath(path);
          if (reply.rfind("q1 ADDHEADER ", 0) == 0) ++scanned;
          if (reply == "q1 FAILURE Unable to access file: " + path + ", errno=" + std::to_string(EINVAL)) ++refused;
        }
      },
      {path, other});
  // The swapper is joined before the assertion, because a failing ASSERT leaves the function and
  // destroying a thread that is still joinable ends the program.
  stop = true;
  swapper.join();
  ASSERT_TRUE(returned) << "a worker was held by a FIFO after " << swaps << " swaps";
  // Every reply must be one of the two known forms. How they are shared out depends on timing, so
  // only the sum is checked.
  EXPECT_EQ(scanned + refused, kScans);
}

TEST_F(ScannerTest, AtMost32MiBAreRead) {
  std::string bytes = "P <a@b>\n\n";
  const std::size_t envelope = bytes.size();
  bytes.resize((32u << 20) + 1000, 'x');
  Scan(bytes);
  // The limit applies to the file, envelope included: of 33554432 bytes read, 9 are envelope,
  // which leaves 33554423 for the message. The 1000 bytes beyond the limit are dropped without an
  // error.
  EXPECT_EQ(EngineCalls()[0], "PrepareMessage(" + std::to_string((32u << 20) - envelope) + ")");
}

TEST_F(ScannerTest, FailingCallsAreLoggedAndOnlyGivenHandlesAreUsed) {
  fake.SetResult("PrepareMessage", 8);
  EXPECT_EQ(Scan("P <a@b>\n\nbody"), "q1 ADDHEADER \"X-Junk-Score:   0 []\\eX-ZEP-Score:   0 []\"");
  // No message handle was given, so nothing else is called, not even a destroy. The rating stays
  // at -1, which the reply shows as score 0.
  EXPECT_EQ(EngineCalls(), std::vector<std::string>{"PrepareMessage(4)"});
  EXPECT_NE(log.Text().find("* PrepareMessage failed, code = not enough memory\n"), std::string::npos);

  // PrepareMessage has to succeed again, or none of the calls set to fail below would be reached.
  fake.ClearResults();
  fake.SetResult("MessageSetMailFrom", 6);
  fake.SetResult("MessageAddRecipient", 5);
  fake.SetResult("MessageSetIp4Address", 4);
  fake.SetResult("DestroyCheckResult", 9);
  fake.SetResult("DestroyMessage", 19);
  // Five calls fail in this one scan and each is logged, yet the mail is still answered: a failing
  // setter does not stop the steps after it.
  EXPECT_NE(Scan("P <a@b>\nR <c@d>\nS x [10.0.0.1]\n\nbody"), "");
  const std::string text = log.Text();
  for (const char* line : {"* MessageSetMailFrom failed, code = invalid argument is provided\n",
                           "* MessageAddRecipient failed, code = operation is not supported\n",
                           "* MessageSetIp4Address failed, code = operation has failed\n",
                           "* DestroyCheckResult failed, code = I/O error occurred\n",
                           "* DestroyMessage failed, code = access denied\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(ScannerTest, SourcesAndTargetsAreCountedAtTheAlertLevel) {
  state.settings.alert_level = 50;
  // The rating depends on the message text, so each scan below chooses its side of level 50: 150
  // with "spam" in it, 10 without.
  fake.rate = [](const std::string& content) { return content.find("spam") != std::string::npos ? 150 : 10; };
  Scan("P <a@b>\nR <t1@x>\nR <t2@x>\nS mx [10.0.0.1]\nS relay [10.0.0.2]\n\nspam");
  Scan("P <a@b>\nR <t1@x>\n\nspam");  // no S line: Unknown
  Scan("spam without envelope");      // no envelope: Unknown
  Scan("P <a@b>\nR <t3@x>\nS mx [10.0.0.3]\n\nham");  // below the level: nothing
  auto lock = stats.Lock();
  const DailyCounters& d = stats.Daily();
  // t1 is counted twice and t2 once, which makes 3 in two entries; t3 belongs to the message below
  // the level.
  EXPECT_EQ(d.targets.Total(), 3u);
  ASSERT_EQ(d.targets.Entries().size(), 2u);
  EXPECT_EQ(d.targets.Entries()[0].count, 2u);
  // The first message gives two sources, mx and relay, and the other two spam messages one
  // "Unknown" each. Unknown is expected first with its count of 2, although it was counted after
  // the others.
  EXPECT_EQ(d.sources.Total(), 4u);
  ASSERT_EQ(d.sources.Entries().size(), 3u);
  EXPECT_EQ(d.sources.Entries()[0].name, "Unknown");
  EXPECT_EQ(d.sources.Entries()[0].count, 2u);
  EXPECT_EQ(d.sources.Entries()[1].name, "mx [10.0.0.1]");
  // The histogram takes the limited score, so the three ratings of 150 are found under 100. It
  // also counts the message below the alert level.
  EXPECT_EQ(d.scores[100], 3u);
  EXPECT_EQ(d.scores[10], 1u);
  EXPECT_EQ(d.messagesTotal, 4u);
}

TEST_F(ScannerTest, ScanTimesComeFromTheClock) {
  // The hook runs inside the engine's scan, between the scanner's two clock readings, so exactly
  // 250 ms are measured.
  fake.on_scan = [this](const std::string&) { clock.Advance(250); };
  Scan("P <a@b>\n\nbody");
  fake.on_scan = nullptr;
  Scan("P <a@b>\n\nbody");  // the clock did not move: 1 ms
  auto lock = stats.Lock();
  EXPECT_EQ(stats.Daily().scanTimeMax, 250u);
  EXPECT_EQ(stats.Daily().scanTimeMin, 1u);
  // 250 from the first scan and the least value of 1 from the second.
  EXPECT_EQ(stats.Daily().scanTimeTotal, 251u);
}

}  // namespace
}  // namespace zepfilter
