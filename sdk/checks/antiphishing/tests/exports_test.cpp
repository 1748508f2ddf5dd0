// Both anti-phishing engines through libzepsdk.so's exports: bases installed
// by ZEP_Update from a folder made by the update-folder builder, with URL-mask
// bases written by the database generator's writer and the phishscan
// stand-in with rules of the test's own.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zep/update_folder.h>
#include <zepsdk.h>

#include "zep/bundle_writer.h"
#include "zep/ufdb_file.h"
#include "zep/ufdbgen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The variable is process-wide, so SetUp and TearDown both clear it; otherwise one test's log path
// or forced failure would leak into the next.
constexpr char kSwitches[] = "ZEP_PHISHSCAN_SWITCHES";

// A file that does not exist reads as an empty string, not an error, because an unopened stream
// yields no characters. Tests that delete the call log before a scan rely on this when the library
// is never called.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Missing parent folders are created and old content is truncated. The stream is a temporary, so
// the file is flushed and closed by the time this returns.
void Write(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Packed(const std::string& text) {
  return zep::bundle::Pack(Bytes(text.begin(), text.end()), zep::bundle::Method::kZlib);
}

// One UFDB base: the black hosts and the white hosts as keys.
Bytes Base(const std::vector<std::string>& black, const std::vector<std::string>& white) {
  // Black keys and their record entries are pushed in step, so entry i of black_key_records
  // belongs to key i. There is one record, hence the 0 for each black key. White keys get no such
  // entry.
  zep::ufdbgen::UfdbFile f;
  f.records = {{{1, 1}}};
  for (const std::string& b : black) {
    f.black_keys.push_back(zep::ufdbgen::UrlKey(b));
    f.black_key_records.push_back(0);
  }
  for (const std::string& w : white) f.white_keys.push_back(zep::ufdbgen::UrlKey(w));
  return zep::ufdbgen::WriteUfdb(f, nullptr);
}

// Each test works in its own temporary folder, which holds the engine's working copy, its updates
// folder and the update sources. The order is switches first, then Source, Start and the scans,
// because the library has to find its switches when the engine loads it.
class AntiPhishingExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kSwitches);
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and
    // dir can take its value only after the call.
    std::string pattern = (fs::temp_directory_path() / "zep_ap_exports_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    working = dir / "work";
    updates = dir / "upd";
    fs::create_directories(updates);
    // The engine gets a copy of the bases, so whatever it writes there stays out of the shared
    // test data.
    fs::copy(fs::path(ZEP_TESTDATA_DIR) / "bases", working, fs::copy_options::recursive);
  }
  void TearDown() override {
    for (std::uint64_t m : messages) ZEP_DestroyMessage(m);
    // A test that destroys the engine itself has to set the handle back to 0, or it would be
    // destroyed twice. The engine goes before the folder it works in is removed.
    if (engine != 0) ZEP_DestroyEngine(engine);
    ::unsetenv(kSwitches);
    fs::remove_all(dir);
  }

  // An update source: the reference engine's update with the phishscan
  // stand-in, the given phishscan rules and one URL-mask base.
  fs::path Source(const std::string& name, const std::string& rules, const Bytes& base, std::uint64_t date,
                  bool newLibrary = false) {
    const fs::path input = dir / name / "input";
    fs::create_directories(input);
    // The copy has to precede the writes below: without an overwrite option fs::copy throws on a
    // file that already exists, while Write simply replaces it.
    fs::copy(fs::path(ZEP_TESTDATA_DIR) / "update", input, fs::copy_options::recursive);
    // Bytes after the ELF image change nothing but the file: a new library.
    if (newLibrary) std::ofstream(input / "core" / "phishscan.so", std::ios::binary | std::ios::app) << "new";
    Write(input / "core" / "mrx14.dat", Packed(rules));
    Write(input / "core" / "ap-base.dat", zep::bundle::Pack(base, zep::bundle::Method::kZlib));
    // The set file names the URL-mask base written just above, so the two names have to stay
    // equal.
    const std::string list = "ap-base.dat\n";
    Write(input / "core" / "mrx.set", Bytes(list.begin(), list.end()));
    const fs::path source = dir / name / "source";
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = date;
    std::string error;
    // EXPECT is used here, and in ScanMessage, because ASSERT returns from the function without a
    // value and compiles only in void functions.
    EXPECT_TRUE(zep_tools::BuildUpdateFolder(input.string(), source.string(), options, &error)) << error;
    return source;
  }

  // A failed ASSERT leaves only this method; the calling test goes on. With the cloud option off,
  // the expected verdicts come from the installed bases alone.
  void Start(const fs::path& source) {
    ASSERT_EQ(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working.c_str(), updates.c_str()), ZEP_S_OK);
    ASSERT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_CLOUD), ZEP_S_OK);
    ASSERT_EQ(ZEP_Update(engine, source.c_str(), 0), ZEP_S_OK);
    ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  }

  struct Verdict {
    std::int32_t status;
    std::string method;
    std::int32_t error;
  };
  Verdict Scan(const std::string& url) {
    return ScanMessage("Subject: lunch\r\n\r\nThe menu is at " + url + " today.\r\n");
  }
  Verdict ScanMessage(const std::string& text) {
    // Several threads call this at once in the update test, so it keeps its state in locals and
    // only reads the shared engine handle.
    std::uint64_t message = 0;
    EXPECT_EQ(ZEP_PrepareMessage(&message, text.data(), text.size()), ZEP_S_OK);
    std::uint64_t result = 0;
    Verdict v;
    v.status = ZEP_ScanMessage(engine, message, &result);
    const char* method = ZEP_GetResultMethod(result);
    // The method name is copied into the Verdict before the result that supplied it is destroyed.
    // A null name becomes an empty string, so callers can compare without a null check.
    v.method = method == nullptr ? "" : method;
    v.error = ZEP_GetResultError(result);
    ZEP_DestroyCheckResult(result);
    ZEP_DestroyMessage(message);
    return v;
  }

  fs::path dir, working, updates;
  // 0 means that no engine exists; TearDown then has nothing to destroy.
  std::uint64_t engine = 0;
  std::vector<std::uint64_t> messages;
};

// The silent rule matches its host, yet such a scan has to end as not spam. It tells a library
// that was asked and kept quiet from one that was never asked.
constexpr char kRules[] =
    "phishscan-rules 1\n"
    "url 1 heuristic-phish.example\n"
    "url 1 silent quiet.example\n";

TEST_F(AntiPhishingExportsTest, CleanMessagesAreCaughtByEitherEngine) {
  // The log switch is set before Start so that the library has it when it is loaded.
  const fs::path log = dir / "calls.log";
  ::setenv(kSwitches, ("log=" + log.string()).c_str(), 1);
  Start(Source("one", kRules, Base({"evil.example"}, {"good.example"}), 133443300000000000ull));

  struct Case {
    const char* url;
    std::int32_t status;
    const char* method;  // null: not the anti-phishing check
    bool libraryCalled;
  };
  // The key evil.example also covers login.evil.example, and that hit ends the check before the
  // library is asked. A white host does not end it: good.example still goes to the library, which
  // has no rule for it.
  const Case cases[] = {
      {"http://login.evil.example/account", ZEP_CHECK_STATUS_SPAM, "anti-phishing", false},
      {"http://good.example/", ZEP_CHECK_STATUS_NOT_SPAM, nullptr, true},
      {"http://www.heuristic-phish.example/a", ZEP_CHECK_STATUS_SPAM, "anti-phishing", true},
      {"http://quiet.example/", ZEP_CHECK_STATUS_NOT_SPAM, nullptr, true},
      {"http://plain.example/", ZEP_CHECK_STATUS_NOT_SPAM, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Removing the log leaves only this row's calls in it. If the library is not called, Read
    // gives an empty string, find gives npos and the comparison below yields false.
    fs::remove(log);
    const Verdict v = Scan(c.url);
    EXPECT_EQ(v.status, c.status);
    if (c.method != nullptr) {
      EXPECT_EQ(v.method, c.method);
    } else {
      // Another check may have supplied the method of a message that is not spam, so the test
      // rules out only this one name instead of expecting an empty string.
      EXPECT_NE(v.method, "anti-phishing");
    }
    // A deterministic hit leaves the library uncalled.
    EXPECT_EQ(Read(log).find("op7 verdict") != std::string::npos, c.libraryCalled) << Read(log);
  }
}

// The anti-spam engine hands the heuristic engine the message's text (its
// text parts) and its parts, so rules on texts and parts decide too.
TEST_F(AntiPhishingExportsTest, TextAndPartRulesFire) {
  const fs::path log = dir / "calls.log";
  ::setenv(kSwitches, ("log=" + log.string()).c_str(), 1);
  const std::string rules =
      "phishscan-rules 1\n"
      "text 1 confirm your banking password\n"
      "part-kind 1 attachment\n"
      "part-name 1 account-verification.html\n";
  Start(Source("one", rules, Base({"evil.example"}, {}), 133443300000000000ull));

  const std::string mixed = "Subject: your account\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string message;
    std::int32_t status;
    const char* call;  // a line of the library's call log
  };
  // Sizes count the part's body as it stands in the message, without the line break before the
  // boundary. JVBERi0= has no transfer encoding declared, so it stays 8 characters and is not
  // decoded; <form> gives 6 and PNG gives 3. The image passes because the kind rule names
  // attachments, not embedded parts.
  const Case cases[] = {
      {"a phrase of the text", "Subject: hello\r\n\r\nPlease confirm your banking password today.\r\n",
       ZEP_CHECK_STATUS_SPAM, "op6 body 'Please confirm your banking password today.\r\n'"},
      {"the phrase only in a header is not the text",
       "Subject: confirm your banking password\r\n\r\nSee you.\r\n", ZEP_CHECK_STATUS_NOT_SPAM,
       "op6 body 'See you.\r\n'"},
      {"a text part", mixed + "--b\r\nContent-Type: text/plain\r\n\r\nconfirm your banking password\r\n--b--\r\n",
       ZEP_CHECK_STATUS_SPAM, "op6 body 'confirm your banking password'"},
      {"an attachment",
       mixed + "--b\r\n\r\nSee the file.\r\n--b\r\nContent-Type: application/pdf\r\n"
               "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\nJVBERi0=\r\n--b--\r\n",
       ZEP_CHECK_STATUS_SPAM, "op1 attachment size=8"},
      {"a named part",
       mixed + "--b\r\nContent-Type: text/html; name=account-verification.html\r\n\r\n<form>\r\n--b--\r\n",
       ZEP_CHECK_STATUS_SPAM, "op3 part 'account-verification.html' 'text/html' size=6"},
      {"an embedded image is looked at and passes",
       mixed + "--b\r\n\r\nHi\r\n--b\r\nContent-Type: image/png\r\nContent-ID: <i1>\r\n\r\nPNG\r\n--b--\r\n",
       ZEP_CHECK_STATUS_NOT_SPAM, "op2 embedded size=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    const Verdict v = ScanMessage(c.message);
    EXPECT_EQ(v.status, c.status);
    if (c.status == ZEP_CHECK_STATUS_SPAM) {
      EXPECT_EQ(v.method, "anti-phishing");
    }
    const std::string calls = Read(log);
    EXPECT_NE(calls.find(c.call), std::string::npos) << calls;
    // Text parts reach the library as the text only.
    EXPECT_EQ(calls.find("op3 part ' '"), std::string::npos) << calls;
  }
}

TEST_F(AntiPhishingExportsTest, AFailingLibraryOperationFailsTheScanWithItsMappedCode) {
  struct Case {
    const char* switches;
    std::int32_t error;
  };
  const Case cases[] = {
      {"fail-op=4:0x80000045", ZEP_E_ACCESS_DENIED},
      {"fail-op=7:0x80000069", ZEP_E_BASES_CORRUPTED},
  };
  // One source serves both rows. Operation 4 hands over a URL and operation 7 asks for the
  // verdict, so the failures hit the feeding of the job and its evaluation.
  const fs::path source = Source("one", kRules, Base({"evil.example"}, {}), 133443300000000000ull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    ::setenv(kSwitches, c.switches, 1);
    Start(source);
    const Verdict v = Scan("http://plain.example/");
    // A library failure has to surface as an error status, not as a verdict of not spam.
    EXPECT_EQ(v.status, ZEP_CHECK_STATUS_ERROR);
    EXPECT_EQ(v.error, c.error);
    // The deterministic check still decides first, without the library.
    EXPECT_EQ(Scan("http://evil.example/").status, ZEP_CHECK_STATUS_SPAM);
    // Each row needs a freshly loaded library to pick up its own switches, so the engine is
    // destroyed and the updates folder emptied. Clearing the handle keeps TearDown from destroying
    // it again if a later step fails.
    ASSERT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
    engine = 0;
    fs::remove_all(updates);
    fs::create_directories(updates);
  }
}

// Eight threads scan while an update brings new lists and a new library: each
// scan sees the old or the new bases whole, the scans after the update see the
// new ones, and the old library goes once its last check has ended.
TEST_F(AntiPhishingExportsTest, ScansRunThroughAnUpdate) {
  // The old library keeps the log it was loaded with. The variable is pointed at new.log only
  // after Start, so the calls of the two libraries, and the old one's unload, can be told apart.
  const fs::path oldLog = dir / "old.log", newLog = dir / "new.log";
  ::setenv(kSwitches, ("log=" + oldLog.string()).c_str(), 1);
  Start(Source("old", kRules, Base({"old-black.example"}, {}), 133443300000000000ull));
  const fs::path next = Source("new", std::string(kRules) + "url 1 new-heuristic.example\n",
                               Base({"new-black.example"}, {}), 133443400000000000ull, /*newLibrary=*/true);
  ::setenv(kSwitches, ("log=" + newLog.string()).c_str(), 1);

  std::atomic<bool> updated{false}, stop{false}, wrong{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The flag has to be read before the scans. Read afterwards, it could be true for a pair
        // that began during the reload, and an allowed old hit would count as wrong.
        const bool after = updated.load();
        // The old host is scanned first on purpose. If the bases change between the scans, the old
        // list catches the first and the new list the second. In the reverse order both could
        // miss: the new host under the old list, then the old host under the new one.
        const bool oldHit = Scan("http://old-black.example/").status == ZEP_CHECK_STATUS_SPAM;
        const bool newHit = Scan("http://new-black.example/").status == ZEP_CHECK_STATUS_SPAM;
        // Two scans may straddle the reload, but never see neither list, and
        // once the update is done only the new one.
        if ((!oldHit && !newHit) || (after && (oldHit || !newHit))) wrong = true;
        ++scans;
      }
    });
  }
  while (scans.load() < 8) std::this_thread::yield();
  ASSERT_EQ(ZEP_Update(engine, next.c_str(), 0), ZEP_S_OK);
  updated = true;
  // When the target is taken, each of the 8 threads can be in one round that began before the flag
  // was set. Of the 16 further rounds at least 8 therefore start after it and face the stricter
  // condition.
  const int target = scans.load() + 16;
  while (scans.load() < target) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(Scan("http://www.new-heuristic.example/").status, ZEP_CHECK_STATUS_SPAM);
  const std::string oldCalls = Read(oldLog);
  // The text "unload\n" is 7 characters long. Without this guard a shorter log would make size() -
  // 7 wrap around and substr throw.
  ASSERT_GE(oldCalls.size(), 7u);
  EXPECT_EQ(oldCalls.substr(oldCalls.size() - 7), "unload\n");
  EXPECT_NE(Read(newLog).find("op4 url 'http://www.new-heuristic.example/'"), std::string::npos);
}

}  // namespace
