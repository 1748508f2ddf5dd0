// Scans through the real program: the score header, what reaches the engine,
// and crashes of the engine under each OnProblem.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e_fixture.h"

namespace zepfilter::e2e {
namespace {

const char kMessage[] = "From: a@example.org\r\nTo: b@example.net\r\nSubject: hello\r\n\r\nJust a note.\r\n";

// What the reference engine's dump says of the envelope of its last check.
struct EngineEnvelope {
  std::string mailFrom;
  std::vector<std::string> recipients;
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, or none
  std::uint32_t messageLength = 0;
};

bool ReadDump(const std::string& bytes, EngineEnvelope* out) {
  std::size_t at = 0;
  const auto u32 = [&](std::uint32_t* v) {
    if (at + 4 > bytes.size()) return false;
    *v = 0;
    for (int i = 3; i >= 0; --i) *v = (*v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    at += 4;
    return true;
  };
  const auto text = [&](std::string* s) {
    std::uint32_t n = 0;
    if (!u32(&n)) return false;
    if (n == 0xFFFFFFFFu) return s->clear(), true;
    if (at + n > bytes.size()) return false;
    *s = bytes.substr(at, n);
    at += n;
    return true;
  };
  std::uint32_t v = 0;
  if (bytes.compare(0, 4, "RDMP") != 0) return false;
  at = 4;
  if (!u32(&v) || !u32(&v)) return false;
  at += v;  // the parameter block
  if (!u32(&v) || v != 88 || at + 88 > bytes.size()) return false;
  const std::uint8_t length = static_cast<std::uint8_t>(bytes[at]);  // the envelope block: length, 0, address
  out->address.assign(bytes.begin() + static_cast<long>(at) + 2, bytes.begin() + static_cast<long>(at) + 2 + length);
  at += 88;
  if (!u32(&v)) return false;
  at += 8 * static_cast<std::size_t>(v);  // option pairs
  std::string skip;
  if (!u32(&out->messageLength) || !text(&skip) || !text(&skip) || !text(&out->mailFrom) || !u32(&v)) return false;
  out->recipients.resize(v);
  for (std::string& r : out->recipients)
    if (!text(&r)) return false;
  return true;
}

TEST_F(FilterRun, RatingFortyTwoGivesTheBuiltInHeader) {
  Start("", "rating=42");
  const std::string path = Queue("m1", zep::mailserver::QueueFileText(
                                           Envelope{"a@example.org", {"b@example.net"}, "mx.example.org", "192.0.2.1"},
                                           kMessage));
  ASSERT_TRUE(process.Send("q1 FILE " + path));
  EXPECT_EQ(Reply("q1"), "q1 ADDHEADER \"X-Junk-Score:  42 [XX]\\eX-ZEP-Score:  42 [XX]\"");
  EXPECT_EQ(Quit(), 0);
  EXPECT_EQ(process.Stderr(), "");
}

TEST_F(FilterRun, SenderRecipientsAndAddressReachTheEngine) {
  const std::string dump = folder.Path("dump.bin");
  Start("", "dump=" + dump);
  struct Case {
    std::string envelope;
    std::vector<std::uint8_t> address;
  };
  const Case cases[] = {
      {"P <from@example.org>\nR <r1@example.net>\nR <r2@example.net>\nS mx.example.org [192.0.2.7]\n\n",
       {192, 0, 2, 7}},
      {"P <from@example.org>\r\nR <r1@example.net>\r\nR <r2@example.net>\r\nS mx [2001:db8::1]\r\n\r\n",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"P <from@example.org>\nR <r1@example.net>\nR <r2@example.net>\nS unknown [0.0.0.0]\n\n", {}},
      {"P <from@example.org>\nR <r1@example.net>\nR <r2@example.net>\nS mx [no address]\n\n", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string seq = "e" + std::to_string(++n);
    std::filesystem::remove(dump);
    ASSERT_TRUE(process.Send(seq + " FILE " + Queue(seq, c.envelope + kMessage)));
    EXPECT_EQ(Reply(seq).rfind(seq + " ADDHEADER ", 0), 0u);
    EngineEnvelope e;
    ASSERT_TRUE(ReadDump(ReadFile(dump), &e)) << c.envelope;
    EXPECT_EQ(e.mailFrom, "from@example.org") << c.envelope;
    EXPECT_EQ(e.recipients, (std::vector<std::string>{"r1@example.net", "r2@example.net"})) << c.envelope;
    EXPECT_EQ(e.address, c.address) << c.envelope;
    EXPECT_EQ(e.messageLength, std::strlen(kMessage)) << c.envelope;
  }
  EXPECT_EQ(Quit(), 0);
}

// An update whose engine library the records name "*.dll" (any letter
// case): the program starts on it as its update servers' only mirror and
// scans GTUBE as spam.
class LibraryNamedDll : public FilterRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(LibraryNamedDll, StartsOnTheUpdateAndScansGtubeAsSpam) {
  ASSERT_TRUE(folder.WriteUpdateServers({std::string(ZEP_DLL_NAMED_SOURCES) + "/" + GetParam() + "/source"}));
  Start();
  const std::string message = std::string("P <a@example.org>\nR <b@example.net>\n\nSubject: test\r\n\r\n") +
                              "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
  ASSERT_TRUE(process.Send("g1 FILE " + Queue("g1", message)));
  EXPECT_EQ(Reply("g1").rfind("g1 ADDHEADER \"X-Junk-Score: 100 [XXXXXX]", 0), 0u);
  EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, LibraryNamedDll, ::testing::Values("engine.dll", "Engine2.DLL"));

// A crash of the engine in a worker, by each OnProblem: the lines, the
// problem report, the reply and the exit code.
TEST_F(FilterRun, EngineCrashUnderQuitEndsTheProgramWithOne) {
  Start("OnProblem = Quit;\n", "crash=access;crash-on=CRASH-ME");
  const std::string path = Queue("c1", "P <a@example.org>\n\nCRASH-ME\n");
  ASSERT_TRUE(process.Send("c1 FILE " + path));
  EXPECT_EQ(process.WaitExit(kDeadline), 1);
  const std::vector<std::string> lines = process.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"* Crash detected !!!", "* crashed while scanning " + path,
                                      "* will quit immediately"}));
  EXPECT_TRUE(process.Replies().empty());
  const std::vector<std::string> reports = Reports("reportCP_");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Signal 11 received while scanning " + path + ".\nThe plugin will quit\n\n"),
            std::string::npos)
      << reports[0];
}

TEST_F(FilterRun, EngineCrashesUnderIgnoreLeaveTheOthersServing) {
  Start("OnProblem = Ignore;\nMaxScanningThreads = 3;\n", "crash=stack;crash-on=CRASH-ME");
  ASSERT_TRUE(process.Send("c1 FILE " + Queue("c1", "P <a@example.org>\n\nCRASH-ME\n")));
  EXPECT_EQ(Reply("c1"), "c1 REJECTED sorry, we'll try again later");
  ASSERT_TRUE(process.Send("c2 FILE " + Queue("c2", "P <a@example.org>\n\nCRASH-ME too\n")));
  EXPECT_EQ(Reply("c2"), "c2 REJECTED sorry, we'll try again later");
  for (const std::string seq : {"h1", "h2", "h3"}) {
    ASSERT_TRUE(process.Send(seq + " FILE " + Queue(seq, std::string("P <a@example.org>\n\n") + kMessage)));
    EXPECT_EQ(Reply(seq).rfind(seq + " ADDHEADER ", 0), 0u);
  }
  EXPECT_EQ(Quit("q"), 0);
  const std::vector<std::string> lines = process.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Crash detected !!!"), 2);
  // The crashed workers still hold the library: it is left open, and the
  // program ends after its last lines.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* Engine left open: a scan was abandoned and may still hold it"),
            lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"q OK", "* Corvane Anti-Spam plugin finished."}));
  const std::vector<std::string> reports = Reports("reportCP_");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(".\nThe plugin will try to recover\n\n"), std::string::npos) << reports[0];
}

// A message that crashes the engine on every try, sent again after each
// REJECTED as a mail server does: the program keeps each crashed thread, but
// at most 8 of them; the 9th crash makes it shut down for the server to
// start it anew, and the next request is answered at once.
TEST_F(FilterRun, EngineCrashesUnderIgnoreKeepTheThreadsBounded) {
  Start("OnProblem = Ignore;\nMaxScanningThreads = 1;\n", "crash=access;crash-on=CRASH-ME");
  const auto threads = [&] {
    std::string status = ReadFile("/proc/" + std::to_string(process.pid()) + "/status");
    const std::size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
  };
  ASSERT_TRUE(process.Send("i INTF"));
  ASSERT_EQ(Reply("i"), "i INTF 3 PROD=ZEPR");  // every thread of the start-up is there
  const int before = threads();
  ASSERT_GT(before, 0);
  const std::string path = Queue("c", "P <a@example.org>\n\nCRASH-ME\n");
  for (int i = 1; i <= 9; ++i) {
    const std::string seq = "c" + std::to_string(i);
    ASSERT_TRUE(process.Send(seq + " FILE " + path));
    EXPECT_EQ(Reply(seq), seq + " REJECTED sorry, we'll try again later");
    EXPECT_LE(threads(), before + 8) << seq;
  }
  // Sent the moment the 9th crash is answered: the last line the program
  // takes (if it takes it, it is answered at once), and no further line is
  // waited for. The shutdown does not wait for the crashed threads.
  process.Send("c10 FILE " + path);
  const std::optional<std::string> last = process.WaitReply("c10", kDeadline);
  if (last) {
    EXPECT_EQ(*last, "c10 REJECTED sorry, we'll try again later");
  }
  const std::optional<int> code = process.WaitExit(kDeadline);
  ASSERT_TRUE(code) << "the program waited for a further line";
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> lines = process.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Crash detected !!!"), 9);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* 9 workers crashed, we'll quit"), lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Waiting for 1 thread(s) to finish"), 0);
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
}

// Under the default OnProblem Exit a crash is answered REJECTED and the
// program ends in order with 0 once the server has sent its next line (here
// the moment it reads the reply): soon, not after a minute's wait for the
// crashed thread, which is parked for good.
TEST_F(FilterRun, EngineCrashUnderExitEndsSoonAfterTheNextLine) {
  constexpr auto kWellUnderAMinute = 30s;
  Start("", "crash=access;crash-on=CRASH-ME");
  ASSERT_TRUE(process.Send("c1 FILE " + Queue("c1", "P <a@example.org>\n\nCRASH-ME\n")));
  EXPECT_EQ(Reply("c1"), "c1 REJECTED sorry, we'll try again later");
  process.Send("n INTF");
  const std::optional<int> code = process.WaitExit(kWellUnderAMinute);
  ASSERT_TRUE(code) << "the program did not end soon after the line that followed the crash";
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> lines = process.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Waiting for 1 thread(s) to finish"), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* Engine left open: a scan was abandoned and may still hold it"),
            lines.end());
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
  const std::vector<std::string> reports = Reports("reportCP_");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(".\nThe plugin will try to exit\n\n"), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace zepfilter::e2e
