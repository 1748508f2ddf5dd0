/*
 * Checks the container writer against a stored hex fixture, against header bytes spelled out in
 * place, and by a round trip through the loader's fstorage functions. The first two pin down exact
 * bytes, while the round trip shows that ids, sizes and contents survive a real file. Each test
 * builds its own sections, so they can run in any order.
 */
#include "zep/fsh1_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../modules/loader/tests/hex_fixture.h"
#include "../../../modules/loader/tests/test_dir.h"
#include "loader/fstorage/fstorage.h"
#include "wutils/allocator.h"

namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Fsh1Writer, MatchesTheHandMadeLayout) {
  const auto built = zep::fsh1::Build(7, {{0x300001, Bytes("hi!")}, {5, {}}});
  const auto fixture = loader_testing::LoadHexFixture("minimal.fsh1.hex");
  EXPECT_EQ(built, std::vector<std::uint8_t>(fixture.begin(), fixture.end()));
}

TEST(Fsh1Writer, NoSectionsIsAHeaderOnly) {
  const auto built = zep::fsh1::Build(0x01020304, {});
  ASSERT_EQ(built.size(), 32u);
  // The length is given because the expected bytes contain zeros. The last four bytes before the
  // version are the table offset, 0x20: an empty table begins right at the end of the header.
  EXPECT_EQ(std::memcmp(built.data(), "FSH1\0\0\0\x1c\x01\x02\x03\x04\0\0\0\0\0\0\0\x20\0\x01", 22), 0);
}

TEST(Fsh1Writer, FilesReadBackThroughTheLoaderReader) {
  loader_testing::TempDir dir;
  std::vector<zep::fsh1::Section> sections;
  // Sizes run from 7 to 280 bytes, so both cases of padding occur: 7 bytes need filling up, while
  // 224 (i = 32) is already a multiple of 32.
  for (std::uint32_t i = 1; i <= 40; ++i)
    sections.push_back({i * 3, std::vector<std::uint8_t>(i * 7, static_cast<std::uint8_t>(i))});
  const auto path = dir / "db.fs";
  ASSERT_EQ(zep::fsh1::WriteFile(path.string(), 99, sections), 0);

  fstorage_t* fs = fstorage_create(zep_get_allocator());
  ASSERT_EQ(fstorage_connect(fs, loader_testing::U16(path).c_str(), 0, 0x1FF, 1, nullptr), 0);
  EXPECT_EQ(fs->project_id, 99u);
  for (const auto& s : sections) {
    fstorage_section_t* rec = fstorage_get_section(fs, s.id);
    ASSERT_NE(rec, nullptr);
    const void* data = fstorage_section_data(rec);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(fstorage_section_size(rec), s.data.size());
    EXPECT_EQ(std::memcmp(data, s.data.data(), s.data.size()), 0);
    // Every section header sits at a multiple of 32.
    EXPECT_EQ((rec->data_offset - 32) % 32, 0u);
  }
  EXPECT_EQ(fstorage_free(fs), 0);
}

}  // namespace
