// Real mail that nobody here wrote (the e-mail test messages that
// ./scripts/test installs with Python's test suite), sent through ZEP_x64
// with several workers, with and without envelope, with LF and CR LF line
// ends, mixed with queue files that are empty, binary, over 32 MiB,
// unreadable, missing or removed before their scan: every request gets
// exactly one reply, and the program shuts down in order.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "e2e_fixture.h"

namespace zepfilter::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusMessages() {
  std::vector<fs::path> messages;
  for (const auto& lib : fs::directory_iterator("/usr/lib")) {
    const fs::path data = lib.path() / "test" / "test_email" / "data";
    if (lib.path().filename().string().rfind("python3", 0) != 0 || !fs::is_directory(data)) continue;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("msg_", 0) == 0) messages.push_back(e.path());
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

TEST_F(FilterRun, RealMailEveryRequestGetsExactlyOneReply) {
  const std::vector<fs::path> corpus = CorpusMessages();
  // The corpus is installed with the project's dependencies; a machine
  // without it must not pass this test by running nothing.
  ASSERT_GE(corpus.size(), 40u) << "install libpython3.11-testsuite (./scripts/test does)";
  Start("MaxScanningThreads = 6;\n");

  std::vector<std::string> seqs;  // every request sent
  std::vector<std::string> removeAfterSending;
  int n = 0;
  const auto send = [&](const std::string& path) {
    const std::string seq = "m" + std::to_string(++n);
    seqs.push_back(seq);
    ASSERT_TRUE(process.Send(seq + " FILE " + path));
  };
  for (const fs::path& message : corpus) {
    const std::string text = ReadFile(message.string());
    const std::string name = message.filename().string();
    Envelope envelope{"sender@example.org", {"one@example.net", "two@example.net"}, "mx.example.org", "192.0.2.25"};
    send(Queue(name + ".env", zep::mailserver::QueueFileText(envelope, text)));
    envelope.crlf = true;
    envelope.source_ip = "2001:db8::25";
    send(Queue(name + ".env-crlf", zep::mailserver::QueueFileText(envelope, WithCrLf(text))));
    send(Queue(name + ".raw", text));
    send(Queue(name + ".raw-crlf", WithCrLf(text)));
  }
  send(Queue("empty", ""));
  std::string binary(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : binary) c = static_cast<char>(rng());
  send(Queue("binary", binary));
  send(Queue("envelope-binary", "P <a@example.org>\n\n" + binary));
  Envelope big;
  big.sender = "big@example.org";
  big.recipients = {"r@example.net"};
  std::string large = zep::mailserver::QueueFileText(big, "Subject: big\n\n");
  large.resize((33u << 20), 'x');
  send(Queue("over-32mib", large));
  fs::create_directory(folder.Path("queue/a-folder"));
  send(folder.Path("queue/a-folder"));
  const std::string locked = Queue("unreadable", "P <a@example.org>\n\nbody\n");
  ::chmod(locked.c_str(), 0);
  send(locked);
  send(folder.Path("queue/never-written"));
  // Removed while it waits behind the others (or, should a worker be quick,
  // just after its scan): one reply either way.
  const std::string doomed = Queue("removed", "P <a@example.org>\n\nbody\n");
  send(doomed);
  fs::remove(doomed);
  for (const fs::path& message : corpus) send(Queue(message.filename().string() + ".again", ReadFile(message.string())));

  for (const std::string& seq : seqs) ASSERT_NE(Reply(seq), "(no reply)") << seq;
  EXPECT_EQ(Quit("end"), 0);
  const auto replies = process.Replies();
  for (const std::string& seq : seqs) {
    auto it = replies.find(seq);
    ASSERT_NE(it, replies.end()) << seq;
    EXPECT_EQ(it->second.size(), 1u) << seq;
    const std::string& reply = it->second.front();
    EXPECT_TRUE(reply.rfind(seq + " ADDHEADER \"X-Junk-Score: ", 0) == 0 ||
                reply.rfind(seq + " FAILURE Unable to access file: ", 0) == 0)
        << reply;
  }
  EXPECT_EQ(replies.size(), seqs.size() + 1);  // and the QUIT's OK
  EXPECT_EQ(replies.at("end"), std::vector<std::string>{"end OK"});
  EXPECT_EQ(replies.at("m" + std::to_string(4 * corpus.size() + 5)).front(),
            "m" + std::to_string(4 * corpus.size() + 5) + " FAILURE Unable to access file: " +
                folder.Path("queue/a-folder") + ", errno=21");
  const std::vector<std::string> lines = process.Lines();
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "* Engine left open: a scan was abandoned and may still hold it"),
            lines.end());
  EXPECT_EQ(process.Stderr(), "");
}

}  // namespace
}  // namespace zepfilter::e2e
