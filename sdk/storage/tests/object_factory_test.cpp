// Storage objects by class id: factories, interface answers, live-object
// counting, allocation through the locator, and the service registration.
#include <gtest/gtest.h>

#include <storage/json_storage.h>
#include <storage/object_factory.h>
#include <storage/xml_storage.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>

#include "storage_test_support.h"

namespace storage {
namespace {

// One row pairs a class id with an interface id that its factory must be able to create; the
// counting test below passes both through unchanged, so a new class or interface is covered by
// adding a row.
struct ClassCase {
  std::uint32_t clsid;
  std::uint32_t iid;
};
const ClassCase kClasses[] = {
    {kClsidJsonStorageFactory, IJsonStorageFactory::kIid},
    {kClsidJsonStorageFactory, IJsonStorageFactoryEx::kIid},
    {kClsidXmlStorageFactory, IXmlStorageFactory::kIid},
    {kClsidXmlParser, yra::IXmlParser::kIid},
};

TEST(StorageObjectFactory, UnknownClassIdGivesNullAndNotImplemented) {
  storage_test::FakeLocator locator;
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(1);
  EXPECT_EQ(GetStorageObjectFactory(&locator, 0x12345678, &factory), yra::kNotImplemented);
  EXPECT_EQ(factory, nullptr);
}

// A successful QueryInterface adds a reference, and the raw out pointer does not give it back, so
// both successes are paired with a Release by hand. The reference held by the ref_ptr is separate
// from these.
TEST(StorageObjectFactory, FactoriesAnswerOnlyTheirOwnIds) {
  storage_test::FakeLocator locator;
  yra::ref_ptr<yra::IObjectFactory> factory;
  ASSERT_EQ(GetStorageObjectFactory(&locator, kClsidXmlParser, factory.put()), 0);
  void* out = nullptr;
  ASSERT_EQ(factory->QueryInterface(yra::kIidObjectFactory, &out), 0);
  EXPECT_EQ(out, factory.get());
  factory->Release();
  ASSERT_EQ(factory->QueryInterface(0, &out), 0);
  factory->Release();
  // A non-null start value makes the null check below prove that the refusal itself cleared the
  // pointer.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(0x12345678, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

TEST(StorageObjectFactory, OneEntryHandsOutEveryClassOfTheLibrary) {
  // The serializer side's classes come through the same entry as the text storages.
  const std::uint32_t ids[] = {0x79131E29, 0x7BBEDF0D, 0x66053A85, 0xA5FD79B7, 0x0707FE14,
                               0x6DF6C1D8, 0x3138F78D, 0x51EFB850, kClsidJsonStorageFactory,
                               kClsidXmlStorageFactory, kClsidXmlParser};
  // The locator is declared before the factory in the loop body, so it is destroyed after it. The
  // checks are EXPECT, so one missing class does not hide the ids after it.
  for (std::uint32_t id : ids) {
    storage_test::FakeLocator locator;
    yra::ref_ptr<yra::IObjectFactory> factory;
    EXPECT_EQ(GetStorageObjectFactory(&locator, id, factory.put()), 0) << std::hex << id;
    EXPECT_TRUE(factory) << std::hex << id;
  }
}

TEST(StorageObjectFactory, ObjectsAreCountedAndComeFromTheLocatorsAllocator) {
  for (const ClassCase& c : kClasses) {
    storage_test::FakeLocator locator;
    // The module count is shared by the whole process, so the test compares with this starting
    // value and not with zero.
    const std::int32_t before = yra::detail::ModuleObjectCount();
    {
      yra::ref_ptr<yra::IObjectFactory> factory;
      ASSERT_EQ(GetStorageObjectFactory(&locator, c.clsid, factory.put()), 0);
      yra::ref_ptr<yra::IObject> object;
      ASSERT_EQ(factory->CreateInstance(&locator, c.iid, object.put_void()), 0);
      // Two objects are counted but one block is live: the factory is an object too, yet it does
      // not take its memory from this allocator.
      EXPECT_EQ(locator.allocator.live.size(), 1u) << std::hex << c.clsid;
      EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 2);
      // An id the class does not answer leaves nothing alive.
      void* none = reinterpret_cast<void*>(1);
      EXPECT_EQ(factory->CreateInstance(&locator, 0x12345678, &none), yra::kInterfaceNotSupported);
      EXPECT_EQ(none, nullptr);
      EXPECT_EQ(locator.allocator.live.size(), 1u);
      EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 2);
    }
    EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
    EXPECT_TRUE(locator.allocator.live.empty());
    // The counters start at 0 and are unsigned, so comparing with 0 catches a leaked reference (1
    // or more) as well as one release too many (4294967295).
    EXPECT_EQ(locator.refs, 0u);
    EXPECT_EQ(locator.allocator.refs, 0u);
    EXPECT_EQ(locator.tracer.refs, 0u);
  }
}

TEST(StorageObjectFactory, FailingAllocatorGivesOutOfMemoryAndATrace) {
  storage_test::FakeLocator locator;
  // Refusing from the start still lets the factory itself be obtained; the failure appears when
  // CreateInstance asks for the block of the new object.
  locator.allocator.failAll = true;
  const std::int32_t before = yra::detail::ModuleObjectCount();
  yra::ref_ptr<yra::IObjectFactory> factory;
  ASSERT_EQ(GetStorageObjectFactory(&locator, kClsidXmlStorageFactory, factory.put()), 0);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(&locator, IXmlStorageFactory::kIid, &out), yra::kOutOfMemory);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(locator.tracer.records.size(), 1u);
  // rfind with position 0 can match only at the first character, so this is a starts-with test;
  // the text after the prefix stays open.
  EXPECT_EQ(locator.tracer.records[0].rfind("Exception during object construction: ", 0), 0u);
  EXPECT_NE(locator.tracer.records[0].find("bad allocation"), std::string::npos);
  // The factory counts as a module object and must go before the count is compared.
  factory.reset();
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  EXPECT_EQ(locator.refs, 0u);
}

class StorageServices : public ::testing::Test {
 protected:
  void SetUp() override { root.Load(); }
  // The control pointer sits in an inner block so that its reference is gone before the root is
  // released; Stop has to come first, while the locator is still there.
  void TearDown() override {
    {
      yra::ref_ptr<yra::IServiceLocatorControl> control;
      if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()) == 0)
        control->Stop();
    }
    root.Release();
  }
  RootServiceLocator root;
};

TEST_F(StorageServices, ParserAndFactoryAreFoundThroughTheLocator) {
  yra::IServiceLocator* locator = root.Locator();
  ASSERT_EQ(RegisterStorageServices(locator), 0);
  // A second registration is refused and does not replace the first; the lookups below still
  // succeed after it.
  EXPECT_EQ(RegisterStorageServices(locator), yra::kPlatformAlreadyExists);
  yra::ref_ptr<yra::IXmlParser> parser;
  ASSERT_EQ(locator->GetInterface(yra::IXmlParser::kIid, 0, parser.put_void()), 0);
  yra::ref_ptr<IXmlStorageFactory> factory;
  ASSERT_EQ(locator->GetInterface(IXmlStorageFactory::kIid, 0, factory.put_void()), 0);
  yra::ref_ptr<yra::IStorage> s;
  ASSERT_EQ(factory->OpenText("<a/>", s.put()), 0);
  EXPECT_EQ(storage_test::NameOf(s.get()), "a");
  ASSERT_EQ(UnregisterStorageServices(locator), 0);
  // After unregistering, the lookup must fail, with the exact code left open. Unregistering again
  // still answers 0, so cleanup may run twice.
  EXPECT_NE(locator->GetInterface(yra::IXmlParser::kIid, 0, parser.put_void()), 0);
  EXPECT_EQ(UnregisterStorageServices(locator), 0);
}

}  // namespace
}  // namespace storage
