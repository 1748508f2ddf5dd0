// The field walk shared by both serializers: switch and optional fields,
// pointer fields, objects named by type id, custom handlers, skipped codes.
#include <storage/binary_serializer.h>
#include <storage/serializer_base.h>
#include <storage/storage_serializer.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using namespace storage_test;
using storage::ObjectRef;
using yra::StorageValue;
using Bytes = std::vector<std::uint8_t>;

// An object and the type id that names its record type. A recorded allocator means that the object
// came from it and that a reference to it is held; a null one means the object is borrowed, like
// the local child in BinaryLayoutOfTheWalk.
struct ByIdRecord {
  void* object = nullptr;
  std::uint32_t typeId = 0;
  yra::IAllocator* allocator = nullptr;
};

struct Walk {
  std::uint32_t sw = 0;  // switch: value, then its flag byte at +4
  std::uint8_t swOn = 0;
  std::uint32_t opt = 0;  // optional: flag byte at +4
  std::uint8_t optOn = 0;
  ByIdRecord byId;
  std::uint32_t* indirect = nullptr;
  std::uint32_t* pointer = nullptr;
  std::uint32_t custom = 0;
  std::uint32_t declined = 0;
  std::uint32_t unknown70 = 0;

  Walk() = default;
  // A copy would share byId, and both destructors would then free the same object.
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  // Only an object with a recorded allocator is freed. The order is fixed: destroy the object,
  // free its memory, and release the allocator last, as Free still needs it. The object is taken
  // to be a Simple, whatever typeId says.
  ~Walk() {
    if (byId.object && byId.allocator) {
      kSimpleMeta.operations->Destroy(byId.object);
      byId.allocator->Free(byId.object);
    }
    if (byId.allocator) byId.allocator->Release();
  }
};

struct WalkOps final : yra::ObjectOps {
  void Construct(void* place, const void*) const override { new (place) Walk(); }
  // Returns null when the allocation fails, without constructing anything.
  void* Create(const void*, yra::IAllocator* a) const override {
    void* p = a->Allocate(sizeof(Walk));
    if (p) Construct(p, nullptr);
    return p;
  }
  void Destroy(void* record) const override { static_cast<Walk*>(record)->~Walk(); }
  void Assign(const void*, void*) const override {}
  bool Reserved() const override { return false; }
};

// Counts the calls and marks the memory: 0 after Construct, 0xDEAD after Destroy. A test can so
// tell a destroyed value from one whose flag was merely cleared.
struct CountingOptionalOps final : storage::OptionalValueOps {
  void Construct(void* address, const void*) const override {
    ++constructed;
    *static_cast<std::uint32_t*>(address) = 0;
  }
  void Destroy(void* address) const override {
    ++destroyed;
    *static_cast<std::uint32_t*>(address) = 0xDEAD;
  }
  // Mutable because the interface's methods are const.
  mutable int constructed = 0;
  mutable int destroyed = 0;
};

// Writes the field as the bytes CC and its low byte, or a node value
// "custom_text"; a second instance declines every call.
struct Handler final : storage::CustomFieldSerializer {
  // Declining with kNotImplemented makes the walk treat the field as if it had no handler:
  // declined with value 4 is written as the plain byte 04.
  explicit Handler(bool decline) : decline_(decline) {}
  yra::result_t Serialize(void* field, yra::ByteVector* out) override {
    if (decline_) return yra::kNotImplemented;
    // Only the low byte is kept, so 9 becomes CC 09 and a value above 255 would not survive the
    // round trip.
    const std::uint8_t bytes[2] = {0xCC, static_cast<std::uint8_t>(*static_cast<std::uint32_t*>(field))};
    out->append(bytes, 2);
    return 0;
  }
  yra::result_t SerializeToNode(void* field, yra::IStorage* node) override {
    if (decline_) return yra::kNotImplemented;
    StorageValue v;
    v.Set<StorageValue::kString>(yra::string8_t(std::to_string(*static_cast<std::uint32_t*>(field)).c_str()));
    return node->SetValue("custom_text", &v, nullptr);
  }
  yra::result_t Deserialize(void* field, const std::uint8_t* bytes, std::uint32_t length) override {
    if (decline_) return yra::kNotImplemented;
    // The length is checked before the bytes are read, and a first byte other than CC is refused.
    if (length < 2 || bytes[0] != 0xCC) return yra::kUnspecifiedError;
    *static_cast<std::uint32_t*>(field) = bytes[1];
    return 0;
  }
  yra::result_t DeserializeFromNode(void* field, yra::IStorage* node) override {
    if (decline_) return yra::kNotImplemented;
    StorageValue v;
    v.Emplace<StorageValue::kString>();
    const yra::result_t r = node->GetValue("custom_text", &v, nullptr);
    // The field changes only when the value was read; on an error it keeps what it had.
    if (r == 0) *static_cast<std::uint32_t*>(field) = static_cast<std::uint32_t>(std::atoi(v.Get<StorageValue::kString>()->c_str()));
    return r;
  }
  std::uint32_t GetVersion(const void*, void*, const FieldDescriptor*) override { return 1; }
  yra::result_t SerializeToNodeEx(yra::IServiceLocator*, void*, yra::IStorage*) override { return yra::kNotImplemented; }
  yra::result_t SerializeEx(yra::IServiceLocator*, void*, yra::ByteVector*) override { return yra::kNotImplemented; }
  yra::result_t DeserializeFromNodeEx(yra::IServiceLocator*, void*, yra::IStorage*) override {
    return yra::kNotImplemented;
  }
  yra::result_t DeserializeEx(yra::IServiceLocator*, void*, yra::ByteRange*) override { return yra::kNotImplemented; }

 private:
  bool decline_;
};

const WalkOps kWalkOps;
// Shared by all tests through the field table, so SetUp has to zero its counters.
CountingOptionalOps gOptionalOps;
Handler gHandler(false);
Handler gDecliner(true);
const storage::FieldExtension kOptionalExtension{nullptr, storage::kFieldOptional, 4, nullptr, nullptr, &gOptionalOps};

// The handler travels in the descriptor's reserved1 slot. The descriptor is taken by value and
// returned, so the call fits inside the table's initializer.
FieldDescriptor WithCustom(FieldDescriptor f, storage::CustomFieldSerializer* handler) {
  f.reserved1 = handler;
  return f;
}
// With kFieldExtended set, the vector_ops slot holds a FieldExtension instead of vector
// operations. Flag and pointer must be set together, or the slot would be read as the wrong type.
FieldDescriptor Extended(FieldDescriptor f, const storage::FieldExtension* extension) {
  f.flags |= storage::kFieldExtended;
  f.vector_ops = reinterpret_cast<const yra::VectorOps*>(extension);
  return f;
}

// The order of the entries is the order of the bytes in the binary form and of the values in the
// node form. "sw" has size 5 because it covers the value and its flag byte, while the flag of
// "opt" is located by the 4 in its extension. Code 70 has no kind, so writing leaves that field
// out.
const FieldDescriptor kWalkFields[] = {
    Field(0x04, "sw", storage::kFieldSwitch, offsetof(Walk, sw), 5),
    Extended(Field(0x04, "opt", 0, offsetof(Walk, opt), 4), &kOptionalExtension),
    Field(kSimpleId, "byId", storage::kKindPointerById, offsetof(Walk, byId), sizeof(ByIdRecord)),
    Field(0x04, "indirect", storage::kFieldIndirect, offsetof(Walk, indirect), sizeof(void*)),
    Field(0x04, "pointer", storage::kFieldPointer, offsetof(Walk, pointer), sizeof(void*)),
    WithCustom(Field(0x04, "custom", 0, offsetof(Walk, custom), 4), &gHandler),
    WithCustom(Field(0x04, "declined", 0, offsetof(Walk, declined), 4), &gDecliner),
    Field(70, "unknown70", 0, offsetof(Walk, unknown70), 4),
    EndOfTable(),
};
const MetaInfo kWalkMeta{0x1010, "Walk", sizeof(Walk), kWalkFields, &kWalkOps};

class WalkTest : public XmlFixture {
 protected:
  void SetUp() override {
    XmlFixture::SetUp();
    // The walk's meta info is not part of the base fixture, so it is added before the serializers
    // are created.
    locator.source.Add(&kWalkMeta);
    ASSERT_EQ(storage::CreateBinarySerializer(&locator, nullptr, 0, true, storage::kIidBinarySerializer,
                                              binary.put_void()),
              0);
    ASSERT_EQ(storage::CreateStorageSerializer(&locator, nullptr, true, storage::kIidStorageSerializerEx,
                                               nodes.put_void()),
              0);
    gOptionalOps.constructed = gOptionalOps.destroyed = 0;
  }
  // Both serializers are released before the base teardown, since the members themselves live
  // longer.
  void TearDown() override {
    binary.reset();
    nodes.reset();
    XmlFixture::TearDown();
  }
  // The buffer comes from the allocator passed in and belongs to the caller, so the bytes are
  // copied out before it is freed.
  Bytes Write(Walk& walk) {
    ObjectRef ref{&walk, &kWalkMeta, nullptr};
    void* buffer = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(binary->Serialize(&ref, &locator.allocator, &buffer, &size, 0), 0);
    Bytes bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    locator.allocator.Free(buffer);
    return bytes;
  }
  yra::result_t Read(const Bytes& bytes, Walk& walk) {
    ObjectRef ref{&walk, &kWalkMeta, nullptr};
    // ByteRange takes non-const pointers, hence the casts on the const input.
    yra::ByteRange input{const_cast<std::uint8_t*>(bytes.data()), const_cast<std::uint8_t*>(bytes.data()) + bytes.size()};
    std::uint32_t consumed = 0;
    return binary->Deserialize(&input, &ref, &consumed, 0);
  }

  yra::ref_ptr<storage::IBinarySerializer> binary;
  yra::ref_ptr<storage::IStorageSerializerEx> nodes;
};

// The id 0x1010 is written in 7-bit groups, high group first: 32 with the continuation bit is A0,
// then 10. In the first layout the fields follow as 05 00 for the switch and its flag, 00 for the
// clear optional, 00 for the null object, 07 and 08 for the values behind the two pointers, CC 09
// from the handler and 04 for the declined field.
TEST_F(WalkTest, BinaryLayoutOfTheWalk) {
  std::uint32_t seven = 7;
  std::uint32_t eight = 8;
  Walk walk;
  walk.sw = 5;
  walk.opt = 3;
  walk.indirect = &seven;
  walk.pointer = &eight;
  walk.custom = 9;
  walk.declined = 4;
  // The switch writes its value although its flag is off; the optional value
  // is left out behind its clear flag; a null object writes 0.
  EXPECT_EQ(Write(walk), (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x10, 0x05, 0x00, 0x00, 0x00, 0x07, 0x08, 0xCC, 0x09,
                                0x04}));
  walk.swOn = 1;
  walk.optOn = 1;
  Simple child{6};
  // child is a local, so byId.allocator stays null and ~Walk does not try to free it.
  walk.byId.object = &child;
  walk.byId.typeId = kSimpleId;
  // The switch puts its flag after the value (05 01), the optional puts it before (01 03). The
  // object now begins with 01 instead of 00 and ends with its own field, 06.
  EXPECT_EQ(Write(walk), (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x10, 0x05, 0x01, 0x01, 0x03, 0x01, 0xA0, 0x01, 0x01,
                                0x00, 0x00, 0x00, 0x06, 0x07, 0x08, 0xCC, 0x09, 0x04}));
  const Bytes full = Write(walk);
  walk.byId.object = nullptr;

  // Reading a set optional flag over a clear one constructs the value first.
  std::uint32_t seven2 = 0;
  std::uint32_t eight2 = 0;
  Walk back;
  // The reader writes through these pointers and does not allocate, so the caller has to supply
  // both targets.
  back.indirect = &seven2;
  back.pointer = &eight2;
  ASSERT_EQ(Read(full, back), 0);
  EXPECT_EQ(gOptionalOps.constructed, 1);
  EXPECT_EQ(back.opt, 3u);
  EXPECT_EQ(back.optOn, 1);
  EXPECT_EQ(back.swOn, 1);
  EXPECT_EQ(seven2, 7u);
  EXPECT_EQ(eight2, 8u);
  ASSERT_NE(back.byId.object, nullptr);
  EXPECT_EQ(back.byId.typeId, kSimpleId);
  EXPECT_EQ(static_cast<Simple*>(back.byId.object)->a, 6u);
  EXPECT_EQ(back.custom, 9u);

  // A clear flag over a set one destroys the value.
  walk.optOn = 0;
  const Bytes cleared = Write(walk);
  // Reads into the same record, whose optional flag is still set from the first read; that change
  // from set to clear is what triggers Destroy.
  ASSERT_EQ(Read(cleared, back), 0);
  EXPECT_EQ(gOptionalOps.destroyed, 1);
  // The mark left by Destroy is still there, so nothing is written to the value after it.
  EXPECT_EQ(back.opt, 0xDEADu);
  EXPECT_EQ(back.optOn, 0);

  // A null pointer field fails clearly instead of being followed.
  Walk broken;
  EXPECT_NE(binary->Serialize(nullptr, nullptr, nullptr, nullptr, 0), 0);
  ObjectRef ref{&broken, &kWalkMeta, nullptr};
  void* buffer = nullptr;
  std::uint32_t size = 0;
  // A default Walk has null in both indirect and pointer, which the writer must report and not
  // dereference.
  EXPECT_EQ(binary->Serialize(&ref, &locator.allocator, &buffer, &size, 0), yra::kInvalidArgument);
}

TEST_F(WalkTest, NodeFormOfTheWalk) {
  std::uint32_t seven = 7;
  std::uint32_t eight = 8;
  Walk walk;
  walk.sw = 5;
  walk.opt = 3;
  walk.indirect = &seven;
  walk.pointer = &eight;
  walk.custom = 9;
  walk.declined = 4;
  auto root = NewDocument();
  ObjectRef ref{&walk, &kWalkMeta, nullptr};
  ASSERT_EQ(nodes->Serialize(&ref, root.get(), 0, nullptr), 0);
  std::vector<std::string> names;
  std::uint32_t count = 0;
  ASSERT_EQ(root->GetValuesCount(&count), 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::uint32_t size = sizeof(name);
    ASSERT_EQ(root->GetValueName(i, name, &size), 0);
    names.emplace_back(name, size);
  }
  // The clear optional leaves only its "opt_initialized" flag, the handler's "custom_text" takes
  // the place of "custom", and unknown70 leaves no trace. byId is absent because it is a child
  // node and not a value.
  EXPECT_EQ(names, (std::vector<std::string>{"unique_id", "sw", "sw_enabled", "opt_initialized", "indirect", "pointer",
                                             "custom_text", "declined"}));
  yra::ref_ptr<yra::IStorage> byId;
  ASSERT_EQ(root->GetNode("byId", byId.put()), 0);  // an empty node for the null object

  std::uint32_t seven2 = 0;
  std::uint32_t eight2 = 0;
  Walk back;
  back.indirect = &seven2;
  back.pointer = &eight2;
  // Set beforehand so that the stored clear flag has a value to destroy, which the counter below
  // checks.
  back.optOn = 1;
  back.opt = 1;
  ObjectRef in{&back, &kWalkMeta, nullptr};
  ASSERT_EQ(nodes->Deserialize(&in, root.get(), 0, nullptr), 0);
  EXPECT_EQ(back.sw, 5u);
  EXPECT_EQ(back.optOn, 0);
  EXPECT_EQ(gOptionalOps.destroyed, 1);
  EXPECT_EQ(back.byId.object, nullptr);  // no "unique_id" inside: stays empty
  EXPECT_EQ(seven2, 7u);
  EXPECT_EQ(back.custom, 9u);
  EXPECT_EQ(back.declined, 4u);
  // A strict read stops at the field whose code has no kind.
  EXPECT_EQ(nodes->Deserialize(&in, root.get(), storage::kStorageStrict, nullptr), yra::kMethodNotFound);
}

}  // namespace
