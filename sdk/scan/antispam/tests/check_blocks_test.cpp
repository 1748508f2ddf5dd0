// The pure parts of the check blocks; the bytes the engine receives are
// checked through the reference engine in check_message_test.cpp.
#include "zepsdk/antispam/check_blocks.h"

#include <gtest/gtest.h>

#include <zepsdk/check_result.h>

namespace zepsdk {
namespace {

// Verdict 0 stays 0, 1 to 6 move up by one, and 7 shares status 1 with values the engine does not
// define, such as 8 or 0xFFFFFFFF.
TEST(CheckBlocks, EveryEngineVerdictAndAnUnknownOneMapToACheckStatus) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 1}, {8, 1}, {0xFFFFFFFF, 1},
  };
  for (auto [verdict, status] : cases) EXPECT_EQ(EngineVerdictToCheckStatus(verdict), status) << verdict;
}

TEST(CheckBlocks, MessageBlockHasNoPointerForEmptyContentAndClipsItsLength) {
  const zep_engine::MessageBlock empty = BuildMessageBlock({});
  EXPECT_EQ(empty.content, nullptr);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.one, 1u);

  const char bytes[] = "abc";
  const zep_engine::MessageBlock small = BuildMessageBlock(std::string_view(bytes, 3));
  // The block borrows the caller's bytes instead of copying them, so they must outlive it.
  EXPECT_EQ(small.content, reinterpret_cast<const std::uint8_t*>(bytes));
  EXPECT_EQ(small.length, 3u);

  // Only the length is looked at: a view claiming more than 4 GiB.
  const zep_engine::MessageBlock huge = BuildMessageBlock(std::string_view(bytes, 0x100000005ull));
  // The length is clamped, not truncated: keeping the low 32 bits of 0x100000005 would give 5.
  EXPECT_EQ(huge.length, 0xFFFFFFFFu);
  EXPECT_EQ(huge.one, 1u);
}

// The position in kEngineLists is the position the engine sees, so reordering entries would hand
// it the wrong lists. Both expected arrays are indexed up to the table's size and must grow with
// it.
TEST(CheckBlocks, ListTableOrderAndWeights) {
  const ListType order[] = {kListBlackDns,   kListBlackSur,   kListBlackIp,     kListWhiteIp,
                            kListBlackEmail, kListWhiteEmail, kListBlackPhrase, kListWhitePhrase};
  const bool weighted[] = {true, true, false, false, false, false, true, true};
  for (std::size_t i = 0; i < kEngineLists.size(); ++i) {
    EXPECT_EQ(kEngineLists[i].settingsList, order[i]) << i;
    EXPECT_EQ(kEngineLists[i].weighted, weighted[i]) << i;
  }
  // DNS and SUR lists share one create method, so only their position in the table tells them
  // apart.
  EXPECT_TRUE(kEngineLists[0].create == &zep_engine::IZEPDatabase::CreateDnsList);
  EXPECT_TRUE(kEngineLists[1].create == &zep_engine::IZEPDatabase::CreateDnsList);
  EXPECT_TRUE(kEngineLists[2].create == &zep_engine::IZEPDatabase::CreateIpList);
  EXPECT_TRUE(kEngineLists[3].create == &zep_engine::IZEPDatabase::CreateIpList);
  EXPECT_TRUE(kEngineLists[4].create == &zep_engine::IZEPDatabase::CreateEmailList);
  EXPECT_TRUE(kEngineLists[5].create == &zep_engine::IZEPDatabase::CreateEmailList);
  EXPECT_TRUE(kEngineLists[6].create == &zep_engine::IZEPDatabase::CreatePhraseList);
  EXPECT_TRUE(kEngineLists[7].create == &zep_engine::IZEPDatabase::CreatePhraseList);
}

}  // namespace
}  // namespace zepsdk
