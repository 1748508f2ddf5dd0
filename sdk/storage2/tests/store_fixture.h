// A locator that knows the storage serializer class and gives XML
// documents, for the object store and adapter tests.
#pragma once

#include <gtest/gtest.h>

#include <storage/object_factory.h>
#include <storage/storage_serializer.h>
#include <storage/xml_storage.h>
#include <yra/ref_ptr.h>

#include "test_records.h"

namespace storage_test {

class XmlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AddAll(locator.source);
    // Lets GetInterface build a serializer when it is asked with this class id, which is how code
    // under test gets one from the locator alone.
    locator.classes[storage::kClsidStorageSerializer] = &storage::CreateStorageSerializerInstance;
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(storage::GetStorageObjectFactory(&locator, storage::kClsidXmlStorageFactory, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, storage::IXmlStorageFactory::kIid, xml.put_void()), 0);
  }
  void TearDown() override {
    // The factory goes first, so that what it holds does not count as live.
    xml.reset();
    EXPECT_EQ(locator.allocator.Live(), 0);
  }
  yra::ref_ptr<yra::IStorage> NewDocument() {
    yra::ref_ptr<yra::IStorage> root;
    EXPECT_EQ(xml->OpenWideText(&text, false, root.put()), 0);
    return root;
  }

  // As the first member it is destroyed last, after the pointer to the factory whose memory may
  // come from its allocator.
  TestLocator locator;
  yra::ref_ptr<storage::IXmlStorageFactory> xml;
  yra::string16_t text;
};

}  // namespace storage_test
