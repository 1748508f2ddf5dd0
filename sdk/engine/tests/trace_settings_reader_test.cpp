/*
 * Checks how an XML logging configuration becomes trace settings: which words are accepted, which
 * destination results, and what is left in the reader when loading fails. Most tests write a
 * config to the fixture's path, load it with a fresh reader, then compare the public settings. A
 * failed load throws but leaves the reader usable, so several tests inspect the values stored
 * before the error. The later tests cover how a log folder is made absolute, and the startup call,
 * which loads the settings and reports them to a tracer.
 */
#include <zepsdk/trace_settings_reader.h>

#include <string>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/to_string.h>

#include "../../api/tests/capture_tracer.h"
#include "log_config_env.h"

namespace zepsdk {
namespace {

using yra::string16_t;

// Turns UTF-16 text into UTF-8 so that expectations can compare it with plain literals and print
// it on failure.
std::string U8(const string16_t& s) { return qm_sdk::ToUtf8(s); }

class ReaderTest : public testing::LogConfigTest {
 protected:
  // Each call returns a new reader at its defaults, so no loop turn sees settings left by an
  // earlier load.
  TraceSettingsReader Reader() { return TraceSettingsReader(u"/opt/prog"); }
  std::string Description(const yra::Exception& e) { return U8(e.GetDescription()); }
};

TEST_F(ReaderTest, MissingFileKeepsDefaults) {
  TraceSettingsReader reader = Reader();
  EXPECT_FALSE(reader.LoadFile(root.Locator(), path));
  EXPECT_EQ(reader.settings.destination, kTraceToNone);
  EXPECT_EQ(reader.settings.level, 1000);
  EXPECT_EQ(reader.settings.sizeLimit, 0u);
  EXPECT_FALSE(reader.settings.cleanOld);
  EXPECT_TRUE(reader.settings.folder.empty());
  EXPECT_FALSE(reader.settings.saveMimes.enabled);
  // A missing parent directory counts as a missing file too: the load returns false and does not
  // throw.
  EXPECT_FALSE(reader.LoadFile(root.Locator(), (dir / "absent" / "zeplog.conf").string()));
}

TEST_F(ReaderTest, AllKeysUnderAnyRootName) {
  // The root element is named "Whatever" to show that its name is not checked. The values mix
  // letter case and boolean spellings: YES, off, 0 and enabled.
  WriteConfig(
      "  <Dir>/var/log/zep</Dir>\n  <Level>Dbg</Level>\n  <SizeLimit>4096</SizeLimit>\n"
      "  <CleanOld>YES</CleanOld>\n  <WriteToSyslog>off</WriteToSyslog>\n  <OutputToConsole>0</OutputToConsole>\n"
      "  <SaveMIMEs><Enable>enabled</Enable><MIMEFolder>mimes/x</MIMEFolder></SaveMIMEs>\n",
      "Whatever");
  TraceSettingsReader reader = Reader();
  ASSERT_TRUE(reader.LoadFile(root.Locator(), path));
  EXPECT_EQ(U8(reader.settings.folder), "/var/log/zep");
  EXPECT_EQ(reader.settings.level, 800);
  EXPECT_EQ(reader.settings.sizeLimit, 4096u);
  EXPECT_TRUE(reader.settings.cleanOld);
  EXPECT_EQ(reader.settings.destination, kTraceToFile);
  EXPECT_TRUE(reader.settings.saveMimes.enabled);
  EXPECT_EQ(U8(reader.settings.saveMimes.folder), "mimes/x");  // taken as written
}

TEST_F(ReaderTest, LevelWords) {
  struct Case {
    const char* word;
    std::int32_t level;
  } cases[] = {{"non", 0}, {"ERR", 300}, {"wRn", 500}, {"inf", 700}, {"DBG", 800}, {"Dbg", 800}};
  for (const Case& c : cases) {
    WriteConfig(Keys("/l", c.word));
    TraceSettingsReader reader = Reader();
    ASSERT_TRUE(reader.LoadFile(root.Locator(), path)) << c.word;
    EXPECT_EQ(reader.settings.level, c.level) << c.word;
    // Level 0 turns tracing off altogether, so "non" gives no destination even though a folder is
    // set.
    EXPECT_EQ(reader.settings.destination, c.level == 0 ? kTraceToNone : kTraceToFile) << c.word;
  }
  // Only the short words pass. The number 800 is refused although "dbg" maps to it, and so is
  // "any", although the default level 1000 is dumped as ANY.
  for (const char* bad : {"debug", "any", "800", ""}) {
    WriteConfig(Keys("/l", bad));
    TraceSettingsReader reader = Reader();
    try {
      reader.LoadFile(root.Locator(), path);
      // Unlike FAIL, this does not return, so the remaining words are still tried.
      ADD_FAILURE() << bad;
    } catch (const yra::CheckFailedException& e) {
      const std::string text = Description(e);
      // rfind with position 0 matches only at the start of the text, so this is a prefix test and
      // whatever follows the node name is left open.
      EXPECT_EQ(text.rfind("Error in configuration file '" + path + "': Invalid WriteLog value at node 'Level'", 0),
                0u)
          << text;
    }
    EXPECT_EQ(U8(reader.settings.folder), "/l");  // read before the error
    EXPECT_EQ(reader.settings.level, 1000);
    EXPECT_EQ(reader.settings.destination, kTraceToNone);
  }
}

TEST_F(ReaderTest, Destinations) {
  // Level "non" wins over both console and syslog. At other levels a switch that is on picks its
  // target, and with both off the file is used.
  struct Case {
    const char* extra;
    const char* syslog;
    const char* level;
    std::int32_t destination;
  } cases[] = {
      {"", "false", "inf", kTraceToFile},
      {"<OutputToConsole>yes</OutputToConsole>", "false", "inf", kTraceToConsole},
      {"<OutputToConsole>disabled</OutputToConsole>", "false", "inf", kTraceToFile},
      {"<OutputToConsole>yes</OutputToConsole>", "false", "non", kTraceToNone},
      {"", "true", "wrn", kTraceToSyslog},
      {"", "on", "non", kTraceToNone},
  };
  for (const Case& c : cases) {
    WriteConfig(Keys("/l", c.level, c.extra, c.syslog));
    TraceSettingsReader reader = Reader();
    ASSERT_TRUE(reader.LoadFile(root.Locator(), path)) << c.extra;
    EXPECT_EQ(reader.settings.destination, c.destination) << c.extra << c.syslog << c.level;
  }
}

TEST_F(ReaderTest, BadBooleanNamesTheNode) {
  WriteConfig(Keys("/l", "inf", "<OutputToConsole>maybe</OutputToConsole>"));
  TraceSettingsReader reader = Reader();
  try {
    reader.LoadFile(root.Locator(), path);
    FAIL();
  } catch (const yra::CheckFailedException& e) {
    EXPECT_EQ(Description(e).rfind("Error in configuration file '" + path +
                                       "': Invalid boolean value: 'maybe' at node 'OutputToConsole', row ",
                                   0),
              0u)
        << Description(e);
  }
  // The level was already stored when the bad boolean threw, but the destination keeps its
  // default.
  EXPECT_EQ(reader.settings.level, 700);
  EXPECT_EQ(reader.settings.destination, kTraceToNone);
}

TEST_F(ReaderTest, MissingRequiredKeyStopsReading) {
  // CleanOld is left out while the key after it is present. SizeLimit comes before the gap, so its
  // 7 is kept.
  WriteConfig("<Dir>/l</Dir><Level>inf</Level><SizeLimit>7</SizeLimit><WriteToSyslog>no</WriteToSyslog>");
  TraceSettingsReader reader = Reader();
  try {
    reader.LoadFile(root.Locator(), path);
    FAIL();
  } catch (const yra::CheckFailedException& e) {
    EXPECT_EQ(Description(e), "Error in configuration file '" + path + "':  'CleanOld' section is missing");
  }
  EXPECT_EQ(reader.settings.sizeLimit, 7u);
  EXPECT_EQ(reader.settings.destination, kTraceToNone);
}

TEST_F(ReaderTest, SaveMimesWithoutFolder) {
  // MIMEFolder is optional: without it the load succeeds and the folder stays empty, whereas a
  // missing CleanOld throws.
  WriteConfig(Keys("/l", "inf", "<SaveMIMEs><Enable>1</Enable></SaveMIMEs>"));
  TraceSettingsReader reader = Reader();
  ASSERT_TRUE(reader.LoadFile(root.Locator(), path));
  EXPECT_TRUE(reader.settings.saveMimes.enabled);
  EXPECT_TRUE(reader.settings.saveMimes.folder.empty());
}

TEST_F(ReaderTest, MalformedFile) {
  // Written directly to leave both elements unclosed. The temporary stream closes at the end of
  // this statement, so the text is on disk before the load.
  std::ofstream(path) << "<LOGGING><Dir>";
  TraceSettingsReader reader = Reader();
  try {
    reader.LoadFile(root.Locator(), path);
    // Broken XML raises a different exception type from a bad value, and its text is read through
    // Message().
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(U8(e.Message()).rfind("Error parsing config file '" + path + "' at row ", 0), 0u);
  }
}

TEST(LogDir, MadeAbsoluteAgainstTheProgramFolder) {
  const string16_t prog = u"/opt/prog";
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"logs", prog)), "/opt/prog/logs");
  // The ".." removes "prog" from /opt/prog, leaving /opt/logs. The next case shows that
  // backslashes count as separators.
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"../logs", prog)), "/opt/logs");
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"..\\logs", prog)), "/opt/logs");
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"./a/./b", prog)), "/opt/prog/a/b");
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"/x/../y", prog)), "/x/../y");  // absolute: as written
  // The converted path begins with a slash, so it counts as absolute and the program folder is not
  // prepended.
  EXPECT_EQ(U8(MakeLogDirAbsolute(u"\\\\server\\share", prog)), "//server/share");
}

TEST(LogConfigPathTest, BesideTheProgram) {
  const std::string p = LogConfigPath();
  // 12 is the length of "/zeplog.conf", slash included.
  EXPECT_EQ(p.substr(p.size() - 12), "/zeplog.conf");
  EXPECT_EQ(p.front(), '/');
}

TEST_F(ReaderTest, DumpWithoutFile) {
  testing::CaptureTracer tracer;
  TraceSettingsReader reader = Reader();
  // With no file the defaults are still dumped, each line as a record at level 750.
  ReadStartupTraceSettings(reader, root.Locator(), path, &tracer);
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {750, "LOGGING: Dir: "},          {750, "LOGGING: WriteLog: ANY"},
      {750, "LOGGING: SizeLimit: 0 MiB"}, {750, "LOGGING: CleanOld: no"},
      {750, "LOGGING: Destination: none"}, {750, "LOGGING: SaveMIMEs/Enabled: no"},
      {750, "LOGGING: SaveMIMEs/MIMEFolder: "}};
  EXPECT_EQ(tracer.Records(), expected);
}

TEST_F(ReaderTest, DumpOfAFile) {
  // 4294967295 is the largest unsigned 32-bit value. The dump must print it unchanged, with no
  // sign and no conversion from MiB.
  WriteConfig(
      "<Dir>/var/z</Dir><Level>wrn</Level><SizeLimit>4294967295</SizeLimit><CleanOld>1</CleanOld>"
      "<WriteToSyslog>0</WriteToSyslog><OutputToConsole>1</OutputToConsole>"
      "<SaveMIMEs><Enable>yes</Enable><MIMEFolder>/m</MIMEFolder></SaveMIMEs>");
  testing::CaptureTracer tracer;
  TraceSettingsReader reader = Reader();
  ReadStartupTraceSettings(reader, root.Locator(), path, &tracer);
  EXPECT_EQ(tracer.Lines(), (std::vector<std::string>{
                                "LOGGING: Dir: /var/z", "LOGGING: WriteLog: WRN", "LOGGING: SizeLimit: 4294967295 MiB",
                                "LOGGING: CleanOld: yes", "LOGGING: Destination: console",
                                "LOGGING: SaveMIMEs/Enabled: yes", "LOGGING: SaveMIMEs/MIMEFolder: /m"}));
}

TEST_F(ReaderTest, StartupDropsFrameworkErrorsWithoutDump) {
  // The config stops after Dir, so loading fails. Startup swallows that error and skips the dump,
  // yet the folder already read stays in the settings.
  WriteConfig("<Dir>/l</Dir>");
  testing::CaptureTracer tracer;
  TraceSettingsReader reader = Reader();
  EXPECT_NO_THROW(ReadStartupTraceSettings(reader, root.Locator(), path, &tracer));
  EXPECT_TRUE(tracer.Records().empty());
  EXPECT_EQ(U8(reader.settings.folder), "/l");
}

}  // namespace
}  // namespace zepsdk
