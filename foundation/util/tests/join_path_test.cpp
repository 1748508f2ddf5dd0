#include "yra/join_path.h"

#include <gtest/gtest.h>

#include <string>

#include <yra/exception.h>

namespace {

yra::string16_t W(const char16_t* s) { return yra::string16_t(s); }
std::u16string U(const yra::string16_t& s) { return std::u16string(s.data(), s.size()); }

TEST(JoinPathTest, JoinsWithOneSeparator) {
  struct Case {
    const char16_t* first;
    const char16_t* second;
    const char16_t* joined;
  };
  const Case cases[] = {
      {u"/a", u"b", u"/a/b"},
      {u"/a/", u"b", u"/a/b"},
      {u"", u"b", u"b"},
      {u"/a", u"", u"/a"},
      {u"/", u"etc", u"/etc"},
      {u"dir", u"sub/file.txt", u"dir/sub/file.txt"},
  };
  for (const auto& c : cases) {
    const yra::string16_t first = W(c.first);
    EXPECT_EQ(U(JoinPath(first, W(c.second))), c.joined);
    EXPECT_EQ(U(first), c.first);  // the first is copied, not changed
  }
}

TEST(JoinPathTest, Utf8FormGoesThroughUtf16AndBack) {
  EXPECT_EQ(JoinPathUtf8("/var/zep", "мой файл.txt"), "/var/zep/мой файл.txt");
  EXPECT_EQ(JoinPathUtf8("/база/", "𝄞"), "/база/𝄞");
  EXPECT_EQ(JoinPathUtf8("", "x"), "x");
  EXPECT_THROW(JoinPathUtf8("/a", "\xFF"), yra::CheckResultFailedException);
}

}  // namespace
