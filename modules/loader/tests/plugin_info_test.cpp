/*
 * Builds squeezed plugin-list files in a temporary folder and reads them back through
 * ReadSqueezedPluginInfo. A string sequence is encoded through Collect, PutList stores those bytes
 * as the first record of the list file, and the reader must give the strings back from that record
 * alone. The later steps feed it a cut encoding, a folder that does not exist and a file without
 * records, and each must return 3.
 */
#include "loader/sqz/plugin_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "nbx/sequence.h"
#include "nbx/string.h"
#include "test_dir.h"
#include "wutils/testing/test_allocator.h"
#include "zep/sqze_writer.h"

namespace {

using loader_testing::TempDir;
using loader_testing::U16;
using loader_testing::WriteBytes;

// Appends every chunk at the end of the vector behind `user`, so an encoding written in several
// calls keeps its order.
std::int64_t Collect(const void* data, std::size_t length, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + length);
  return static_cast<std::int64_t>(length);
}

void PutList(const std::filesystem::path& folder, const std::vector<std::uint8_t>& first) {
  std::filesystem::create_directories(folder);
  const auto file = zep::sqze::Squeeze({{"ubllist_win.set", first}, {"ignored", {1, 2, 3}}});
  WriteBytes(folder / "ubllist_win.set.qbf", std::vector<unsigned char>(file.begin(), file.end()));
}

TEST(ReadSqueezedPluginInfo, DecodesTheFirstRecord) {
  zep_testing::TestAllocator alloc;
  TempDir dir;
  {
    nbx::SequenceOF<nbx::String> written(alloc.get());
    ASSERT_EQ(written.push_back(nbx::String(alloc.get(), "engine.dll")), 0);
    ASSERT_EQ(written.push_back(nbx::String(alloc.get(), "compiler.dll")), 0);
    std::vector<std::uint8_t> encoded;
    ASSERT_EQ(written.Write(&Collect, &encoded).status, 0);
    PutList(dir / "upd", encoded);

    nbx::SequenceOF<nbx::String> list(alloc.get());
    EXPECT_EQ(zep_engine::loader::ReadSqueezedPluginInfo(alloc.get(), U16(dir / "upd").c_str(), list), 0);
    ASSERT_EQ(list.count(), 2u);
    EXPECT_STREQ(list[1].c_str(), "compiler.dll");

    // A list that stops short of its count is not complete.
    encoded.pop_back();
    // Only the encoding loses a byte; the squeezed file around it is well formed, so the 3 comes
    // from decoding the strings.
    PutList(dir / "cut", encoded);
    nbx::SequenceOF<nbx::String> cut(alloc.get());
    EXPECT_EQ(zep_engine::loader::ReadSqueezedPluginInfo(alloc.get(), U16(dir / "cut").c_str(), cut), 3);

    // No file: logged and refused.
    loader_testing::LogCapture log;
    EXPECT_EQ(zep_engine::loader::ReadSqueezedPluginInfo(alloc.get(), U16(dir / "none").c_str(), cut), 3);
    EXPECT_EQ(log.texts_at(2).back(), u"Error when try unsqueeze (" + U16(dir / "none") + u"/ubllist_win.set.qbf)");

    // A file without records.
    const auto empty = zep::sqze::Squeeze({});
    WriteBytes(dir / "upd" / "ubllist_win.set.qbf", std::vector<unsigned char>(empty.begin(), empty.end()));
    EXPECT_EQ(zep_engine::loader::ReadSqueezedPluginInfo(alloc.get(), U16(dir / "upd").c_str(), cut), 3);
  }
  // Checked after the inner block, once the lists have given back their memory.
  EXPECT_EQ(alloc.live(), 0u);
}

}  // namespace
