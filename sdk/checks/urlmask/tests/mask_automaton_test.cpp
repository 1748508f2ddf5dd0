#include <gtest/gtest.h>

#include <cstring>

#include "memory_stream.h"
#include "um/errors.h"
#include "um/mask_automaton.h"
#include "um/url_masks.h"

namespace um::db::mask {
namespace {

using test::MemoryStream;

std::vector<std::uint8_t> Bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out(words.size() * 4);
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void InsertText(MaskTrie& trie, const char* text, std::uint32_t mask) {
  trie.Insert(TokenizeMask(text), mask);
}

TEST(MaskTrie, ChildrenInTokenOrderAndFirstMaskWins) {
  MaskTrie trie;
  InsertText(trie, "a?", 0);
  InsertText(trie, "a*", 1);
  InsertText(trie, "a\xE9", 2);
  InsertText(trie, "ab", 3);
  InsertText(trie, "ab", 4);  // same sequence: keeps mask 3
  InsertText(trie, "", 5);    // inserts nothing
  const TrieNode* a = trie.Root().first_child;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->next_sibling, nullptr);
  std::vector<Token> order;
  for (const TrieNode* c = a->first_child; c; c = c->next_sibling) order.push_back(c->token);
  EXPECT_EQ(order, (std::vector<Token>{Literal(0xE9), Literal('b'), kStar, kAnyByte}));
  EXPECT_EQ(a->first_child->next_sibling->mask, 3u);
}

TEST(MaskTrie, PoolBlocksDoubleUpToTheLargest) {
  EXPECT_EQ(TrieNodePool::BlockCapacity(0), 10u);
  EXPECT_EQ(TrieNodePool::BlockCapacity(1), 20u);
  EXPECT_EQ(TrieNodePool::BlockCapacity(9), 5120u);
  EXPECT_EQ(TrieNodePool::BlockCapacity(10), 10240u);
  EXPECT_EQ(TrieNodePool::BlockCapacity(11), 12000u);
  EXPECT_EQ(TrieNodePool::BlockCapacity(40), 12000u);
  TrieNodePool pool;
  for (int i = 0; i < 31; ++i) pool.Allocate();
  EXPECT_EQ(pool.BlockCount(), 3u);  // 10 + 20 + 1
}

// Root with two literals, a star and a "?"; one terminal child.
TEST(MaskAutomaton, NormalRecordLayout) {
  MaskTrie trie;
  InsertText(trie, "b", 7);
  InsertText(trie, "a", 3);
  InsertText(trie, "*", 1);
  InsertText(trie, "?", 2);
  const auto bytes = Bytes(CompileAutomaton(trie));
  // Root: flags 0x03, n 2, labels 'a' 'b', padding to 4; 4 child offsets.
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], record::kHasStar | record::kHasAny);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[2], 'a');
  EXPECT_EQ(bytes[3], 'b');
  const std::uint32_t a = Word(bytes, 4), b = Word(bytes, 8), star = Word(bytes, 12), any = Word(bytes, 16);
  EXPECT_EQ(a, 20u);  // children follow breadth first in token order, 8 bytes each
  EXPECT_EQ(b, 28u);
  EXPECT_EQ(star, 36u);
  EXPECT_EQ(any, 44u);
  const std::uint32_t masks[] = {3, 7, 1, 2};
  const std::uint32_t offsets[] = {a, b, star, any};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bytes[offsets[i]], record::kTerminal);
    EXPECT_EQ(bytes[offsets[i] + 1], 0);
    EXPECT_EQ(Word(bytes, offsets[i] + 4), masks[i]);
  }
  EXPECT_EQ(bytes.size(), 52u);
}

TEST(MaskAutomaton, ChainsAbsorbSingleLiteralRuns) {
  MaskTrie trie;
  InsertText(trie, "*xyz", 9);
  const auto bytes = Bytes(CompileAutomaton(trie));
  // Root: star only -> 4 fixed + 4 offset = 8 bytes.
  EXPECT_EQ(bytes[0], record::kHasStar);
  EXPECT_EQ(bytes[1], 0);
  const std::uint32_t chain = Word(bytes, 4);
  EXPECT_EQ(chain, 8u);
  // The star leads into a chain of "xy", and the node before "z"... the run
  // ends at the node with the terminal child: x, y, z are all single-literal
  // non-terminal links, so the chain holds "xyz" and the terminal follows.
  EXPECT_EQ(bytes[chain], record::kChain);
  EXPECT_EQ(bytes[chain + 1], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[chain + 2]), 3), "xyz");
  const std::uint32_t end = chain + record::FixedSize(3);
  EXPECT_EQ(bytes[end], record::kTerminal);
  EXPECT_EQ(Word(bytes, end + 4), 9u);
  EXPECT_EQ(bytes.size(), end + 8u);
}

TEST(MaskAutomaton, LongRunsAreCutAt254) {
  MaskTrie trie;
  const std::string text = "/" + std::string(300, 'q');
  InsertText(trie, text.c_str(), 0);
  AutomatonView view;
  const auto words = CompileAutomaton(trie);
  view = AutomatonView(words);
  // Root is the start of the run "/qqq...": a 254-byte chain, then a normal
  // node with one literal child, which starts the next chain.
  ASSERT_TRUE(view.IsChain(0));
  EXPECT_EQ(view.Count(0), 254u);
  const std::uint32_t cut = view.AfterChain(0);
  EXPECT_FALSE(view.IsChain(cut));
  EXPECT_EQ(view.Count(cut), 1u);
  EXPECT_EQ(view.Labels(cut)[0], 'q');
  const std::uint32_t rest = view.LiteralChild(cut, 0);
  ASSERT_TRUE(view.IsChain(rest));
  EXPECT_EQ(view.Count(rest), 301u - 254u - 1u);
  const std::uint32_t last = view.AfterChain(rest);
  EXPECT_EQ(view.Flags(last), record::kTerminal);
  EXPECT_EQ(view.MaskIndex(last), 0u);
}

TEST(MaskAutomaton, LabelsAscendAsSignedBytesAndRecordsAreBreadthFirst) {
  MaskTrie trie;
  InsertText(trie, "\xF0\x31", 0);
  InsertText(trie, "a", 1);
  InsertText(trie, "\x80", 2);
  InsertText(trie, "a.b", 3);
  const auto words = CompileAutomaton(trie);
  AutomatonView v(words);
  ASSERT_EQ(v.Count(0), 3u);
  EXPECT_EQ(v.Labels(0)[0], 0x80);
  EXPECT_EQ(v.Labels(0)[1], 0xF0);
  EXPECT_EQ(v.Labels(0)[2], 'a');
  // Children of the root come before any grandchild.
  const std::uint32_t c0 = v.LiteralChild(0, 0), c1 = v.LiteralChild(0, 1), c2 = v.LiteralChild(0, 2);
  EXPECT_LT(c0, c1);
  EXPECT_LT(c1, c2);
  // "\xF0" has one literal child and is not terminal: a chain of one byte.
  EXPECT_TRUE(v.IsChain(c1));
  EXPECT_GT(v.LiteralChild(c2, 0), c2);
  EXPECT_EQ(v.MaskIndex(c2), 1u);
  EXPECT_EQ(words.size() * 4, v.ByteSize());
}

TEST(MaskAutomaton, MoreThan255LiteralChildrenIsOutOfRange) {
  MaskTrie trie;
  for (int c = 0; c < 256; ++c) {
    const Token t = Literal(static_cast<unsigned char>(c));
    trie.Insert(std::vector<Token>{t}, static_cast<std::uint32_t>(c));
  }
  EXPECT_THROW(CompileAutomaton(trie), OutOfRangeError);
  MaskTrie fewer;
  for (int c = 0; c < 255; ++c) fewer.Insert(std::vector<Token>{Literal(static_cast<unsigned char>(c))}, 0);
  EXPECT_NO_THROW(CompileAutomaton(fewer));
}

TEST(MaskAutomaton, EmptyTrieHasNoAutomaton) {
  MaskTrie trie;
  EXPECT_TRUE(CompileAutomaton(trie).empty());
}

// ---- LegacyURLMasks: sections, texts, flags, categories --------------------

class VectorCategories : public GRLIInputIteratorI {
 public:
  explicit VectorCategories(std::vector<std::uint32_t> v) : v_(std::move(v)) {}
  std::uint32_t Get() const override { return v_.at(pos_); }
  void Next() override { ++pos_; }
  std::size_t pos_ = 0;

 private:
  std::vector<std::uint32_t> v_;
};

std::string Section(std::initializer_list<const char*> masks) {
  std::string s;
  for (const char* m : masks) {
    s += m;
    s += '\0';
  }
  return s;
}

TEST(LegacyURLMasks, LoadsTextsFlagsAndCategories) {
  const std::string head = "HEADER--";
  const std::string masks = Section({"*.b.c", "b.c/d", "", "b.c/d"}) + "trailing";
  MemoryStream stream(head + masks);
  VectorCategories cats({5, 6, 7, 8});
  LegacyURLMasks set;
  set.LoadWithCategories({static_cast<std::uint32_t>(head.size()), static_cast<std::uint32_t>(masks.size()), 4},
                         stream, cats);
  EXPECT_EQ(cats.pos_, 4u);
  ASSERT_EQ(set.MaskCount(), 4u);
  EXPECT_EQ(set.MaskText(0), "*.b.c");
  EXPECT_EQ(set.MaskText(2), "");
  EXPECT_EQ(set.MaskText(3), "b.c/d");
  EXPECT_EQ(set.MaskText(4), "");
  EXPECT_TRUE(set.IsHostMask(0));
  EXPECT_FALSE(set.IsHostMask(1));
  EXPECT_FALSE(set.IsHostMask(99));
  EXPECT_FALSE(set.HasAutomaton());
  set.Compile();
  EXPECT_TRUE(set.IsCompiled());
  EXPECT_TRUE(set.HasAutomaton());
  EXPECT_EQ(set.CategoryIndex(0), 5u);
  EXPECT_EQ(set.CategoryIndex(3), 8u);
  EXPECT_EQ(set.CategoryIndex(4), PackedIntArray::kNoValue);
  // Loading after compiling is refused; compiling again changes nothing.
  EXPECT_THROW(set.Load({0, 1, 1}, stream), um::Error);
  const auto automaton = set.Automaton();
  set.Compile();
  EXPECT_EQ(set.Automaton(), automaton);
}

// A corrupt mask count far beyond what the section's bytes can hold fails as
// corrupt, keeps the masks before it with their categories, and takes no
// category (and no memory) for masks that cannot exist.
TEST(LegacyURLMasks, CountBeyondTheSectionFailsWithoutTakingItsCategories) {
  const std::string masks = Section({"a.b", "c.d"});
  MemoryStream stream(masks);
  std::vector<std::uint32_t> values(masks.size(), 3);
  VectorCategories cats(values);
  LegacyURLMasks set;
  EXPECT_THROW(set.LoadWithCategories({0, static_cast<std::uint32_t>(masks.size()), 0xFFFFFFFFu}, stream, cats),
               db::Error);
  EXPECT_EQ(cats.pos_, masks.size());
  ASSERT_EQ(set.MaskCount(), 2u);
  set.Compile();
  EXPECT_EQ(set.CategoryIndex(1), 3u);
}

TEST(LegacyURLMasks, IndexesRunOverAllSections) {
  const std::string one = Section({"a.b"}), two = Section({"c.d", "e.f"});
  MemoryStream stream(one + two);
  LegacyURLMasks set;
  set.Load({0, static_cast<std::uint32_t>(one.size()), 1}, stream);
  set.Load({static_cast<std::uint32_t>(one.size()), static_cast<std::uint32_t>(two.size()), 2}, stream);
  set.Load({0, 0, 5}, stream);  // size 0: nothing read
  set.Load({0, 4, 0}, stream);  // count 0: nothing read
  ASSERT_EQ(set.MaskCount(), 3u);
  EXPECT_EQ(set.MaskText(2), "e.f");
  set.Compile();
  EXPECT_EQ(set.CategoryIndex(0), PackedIntArray::kNoValue);  // no categories: white set
}

TEST(LegacyURLMasks, MaskWithoutNulIsCorruptAfterTheTrace) {
  const std::string bytes = Section({"a.b", "c.d"}) + "e.f";
  MemoryStream stream(bytes);
  test::ScopedLogger log;
  LegacyURLMasks set;
  try {
    set.Load({0, static_cast<std::uint32_t>(bytes.size()), 3}, stream);
    ADD_FAILURE();
  } catch (const db::Error& e) {
    EXPECT_EQ(e.Code(), 2);
    EXPECT_STREQ(e.what(), "");
  }
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0], std::make_pair(1, std::string("DB Load: Mask 2 is out of range!")));
  EXPECT_EQ(set.MaskCount(), 2u);  // the masks before it stay
  set.Compile();
  EXPECT_TRUE(set.HasAutomaton());
}

TEST(LegacyURLMasks, ReadFailuresPassThrough) {
  MemoryStream stream(std::string("a.b"));
  LegacyURLMasks set;
  try {
    set.Load({0, 10, 1}, stream);
    ADD_FAILURE();
  } catch (const intl::FileIOError& e) {
    EXPECT_EQ(e.Code(), 2);
  }
  stream.fail_seek = true;
  try {
    set.Load({0, 3, 1}, stream);
    ADD_FAILURE();
  } catch (const intl::FileIOError& e) {
    EXPECT_EQ(e.Code(), 1);
  }
}

TEST(LegacyURLMasks, EmptySetHasNoAutomaton) {
  LegacyURLMasks set;
  set.Compile();
  EXPECT_FALSE(set.HasAutomaton());
  LegacyURLMasks only_empty;
  only_empty.AddMasks(std::vector<std::uint8_t>{0, 0}, 2);
  only_empty.Compile();
  EXPECT_EQ(only_empty.MaskCount(), 2u);
  EXPECT_FALSE(only_empty.HasAutomaton());
}

}  // namespace
}  // namespace um::db::mask
