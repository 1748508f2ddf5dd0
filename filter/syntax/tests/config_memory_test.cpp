// The memory a configuration or statistics file may take once parsed. A node
// of the tree is far larger than the two bytes of "()" it can come from, so
// the parse must stop at a number of values, whatever the file's size.
//
// This program counts every byte that operator new hands out (its own
// executable, so no other test runs with the counting allocator).
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <zepfilter/config_syntax.h>

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Note(long long change) {
  const long long now = g_live.fetch_add(change) + change;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* Allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Note(static_cast<long long>(::malloc_usable_size(p)));
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  Note(-static_cast<long long>(::malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

namespace fs = std::filesystem;
using namespace zepfilter;

// The most a parse may hold at once, for any file that is read or refused:
// the nodes of the most values with their tables growing, or the texts of
// the largest file growing as they are read (each a little under 200 MiB).
constexpr long long kTreeBound = 256ll << 20;

class ConfigMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_config_memory_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = (dir / "statistics.dat").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void Put(const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    ASSERT_TRUE(file.good());
  }

  struct Result {
    bool parsed = false;
    std::string errors;
    long long peak = 0;  // most bytes held at once during the parse
  };
  Result Parse() {
    Result result;
    Output out([&result](std::string_view piece) { result.errors.append(piece); });
    ConfigReporter errors(out);
    const long long before = g_live.load();
    g_peak.store(before);
    result.parsed = ParseConfigFile(path, errors) != nullptr;
    result.peak = g_peak.load() - before;
    return result;
  }

  fs::path dir;
  std::string path;
};

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// As many pieces as fit a file that is read, at most eight times as many as
// a tree may hold values.
std::string Fill(const std::string& head, const std::string& piece, const std::string& tail) {
  const std::size_t room = (kMaxConfigFileBytes - head.size() - tail.size()) / piece.size();
  return head + Repeat(piece, std::min(room, 8 * kConfigMaxNodes)) + tail;
}

// Files of the shapes that give the most nodes or the most memory per byte,
// with more values than a tree may hold: refused as unreadable, within the
// same bound as any tree that is read.
TEST_F(ConfigMemoryTest, FilesOfTooManyValuesAreRefusedWithinTheBound) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty arrays", Fill("Scores = (", "()", ");\n")},
      {"entries", Fill("", "a=1;", "")},
      // Texts just too long to be kept inside their node.
      {"entries of texts", Fill("", "a=\"0123456789abcdefg\";", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.text);
    const Result result = Parse();
    EXPECT_FALSE(result.parsed);
    EXPECT_EQ(result.errors, "* Error in " + path + " \n* unable to read file\n");
    EXPECT_LT(result.peak, kTreeBound) << "bytes held at once: " << result.peak;
  }
}

// The cap counts every value, the root included: a tree of exactly that many
// is read, one more is not.
TEST_F(ConfigMemoryTest, ATreeOfExactlyTheMostValuesIsRead) {
  // The root, the array and its elements.
  Put("Scores = (" + Repeat("7 ", kConfigMaxNodes - 2) + ");\n");
  Result result = Parse();
  EXPECT_TRUE(result.parsed);
  EXPECT_EQ(result.errors, "");
  EXPECT_LT(result.peak, kTreeBound) << "bytes held at once: " << result.peak;

  Put("Scores = (" + Repeat("7 ", kConfigMaxNodes - 1) + ");\n");
  result = Parse();
  EXPECT_FALSE(result.parsed);
  EXPECT_EQ(result.errors, "* Error in " + path + " \n* unable to read file\n");
}

// A file of the largest size that is read, all one text, stays within the
// bound; one byte more and it is refused before a byte of it is parsed.
TEST_F(ConfigMemoryTest, AFileLargerThanTheMostThatIsReadIsUnreadable) {
  Put("a=\"" + std::string(kMaxConfigFileBytes - 6, 'x') + "\";\n");
  ASSERT_EQ(fs::file_size(path), kMaxConfigFileBytes);
  const Result at_most = Parse();
  EXPECT_TRUE(at_most.parsed);
  EXPECT_EQ(at_most.errors, "");
  EXPECT_LT(at_most.peak, kTreeBound) << "bytes held at once: " << at_most.peak;

  fs::resize_file(path, kMaxConfigFileBytes + 1);
  const Result result = Parse();
  EXPECT_FALSE(result.parsed);
  EXPECT_EQ(result.errors, "* Error in " + path + " \n* unable to read file\n");
  EXPECT_LT(result.peak, 1 << 20);
}

}  // namespace
