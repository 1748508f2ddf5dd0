// Described objects read from an outside settings file: the XML text (or,
// with mode bit 8, the JSON-like text the update library exchanges) is
// opened as a storage (optionally seen through the values-free adapter) and
// read by the storage serializer into an existing record or into a new object
// chosen by the stored type id. Whatever was read must write into a new
// document of the same kind and read back from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <storage/json_storage.h>
#include <storage/object_factory.h>
#include <storage/storage_serializer.h>
#include <storage/values_free_adapter.h>
#include <storage/xml_storage.h>
#include <yra/ref_ptr.h>
#include <yra/update_info.h>

#include "test_records.h"

namespace {

#define FUZZ_CHECK(cond)                                             \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "check failed at line %d\n", __LINE__);   \
      std::abort();                                                  \
    }                                                                \
  } while (0)

using namespace storage_test;

struct Setup {
  Setup() {
    locator.tracer.maxLevel = -1;  // nothing kept: a long run must not grow
    yra::RegisterUpdateInfoDescriptors();
    AddAll(locator.source);
    locator.source.Add(&yra::kUpdateInfoMetaInfo);
    locator.source.Add(&yra::kFileInfoMetaInfo);
    void* out = nullptr;
    FUZZ_CHECK(storage::CreateStorageSerializer(&locator, nullptr, true, storage::kIidStorageSerializerEx, &out) == 0);
    serializer = yra::ref_ptr<storage::IStorageSerializerEx>(static_cast<storage::IStorageSerializerEx*>(out));
    serializer->Release();
    yra::ref_ptr<yra::IObjectFactory> factory;
    FUZZ_CHECK(storage::GetStorageObjectFactory(&locator, storage::kClsidXmlStorageFactory, factory.put()) == 0);
    FUZZ_CHECK(factory->CreateInstance(&locator, storage::IXmlStorageFactory::kIid, xml.put_void()) == 0);
    FUZZ_CHECK(storage::GetStorageObjectFactory(&locator, storage::kClsidValuesFreeAdapter, factory.put()) == 0);
    FUZZ_CHECK(factory->CreateInstance(&locator, storage::IValuesFreeAdapterFactory::kIid, adapters.put_void()) == 0);
    FUZZ_CHECK(storage::GetStorageObjectFactory(&locator, storage::kClsidJsonStorageFactory, factory.put()) == 0);
    FUZZ_CHECK(factory->CreateInstance(&locator, storage::IJsonStorageFactory::kIid, json.put_void()) == 0);
  }
  TestLocator locator;
  yra::ref_ptr<storage::IStorageSerializerEx> serializer;
  yra::ref_ptr<storage::IXmlStorageFactory> xml;
  yra::ref_ptr<storage::IValuesFreeAdapterFactory> adapters;
  yra::ref_ptr<storage::IJsonStorageFactory> json;
};

yra::ref_ptr<yra::IStorage> Wrap(Setup& setup, yra::IStorage* node, bool adapted) {
  yra::ref_ptr<yra::IStorage> out(node);
  if (!adapted) return out;
  yra::ref_ptr<yra::IStorage> adapter;
  FUZZ_CHECK(setup.adapters->Create(node, adapter.put()) == 0);
  return adapter;
}

// Writes the object into a new document of the kind and reads it back into
// `again`.
void RoundTrip(Setup& setup, storage::ObjectRef& object, storage::ObjectRef& again, bool adapted, bool json) {
  yra::string16_t text;
  StringIO saved;
  yra::ref_ptr<yra::IStorage> target;
  if (json) {
    FUZZ_CHECK(setup.json->Create(&saved, nullptr, target.put()) == 0);
  } else {
    FUZZ_CHECK(setup.xml->OpenWideText(&text, false, target.put()) == 0);
  }
  yra::ref_ptr<yra::IStorage> node = Wrap(setup, target.get(), adapted);
  if (setup.serializer->Serialize(&object, node.get(), 0, nullptr) < 0) return;  // a key no name can carry
  FUZZ_CHECK(target->Flush() == 0);
  yra::ref_ptr<yra::IStorage> reread;
  StringIO in(saved.bytes);
  if (json) {
    FUZZ_CHECK(setup.json->Load(&in, true, nullptr, reread.put()) == 0);
  } else {
    FUZZ_CHECK(setup.xml->OpenWideText(&text, true, reread.put()) == 0);
  }
  yra::ref_ptr<yra::IStorage> readNode = Wrap(setup, reread.get(), adapted);
  FUZZ_CHECK(setup.serializer->Deserialize(&again, readNode.get(), 0, nullptr) >= 0);
}

void Drop(storage::ObjectRef& object) {
  if (object.object != nullptr && object.allocator != nullptr) {
    object.meta->operations->Destroy(object.object);
    object.allocator->Free(object.object);
  }
  if (object.allocator != nullptr) object.allocator->Release();
  object = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const bool strict = (mode & 1) != 0;
  const bool adapted = (mode & 2) != 0;
  const bool json = (mode & 8) != 0;
  const std::uint32_t flags = strict ? storage::kStorageStrict : 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  yra::ref_ptr<yra::IStorage> document;
  StringIO source(text);
  if (json ? setup.json->Load(&source, true, nullptr, document.put()) != 0
           : setup.xml->OpenText(text.c_str(), document.put()) != 0) {
    return 0;
  }
  yra::ref_ptr<yra::IStorage> node = Wrap(setup, document.get(), adapted);

  if ((mode & 4) == 0) {
    // Into an existing record of every field kind.
    Everything e;
    storage::ObjectRef object{&e, &kEverythingMeta, nullptr};
    storage::ISerializationError* errors = nullptr;
    const yra::result_t r = setup.serializer->Deserialize(&object, node.get(), flags, &errors);
    if (errors != nullptr) {
      FUZZ_CHECK(r < 0);
      errors->Release();
    }
    if (r >= 0) {
      Everything again;
      storage::ObjectRef second{&again, &kEverythingMeta, nullptr};
      RoundTrip(setup, object, second, adapted, json);
    }
  } else {
    // A new object of whatever type the stored id names.
    storage::ObjectRef object{};
    const yra::result_t r = setup.serializer->Deserialize(&object, node.get(), flags, nullptr);
    if (r >= 0 && object.object != nullptr) {
      FUZZ_CHECK(object.meta != nullptr);
      storage::ObjectRef second{};
      RoundTrip(setup, object, second, adapted, json);
      Drop(second);
    }
    Drop(object);
  }
  return 0;
}
