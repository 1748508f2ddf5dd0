/*
 * Exercises the platform registry through its public calls: creating, opening, enumerating,
 * querying and deleting, then access rights, the 32-bit and 64-bit views, injected errors, the
 * backing file and concurrent writers. The registry is process-wide state, so the fixture resets
 * it around every test and the tests can share the predefined root keys. Tests get handles from
 * CreateKey or OpenKey, act through them and compare result codes. Size arguments go in as the
 * buffer's capacity and come back as the length used or needed, so what an earlier call left in
 * them matters to the next one.
 */
#include <platform/registry.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace reg = platform::registry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Resetting on both sides means a test cut short by a failed ASSERT leaves no keys or open
  // handles for the next one.
  void SetUp() override { reg::ResetForTests(); }
  void TearDown() override { reg::ResetForTests(); }

  // Creates or opens the key and hands the caller a handle to close. It checks with EXPECT because
  // gtest's ASSERT macros need a function returning void; after a failure the test therefore goes
  // on with whatever the call left in the handle, which starts as 0.
  reg::HKEY Create(reg::HKEY parent, const char* path, std::uint32_t access = reg::kKeyAllAccess) {
    reg::HKEY key = 0;
    EXPECT_EQ(reg::CreateKey(parent, path, access, &key, nullptr), reg::kOk) << path;
    return key;
  }
  static std::vector<std::uint8_t> Bytes(const char* text, std::size_t n) {
    return std::vector<std::uint8_t>(text, text + n);
  }
};

TEST_F(RegistryTest, KeysAreCaseInsensitiveCasePreservingAndMultiLevel) {
  std::uint32_t disposition = 0;
  reg::HKEY key = 0;
  ASSERT_EQ(reg::CreateKey(reg::kHkeyLocalMachine, "Software\\Vendor\\Product", reg::kKeyAllAccess, &key,
                           &disposition),
            reg::kOk);
  EXPECT_EQ(disposition, reg::kCreatedNewKey);
  reg::HKEY again = 0;
  // The same path in other letter case has to find the existing key, which the disposition
  // reports; a second tree would show up as a newly created key.
  ASSERT_EQ(reg::CreateKey(reg::kHkeyLocalMachine, "SOFTWARE\\vendor\\PRODUCT", reg::kKeyAllAccess, &again,
                           &disposition),
            reg::kOk);
  EXPECT_EQ(disposition, reg::kOpenedExistingKey);

  reg::HKEY soft = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "software", reg::kKeyAllAccess, &soft), reg::kOk);
  char name[64];
  std::uint32_t length = sizeof(name);
  // The name comes back as first created, "Vendor", although the later call spelled it "vendor".
  ASSERT_EQ(reg::EnumKey(soft, 0, name, &length), reg::kOk);
  EXPECT_STREQ(name, "Vendor");
  // The length went in as 64, the capacity, and comes out without the terminating zero: 6 for
  // "Vendor".
  EXPECT_EQ(length, 6u);

  reg::HKEY missing = 0;
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\Other", reg::kKeyAllAccess, &missing),
            reg::kFileNotFound);
  // The key was made under the local machine root only; the current user root is a tree of its
  // own.
  EXPECT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Software", reg::kKeyAllAccess, &missing), reg::kFileNotFound);
  // Two of these handles denote the same key, yet each one is closed separately, and closing one
  // does not invalidate the other.
  for (reg::HKEY k : {key, again, soft}) EXPECT_EQ(reg::CloseKey(k), reg::kOk);
  EXPECT_EQ(reg::CloseKey(key), reg::kInvalidHandle);
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderValuesInSettingOrder) {
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Order");
  for (const char* n : {"delta", "Alpha", "charlie", "Bravo"}) reg::CloseKey(Create(key, n));
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    char name[32];
    // Set anew in each round because EnumKey overwrites it with the name's length. Left at 5 after
    // "Bravo", it would be too small for "charlie".
    std::uint32_t length = sizeof(name);
    const std::uint32_t e = reg::EnumKey(key, i, name, &length);
    if (e == reg::kNoMoreItems) break;
    ASSERT_EQ(e, reg::kOk);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));

  const std::uint32_t one = 1;
  for (const char* n : {"z", "a", "m"}) {
    ASSERT_EQ(reg::SetValue(key, n, reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&one), 4), reg::kOk);
  }
  // "Z" matches the existing "z", so this overwrites that value. It keeps its first place and its
  // first spelling, and the count below stays at 3 rather than 4.
  ASSERT_EQ(reg::SetValue(key, "Z", reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&one), 4), reg::kOk);
  std::vector<std::string> values;
  for (std::uint32_t i = 0;; ++i) {
    char name[32];
    std::uint32_t length = sizeof(name);
    // Null pointers for type, data and data size ask for the name alone.
    const std::uint32_t e = reg::EnumValue(key, i, name, &length, nullptr, nullptr, nullptr);
    if (e == reg::kNoMoreItems) break;
    ASSERT_EQ(e, reg::kOk);
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  std::uint32_t subKeys = 0, valueCount = 0;
  ASSERT_EQ(reg::QueryInfoKey(key, &subKeys, &valueCount), reg::kOk);
  EXPECT_EQ(subKeys, 4u);
  EXPECT_EQ(valueCount, 3u);

  // Three bytes cannot hold "Alpha", the first subkey in name order, so the call must report the
  // shortage instead of cutting the name.
  char small[3];
  std::uint32_t length = sizeof(small);
  EXPECT_EQ(reg::EnumKey(key, 0, small, &length), reg::kMoreData);
  reg::CloseKey(key);
}

TEST_F(RegistryTest, StringsAreKeptAsUtf16AndSizesFollowTheProtocol) {
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Strings");
  // The last letter takes two bytes in UTF-8 but a single UTF-16 unit, so the two forms differ in
  // length: 3 + 2 + 1 = 6 bytes here, and 4 + 1 = 5 units in the wide form.
  const char narrow[] = "caf\xC3\xA9";  // with its zero: 6 bytes
  ASSERT_EQ(reg::SetValue(key, "s", reg::kRegSz, reinterpret_cast<const std::uint8_t*>(narrow), 6), reg::kOk);

  std::uint32_t type = 0, size = 0;
  // A null buffer only asks for the size. The value is also looked up as "S" to show that value
  // names ignore case.
  ASSERT_EQ(reg::QueryValueW(key, u"S", &type, nullptr, &size), reg::kOk);
  EXPECT_EQ(type, reg::kRegSz);
  EXPECT_EQ(size, 10u);  // five units
  std::uint8_t wide[10];
  // A capacity of 4 is too small for the 10 bytes; the call fails but still writes the size needed
  // into the variable.
  std::uint32_t small = 4;
  EXPECT_EQ(reg::QueryValueW(key, u"s", &type, wide, &small), reg::kMoreData);
  EXPECT_EQ(small, 10u);
  ASSERT_EQ(reg::QueryValueW(key, u"s", &type, wide, &size), reg::kOk);
  // UTF-16 with the low byte first: the accented letter is 0x00E9, stored as E9 00, and the last
  // pair is the terminating zero.
  const std::uint8_t expected[10] = {'c', 0, 'a', 0, 'f', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(wide, expected, 10), 0);

  // The narrow query converts back from UTF-16, so both the size and the bytes must match what was
  // set.
  ASSERT_EQ(reg::QueryValue(key, "s", &type, nullptr, &size), reg::kOk);
  EXPECT_EQ(size, 6u);
  char back[6];
  ASSERT_EQ(reg::QueryValue(key, "s", &type, reinterpret_cast<std::uint8_t*>(back), &size), reg::kOk);
  EXPECT_EQ(std::memcmp(back, narrow, 6), 0);
  reg::CloseKey(key);
}

TEST_F(RegistryTest, NumbersBinaryAndUnknownTypesKeepTheirBytes) {
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Typed");
  // All eight bytes differ, so a swapped or lost byte would show in the comparison.
  const std::uint64_t q = 0x0102030405060708ull;
  ASSERT_EQ(reg::SetValue(key, "q", reg::kRegQword, reinterpret_cast<const std::uint8_t*>(&q), 8), reg::kOk);
  const std::uint8_t odd[3] = {9, 8, 7};
  ASSERT_EQ(reg::SetValue(key, "x", 0x1234, odd, 3), reg::kOk);
  // A null pointer is accepted when the length is 0; the value then exists with no data, unlike
  // "nothing" below, which is not found.
  ASSERT_EQ(reg::SetValue(key, "empty", reg::kRegBinary, nullptr, 0), reg::kOk);
  std::uint32_t type = 0;
  std::uint8_t data[8] = {};
  std::uint32_t size = sizeof(data);
  ASSERT_EQ(reg::QueryValue(key, "x", &type, data, &size), reg::kOk);
  EXPECT_EQ(type, 0x1234u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[2], 7);
  // The previous query left 3 here, which would be too little for the 8-byte number.
  size = 8;
  ASSERT_EQ(reg::QueryValue(key, "Q", &type, data, &size), reg::kOk);
  EXPECT_EQ(type, reg::kRegQword);
  std::uint64_t back = 0;
  std::memcpy(&back, data, 8);
  EXPECT_EQ(back, q);
  size = 8;
  ASSERT_EQ(reg::QueryValue(key, "empty", &type, data, &size), reg::kOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(reg::QueryValue(key, "nothing", &type, data, &size), reg::kFileNotFound);
  EXPECT_EQ(reg::DeleteValue(key, "x"), reg::kOk);
  EXPECT_EQ(reg::DeleteValue(key, "x"), reg::kFileNotFound);
  reg::CloseKey(key);
}

TEST_F(RegistryTest, DeletionRefusesKeysWithSubkeysAndInvalidatesHandles) {
  // One call creates both levels, and the handle it returns is for the lower one, Inner, not for
  // Del.
  reg::HKEY top = Create(reg::kHkeyCurrentUser, "Del\\Inner");
  reg::HKEY del = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Del", reg::kKeyAllAccess, &del), reg::kOk);
  EXPECT_EQ(reg::DeleteKey(reg::kHkeyCurrentUser, "Del", 0), reg::kAccessDenied);
  // Deletion goes ahead although a handle to Inner is still open. From here on that handle reports
  // kKeyDeleted, while looking the key up by name gives kFileNotFound.
  ASSERT_EQ(reg::DeleteKey(del, "inner", 0), reg::kOk);
  std::uint32_t count = 0;
  EXPECT_EQ(reg::QueryInfoKey(top, &count, nullptr), reg::kKeyDeleted);
  EXPECT_EQ(reg::SetValue(top, "v", reg::kRegBinary, nullptr, 0), reg::kKeyDeleted);
  EXPECT_EQ(reg::DeleteKey(del, "inner", 0), reg::kFileNotFound);
  ASSERT_EQ(reg::DeleteKey(reg::kHkeyCurrentUser, "Del", 0), reg::kOk);
  EXPECT_EQ(reg::QueryInfoKey(del, &count, nullptr), reg::kKeyDeleted);
  // A handle to a deleted key still occupies its place and has to be closed, which succeeds.
  EXPECT_EQ(reg::CloseKey(top), reg::kOk);
  EXPECT_EQ(reg::CloseKey(del), reg::kOk);
}

TEST_F(RegistryTest, HandlesKeepTheirAccessRights) {
  reg::CloseKey(Create(reg::kHkeyLocalMachine, "Rights\\Sub"));
  reg::HKEY readOnly = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Rights", reg::kKeyQueryValue, &readOnly), reg::kOk);
  const std::uint32_t one = 1;
  EXPECT_EQ(reg::SetValue(readOnly, "v", reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&one), 4),
            reg::kAccessDenied);
  char name[16];
  std::uint32_t length = sizeof(name);
  // Listing subkeys needs a right of its own; the right to query values does not include it.
  EXPECT_EQ(reg::EnumKey(readOnly, 0, name, &length), reg::kAccessDenied);
  reg::HKEY child = 0;
  EXPECT_EQ(reg::CreateKey(readOnly, "New", reg::kKeyAllAccess, &child, nullptr), reg::kAccessDenied);
  reg::HKEY writeOnly = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Rights", reg::kKeySetValue, &writeOnly), reg::kOk);
  EXPECT_EQ(reg::SetValue(writeOnly, "v", reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&one), 4),
            reg::kOk);
  std::uint32_t size = 4;
  std::uint32_t value = 0;
  EXPECT_EQ(reg::QueryValue(writeOnly, "v", nullptr, reinterpret_cast<std::uint8_t*>(&value), &size),
            reg::kAccessDenied);
  // Rights belong to the handle, not to the key: this handle reads the value that the other one
  // could write but not read back.
  EXPECT_EQ(reg::QueryValue(readOnly, "v", nullptr, reinterpret_cast<std::uint8_t*>(&value), &size), reg::kOk);
  EXPECT_EQ(value, 1u);
  reg::CloseKey(readOnly);
  reg::CloseKey(writeOnly);
}

TEST_F(RegistryTest, ViewsAreSeparateTrees) {
  reg::CloseKey(Create(reg::kHkeyLocalMachine, "Software\\Only64", reg::kKeyAllAccess | reg::kKeyWow64_64Key));
  reg::CloseKey(Create(reg::kHkeyLocalMachine, "Software\\Only32", reg::kKeyAllAccess | reg::kKeyWow64_32Key));
  reg::HKEY k = 0;
  // Without a view flag the 64-bit tree is used, so this finds Only64 and the next call misses
  // Only32.
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\Only64", reg::kKeyAllAccess, &k), reg::kOk);
  reg::CloseKey(k);
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\Only32", reg::kKeyAllAccess, &k), reg::kFileNotFound);
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\Only64", reg::kKeyAllAccess | reg::kKeyWow64_32Key, &k),
            reg::kFileNotFound);
  reg::HKEY soft32 = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software", reg::kKeyAllAccess | reg::kKeyWow64_32Key, &soft32),
            reg::kOk);
  // No flag is given here, so the lookup stays in the view that the parent handle was opened with.
  EXPECT_EQ(reg::OpenKey(soft32, "Only32", reg::kKeyAllAccess, &k), reg::kOk);
  reg::CloseKey(k);
  // Below a 32-bit handle, naming the 64-bit view switches trees.
  EXPECT_EQ(reg::OpenKey(soft32, "Only64", reg::kKeyAllAccess | reg::kKeyWow64_64Key, &k), reg::kOk);
  reg::CloseKey(k);
  reg::CloseKey(soft32);
}

TEST_F(RegistryTest, InjectedErrorsHitOnlyTheirCall) {
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Inject");
  reg::InjectError(reg::Call::kOpenKey, reg::kAccessDenied);
  reg::HKEY k = 0;
  // The key exists and its handle is open, so the refusal can only come from the injected error.
  // CreateKey on the same path, next, must not be affected.
  EXPECT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Inject", reg::kKeyAllAccess, &k), reg::kAccessDenied);
  EXPECT_EQ(reg::CreateKey(reg::kHkeyCurrentUser, "Inject", reg::kKeyAllAccess, &k, nullptr), reg::kOk);
  reg::CloseKey(k);
  // An error of 0 removes the injection.
  reg::InjectError(reg::Call::kOpenKey, 0);
  EXPECT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Inject", reg::kKeyAllAccess, &k), reg::kOk);
  reg::CloseKey(k);
  reg::CloseKey(key);
}

TEST_F(RegistryTest, BackingFileSurvivesAReload) {
  char path[] = "/tmp/zep-registry-XXXXXX";
  // mkstemp replaces the X's in place, which is why the path is a writable array. Only the unique
  // name is wanted: the file is closed and removed, so the registry starts with a path where no
  // file exists.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(path);
  ASSERT_EQ(reg::SetBackingFile(path), reg::kOk);
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Saved\\Deep");
  const std::uint32_t seven = 7;
  ASSERT_EQ(reg::SetValue(key, "n", reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&seven), 4), reg::kOk);
  reg::CloseKey(key);
  reg::CloseKey(Create(reg::kHkeyCurrentUser, "Saved\\x32", reg::kKeyAllAccess | reg::kKeyWow64_32Key));

  ASSERT_EQ(reg::SetBackingFile(""), reg::kOk);  // memory only, empty
  reg::HKEY k = 0;
  // Shows that the keys have left memory, so finding them after the next SetBackingFile proves
  // they were read from the file.
  EXPECT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Saved\\Deep", reg::kKeyAllAccess, &k), reg::kFileNotFound);

  ASSERT_EQ(reg::SetBackingFile(path), reg::kOk);
  ASSERT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "saved\\deep", reg::kKeyAllAccess, &k), reg::kOk);
  std::uint32_t value = 0, size = 4, type = 0;
  ASSERT_EQ(reg::QueryValue(k, "n", &type, reinterpret_cast<std::uint8_t*>(&value), &size), reg::kOk);
  EXPECT_EQ(value, 7u);
  reg::CloseKey(k);
  // The view a key belongs to has to survive the reload as well.
  EXPECT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Saved\\x32", reg::kKeyAllAccess | reg::kKeyWow64_32Key, &k),
            reg::kOk);
  reg::CloseKey(k);

  // A damaged file is refused and leaves an empty registry.
  reg::ResetForTests();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "ZREG001\n\x05";
  }
  EXPECT_EQ(reg::SetBackingFile(path), 13u);
  std::remove(path);
}

TEST_F(RegistryTest, ConcurrentWritersOnOneKey) {
  reg::HKEY key = Create(reg::kHkeyCurrentUser, "Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([key, t] {
      for (std::uint32_t i = 0; i < 200; ++i) {
        // The thread number keeps the threads' names apart, and i % 10 makes each thread reuse ten
        // names, writing each 20 times. That gives 4 * 10 = 40 distinct names, the count expected
        // below for both values and subkeys.
        const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i % 10);
        reg::SetValue(key, name.c_str(), reg::kRegDword, reinterpret_cast<const std::uint8_t*>(&i), 4);
        reg::HKEY sub = 0;
        if (reg::CreateKey(key, name.c_str(), reg::kKeyAllAccess, &sub, nullptr) == reg::kOk) reg::CloseKey(sub);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::uint32_t subKeys = 0, values = 0;
  ASSERT_EQ(reg::QueryInfoKey(key, &subKeys, &values), reg::kOk);
  EXPECT_EQ(subKeys, 40u);
  EXPECT_EQ(values, 40u);
  reg::CloseKey(key);
}

}  // namespace
