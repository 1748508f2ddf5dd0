/*
 * Pins down the updater's plain records and text helpers without building an Updater: default
 * settings and options, the joined parameter text, the task's backup path and the text of result
 * codes. The tests share no state, and only the last one needs a locator, to catch what a trace
 * stream writes.
 */
#include <string>

#include <gtest/gtest.h>

#include <updater/updater.h>

#include "fake_locator.h"

namespace {

using updater::AppendUpdateParameter;

TEST(UpdaterRecords, DefaultSettingsCarryTheMacros) {
  update::UpdaterSettings s = updater::MakeDefaultUpdaterSettings();
  // ASSERT and not EXPECT, because the next checks read element 0 and would run past an empty
  // list.
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources.data()[0].kind, 2u);
  EXPECT_TRUE(s.sources.data()[0].location.empty());
  EXPECT_TRUE(s.sources.data()[0].extra.empty());
  EXPECT_FALSE(s.sources.data()[0].added);
  EXPECT_EQ(s.mode, 0u);
  struct Case {
    const yra::string16_t* field;
    const char16_t* value;
  } cases[] = {
      {&s.baseFolder, u"%BaseFolder%"},        {&s.dataFolder, u"%DataFolder%"},
      {&s.tempFolder, u"%DataFolder%/temp/"},  {&s.backupFolder, u""},
      {&s.reserved232, u""},                   {&s.indexFile, u"index/u0607g.xml"},
      {&s.configFile, u"bases/upd/updcfg.xml"}, {&s.reserved376, u""},
      {&s.reserved432, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field->view(), std::u16string_view(c.value));
  EXPECT_EQ(s.reserved424, 0u);
}

TEST(UpdaterRecords, OptionDefaultsAreTheSpecifiedFlags) {
  update::BasesUpdateOptions bases;
  update::SelfUpdateOptions self;
  update::ReleaseDateOptions date;
  // Three option records must start out alike, with the first flag off and the other four on.
  const std::uint8_t expected[5] = {0, 1, 1, 1, 1};
  for (const update::TaskFlags* f : {&bases.flags, &self.flags, &date.flags})
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f->values[i], expected[i]);
  EXPECT_TRUE(bases.extra.empty());
  EXPECT_FALSE(bases.reserved88);
  EXPECT_EQ(date.reserved56, 0u);
}

TEST(UpdaterRecords, ParametersJoinWithColonsInUtf8) {
  std::string stream;
  AppendUpdateParameter(stream, yra::string16_t(u"arch"), yra::string16_t(u"x64"));
  EXPECT_EQ(stream, "arch=x64");
  // An empty value still leaves its name and equals sign; the colon goes in only once the stream
  // holds text.
  AppendUpdateParameter(stream, yra::string16_t(u"target"), yra::string16_t(u""));
  EXPECT_EQ(stream, "arch=x64:target=");
  // U+1F600 is a surrogate pair in UTF-16 and must come out as one four-byte sequence, not as two
  // separate units.
  AppendUpdateParameter(stream, yra::string16_t(u"os"), yra::string16_t(u"\u00e9\U0001F600"));
  EXPECT_EQ(stream, "arch=x64:target=:os=\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(UpdaterRecords, TaskBackupFolderJoinsOnceMore) {
  EXPECT_EQ(updater::MakeTaskBackupFolder("/r/zepsdk6/backup"), "/r/zepsdk6/backup/zepsdk6/backup");
  // A trailing slash is not doubled, and a path that already ends in the folder still gets it
  // again.
  EXPECT_EQ(updater::MakeTaskBackupFolder("/r/zepsdk6/backup/"), "/r/zepsdk6/backup/zepsdk6/backup");
  EXPECT_EQ(updater::MakeTaskBackupFolder("r\xC3\xA9"), "r\xC3\xA9/zepsdk6/backup");
}

TEST(UpdaterRecords, UpdateResultText) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x20420001u, "0x20420001 (Component rejected by product)"},
      {0x20420002u, "0x20420002 (Not all components were updated)"},
      {0xA0420003u, "0xa0420003 (Rollback description invalid)"},
      {0xA0420009u, "0xa0420009 (Proxy auth error)"},
      {0x8000004Bu, "0x8000004b (Unspecified error)"},
  };
  for (const Case& c : cases) {
    // A new locator for each code keeps the expected trace count at one.
    updater_test::FakeLocator locator;
    {
      yra::TraceRecord record(&locator, yra::kTraceInfo);
      yra::TraceStream s(record);
      updater::WriteUpdateResult(s, yra::MakeResult(c.code));
      s.Commit();
    }
    ASSERT_EQ(locator.traces.size(), 1u);
    EXPECT_EQ(locator.traces[0].text, c.text);
  }
}

}  // namespace
