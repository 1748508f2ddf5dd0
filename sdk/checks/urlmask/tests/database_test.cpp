// The UFDB database and the URL checker: hand-laid files, the loader's checks
// (corrupt variants written by the generator, each with its code and trace
// text) and generated databases whose URLs carry their expected verdicts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "memory_stream.h"
#include "um/check_factory.h"
#include "um/errors.h"
#include "um/url_database.h"
#include "zep/ufdb_file.h"
#include "zep/ufdbgen.h"
#include "zep_testing/hex_bytes.h"
#include "zep_testing/temp_folder.h"

#ifndef URLMASK_TEST_DATA
#error URLMASK_TEST_DATA must name the fixture folder
#endif

namespace um {
namespace {

using db::CategoryPair;
using db::UrlDatabase;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<CategoryPair>;

Bytes Hex(const std::string& name) { return zep_testing::HexFixture(URLMASK_TEST_DATA, name); }

// A file that cannot be opened reads as no bytes.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::shared_ptr<test::MemoryStream> Stream(const Bytes& b) { return std::make_shared<test::MemoryStream>(b); }

using zep_testing::TempFolder;

// Keeps the order of the lines, so a test that compares the whole list also notices an extra or a
// repeated trace.
std::vector<std::string> Levels(const test::RecordingLogger& log, std::int32_t level) {
  std::vector<std::string> out;
  for (const auto& [l, text] : log.lines)
    if (l == level) out.push_back(text);
  return out;
}

// Copied into a vector because std::span has no equality operator to compare with.
Pairs PairsOf(const UrlDatabase& d, std::uint32_t category) {
  const auto span = d.CategoryPairs(category);
  return Pairs(span.begin(), span.end());
}

TEST(UrlDatabase, EmptyFileLoadsAndAddsNothing) {
  const Bytes bytes = Hex("empty.ufdb.hex");
  ASSERT_EQ(bytes.size(), 92u);
  UrlDatabase d;
  test::ScopedLogger log;
  EXPECT_EQ(d.TryLoad(Stream(bytes)), 0);
  EXPECT_EQ(d.TryCompile(), 0);
  EXPECT_TRUE(d.BlackKeys().keys.empty());
  EXPECT_TRUE(d.WhiteKeys().keys.empty());
  EXPECT_EQ(d.BlackMasks().MaskCount() + d.WhiteMasks().MaskCount(), 0u);
  // Compiling a set without masks succeeds but leaves it without an automaton, so code that uses a
  // compiled set cannot count on having one.
  EXPECT_FALSE(d.BlackMasks().HasAutomaton());
  EXPECT_EQ(d.CategoryCount(), 0u);
  EXPECT_TRUE(Levels(*log, kTraceError).empty());
}

// The statistics line counts the records in the file, three here, while CategoryCount counts the
// distinct categories left after merging, two.
TEST(UrlDatabase, HandLaidFileLoadsEverySection) {
  UrlDatabase d;
  test::ScopedLogger log;
  ASSERT_EQ(d.TryLoad(Stream(Hex("full.ufdb.hex"))), 0);
  ASSERT_EQ(d.TryCompile(), 0);
  // The 12-byte white hash section has one entry.
  EXPECT_EQ(Levels(*log, kTraceStatistics),
            std::vector<std::string>{"DB Load: Statistics: categories = 3, words = 1, word hashes = 1, black urls = 2, "
                                     "black url hashes = 1, white urls = 1, white url hashes = 1"});
  // Two records with the same pairs in another order are one category.
  EXPECT_EQ(d.CategoryCount(), 2u);
  ASSERT_EQ(d.BlackKeys().keys, std::vector<std::uint64_t>{0xed8748ef3ff83d49ull});
  // The pairs come back in ascending order, whichever order the record had them in.
  EXPECT_EQ(PairsOf(d, d.BlackKeys().categories.Get(0)), (Pairs{{2, 7}, {5, 1}}));
  EXPECT_EQ(d.WhiteKeys().keys, std::vector<std::uint64_t>{0x66f3e2cf6d080795ull});
  // White keys carry no category, so asking for one gives kNoValue, and the last check shows that
  // this value maps to an empty list of pairs.
  EXPECT_EQ(d.WhiteKeys().categories.Get(0), PackedIntArray::kNoValue);
  const auto& black = d.BlackMasks();
  ASSERT_EQ(black.MaskCount(), 2u);
  EXPECT_EQ(black.MaskText(0), "*.a.b.c");
  EXPECT_EQ(black.MaskText(1), "q");
  // The first mask and the black key end up with the same category index, since records with equal
  // pairs are merged across keys and masks.
  EXPECT_EQ(black.CategoryIndex(0), d.BlackKeys().categories.Get(0));
  EXPECT_EQ(PairsOf(d, black.CategoryIndex(1)), (Pairs{{9, 9}}));
  EXPECT_EQ(d.WhiteMasks().MaskText(0), "ok.a.b.c");
  EXPECT_TRUE(PairsOf(d, PackedIntArray::kNoValue).empty());
}

TEST(DAPChecker, VerdictsAndMatchesOfTheHandLaidFile) {
  auto factory = easy::CreateDAPCheckFactory();
  ASSERT_EQ(factory->Load(Stream(Hex("full.ufdb.hex"))), 0);
  ASSERT_EQ(factory->Compile(), 0);
  using M = easy::UrlCheckResult::Match;
  struct Case {
    const char* url;
    std::int32_t verdict;
    std::vector<M> matches;
  };
  // Verdict 2 is black, 1 is white and 0 is neither. Matches are filled only for black, one for
  // each pair of the category, so "a.b" with two pairs gives two. The text is the host candidate
  // "a.b" for a key and the mask as written, "*.a.b.c", for a mask. Mask "q" covers "q/anything"
  // but not "qq", and a listed host inside a path, as in "other.example/a.b", does not count.
  const std::vector<Case> cases = {
      {"http://a.b/", 2, {{2, 7, "a.b"}, {5, 1, "a.b"}}},
      // The key of the host candidate, found under a longer URL.
      {"HTTP://WWW.A.B/x/y", 2, {{2, 7, "a.b"}, {5, 1, "a.b"}}},
      {"z.a.b.c/login", 2, {{2, 7, "*.a.b.c"}, {5, 1, "*.a.b.c"}}},
      {"q", 2, {{9, 9, "q"}}},
      {"q/anything", 2, {{9, 9, "q"}}},
      // White wins: the host key over the black mask's plain form, the white
      // mask over the black host mask.
      {"a.b.c/p", 1, {}},
      {"ok.a.b.c/p", 1, {}},
      {"qq", 0, {}},
      {"other.example/a.b", 0, {}},
      {"", 0, {}},
  };
  // One checker runs through all cases, so matches left over from a black URL would show up in the
  // white or unlisted ones after it.
  auto checker = factory->CreateChecker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const easy::UrlCheckResult* r = checker->Check(c.url);
    EXPECT_EQ(r->verdict, c.verdict);
    // Asserted, not just expected, because the loop below indexes the result by the expected
    // length.
    ASSERT_EQ(r->matches.size(), c.matches.size());
    for (std::size_t i = 0; i < c.matches.size(); ++i) {
      EXPECT_EQ(r->matches[i].first, c.matches[i].first);
      EXPECT_EQ(r->matches[i].second, c.matches[i].second);
      EXPECT_EQ(r->matches[i].text, c.matches[i].text);
    }
  }
  // A second checker gives the same verdicts on its own.
  auto other = factory->CreateChecker();
  EXPECT_EQ(other->Check("q")->verdict, 2);
  EXPECT_EQ(checker->Check("a.b.c")->verdict, 1);
  // This is the second check of "q" on this checker, and the count is still one: results do not
  // pile up.
  EXPECT_EQ(other->Check("q")->matches.size(), 1u);
  EXPECT_THROW(factory->Unsupported(), um::Error);
}

// The record lists hold positions in f.records, so the black key uses record 1 with its two pairs,
// and record 0 is left for the cases to clear or to give to a mask. The white key is the host of
// the black URL, so a variant that loads must answer white for h.x.y/p.
zep::ufdbgen::UfdbFile SmallFile() {
  zep::ufdbgen::UfdbFile f;
  f.records = {{{1, 1}}, {{2, 2}, {3, 3}}};
  f.black_keys = {zep::ufdbgen::UrlKey("h.x.y/p")};
  f.black_key_records = {1};
  f.white_keys = {zep::ufdbgen::UrlKey("h.x.y")};
  return f;
}

TEST(UrlDatabase, EdgeCasesOfTheFormat) {
  using zep::ufdbgen::UfdbFile;
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything
  // and work only on the file they are given.
  struct Case {
    const char* name;
    void (*change)(UfdbFile&);
    int code;
    const char* error;  // the level-1 trace, or null
  };
  // The upper 16 bits of the version must be 1 and the lower ones are free: 0x0001FFFF loads,
  // while 0x00020000 and 0x00000001 give code 1 without a level-1 trace. An empty category gives
  // code 2 and is named by its number.
  const Case cases[] = {
      {"version 1 with any minor", [](UfdbFile& f) { f.version = 0x0001FFFF; }, 0, nullptr},
      {"version 2", [](UfdbFile& f) { f.version = 0x00020000; }, 1, nullptr},
      {"version 0.1", [](UfdbFile& f) { f.version = 0x00000001; }, 1, nullptr},
      {"first category empty", [](UfdbFile& f) { f.records[0].clear(); }, 2, "DB Load: The category 0 is empty!"},
      {"trailing bytes after categories, masks and keys",
       [](UfdbFile& f) {
         f.category_trailing = 3;
         // The base file has no masks, so one is added with a category, to give the extra mask
         // bytes something to follow.
         f.black_masks = {"m.x.y"};
         f.black_mask_records = {0};
         f.mask_trailing = 2;
         f.hash_junk = 7;
       },
       0, nullptr},
      {"sections in reverse order",
       [](UfdbFile& f) {
         // Position 0 gets section 7 and so on down, so the file loads only if sections are found
         // by their stored place and not by their order.
         for (int i = 0; i < 8; ++i) f.order[i] = 7 - i;
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UfdbFile f = SmallFile();
    c.change(f);
    UrlDatabase d;
    test::ScopedLogger log;
    EXPECT_EQ(d.TryLoad(Stream(zep::ufdbgen::WriteUfdb(f, nullptr))), c.code);
    const auto errors = Levels(*log, kTraceError);
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
    // Only a file that loaded is compiled and queried. The checker is built straight on the
    // database here, without the factory.
    if (c.code == 0) {
      ASSERT_EQ(d.TryCompile(), 0);
      auto checker = easy::DAPChecker(d);
      // The host is white, the full URL black: white wins.
      EXPECT_EQ(checker.Check("h.x.y/p")->verdict, 1);
    }
  }
}

// White wins over black whichever of the two listed the URL: a key or a mask.
TEST(DAPChecker, WhiteKeysAndMasksWinOverBlackKeysAndMasks) {
  using zep::ufdbgen::UfdbFile;
  using zep::ufdbgen::UrlKey;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> white_keys;
    std::vector<std::string> white_masks;
    std::vector<std::uint64_t> black_keys;
    std::vector<std::string> black_masks;
    std::int32_t verdict;
  };
  // The URL is the same in all rows. The last two also hold a white entry for another host, which
  // shows that a white list that does not match leaves the black verdict alone.
  const Case cases[] = {
      {"a white key over a black key", {UrlKey("h.x.y")}, {}, {UrlKey("h.x.y/p")}, {}, 1},
      {"a white mask over a black key", {}, {"h.x.y"}, {UrlKey("h.x.y/p")}, {}, 1},
      {"a white key over a black mask", {UrlKey("h.x.y")}, {}, {}, {"h.x.y"}, 1},
      {"a white mask over a black mask", {}, {"*.x.y"}, {}, {"h.x.y"}, 1},
      {"a black key alone", {}, {"other.x.y"}, {UrlKey("h.x.y/p")}, {}, 2},
      {"a black mask alone", {UrlKey("other.x.y")}, {}, {}, {"h.x.y"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UfdbFile f;
    f.records = {{{1, 1}}};
    f.white_keys = c.white_keys;
    f.white_masks = c.white_masks;
    f.black_keys = c.black_keys;
    // The file has a single record, so every black entry points at position 0, and each list of
    // positions is as long as its list of entries.
    f.black_key_records.assign(c.black_keys.size(), 0);
    f.black_masks = c.black_masks;
    f.black_mask_records.assign(c.black_masks.size(), 0);
    auto factory = easy::CreateDAPCheckFactory();
    ASSERT_EQ(factory->Load(Stream(zep::ufdbgen::WriteUfdb(f, nullptr))), 0);
    ASSERT_EQ(factory->Compile(), 0);
    auto checker = factory->CreateChecker();
    const easy::UrlCheckResult* r = checker->Check("http://h.x.y/p");
    EXPECT_EQ(r->verdict, c.verdict);
    // The only record has one pair, so black gives exactly one match. A white verdict gives none,
    // although a black entry covers the URL as well.
    EXPECT_EQ(r->matches.size(), c.verdict == 2 ? 1u : 0u);
  }
}

TEST(UrlDatabase, CorruptVariantsGiveTheirCodeAndTraceText) {
  TempFolder dir;
  std::string error;
  ASSERT_EQ(zep::ufdbgen::WriteCorruptVariants(dir.Sub("c"), 1, &error), 0) << error;
  std::ifstream expected(dir.Sub("c/expected.tsv"));
  std::string line;
  int variants = 0;
  // Each line holds a file name, the code and the trace text, separated by tabs. The text may be
  // empty, and then no level-1 trace is allowed.
  while (std::getline(expected, line)) {
    std::istringstream fields(line);
    std::string name, code, text;
    std::getline(fields, name, '\t');
    std::getline(fields, code, '\t');
    std::getline(fields, text);
    SCOPED_TRACE(name);
    ++variants;
    const Bytes bytes = ReadBytes(dir.Sub("c/" + name));
    UrlDatabase d;
    test::ScopedLogger log;
    EXPECT_EQ(d.TryLoad(Stream(bytes)), std::stoi(code));
    const auto errors = Levels(*log, kTraceError);
    if (text.empty()) {
      // front() is evaluated only when the expectation fails, and then there is at least one
      // element.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{text});
    }
    // The factory reports the same code.
    EXPECT_EQ(easy::CreateDAPCheckFactory()->Load(Stream(bytes)), std::stoi(code));
  }
  // Without this floor an empty list would run the loop zero times and the test would pass having
  // checked nothing.
  EXPECT_GE(variants, 17);
}

TEST(UrlDatabase, FilesAccumulateAndAKeyInTwoFilesKeepsFileOrder) {
  using zep::ufdbgen::UfdbFile;
  const std::uint64_t shared = zep::ufdbgen::UrlKey("twice.example");
  UfdbFile a, b;
  // The two files give four distinct-looking records but three categories: {1,1}, {2,2} with
  // {4,4}, and {7,7}, because the order of pairs does not matter.
  a.records = {{{1, 1}}, {{4, 4}, {2, 2}}};
  a.black_keys = {zep::ufdbgen::UrlKey("only-a.example"), shared};
  a.black_key_records = {0, 1};
  b.records = {{{2, 2}, {4, 4}}, {{7, 7}}};  // its first record is a's second category
  b.black_keys = {shared, zep::ufdbgen::UrlKey("only-b.example")};
  // Record numbers count within their own file: 0 here means {2,2} with {4,4}, not the {1,1} of
  // the first file.
  b.black_key_records = {1, 0};
  b.white_masks = {"w.example"};
  UrlDatabase d;
  ASSERT_EQ(d.TryLoad(Stream(zep::ufdbgen::WriteUfdb(a, nullptr))), 0);
  ASSERT_EQ(d.TryLoad(Stream(zep::ufdbgen::WriteUfdb(b, nullptr))), 0);
  ASSERT_EQ(d.TryCompile(), 0);
  // Two keys from each file make four: a key found in both files is not merged, unlike an equal
  // category.
  EXPECT_EQ(d.BlackKeys().keys.size(), 4u);
  EXPECT_EQ(d.CategoryCount(), 3u);
  EXPECT_EQ(d.WhiteMasks().MaskCount(), 1u);
  // Both copies are kept; the first found is the first file's.
  const std::int64_t at = FindKey(d.BlackKeys().keys, shared);
  ASSERT_GE(at, 0);
  // Equal keys lie side by side in file order, so the next entry is the second file's copy with
  // its own category.
  EXPECT_EQ(d.BlackKeys().keys[at + 1], shared);
  EXPECT_EQ(PairsOf(d, d.BlackKeys().categories.Get(at)), (Pairs{{2, 2}, {4, 4}}));
  EXPECT_EQ(PairsOf(d, d.BlackKeys().categories.Get(at + 1)), (Pairs{{7, 7}}));
  easy::DAPChecker checker(d);
  const auto* r = checker.Check("http://twice.example/");
  EXPECT_EQ(r->verdict, 2);
  // Two matches, not three: they are the pairs of the first file's copy, and {7,7} from the second
  // copy is not reported.
  ASSERT_EQ(r->matches.size(), 2u);
  EXPECT_EQ(r->matches[0].first, 2u);
  EXPECT_EQ(checker.Check("only-b.example")->verdict, 2);
}

TEST(UrlDatabase, ReadFailuresAreCodesTwoAndThree) {
  struct Case {
    const char* name;
    void (*change)(test::MemoryStream&);
    std::size_t keep;  // bytes of the file kept (0: all)
    int code;
  };
  // A stream that fails or cannot tell its size gives code 3, although a section read on its own
  // accepts an unknown size. A file cut to 50 bytes, less than the 92 of even the empty one, gives
  // code 2, the same as corrupt content.
  const Case cases[] = {
      {"read fails", [](test::MemoryStream& s) { s.fail_read = true; }, 0, 3},
      {"seek fails", [](test::MemoryStream& s) { s.fail_seek = true; }, 0, 3},
      {"size unknown", [](test::MemoryStream& s) { s.unknown_size = true; }, 0, 3},
      {"shorter than a header", [](test::MemoryStream&) {}, 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Hex("full.ufdb.hex");
    if (c.keep != 0) bytes.resize(c.keep);
    auto stream = Stream(bytes);
    c.change(*stream);
    UrlDatabase d;
    EXPECT_EQ(d.TryLoad(stream), c.code);
  }
  UrlDatabase d;
  // A null stream is reported as a read failure by code, without an exception.
  EXPECT_EQ(d.TryLoad(nullptr), 3);
}

// The two calls report the same condition differently: without mask sets TryLoad throws the error
// with code 4, while TryCompile returns 4.
TEST(UrlDatabase, MissingMaskSetsAreCodeFour) {
  UrlDatabase d;
  d.DetachMasksForTest();
  try {
    d.TryLoad(Stream(Hex("empty.ufdb.hex")));
    ADD_FAILURE() << "no exception";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.Code(), 4);
    EXPECT_STREQ(e.what(), "no url masks attached");
  }
  EXPECT_EQ(d.TryCompile(), 4);
  // A database with nothing loaded compiles normally, and from then on Load throws even for an
  // empty file.
  UrlDatabase compiled;
  ASSERT_EQ(compiled.TryCompile(), 0);
  EXPECT_THROW(compiled.Load(Stream(Hex("empty.ufdb.hex"))), um::Error);
}

TEST(DAPChecker, GeneratedUrlsGetTheirVerdicts) {
  TempFolder dir;
  zep::ufdbgen::Options o;
  o.folder = dir.Sub("bases");
  o.seed = 26;
  o.files = 3;
  o.black_keys = 400;
  o.white_keys = 200;
  o.black_masks = 300;
  o.white_masks = 120;
  o.urls = 3000;
  std::string error;
  ASSERT_EQ(zep::ufdbgen::Generate(o, &error), 0) << error;
  auto factory = easy::CreateDAPCheckFactory();
  // The set file lists the base files one per line. They are all loaded into one factory before
  // the single compile, since loading ends there.
  std::ifstream list(o.folder + "/mrx.set");
  std::string name;
  int files = 0;
  while (std::getline(list, name)) {
    ASSERT_EQ(factory->Load(Stream(ReadBytes(o.folder + "/" + name))), 0) << name;
    ++files;
  }
  // Makes sure the list was really read, as a loop over no lines would also leave no failure.
  ASSERT_EQ(files, 3);
  ASSERT_EQ(factory->Compile(), 0);
  auto checker = factory->CreateChecker();
  std::ifstream urls(o.folder + "/urls.tsv");
  std::string line;
  int seen[3] = {};
  while (std::getline(urls, line)) {
    const auto tab = line.find('\t');
    // The URL stands before the first tab and its expected verdict after it.
    const std::string url = line.substr(0, tab);
    const int expected = std::stoi(line.substr(tab + 1));
    const auto* r = checker->Check(url);
    EXPECT_EQ(r->verdict, expected) << url;
    // Matches are empty exactly when the verdict is not black.
    EXPECT_EQ(r->matches.empty(), expected != 2) << url;
    ++seen[expected];
  }
  // Each verdict must occur at least once, or a generator that produced only one kind of URL would
  // prove little.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  // One seed gives the same bytes every time.
  zep::ufdbgen::Options again = o;
  // Only the folder differs, so a difference in bytes could not come from the options.
  again.folder = dir.Sub("again");
  ASSERT_EQ(zep::ufdbgen::Generate(again, &error), 0) << error;
  for (const char* f : {"mrx-base-0.dat", "mrx-base-2.dat", "mrx.set", "urls.tsv"})
    EXPECT_EQ(ReadBytes(o.folder + "/" + f), ReadBytes(again.folder + "/" + f)) << f;
}

}  // namespace
}  // namespace um
