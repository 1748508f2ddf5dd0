// The MIME dump: its text, its file, and a scan that goes on when the dump
// cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <zep_testing/path_kinds.h>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/mime_dump.h>

#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

IpAddress V4(std::uint32_t value) { return IpAddress{value, 0, IpAddress::kV4}; }

// The cases fix the edges of the layout: each recipient is followed by a comma, the last one too,
// and an unset address or an empty recipient list leaves its line with the label alone.
TEST(MimeDumpTextTest, EnvelopeLinesThenTheMessageAsItIs) {
  struct Case {
    IpAddress address;
    std::vector<std::string> recipients;
    const char* expectedHead;
  } cases[] = {
      {V4(0xC0000201u), {"a@x.example", "b@x.example"},
       "IP address: 192.0.2.1\nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: a@x.example,b@x.example,\n\n"},
      {IpAddress{1, 0x20010DB800000000ull, IpAddress::kV6}, {"a@x.example"},
       "IP address: 2001:db8::1\nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: a@x.example,\n\n"},
      {IpAddress{}, {},
       "IP address: \nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: \n\n"},
  };
  for (const Case& c : cases) {
    ScanData data;
    // The length is given because construction from a plain C string would stop at the zero byte
    // after "body". 25 is 10 + 4 + 4 + 1 + 5 characters and the literal's closing zero, so the
    // content holds two zero bytes that the dump must keep.
    data.content = std::string("Subject: x\r\n\r\nbody\0bytes", 25);
    data.envelope.senderAddress = c.address;
    data.envelope.clientName = "mx.example";
    data.envelope.heloName = "helo.example";
    data.envelope.mailFrom = "<s@x.example>";
    data.envelope.recipients = c.recipients;
    EXPECT_EQ(MimeDumpText(data), std::string(c.expectedHead) + data.content);
  }
}

class MimeDumpScanTest : public ScannerTest {
 protected:
  // Must build the same name as MimeDumpPath: the folder, the message's md5 and ".msg".
  std::string DumpPath() { return (temp / (data.md5 + ".msg")).string(); }
  // Names in the dump folder that hold a dump's temporary file.
  std::vector<std::string> Temporaries() {
    // Looks at the dump folder's own entries, not into subfolders, and knows a temporary file by
    // ".tmp-" in its name.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos)
        found.push_back(entry.path().filename().string());
    return found;
  }
};

TEST_F(MimeDumpScanTest, AScanDumpsTheMessagePrivatelyAndASecondScanReplacesTheFile) {
  Make();
  data.envelope.recipients = {"r@x.example"};
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  Scan();
  EXPECT_EQ(ReadWholeFile(DumpPath()), MimeDumpText(data));
  struct stat st {};
  ASSERT_EQ(::stat(DumpPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Changes the dump's text but not the md5, so the second scan writes different content to the
  // same path.
  data.envelope.recipients = {"other@x.example"};
  Scan();
  EXPECT_EQ(ReadWholeFile(DumpPath()), MimeDumpText(data));
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(MimeDumpScanTest, SwitchedOffTheDumpKeepsItsFolderForTheNextSwitchOn) {
  Make();
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  // SetMimeDump stores a folder only when switching on, so this one is ignored.
  scanner->SetMimeDump(false, qm_sdk::ToWideFromStdString("/nowhere"));
  Scan();
  EXPECT_FALSE(fs::exists(DumpPath()));
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  Scan();
  EXPECT_TRUE(fs::exists(DumpPath()));
}

// WriteMimeDump does not create folders, so making its new file fails and throws; SaveMime catches
// that, and the anti-spam check still runs.
TEST_F(MimeDumpScanTest, AMissingFolderIsOnlyTraced) {
  Make();
  const std::string missing = (temp / "missing").string();
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(missing));
  Scan();
  EXPECT_EQ(result->status, kStatusNotSpam);
  EXPECT_EQ(antispam.calls.Get(), 1);
  EXPECT_EQ(CountLines("failed to save mime"), 1);
  // The trace label and the exception's text join without a separator, so the expected line has
  // none either.
  EXPECT_TRUE(sink.HasLine("failed to save mimeCheckResultFailedException - failed to open file: '" + missing +
                           "/" + data.md5 + ".msg'"));
  EXPECT_FALSE(fs::exists(missing));
}

// The dump's name is predictable: whatever someone planted there, the scan
// goes on at once. A link, a FIFO or a socket is replaced by the dump (the
// file behind a link keeps its content); a folder there fails the dump only,
// which is traced. No temporary file stays either way.
TEST_F(MimeDumpScanTest, APlantedNameIsReplacedNeverWrittenThroughNorWaitedOn) {
  Make();
  data.envelope.recipients = {"r@x.example"};
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  // Link targets live in a subfolder, apart from the names the dump uses.
  const fs::path aside = temp / "aside";
  fs::create_directories(aside);
  const std::string victim = (aside / "victim").string();
  struct Case {
    const char* name;
    std::function<bool()> plant;
    bool replaced;
  };
  // The planting lambdas below capture this by reference, so it has to outlive them.
  const std::string path = DumpPath();
  const std::vector<Case> cases = {
      {"socket", [&] { return zep_testing::PlantPath(path, zep_testing::PathKind::kSocket); }, true},
      {"link to a file", [&] { return ::symlink(victim.c_str(), path.c_str()) == 0; }, true},
      {"dangling link", [&] { return ::symlink((aside / "none").c_str(), path.c_str()) == 0; }, true},
      {"link to /dev/zero", [&] { return zep_testing::PlantPath(path, zep_testing::PathKind::kDevZeroLink); }, true},
      {"folder", [&] { return zep_testing::PlantPath(path, zep_testing::PathKind::kFolder); }, false},
      {"FIFO", [&] { return zep_testing::PlantPath(path, zep_testing::PathKind::kFifo); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, as a name still taken would make the next planting fail.
    // For a link this removes the link, not its target.
    fs::remove_all(path);
    {
      std::ofstream(victim, std::ios::binary | std::ios::trunc) << "not for the dump";
    }
    ASSERT_TRUE(c.plant());
    // The sink gathers lines over all the cases, so each case compares with the count taken just
    // before its scan.
    const int failures = CountLines("failed to save mime");
    // Opening a FIFO for writing can block until a reader comes, so the scan runs under a time
    // limit.
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { Scan(); }, {path}))
        << "the scan waits on the " << c.name << " at the dump's name";
    EXPECT_EQ(result->status, kStatusNotSpam);
    EXPECT_GT(antispam.calls.Get(), 0);
    EXPECT_EQ(ReadWholeFile(victim), "not for the dump");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(aside / "none"));
    if (c.replaced) {
      // symlink_status does not follow links, so a link left at the name would fail here even if
      // it led to a regular file.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(ReadWholeFile(path), MimeDumpText(data));
      EXPECT_EQ(CountLines("failed to save mime"), failures);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      EXPECT_EQ(CountLines("failed to save mime"), failures + 1);
      // The folder is refused when the name is taken, after the text was written; that failure
      // carries the same message as a failed open.
      EXPECT_TRUE(sink.HasLine("failed to save mimeCheckResultFailedException - failed to open file: '" + path + "'"));
    }
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  }
}

// Many dumps of one message at once (the same name) each write a whole file;
// the last rename wins and no temporary file stays.
TEST_F(MimeDumpScanTest, DumpsOfOneMessageAtOnceLeaveOneWholeFile) {
  const yra::string16_t folder = qm_sdk::ToWideFromStdString(temp.string());
  std::vector<std::string> texts;
  // All eight copies share one md5 and so one path; their recipients differ below, so each text
  // can be told from the others.
  std::vector<ScanData> dumps(8, data);
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    dumps[i].envelope.recipients = {"r" + std::to_string(i) + "@x.example"};
    texts.push_back(MimeDumpText(dumps[i]));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const ScanData& dump : dumps)
    threads.emplace_back([&, dump] {
      // Eight threads with 50 rounds each make 400 writes to the same name.
      for (int round = 0; round < 50; ++round) {
        try {
          WriteMimeDump(folder, dump);
        } catch (...) {
          // An exception leaving a thread's function would end the whole test program, so it is
          // counted here and checked after the joins.
          ++failures;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string written = ReadWholeFile(DumpPath());
  // Any of the eight texts may win, but it must match exactly: a cut or mixed file equals none of
  // them.
  EXPECT_NE(std::find(texts.begin(), texts.end(), written), texts.end()) << written;
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zepsdk::testing
