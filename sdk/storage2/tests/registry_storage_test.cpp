/*
 * Checks storage nodes that live in registry keys. The factory turns a path into an IStorage, and
 * the tests write through it and read the raw value with platform calls, or plant raw values and
 * read them through the storage, so each direction is checked on its own. The registry is reset
 * before and after each test. Tests that inject a platform error set it back to 0 before they go
 * on. Many failures are expected as Win32 codes wrapped by ResultFromWin32Error.
 */
#include <storage/registry_storage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <platform/registry.h>
#include <storage/storage_serializer.h>
#include <yra/ref_ptr.h>
#include <yra/update_info.h>

#include "test_records.h"

namespace {

using namespace storage_test;
namespace reg = platform::registry;
using yra::IStorage;
using yra::StorageValue;

class RegistryStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ASSERT_EQ(storage::CreateRegistryStorageFactory(&locator, storage::kIidRegistryStorageFactory2, factory.put_void()),
              0);
  }
  // Storages opened in a test body are locals and are gone by now, so once the factory is released
  // the allocator must have nothing live.
  void TearDown() override {
    factory.reset();
    reg::ResetForTests();
    EXPECT_EQ(locator.allocator.Live(), 0);
  }
  // With a result pointer the caller judges the outcome; without one, a failure is reported here
  // together with the path.
  yra::ref_ptr<IStorage> Open(const char* path, bool create = true, yra::result_t* result = nullptr) {
    yra::ref_ptr<IStorage> s;
    const yra::result_t r = factory->Open(path, s.put(), create);
    if (result) *result = r;
    else EXPECT_EQ(r, 0) << path;
    return s;
  }
  // The raw registry value as the platform keeps it.
  std::uint32_t Raw(const char* path, const char* name, std::uint32_t* type, std::vector<std::uint8_t>* data,
                    std::uint32_t access = reg::kKeyQueryValue) {
    // Searches below the current user hive only, so callers give the path without a hive prefix.
    reg::HKEY key = 0;
    std::uint32_t e = reg::OpenKey(reg::kHkeyCurrentUser, path, access, &key);
    if (e) return e;
    // The first query passes no buffer and only learns the size; data is then resized to it and
    // the second query copies the bytes. The key is closed whether or not a query failed.
    std::uint32_t size = 0;
    e = reg::QueryValue(key, name, type, nullptr, &size);
    if (e == 0) {
      data->resize(size);
      e = reg::QueryValue(key, name, type, data->data(), &size);
    }
    reg::CloseKey(key);
    return e;
  }
  // GetName takes the capacity in size and returns the length without the terminator. The
  // size-only calls of GetNodeName and GetValueName tested below count the terminator.
  std::string Name(IStorage* s) {
    char name[64];
    std::uint32_t size = sizeof(name);
    EXPECT_EQ(s->GetName(name, &size), 0);
    return std::string(name, size);
  }

  TestLocator locator;
  yra::ref_ptr<storage::IRegistryStorageFactory> factory;
};

TEST_F(RegistryStorageTest, PathForms) {
  auto made = Open("HKLM\\Software\\Vendor");
  // The four spellings must reach one key: short or long hive name, either letter case, with a
  // leading backslash, or with no separator after the hive. The single child "Vendor" identifies
  // it.
  for (const char* path : {"HKLM\\Software", "\\hklm\\Software", "hklmSoftware", "HKEY_LOCAL_MACHINE\\software"}) {
    yra::result_t r = 0;
    auto s = Open(path, false, &r);
    ASSERT_EQ(r, 0) << path;
    std::uint32_t count = 0;
    ASSERT_EQ(s->GetNodesCount(&count), 0);
    EXPECT_EQ(count, 1u) << path;
  }
  yra::result_t r = 0;
  Open("hkxx\\Software", false, &r);
  EXPECT_EQ(r, yra::kInvalidArgument);
  Open("hkcu\\Missing", false, &r);
  EXPECT_EQ(r, yra::kPlatformPathNotFound);
  // Neither an unknown hive nor a missing key is traced, in contrast to the refused opens in
  // RefusedOpenIsTraced.
  EXPECT_TRUE(locator.tracer.Lines().empty());
  // The name is the whole path below the hive, not just its last part.
  EXPECT_EQ(Name(made.get()), "Software\\Vendor");
}

TEST_F(RegistryStorageTest, ModesPickViewsAndRights) {
  const std::uint8_t modes[] = {1, 2, 3};
  yra::ref_ptr<IStorage> views[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(factory->OpenWithMode("hklm\\Software\\V", &modes[i], true, views[i].put()), 0);
  // Creating the key once per mode must have put it in both the 64-bit and the 32-bit view, which
  // these two opens confirm.
  reg::HKEY k = 0;
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\V", reg::kKeyWow64_64Key, &k), 0u);
  reg::CloseKey(k);
  EXPECT_EQ(reg::OpenKey(reg::kHkeyLocalMachine, "Software\\V", reg::kKeyWow64_32Key, &k), 0u);
  reg::CloseKey(k);
  // Mode 3 opens an existing key with no rights at all.
  ASSERT_EQ(factory->OpenWithMode("hklm\\Software\\V", &modes[2], false, views[2].put()), 0);
  std::uint32_t count = 0;
  // The open itself succeeds; the missing rights show at the first query, as error 5 (access
  // denied).
  EXPECT_EQ(views[2]->GetValuesCount(&count), yra::ResultFromWin32Error(5));
  // 0x2001F is KEY_READ (0x20019) combined with KEY_WRITE (0x20006), and 0x100 selects the 64-bit
  // view.
  EXPECT_EQ(storage::RegistryAccessMask(0x7D), 0x2001Fu | 0x100u);
  const std::uint32_t flags = storage::kRegistryQuery;
  yra::ref_ptr<IStorage> readOnly;
  ASSERT_EQ(factory->OpenWithFlags("hklm\\Software\\V", &flags, false, readOnly.put()), 0);
  const StorageValue v = [] {
    StorageValue s;
    s.Set<StorageValue::kUInt32>(1);
    return s;
  }();
  // The key was opened with the query flag alone, so the write is denied although the key exists.
  EXPECT_EQ(readOnly->SetValue("x", &v, nullptr), yra::ResultFromWin32Error(5));
}

TEST_F(RegistryStorageTest, RefusedOpenIsTraced) {
  reg::InjectError(reg::Call::kOpenKey, 5);
  yra::result_t r = 0;
  Open("hkcu\\Software", false, &r);
  EXPECT_EQ(r, yra::ResultFromWin32Error(5));
  // Error 2 (file not found) sends an open with create set on to the create call, where the
  // injected 5 is then met.
  reg::InjectError(reg::Call::kOpenKey, 2);
  reg::InjectError(reg::Call::kCreateKey, 5);
  Open("hkcu\\Software", true, &r);
  reg::InjectError(reg::Call::kOpenKey, 0);
  reg::InjectError(reg::Call::kCreateKey, 0);
  const auto lines = locator.tracer.Lines();
  // Only the two refusals with 5 leave a line; the injected 2 is not traced.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "regs\tcannot open registry key: 5");
  EXPECT_EQ(lines[1], "regs\tcannot create registry key: 5");
}

TEST_F(RegistryStorageTest, WrittenRegistryTypes) {
  auto s = Open("hkcu\\Types");
  StorageValue v;
  // The integers of up to 32 bits are widened to a DWORD with their sign: int8 -1 gives FF FF FF
  // FF, int16 -2 gives FE FF FF FF, while uint8 255 gives FF 00 00 00. The 64-bit integer and the
  // date take a QWORD, the double goes in as binary. Both string kinds are kept as UTF-8 with a
  // terminator, so U+00E9 is stored as C3 A9 00.
  const struct {
    const char* name;
    void (*set)(StorageValue&);
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  } table[] = {
      {"bool", [](StorageValue& x) { x.Set<StorageValue::kBool>(true); }, reg::kRegDword, {1, 0, 0, 0}},
      {"i8", [](StorageValue& x) { x.Set<StorageValue::kInt8>(-1); }, reg::kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"u8", [](StorageValue& x) { x.Set<StorageValue::kUInt8>(255); }, reg::kRegDword, {0xFF, 0, 0, 0}},
      {"i16", [](StorageValue& x) { x.Set<StorageValue::kInt16>(-2); }, reg::kRegDword, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"u32", [](StorageValue& x) { x.Set<StorageValue::kUInt32>(0x01020304); }, reg::kRegDword, {4, 3, 2, 1}},
      {"i64", [](StorageValue& x) { x.Set<StorageValue::kInt64>(-1); }, reg::kRegQword,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"when", [](StorageValue& x) { x.Set<StorageValue::kDateTime>(0x0102); }, reg::kRegQword, {2, 1, 0, 0, 0, 0, 0, 0}},
      {"real", [](StorageValue& x) { x.Set<StorageValue::kDouble>(1.0); }, reg::kRegBinary,
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"text", [](StorageValue& x) { x.Set<StorageValue::kString>(yra::string8_t("ab")); }, reg::kRegSz,
       {'a', 'b', 0}},
      {"wide", [](StorageValue& x) { x.Set<StorageValue::kWideString>(yra::string16_t(u"\u00E9")); }, reg::kRegSz,
       {0xC3, 0xA9, 0}},
      {"blob", [](StorageValue& x) {
         yra::ByteVector b;
         b.append(reinterpret_cast<const std::uint8_t*>("\x01\x02"), 2);
         x.Set<StorageValue::kByteVector>(b);
       },
       reg::kRegBinary, {1, 2}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // One v serves all rows, so each Set has to replace the type left by the row before.
    row.set(v);
    ASSERT_EQ(s->SetValue(row.name, &v, nullptr), 0);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(Raw("Types", row.name, &type, &data), 0u);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(data, row.bytes);
  }
  StorageValue object;
  object.AdoptDescribed(yra::DescribedObject{});
  // A described object is accepted but stores nothing, so the count stays at the 11 rows of the
  // table.
  EXPECT_EQ(s->SetValue("object", &object, nullptr), 0);
  std::uint32_t count = 0;
  ASSERT_EQ(s->GetValuesCount(&count), 0);
  EXPECT_EQ(count, 11u);
  StorageValue empty;
  // An empty value is accepted only for a name that exists: "missing" gives path-not-found, "bool"
  // succeeds.
  EXPECT_EQ(s->SetValue("missing", &empty, nullptr), yra::kPlatformPathNotFound);
  EXPECT_EQ(s->SetValue("bool", &empty, nullptr), 0);
}

TEST_F(RegistryStorageTest, TypedReadsAndTypeDetection) {
  auto s = Open("hkcu\\Read");
  reg::HKEY key = 0;
  ASSERT_EQ(reg::OpenKey(reg::kHkeyCurrentUser, "Read", reg::kKeyAllAccess, &key), 0u);
  // Plants values behind the storage's back. The order matters, because the reads by position
  // below expect "dword" at index 2 and "qword" at index 3. Text sizes include the terminator, so
  // "42" has 3. A failed ASSERT_EQ leaves only the lambda, not the test.
  auto set = [key](const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
    ASSERT_EQ(reg::SetValue(key, name, type, static_cast<const std::uint8_t*>(data), size), 0u);
  };
  set("num", reg::kRegSz, "42", 3);
  set("bad", reg::kRegSz, "x1", 3);
  const std::uint32_t dword = 7;
  set("dword", reg::kRegDword, &dword, 4);
  const std::int64_t qword = -9;
  set("qword", reg::kRegQword, &qword, 8);
  set("expand", reg::kRegExpandSz, "%PATH%", 7);
  set("short", reg::kRegBinary, "\x05", 1);
  set("odd", 0x99, "\x01\x02", 2);
  reg::CloseKey(key);

  StorageValue v;
  // The type emplaced before a read is the type GetValue converts to, so the text "42" arrives as
  // the integer 42.
  v.Emplace<StorageValue::kInt32>();
  ASSERT_EQ(s->GetValue("num", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kInt32>(), 42);
  EXPECT_EQ(s->GetValue("bad", &v, nullptr), yra::ResultFromWin32Error(13));
  // For a value with a set type a missing name is file-not-found; the untyped read of "missing"
  // below gives path-not-found instead.
  EXPECT_EQ(s->GetValue("missing", &v, nullptr), yra::kPlatformFileNotFound);
  v.Emplace<StorageValue::kUInt16>();
  // The stored value is one byte, 05, but the target has two; the result 5 requires the high byte
  // to be zero.
  ASSERT_EQ(s->GetValue("short", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt16>(), 5);
  std::int64_t target = 0;
  // The read writes through to target, and the value stays a reference afterwards, as the tag
  // check shows.
  v.SetReference<StorageValue::kInt64>(&target);
  ASSERT_EQ(s->GetValue("qword", &v, nullptr), 0);
  EXPECT_EQ(target, -9);
  EXPECT_EQ(v.tag(), StorageValue::kInt64 | StorageValue::kRefFlag);
  v.Emplace<StorageValue::kString>();
  ASSERT_EQ(s->GetValue("dword", &v, nullptr), 0);
  EXPECT_EQ(std::string(v.Get<StorageValue::kString>()->c_str()), "7");
  v.Emplace<StorageValue::kWideString>();
  ASSERT_EQ(s->GetValue("qword", &v, nullptr), 0);
  EXPECT_TRUE(v.Get<StorageValue::kWideString>()->view() == std::u16string_view(u"-9"));
  // Registry type 0x99 cannot be converted to the wanted string. The untyped read below succeeds
  // on the same value and leaves the tag at 0.
  EXPECT_EQ(s->GetValue("odd", &v, nullptr), yra::ResultFromWin32Error(12));

  // An empty value lets GetValue choose the type from the registry: a DWORD becomes unsigned
  // 32-bit, a QWORD signed 64-bit, binary a byte vector, and expandable text a wide string with
  // %PATH% left as it is. Reset is needed between reads, since a type left over from the last one
  // would count as the wanted type.
  StorageValue detected;
  ASSERT_EQ(s->GetValue("dword", &detected, nullptr), 0);
  EXPECT_EQ(detected.tag(), StorageValue::kUInt32);
  detected.Reset();
  ASSERT_EQ(s->GetValue("qword", &detected, nullptr), 0);
  EXPECT_EQ(detected.tag(), StorageValue::kInt64);
  detected.Reset();
  ASSERT_EQ(s->GetValue("expand", &detected, nullptr), 0);
  ASSERT_EQ(detected.tag(), StorageValue::kWideString);
  EXPECT_TRUE(detected.Get<StorageValue::kWideString>()->view() == std::u16string_view(u"%PATH%"));
  detected.Reset();
  ASSERT_EQ(s->GetValue("short", &detected, nullptr), 0);
  EXPECT_EQ(detected.tag(), StorageValue::kByteVector);
  detected.Reset();
  ASSERT_EQ(s->GetValue("odd", &detected, nullptr), 0);
  EXPECT_EQ(detected.tag(), 0u);
  StorageValue none;
  EXPECT_EQ(s->GetValue("missing", &none, nullptr), yra::kPlatformPathNotFound);

  std::uint8_t small[1];
  v.Set<StorageValue::kByteRange>(yra::ByteRange{small, small + 1});
  // The caller's range is not enlarged: it has room for one byte and the QWORD needs eight.
  EXPECT_EQ(s->GetValue("qword", &v, nullptr), yra::ResultFromWin32Error(8));
  EXPECT_EQ(s->GetValue(nullptr, &v, nullptr), yra::kUnknownException);

  // Values by position.
  v.Emplace<StorageValue::kUInt32>();
  ASSERT_EQ(s->GetValueAt(2, &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt32>(), 7u);
  EXPECT_EQ(s->GetValueAt(50, &v, nullptr), yra::kUnspecifiedError);
  char name[8];
  std::uint32_t size = 0;
  // A real buffer of size 0 is an error, while a null buffer asks for the size: "qword" needs 5
  // characters and a terminator, 6 in all.
  EXPECT_EQ(s->GetValueName(0, name, &size), yra::kUnknownException);
  ASSERT_EQ(s->GetValueName(3, nullptr, &size), 0);
  EXPECT_EQ(size, 6u);
}

TEST_F(RegistryStorageTest, NodesAndRecursiveRemoval) {
  auto root = Open("hkcu\\Tree");
  yra::ref_ptr<IStorage> a, b, c;
  ASSERT_EQ(root->CreateNode("a", a.put()), 0);
  // One call creates both levels, and the new node's name is the full "b\c" relative to the node
  // it was made from.
  ASSERT_EQ(a->CreateNode("b\\c", b.put()), 0);
  ASSERT_EQ(a->CreateNode("d", c.put()), 0);
  EXPECT_EQ(Name(b.get()), "b\\c");
  yra::ref_ptr<IStorage> none;
  EXPECT_EQ(root->CreateNode("", none.put()), yra::kUnknownException);
  EXPECT_EQ(root->GetNode("x", none.put()), yra::kPlatformPathNotFound);
  yra::ref_ptr<IStorage> first;
  ASSERT_EQ(root->GetNode(0u, first.put()), 0);
  EXPECT_EQ(Name(first.get()), "a");
  // "a" is the only child, so index 1 is past the end and Win32 code 259 (no more items) comes
  // through.
  EXPECT_EQ(root->GetNode(1u, none.put()), yra::ResultFromWin32Error(259));
  char name[2];
  std::uint32_t size = 1;
  // The stated size of 1 counts, not the 2 bytes of the array; a one-letter name needs 2 with its
  // terminator, as the size query below confirms.
  EXPECT_EQ(a->GetNodeName(0, name, &size), yra::kBufferTooSmall);
  size = 0;
  ASSERT_EQ(a->GetNodeName(0, nullptr, &size), 0);
  EXPECT_EQ(size, 2u);

  // "a" still contains "b\c" and "d", and storages for all of them are open, yet the removal takes
  // the whole subtree.
  ASSERT_EQ(root->RemoveNode("a"), 0);
  std::uint32_t count = 9;
  ASSERT_EQ(root->GetNodesCount(&count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(root->RemoveNode("a"), yra::kPlatformPathNotFound);
  const auto lines = locator.tracer.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(YRA_SUCCEEDED(_result)),(this->GetNode(name, childNode.Ref())) failed: result = 0x80010103"),
            std::string::npos);
  // rfind starting at position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(lines[0].rfind("source\\registry_storage:", 0), 0u);

  // A failing step stops the removal and is traced with its expression.
  yra::ref_ptr<IStorage> again;
  ASSERT_EQ(root->CreateNode("e\\f", again.put()), 0);
  again.reset();
  // The traced expression shows where this strikes: "e" has been opened and its first child is
  // being fetched. The removal stops there, so "e" is still counted at the end.
  reg::InjectError(reg::Call::kEnumKey, 5);
  EXPECT_EQ(root->RemoveNode("e"), yra::ResultFromWin32Error(5));
  reg::InjectError(reg::Call::kEnumKey, 0);
  EXPECT_NE(locator.tracer.Lines().back().find("childNode->GetNode(0u, childChildNode.Ref())"), std::string::npos);
  ASSERT_EQ(root->GetNodesCount(&count), 0);
  EXPECT_EQ(count, 1u);
}

// Converts a 32-bit number to the text "v=" and decimal digits, and back. A buffer that is too
// small gets the needed size, terminator included, so that the caller can retry: 12 needs 5 bytes.
struct Hex : yra::ValueTextConverter {
  yra::result_t ToText(const StorageValue* value, char* buffer, std::uint32_t* size) override {
    const std::string text = "v=" + std::to_string(*value->Get<StorageValue::kUInt32>());
    if (*size < text.size() + 1) {
      *size = static_cast<std::uint32_t>(text.size() + 1);
      return yra::kBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<std::uint32_t>(text.size() + 1);
    return 0;
  }
  yra::result_t FromText(const char* text, std::uint32_t length, StorageValue* value) override {
    // The length is tested first, so the prefix compare does not run past a short text. atoi
    // ignores the length and relies on the terminator.
    if (length < 3 || std::strncmp(text, "v=", 2) != 0) return yra::kInvalidArgument;
    value->PrepareRead<StorageValue::kUInt32>() = static_cast<std::uint32_t>(std::atoi(text + 2));
    return 0;
  }
};

TEST_F(RegistryStorageTest, ConverterKeepsValuesAsText) {
  auto s = Open("hkcu\\Conv");
  Hex hex;
  StorageValue v;
  v.Set<StorageValue::kUInt32>(12);
  ASSERT_EQ(s->SetValue("n", &v, &hex), 0);
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  ASSERT_EQ(Raw("Conv", "n", &type, &data), 0u);
  EXPECT_EQ(type, reg::kRegSz);
  // The explicit length 5 takes in the literal's zero byte, because the stored value includes the
  // terminator.
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("v=12", 5));
  v.Emplace<StorageValue::kUInt32>();
  ASSERT_EQ(s->GetValue("n", &v, &hex), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt32>(), 12u);
  StorageValue dword;
  dword.Set<StorageValue::kUInt32>(3);
  ASSERT_EQ(s->SetValue("d", &dword, nullptr), 0);
  // "d" is a DWORD and the converter works on text, so the read is refused even though the number
  // itself would fit.
  EXPECT_EQ(s->GetValue("d", &v, &hex), yra::ResultFromWin32Error(13));
}

TEST_F(RegistryStorageTest, UpdateInfoRoundTripsThroughTheStorageSerializer) {
  yra::RegisterUpdateInfoDescriptors();
  // The source must know both the record and the file entry before the serializer walks the nested
  // list.
  locator.source.Add(&yra::kUpdateInfoMetaInfo);
  locator.source.Add(&yra::kFileInfoMetaInfo);
  UpdateInfo info;
  info.component = u"engine";
  info.release_date = 77;
  info.files.resize(2);
  info.files[0].filename = u"a";
  info.files[1].filename = u"b";
  // A negative number in the second entry shows that the sign and the entry order survive.
  info.files[1].file_type = -3;
  auto s = Open("hkcu\\Software\\State");
  yra::ref_ptr<storage::IStorageSerializer> serializer;
  ASSERT_EQ(storage::CreateStorageSerializerInstance(&locator, storage::kIidStorageSerializer, serializer.put_void()),
            0);
  ASSERT_EQ(serializer->SerializeData(s.get(), &info, &yra::kUpdateInfoMetaInfo), 0);
  UpdateInfo back;
  // The call takes the address of a pointer. The checks read back itself, so the record has to be
  // filled in place.
  void* data = &back;
  ASSERT_EQ(serializer->DeserializeData(s.get(), &data, &yra::kUpdateInfoMetaInfo), 0);
  EXPECT_TRUE(back.component.view() == info.component.view());
  EXPECT_EQ(back.release_date, 77u);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_TRUE(back.files[1].filename.view() == std::u16string_view(u"b"));
  EXPECT_EQ(back.files[1].file_type, -3);
}

}  // namespace
