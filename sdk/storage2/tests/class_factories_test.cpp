/*
 * Runs each class id in a table through the same steps: get a factory for it, query the factory
 * for its own interface, create one object, then ask for an interface id that is refused. Refusals
 * must null the output pointer, so outputs are checked after each one. The counts of module
 * objects and live allocations are compared at the end, which makes a reference leaked in any row
 * fail the test.
 */
#include <storage/class_factories.h>

#include <gtest/gtest.h>

#include <storage/binary_serializer.h>
#include <storage/object_store.h>
#include <storage/registry_storage.h>
#include <storage/storage_serializer.h>
#include <storage/values_free_adapter.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>

#include "test_records.h"

namespace {

TEST(ClassFactories, EveryClassIdAndItsInterfaces) {
  storage_test::TestLocator locator;
  const struct {
    std::uint32_t clsid;
    yra::iid_t iid;
  } table[] = {
      {storage::kClsidStorageSerializer, storage::kIidStorageSerializer},
      {storage::kClsidBinarySerializer, storage::kIidBinarySerializerEx},
      {storage::kClsidStorageSerializerFactory, storage::kIidStorageSerializerFactory},
      {storage::kClsidBinarySerializerFactory, storage::kIidBinarySerializerFactory},
      {storage::kClsidRegistryStorageFactory, storage::kIidRegistryStorageFactory3},
      {storage::kClsidRegistryStorageFactory2, storage::kIidRegistryStorageFactory},
      {storage::kClsidObjectStoreFactory, storage::kIidObjectStoreFactory},
      {storage::kClsidValuesFreeAdapter, storage::kIidValuesFreeAdapterFactory},
  };
  // The last check compares with this count and not with zero, so objects already alive in the
  // module do not disturb it.
  const std::int32_t before = yra::detail::ModuleObjectCount();
  for (const auto& row : table) {
    SCOPED_TRACE(row.clsid);
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(storage::GetSerializerStorageObjectFactory(&locator, row.clsid, factory.put()), 0);
    void* self = nullptr;
    ASSERT_EQ(factory->QueryInterface(yra::kIidObjectFactory, &self), 0);
    static_cast<yra::IObjectFactory*>(self)->Release();
    // self still holds the pointer just released, so the null check below proves that a refused
    // query overwrites its output.
    EXPECT_EQ(factory->QueryInterface(0x1234, &self), yra::kInterfaceNotSupported);
    EXPECT_EQ(self, nullptr);
    yra::ref_ptr<yra::IObject> object;
    ASSERT_EQ(factory->CreateInstance(&locator, row.iid, object.put_void()), 0);
    object.reset();
    void* none = nullptr;
    EXPECT_EQ(factory->CreateInstance(&locator, 0x1234, &none), yra::kInterfaceNotSupported);
    EXPECT_EQ(none, nullptr);
  }
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  EXPECT_EQ(locator.allocator.Live(), 0);
  yra::ref_ptr<yra::IObjectFactory> unknown;
  EXPECT_EQ(storage::GetSerializerStorageObjectFactory(&locator, 0x12345678, unknown.put()), yra::kNotImplemented);
  EXPECT_EQ(unknown.get(), nullptr);
}

}  // namespace
