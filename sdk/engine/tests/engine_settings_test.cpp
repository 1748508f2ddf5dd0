/*
 * Checks the settings object of the engine: its default values, the reset to them, its string
 * lists and its range checks. Each test builds its own EngineSettings, so no state passes between
 * tests and their order is free. Options are addressed by ids 0 to 15 and lists by ids 0 to 7.
 */
#include <zepsdk/engine_settings.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

TEST(EngineSettings, Defaults) {
  const EngineSettings s;
  for (int option = 0; option < 16; ++option) {
    // Options 12 and 15 are the two that start disabled; changing a default means changing this
    // condition too.
    const bool expectedOn = option != 12 && option != 15;
    EXPECT_EQ(s.IsOptionEnabled(option), expectedOn) << option;
  }
  EXPECT_EQ(s.scanTimeoutMs, 6000u);
  EXPECT_EQ(s.asyncQueueLimit, 0x1000000u);
  EXPECT_EQ(s.asyncThreadCount, 16u);
  EXPECT_EQ(s.cloudCacheSize, 0u);
  EXPECT_EQ(s.messageTtlMinutes, 40u);
  EXPECT_EQ(s.storageSizeMiB, 100u);
  for (int list = 0; list < 8; ++list) EXPECT_TRUE(s.List(list).empty()) << list;
  EXPECT_EQ(s.eventCallback, nullptr);
  EXPECT_EQ(s.eventUserData, nullptr);
}

TEST(EngineSettings, SetDefaultsRestoresEverything) {
  EngineSettings s;
  // Every value set here differs from its default, so a field that SetDefaults skipped would fail
  // below.
  s.SetOption(kOptionAntiSpam, false);
  s.SetOption(kOptionCyrillicFiltration, true);
  s.scanTimeoutMs = 1;
  s.cloudCacheSize = 5;
  s.AddListItem(kListBlackIp, "1.2.3.4");
  s.eventUserData = &s;
  s.SetDefaults();
  EXPECT_TRUE(s.IsOptionEnabled(kOptionAntiSpam));
  EXPECT_FALSE(s.IsOptionEnabled(kOptionCyrillicFiltration));
  EXPECT_EQ(s.scanTimeoutMs, 6000u);
  EXPECT_EQ(s.cloudCacheSize, 0u);
  EXPECT_TRUE(s.List(kListBlackIp).empty());
  EXPECT_EQ(s.eventUserData, nullptr);
}

TEST(EngineSettings, ListsKeepOrderWithoutDuplicates) {
  EngineSettings s;
  EXPECT_TRUE(s.AddListItem(kListWhiteEmail, "b@x"));
  EXPECT_TRUE(s.AddListItem(kListWhiteEmail, "a@x"));
  EXPECT_FALSE(s.AddListItem(kListWhiteEmail, "b@x"));
  EXPECT_TRUE(s.AddListItem(kListWhiteEmail, "B@x"));  // exact byte comparison
  EXPECT_EQ(s.List(kListWhiteEmail), (std::vector<std::string>{"b@x", "a@x", "B@x"}));
  EXPECT_TRUE(s.List(kListBlackEmail).empty());
  s.DestroyLists();
  EXPECT_TRUE(s.List(kListWhiteEmail).empty());
  EXPECT_TRUE(s.AddListItem(kListWhiteEmail, "b@x"));  // nothing of the old list is remembered
  s.SetDefaults();
  EXPECT_TRUE(s.AddListItem(kListWhiteEmail, "b@x"));
}

TEST(EngineSettings, DuplicatesAreFoundAfterDirectEditsAndInLongLists) {
  EngineSettings s;
  // Writing to the public vector bypasses AddListItem, so duplicate detection must also cope with
  // items it never saw added.
  s.lists[kListBlackIp] = {"10.0.0.1", "10.0.0.2"};
  EXPECT_FALSE(s.AddListItem(kListBlackIp, "10.0.0.2"));
  // ASSERT stops at the first failure instead of reporting up to 50000 of them.
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(s.AddListItem(kListBlackIp, "192.0." + std::to_string(i)));
  EXPECT_FALSE(s.AddListItem(kListBlackIp, "192.0.49999"));
  EXPECT_FALSE(s.AddListItem(kListBlackIp, "10.0.0.1"));
  // Removes "192.0.49999", the last item appended, since refused duplicates add nothing.
  s.lists[kListBlackIp].pop_back();
  EXPECT_TRUE(s.AddListItem(kListBlackIp, "192.0.49999"));
  // 2 direct items + 50000 added - 1 popped + 1 added again = 50002.
  EXPECT_EQ(s.List(kListBlackIp).size(), 50002u);
}

TEST(EngineSettings, OutOfRangeIdsAreRefused) {
  EngineSettings s;
  // 16 and 8 are the first ids past the end; -1 covers the lower bound.
  EXPECT_THROW(s.IsOptionEnabled(16), std::out_of_range);
  EXPECT_THROW(s.SetOption(-1, true), std::out_of_range);
  EXPECT_THROW(s.AddListItem(8, "x"), std::out_of_range);
  EXPECT_THROW(s.List(-1), std::out_of_range);
}

}  // namespace
}  // namespace zepsdk
