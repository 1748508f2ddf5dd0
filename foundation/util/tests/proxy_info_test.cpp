#include "yra/proxy_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_allocator.h"

namespace {

using yra_test::TestAllocator;

const char16_t kSecret[] = u"a-password-on-the-heap";
constexpr size_t kSecretUnits = sizeof(kSecret) / 2 - 1;

// Records, for every freed block that held the secret's length, whether all
// its units were zero when it was freed.
struct FreeWatch {
  std::vector<bool> zeroed;
  void Attach(TestAllocator& alloc) {
    alloc.on_free = [this](void* block, size_t size) {
      if (size < (kSecretUnits + 1) * 2) return;
      const auto* units = static_cast<const char16_t*>(block);
      bool secret_like = false, all_zero = true;
      for (size_t i = 0; i < kSecretUnits; ++i) all_zero = all_zero && units[i] == 0;
      secret_like = std::u16string(units, kSecretUnits) == kSecret;
      if (secret_like || all_zero) zeroed.push_back(all_zero);
    };
  }
};

ProxyInfo MakeProxy(TestAllocator& alloc) {
  ProxyInfo p;
  p.host = yra::string16_t(u"proxy.example.test", &alloc);
  p.port = 3128;
  p.login = yra::string16_t(u"user-name-long", &alloc);
  p.password = yra::string16_t(kSecret, &alloc);
  p.auth_type = 1;
  p.proxy_type = 1;
  return p;
}

TEST(ProxyInfoTest, DestroyingARecordZeroesThePasswordBeforeFreeingIt) {
  TestAllocator alloc;
  FreeWatch watch;
  watch.Attach(alloc);
  { ProxyInfo p = MakeProxy(alloc); }
  ASSERT_EQ(watch.zeroed.size(), 1u);
  EXPECT_TRUE(watch.zeroed[0]);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(ProxyInfoTest, InlinePasswordIsZeroedToo) {
  ProxyInfo p;
  p.password = yra::string16_t(u"pw");
  const char16_t* units = p.password.data();
  p.WipePassword();
  EXPECT_EQ(units[0], 0);
  EXPECT_EQ(units[1], 0);
}

TEST(ProxyInfoTest, PushBackCopiesEveryFieldAndGrowthWipesTheOldRecords) {
  TestAllocator alloc;
  FreeWatch watch;
  watch.Attach(alloc);
  {
    const ProxyInfo p = MakeProxy(alloc);
    ProxyInfoList list;
    list.PushBack(p);
    list.PushBack(p);  // grows: the first record is copied, the old one destroyed
    list.PushBack(p);  // grows again
    ASSERT_EQ(list.size(), 3u);
    const ProxyInfo& q = list[2];
    EXPECT_EQ(std::u16string(q.host.data(), q.host.size()), u"proxy.example.test");
    EXPECT_EQ(q.port, 3128);
    EXPECT_EQ(std::u16string(q.login.data(), q.login.size()), u"user-name-long");
    EXPECT_EQ(std::u16string(q.password.data(), q.password.size()), kSecret);
    EXPECT_EQ(q.auth_type, 1);
    EXPECT_EQ(q.proxy_type, 1);
    EXPECT_EQ(q.password.allocator(), &alloc);
  }
  EXPECT_FALSE(watch.zeroed.empty());
  for (bool z : watch.zeroed) EXPECT_TRUE(z);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(ProxyInfoTest, AssignmentWipesTheReplacedPassword) {
  TestAllocator alloc;
  FreeWatch watch;
  watch.Attach(alloc);
  ProxyInfo target = MakeProxy(alloc);
  ProxyInfo other;
  other.password = yra::string16_t(u"x");
  target = other;
  ASSERT_EQ(watch.zeroed.size(), 1u);
  EXPECT_TRUE(watch.zeroed[0]);
  EXPECT_EQ(std::u16string(target.password.data(), target.password.size()), u"x");
}

}  // namespace
