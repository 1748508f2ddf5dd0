/*
 * Checks how proxy settings are stored, copied out and wiped from memory. Most tests call Set and
 * read the result back through Snapshot or CopyInto, comparing texts as UTF-8. The failure tests
 * start from a stored record and require a throwing Set to leave it as it was. Two tests look at
 * the raw characters a password leaves behind when its owner is destroyed or its value replaced.
 */
#include <zepsdk/proxy_settings.h>

#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/text.h>
#include <yra/to_string.h>

namespace zepsdk {
namespace {

std::string U8(const yra::string16_t& s) { return qm_sdk::ToUtf8(s); }

TEST(ProxySettings, NewRecordHasDefinedValuesAndNoProxy) {
  ProxySettings settings;
  EXPECT_FALSE(settings.IsConfigured());
  const ProxyInfo p = settings.Snapshot();
  EXPECT_EQ(U8(p.host), "");
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(U8(p.login), "");
  EXPECT_EQ(U8(p.password), "");
  EXPECT_EQ(p.auth_type, kProxyAuthAuto);
  EXPECT_EQ(p.proxy_type, 0);
}

TEST(ProxySettings, SetStoresEveryField) {
  ProxySettings settings;
  // The literal is split after the accented letter because a hex escape takes in every hex digit
  // that follows, and the "c" of the next part is one. Its 7 bytes decode to 6 units.
  settings.Set("proxy.example", 3128, "user", "s\xC3\xA9" "cret", kProxyAuthNtlm);
  EXPECT_TRUE(settings.IsConfigured());
  const ProxyInfo p = settings.Snapshot();
  EXPECT_EQ(U8(p.host), "proxy.example");
  EXPECT_EQ(p.port, 3128);
  EXPECT_EQ(U8(p.login), "user");
  EXPECT_EQ(p.password.size(), 6u);  // UTF-8 decoded: one unit for the accented letter
  EXPECT_EQ(U8(p.password), "s\xC3\xA9" "cret");
  EXPECT_EQ(p.auth_type, kProxyAuthNtlm);
  EXPECT_EQ(p.proxy_type, kProxyTypeConfigured);
}

TEST(ProxySettings, NullLoginAndPasswordGiveEmptyTexts) {
  ProxySettings settings;
  settings.Set("h", 1, nullptr, nullptr, kProxyAuthBasic);
  const ProxyInfo p = settings.Snapshot();
  EXPECT_EQ(U8(p.login), "");
  EXPECT_EQ(U8(p.password), "");
  EXPECT_EQ(p.auth_type, kProxyAuthBasic);
}

TEST(ProxySettings, BadAuthenticationTypeChangesNothing) {
  ProxySettings settings;
  settings.Set("old", 80, "old-user", "old-pass", kProxyAuthBasic);
  // The old record is stored once, before the loop, so a field changed by any refused call would
  // also show in the passes after it.
  for (std::int32_t bad : {-1, 3, 99}) {
    try {
      settings.Set("new", 8080, "new-user", "new-pass", bad);
      FAIL() << "no failure for " << bad;
    } catch (const std::bad_cast& e) {
      EXPECT_STREQ(e.what(), "bad cast");
    }
    const ProxyInfo p = settings.Snapshot();
    EXPECT_EQ(U8(p.host), "old");
    EXPECT_EQ(p.port, 80);
    EXPECT_EQ(U8(p.login), "old-user");
    EXPECT_EQ(U8(p.password), "old-pass");
    EXPECT_EQ(p.auth_type, kProxyAuthBasic);
  }
  ProxySettings fresh;
  EXPECT_THROW(fresh.Set("h", 1, "u", "p", 7), std::bad_cast);
  EXPECT_FALSE(fresh.IsConfigured());
}

TEST(ProxySettings, UndecodableCredentialsAreNeverShown) {
  ProxySettings settings;
  settings.Set("keep", 1, "u", "p", kProxyAuthAuto);
  for (int which = 0; which < 2; ++which) {
    // Pass 0 breaks the login and pass 1 the password, each with the other valid. The byte 0xFF
    // cannot occur in UTF-8, so decoding fails, and the readable rest of the text must not reach
    // the description.
    const char* login = which == 0 ? "\xFF" "secret-login" : "u";
    const char* password = which == 1 ? "\xFF" "secret-pass" : "p";
    try {
      settings.Set("h", 2, login, password, kProxyAuthAuto);
      FAIL();
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
      const std::string text = qm_sdk::ToUtf8(e.GetDescription());
      EXPECT_NE(text.find("<hidden>"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_EQ(U8(settings.Snapshot().host), "keep");
  }
}

TEST(ProxySettings, CredentialsWipeThePasswordWhenDestroyed) {
  // The object is built in storage owned by the test, so its bytes can still be examined after the
  // destructor has run.
  alignas(ProxyCredentials) unsigned char storage[sizeof(ProxyCredentials)];
  auto* credentials = new (storage) ProxyCredentials();
  credentials->password = u"pw";  // short enough to live inside the object
  const char16_t* units = credentials->password.data();
  // The offset below means something only if the characters lie inside the storage. Were they on
  // the heap, the later copy would read the wrong place.
  ASSERT_GE(reinterpret_cast<const unsigned char*>(units), storage);
  ASSERT_LT(reinterpret_cast<const unsigned char*>(units), storage + sizeof storage);
  // Taken before the destructor call, since the string may not be asked for its data afterwards.
  const std::ptrdiff_t at = reinterpret_cast<const unsigned char*>(units) - storage;
  credentials->~ProxyCredentials();
  char16_t after[2];
  std::memcpy(after, storage + at, sizeof after);
  EXPECT_EQ(after[0], 0);
  EXPECT_EQ(after[1], 0);
}

TEST(ProxySettings, ReplacedPasswordIsWipedBeforeItGoes) {
  // One password of 2 units and one of 35, to cover text kept inside the string object as well as
  // text on the heap.
  for (const char16_t* old : {u"pw", u"a-password-long-enough-for-the-heap"}) {
    yra::string16_t held(old);
    yra::string16_t replacement(u"new");
    // Read before the call, which gives the held string its new value.
    const std::size_t oldSize = held.size();
    ReplacePassword(held, replacement);
    EXPECT_EQ(qm_sdk::ToUtf8(held), "new");
    // What the caller frees next is the old password's storage, zeroed.
    ASSERT_EQ(replacement.size(), oldSize);
    for (std::size_t i = 0; i < replacement.size(); ++i) EXPECT_EQ(replacement.data()[i], 0) << i;
  }
}

TEST(ProxySettings, CopyIntoOverwritesARecord) {
  ProxySettings settings;
  settings.Set("h", 9, "l", "p", kProxyAuthNtlm);
  ProxyInfo record;
  record.host = u"other";
  // Longer than the new password "p", so any leftover characters would show in the comparison.
  record.password = u"previous-password-long-enough";
  settings.CopyInto(record);
  EXPECT_EQ(U8(record.host), "h");
  EXPECT_EQ(U8(record.password), "p");
  EXPECT_EQ(record.port, 9);
  EXPECT_EQ(record.proxy_type, 1);
}

}  // namespace
}  // namespace zepsdk
