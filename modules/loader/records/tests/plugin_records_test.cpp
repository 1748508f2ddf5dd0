// Plug-in records: the worked byte layout in every split, the lookup rules and
// the edge cases of the choices.
#include <gtest/gtest.h>

#include <string>

#include "loader/records/plugin_records.h"
#include "wutils/error.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx::ZepDllInfoFull;
using nbx::ZepDllInfoId;
using nbx::ZepDllInfoItem;

// Sink that appends to the std::string passed as user and reports each piece as fully taken.
nbx::WriteSink AppendSink() {
  return [](const void* data, std::size_t size, void* user) -> std::int64_t {
    if (user != nullptr) static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<std::int64_t>(size);
  };
}

// Uses EXPECT and not ASSERT because the function returns a value; a failed write is recorded and
// the bytes gathered so far still come back for the comparison.
std::string Encode(const nbx::Atom& atom) {
  std::string out;
  const nbx::EncodeResult r = atom.Write(AppendSink(), &out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  return out;
}

// Takes int so that values above 127, such as 0xAC, can stand in the braces without a narrowing
// error. Zero bytes are kept, as the string is grown by push_back.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The worked example: {p_workingDir "w"}, {p_dllInfo [{p_libraryId
// {p_loaderId}}, {p_unsqueezeName "a.dll"}]}.
const std::string kWorked = Bytes({0x02, 0x02, 0x02, 0x01, 0x77, 0x01, 0x0E, 0x02, 0x03, 0x03, 0x05, 0x01,
                                   0x01, 0x02, 0x06, 0x05, 0x61, 0x2E, 0x64, 0x6C, 0x6C});

// Builds the worked example by hand, from the inside out: each record is filled before it is added
// to its parent. A failing ASSERT leaves just this helper, not the test that called it.
void FillWorked(nbx::PluginInfoList& list, ZEPAllocator* a) {
  ZepDllInfoFull dir(a);
  dir.Select(ZepDllInfoFull::kWorkingDir);
  dir.p_workingDir()->Assign("w", 1);
  ASSERT_EQ(list.push_back(dir), 0);

  ZepDllInfoFull lib(a);
  lib.Select(ZepDllInfoFull::kDllInfo);
  ZepDllInfoItem id(a);
  id.Select(ZepDllInfoItem::kLibraryId);
  id.p_libraryId()->Select(ZepDllInfoId::kLoader);
  ASSERT_EQ(lib.p_dllInfo()->push_back(id), 0);
  ZepDllInfoItem name(a);
  name.Select(ZepDllInfoItem::kUnsqueezeName);
  name.p_unsqueezeName()->Assign("a.dll", 5);
  ASSERT_EQ(lib.p_dllInfo()->push_back(name), 0);
  ASSERT_EQ(list.push_back(lib), 0);
}

// The pointer checks are ASSERTs because the lines after them dereference the pointers.
void ExpectWorked(const nbx::PluginInfoList& list) {
  ASSERT_EQ(list.count(), 2u);
  ASSERT_NE(list[0].p_workingDir(), nullptr);
  EXPECT_EQ(std::string(list[0].p_workingDir()->c_str(), list[0].p_workingDir()->GetLength()), "w");
  const nbx::ZepDllInfoItems* items = list[1].p_dllInfo();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->count(), 2u);
  ASSERT_NE((*items)[0].p_libraryId(), nullptr);
  EXPECT_EQ((*items)[0].p_libraryId()->GetType(), ZepDllInfoId::kLoader);
  ASSERT_NE((*items)[0].p_libraryId()->p_loaderId(), nullptr);
  EXPECT_TRUE(*(*items)[0].p_libraryId()->p_loaderId());
  ASSERT_NE((*items)[1].p_unsqueezeName(), nullptr);
  EXPECT_EQ(std::string((*items)[1].p_unsqueezeName()->c_str()), "a.dll");
}

// The bytes read as: 02 entries; tag 02, length 02, string length 01, "w"; tag 01, length 0E, 02
// items, the id item in 5 bytes and the name item in 8. The inner length is 1 + 5 + 8 = 14, and
// the whole is 1 + 4 + 2 + 14 = 21.
TEST(PluginRecords, WorkedExampleEncodesToTheTwentyOneBytes) {
  zep_testing::TestAllocator a;
  {
    nbx::PluginInfoList list(a.get());
    FillWorked(list, a.get());
    EXPECT_EQ(Encode(list), kWorked);
  }
  // Read after the inner scope has closed, so the list has already given back its blocks.
  EXPECT_EQ(a.live(), 0u);
}

// Feeds the example in up to three pieces, for all 253 pairs of cuts with cut1 <= cut2. Equal
// cuts, and cuts at either end, also cover empty pieces.
TEST(PluginRecords, WorkedExampleDecodesInEverySplit) {
  zep_testing::TestAllocator a;
  for (std::size_t cut1 = 0; cut1 <= kWorked.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= kWorked.size(); ++cut2) {
      nbx::PluginInfoList list(a.get());
      const std::size_t cuts[] = {cut1, cut2, kWorked.size()};
      std::size_t pos = 0;
      // Starts as "more input wanted" with nothing consumed; in these tests status 0 means
      // finished, 1 means more is needed and -1 means failure.
      nbx::DecodeResult r{1, 0};
      for (std::size_t end : cuts) {
        // Both are unsigned, so end - pos would wrap if end were behind pos.
        if (end < pos) continue;
        // Bytes not consumed by a previous call are offered again.
        r = list.Read(kWorked.data() + pos, end - pos);
        ASSERT_NE(r.status, -1) << cut1 << "," << cut2;
        pos += r.count;
        // A finished list is not read again: with cut1 at 21 the first piece already completes it
        // and the two empty pieces are left out.
        if (r.status == 0) break;
      }
      ASSERT_EQ(r.status, 0) << cut1 << "," << cut2;
      EXPECT_EQ(pos, kWorked.size());
      ExpectWorked(list);
      EXPECT_EQ(Encode(list), kWorked);
    }
  }
  EXPECT_EQ(a.live(), 0u);
}

// Here offered counts the bytes made available and pos those consumed. The window between them
// grows by one byte each round for as long as the decoder leaves bytes untaken, so a field that
// needs several bytes at once can still be completed.
TEST(PluginRecords, WorkedExampleDecodesByteByByte) {
  zep_testing::TestAllocator a;
  nbx::PluginInfoList list(a.get());
  std::size_t pos = 0;
  nbx::DecodeResult r{1, 0};
  std::size_t offered = 0;
  while (r.status == 1 && offered < kWorked.size()) {
    ++offered;
    r = list.Read(kWorked.data() + pos, offered - pos);
    ASSERT_NE(r.status, -1);
    pos += r.count;
  }
  ASSERT_EQ(r.status, 0);
  ExpectWorked(list);
}

// One version item: the label printed on failure, the tag to select, the number to store and the
// expected bytes.
struct ItemCase {
  const char* what;
  std::int32_t tag;
  std::uint32_t value;
  std::string bytes;
};

// Numbers are varints with seven bits to a byte, low bits first, and the high bit set when another
// byte follows. 300 is 2 * 128 + 44, so it gives AC 02; 127 still fits one byte, while 128 needs
// 80 01. Zero is written out as one byte and not dropped.
TEST(PluginRecords, VersionItemsAndTagsLayOutAsSpecified) {
  zep_testing::TestAllocator a;
  const ItemCase cases[] = {
      {"major 300", ZepDllInfoItem::kLoaderMajorVersion, 300, Bytes({0x04, 0x02, 0xAC, 0x02})},
      {"minor 0", ZepDllInfoItem::kLoaderMinorVersion, 0, Bytes({0x05, 0x01, 0x00})},
      {"fix 127", ZepDllInfoItem::kLoaderCrFixVersion, 127, Bytes({0x06, 0x01, 0x7F})},
      {"build 128", ZepDllInfoItem::kLoaderBuildVersion, 128, Bytes({0x07, 0x02, 0x80, 0x01})},
  };
  for (const ItemCase& c : cases) {
    ZepDllInfoItem item(a.get());
    item.Select(c.tag);
    std::uint32_t* v = nullptr;
    // The default branch stands for the build version, the one tag of the table without its own
    // case.
    switch (c.tag) {
      case ZepDllInfoItem::kLoaderMajorVersion: v = item.p_loaderMajorVersion(); break;
      case ZepDllInfoItem::kLoaderMinorVersion: v = item.p_loaderMinorVersion(); break;
      case ZepDllInfoItem::kLoaderCrFixVersion: v = item.p_loaderCrFixVersion(); break;
      default: v = item.p_loaderBuildVersion(); break;
    }
    ASSERT_NE(v, nullptr) << c.what;
    // Checked before the value is stored: a newly selected number starts at zero.
    EXPECT_EQ(*v, 0u) << c.what;
    *v = c.value;
    EXPECT_EQ(Encode(item), c.bytes) << c.what;
    ZepDllInfoItem back(a.get());
    EXPECT_EQ(back.Read(c.bytes.data(), c.bytes.size()).status, 0) << c.what;
    EXPECT_EQ(back.GetType(), c.tag) << c.what;
  }
  // Every library kind has its tag, and a selected kind holds true.
  const std::int32_t kinds[] = {1, 2, 3, 4, 5, 8, 9, 16};
  // These tags are all below 128, so each takes one byte: kind 16 gives 10 01 01.
  for (std::int32_t kind : kinds) {
    ZepDllInfoId id(a.get());
    id.Select(kind);
    EXPECT_EQ(Encode(id), Bytes({kind, 0x01, 0x01})) << kind;
  }
}

// The tag of an empty record is a varint of 64 one bits: nine FF bytes carry 63 of them and the
// final 01 the last.
TEST(PluginRecords, EmptyRecordWritesTheTenByteTagAndReadsNoLength) {
  zep_testing::TestAllocator a;
  const std::string none = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ZepDllInfoItem item(a.get());
  EXPECT_TRUE(item.IsEmpty());
  EXPECT_EQ(Encode(item), none);
  ZepDllInfoItem back(a.get());
  // The extra byte would be taken as a length if the reader looked for one; a count of 10 shows
  // that it stays unread.
  const std::string tail = none + Bytes({0x42});
  const nbx::DecodeResult r = back.Read(tail.data(), tail.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 10u);
  EXPECT_TRUE(back.IsEmpty());
}

// The five varint groups are 5, 0, 0, 0 and 0x10; the last is shifted by 28 bits and gives 2^32,
// which does not fit the 32-bit field, so 5 remains.
TEST(PluginRecords, WideVersionKeepsLowBitsAndUnknownTagIsSkipped) {
  zep_testing::TestAllocator a;
  // 0x1_0000_0005 as a varint, inside a length of 5.
  const std::string wide = Bytes({0x04, 0x05, 0x85, 0x80, 0x80, 0x80, 0x10});
  ZepDllInfoItem item(a.get());
  ASSERT_EQ(item.Read(wide.data(), wide.size()).status, 0);
  ASSERT_NE(item.p_loaderMajorVersion(), nullptr);
  EXPECT_EQ(*item.p_loaderMajorVersion(), 5u);

  // Tag 9 is not an item alternative: skipped by its length, the tag kept.
  const std::string unknown = Bytes({0x09, 0x03, 0x01, 0x02, 0x03});
  ZepDllInfoItem odd(a.get());
  // Cut after the tag, the length and one body byte, so the skip itself has to resume: the second
  // call takes the two bytes still owed.
  nbx::DecodeResult r = odd.Read(unknown.data(), 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3u);
  r = odd.Read(unknown.data() + 3, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(odd.GetType(), 9);
  // A kept unknown tag differs from an empty record, although the accessors below give null for
  // both the names, the id and the major version.
  EXPECT_FALSE(odd.IsEmpty());
  EXPECT_EQ(odd.p_squeezeName(), nullptr);
  EXPECT_EQ(odd.p_unsqueezeName(), nullptr);
  EXPECT_EQ(odd.p_libraryId(), nullptr);
  EXPECT_EQ(odd.p_loaderMajorVersion(), nullptr);
}

// Selecting the tag that is already selected still resets the value: the text "x" is gone, and a
// flag set to false is true again.
TEST(PluginRecords, SelectAgainGivesAFreshValue) {
  zep_testing::TestAllocator a;
  ZepDllInfoItem item(a.get());
  item.Select(ZepDllInfoItem::kSqueezeName);
  item.p_squeezeName()->Assign("x", 1);
  item.Select(ZepDllInfoItem::kSqueezeName);
  EXPECT_EQ(item.p_squeezeName()->GetLength(), 0u);

  ZepDllInfoId id(a.get());
  id.Select(ZepDllInfoId::kLoader);
  *id.p_loaderId() = false;
  id.Select(ZepDllInfoId::kLoader);
  EXPECT_TRUE(*id.p_loaderId());
}

// The alternative's name from the schema becomes the XML element and the JSON key, so renaming it
// there changes both outputs. The type name appears in the XML alone.
TEST(PluginRecords, TextFormsOfAVersionItem) {
  zep_testing::TestAllocator a;
  ZepDllInfoItem item(a.get());
  item.Select(ZepDllInfoItem::kLoaderMajorVersion);
  *item.p_loaderMajorVersion() = 5;
  std::string xml;
  item.WriteXml(AppendSink(), &xml, 0, nullptr);
  EXPECT_EQ(xml, "<ZepDllInfoItem>\n    <p_loaderMajorVersion>5</p_loaderMajorVersion>\n</ZepDllInfoItem>");
  std::string json;
  item.WriteJson(AppendSink(), &json, 0, nullptr);
  EXPECT_EQ(json, "{\n    \"p_loaderMajorVersion\":5\n}");
}

// --- lookup ---------------------------------------------------------------

void AddLibrary(nbx::PluginInfoList& list, ZEPAllocator* a, std::int32_t kind, bool flag, const char* name) {
  ZepDllInfoFull lib(a);
  lib.Select(ZepDllInfoFull::kDllInfo);
  // A version item goes first so that the id is not at the front and the lookup has to search past
  // another item. The file name is therefore at index 2, where the tests read it.
  ZepDllInfoItem version(a);
  version.Select(ZepDllInfoItem::kLoaderMajorVersion);
  ASSERT_EQ(lib.p_dllInfo()->push_back(version), 0);
  ZepDllInfoItem id(a);
  id.Select(ZepDllInfoItem::kLibraryId);
  // Selecting sets the flag to true, so the wanted value is stored after it.
  id.p_libraryId()->Select(kind);
  *static_cast<bool*>(id.p_libraryId()->Get<bool>(kind)) = flag;
  ASSERT_EQ(lib.p_dllInfo()->push_back(id), 0);
  ZepDllInfoItem file(a);
  file.Select(ZepDllInfoItem::kUnsqueezeName);
  file.p_unsqueezeName()->Assign(name);
  ASSERT_EQ(lib.p_dllInfo()->push_back(file), 0);
  ASSERT_EQ(list.push_back(lib), 0);
}

// Runs one growing list through the lookup: empty, without a match, then with two loaders, of
// which the first added must win. The file name tells which entry was copied.
TEST(FindDllInfo, PicksTheFirstLibraryOfTheKind) {
  zep_testing::TestAllocator a;
  {
    nbx::PluginInfoList list(a.get());
    nbx::ZepDllInfoItems out(a.get());
    EXPECT_FALSE(zep_engine::loader::FindLoaderDllInfo(list, out));

    AddLibrary(list, a.get(), ZepDllInfoId::kVotrel, true, "votrel.so");
    EXPECT_FALSE(zep_engine::loader::FindLoaderDllInfo(list, out));
    EXPECT_EQ(out.count(), 0u);

    AddLibrary(list, a.get(), ZepDllInfoId::kLoader, false, "first.so");  // the flag plays no part
    AddLibrary(list, a.get(), ZepDllInfoId::kLoader, true, "second.so");
    ASSERT_TRUE(zep_engine::loader::FindLoaderDllInfo(list, out));
    // Version, id and file name: the entry comes over whole.
    ASSERT_EQ(out.count(), 3u);
    EXPECT_EQ(std::string(out[2].p_unsqueezeName()->c_str()), "first.so");

    // out still holds the loader's items here; finding the other name at index 2 shows that they
    // are replaced and not added to.
    ASSERT_TRUE(zep_engine::loader::FindDllInfo(list, out, ZepDllInfoId::kVotrel));
    EXPECT_EQ(std::string(out[2].p_unsqueezeName()->c_str()), "votrel.so");
    EXPECT_FALSE(zep_engine::loader::FindDllInfo(list, out, ZepDllInfoId::kEngine));
    // The failed lookup for the engine kind has left the earlier result in place.
    EXPECT_EQ(std::string(out[2].p_unsqueezeName()->c_str()), "votrel.so");
  }
  EXPECT_EQ(a.live(), 0u);
}

// The list is built before its allocator is made to fail, so the copy inside the lookup is what
// runs out of memory.
TEST(FindDllInfo, CopyingItemsWithoutMemoryThrowsTheZepError) {
  zep_testing::TestAllocator a;
  nbx::PluginInfoList list(a.get());
  AddLibrary(list, a.get(), ZepDllInfoId::kLoader, true, "lib.so");
  // Copied items take their blocks from the source's allocator.
  zep_testing::TestAllocator other;
  nbx::ZepDllInfoItems out(other.get());
  // The other allocator can still serve requests, so the throw shows which of the two the copy
  // draws on.
  a.FailAll();
  EXPECT_THROW(zep_engine::loader::FindLoaderDllInfo(list, out), ZEPErrorException);
  a.Reset();
}

}  // namespace

#include "loader/records/plugin_info_builder.h"

namespace {

// Ties the builder to the bytes that the decoding tests use, so both sides are held to one layout.
// The unnamed namespace reopened here is the same one as above, which is why kWorked and the
// using-declarations are still visible.
TEST(PluginInfoBuilder, WritesTheWorkedExample) {
  using zep_engine::loader::PluginEntrySpec;
  using zep_engine::loader::PluginItemSpec;
  const std::vector<std::uint8_t> bytes = zep_engine::loader::EncodePluginInfo(
      {PluginEntrySpec::WorkingDir("w"),
       PluginEntrySpec::Library({PluginItemSpec::Kind(ZepDllInfoId::kLoader), PluginItemSpec::UnsqueezeName("a.dll")})});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kWorked);
}

}  // namespace
