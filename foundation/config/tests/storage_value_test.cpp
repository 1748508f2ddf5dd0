// The value variant: ownership by tag, deep copies, reference forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>

#include <yra/storage_value.h>

namespace {

using yra::StorageValue;

// Checks ownership by counting: an allocator records its references and live blocks, and a record
// type counts its living instances. Each test lets values copy, move and refer inside an inner
// scope, then looks at the counters after the scope has destroyed them. Leftover references or
// blocks mean a leak, and counters that are wrong inside the scope show a shallow copy or an extra
// reference. The allocator and the counted object are declared outside that scope because the
// values still call them while being destroyed.
class CountingAllocator final : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  void* Allocate(std::size_t size) override {
    if (fail) return nullptr;
    void* p = std::malloc(size);
    live.insert(p);
    return p;
  }
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void* p) override {
    live.erase(p);
    std::free(p);
  }
  // Starts at 0 and Release deletes nothing, so the count is exactly the references held by
  // strings, vectors and values.
  std::uint32_t refs = 0;
  // Makes Allocate return null, to drive the failed-copy path.
  bool fail = false;
  // Blocks handed out and not yet freed; empty means that everything was returned.
  std::set<void*> live;
};

struct Record {
  int value = 0;
  // Instances constructed minus destroyed, shared by the whole program, so a test must bring it
  // back to 0.
  static inline int alive = 0;
  Record() { ++alive; }
  Record(const Record& o) : value(o.value) { ++alive; }
  Record& operator=(const Record&) = default;
  ~Record() { --alive; }
};

// Create returns null when the allocator does, which the value turns into std::bad_alloc. Destroy
// only runs the destructor; the block is left for the allocator's Free.
struct RecordOps final : yra::ObjectOps {
  void Construct(void* place, const void* source) const override {
    if (source) {
      new (place) Record(*static_cast<const Record*>(source));
    } else {
      new (place) Record();
    }
  }
  void* Create(const void* source, yra::IAllocator* allocator) const override {
    void* block = allocator->Allocate(sizeof(Record));
    if (block == nullptr) return nullptr;
    Construct(block, source);
    return block;
  }
  void Destroy(void* record) const override { static_cast<Record*>(record)->~Record(); }
  void Assign(const void* source, void* target) const override {
    *static_cast<Record*>(target) = *static_cast<const Record*>(source);
  }
  bool Reserved() const override { return false; }
};
const RecordOps kRecordOps;
const yra::MetaInfo kRecordMeta{0x1234, "Record", sizeof(Record), nullptr, &kRecordOps};

TEST(StorageValue, StringsReleaseTheirAllocatorAndBlocks) {
  CountingAllocator allocator;
  {
    StorageValue v;
    v.Set<StorageValue::kWideString>(yra::string16_t(u"short", &allocator));
    EXPECT_EQ(allocator.refs, 1u);
    EXPECT_TRUE(allocator.live.empty());  // fits the inline buffer
    // Putting in the narrow string releases the wide one. The temporary's block is gone by the end
    // of the statement, so one block remains.
    v.Set<StorageValue::kString>(yra::string8_t("a text longer than the inline buffer", &allocator));
    EXPECT_EQ(allocator.live.size(), 1u);
    StorageValue copy(v);
    // The second block shows that the text was duplicated, not shared.
    EXPECT_EQ(allocator.live.size(), 2u);
    StorageValue moved(std::move(copy));
    EXPECT_EQ(copy.tag(), StorageValue::kEmpty);
    EXPECT_EQ(moved.Get<StorageValue::kString>()->view(), "a text longer than the inline buffer");
  }
  EXPECT_EQ(allocator.refs, 0u);
  EXPECT_TRUE(allocator.live.empty());
}

TEST(StorageValue, ReferenceFormsOwnNothing) {
  CountingAllocator allocator;
  yra::string16_t text(u"held elsewhere, long enough to be on the heap", &allocator);
  {
    StorageValue v;
    v.SetReference<StorageValue::kWideString>(&text);
    // 0x4000 + 15 gives 0x400F.
    EXPECT_EQ(v.tag(), 0x400Fu);
    EXPECT_EQ(v.Get<StorageValue::kWideString>(), &text);
    StorageValue copy(v);
    EXPECT_EQ(copy.Get<StorageValue::kWideString>(), &text);
  }
  // The one reference and one block belong to text itself; destroying both values released
  // neither.
  EXPECT_EQ(allocator.refs, 1u);
  EXPECT_EQ(allocator.live.size(), 1u);
  EXPECT_FALSE(StorageValue::IsValidTag(0x4000));
  EXPECT_TRUE(StorageValue::IsValidTag(0x5007));
  EXPECT_TRUE(StorageValue::IsValidTag(0x4011));
  EXPECT_FALSE(StorageValue::IsValidTag(1));
  EXPECT_FALSE(StorageValue::IsValidTag(0x1008));
}

TEST(StorageValue, PrepareReadReplacesOtherKindsAndKeepsReferences) {
  StorageValue v;
  v.Set<StorageValue::kString>(yra::string8_t("x"));
  // The value holds a string, so PrepareRead releases it and emplaces a number to write to.
  v.PrepareRead<StorageValue::kUInt32>() = 7;
  EXPECT_EQ(v.tag(), StorageValue::kUInt32);
  EXPECT_EQ(*v.Get<StorageValue::kUInt32>(), 7u);
  std::uint32_t target = 0;
  v.SetReference<StorageValue::kUInt32>(&target);
  // The reference form of the same kind is kept, so the 9 goes through the pointer into target.
  v.PrepareRead<StorageValue::kUInt32>() = 9;
  EXPECT_EQ(target, 9u);
  EXPECT_EQ(v.tag(), 0x4009u);
  v.Reset();
  EXPECT_EQ(v.tag(), 0u);
  v.Set<StorageValue::kUInt32>(3);
  {
    // Not dismissed, so leaving the scope empties the value as after a failed fill.
    StorageValue::ResetGuard failedFill(v);
  }
  EXPECT_EQ(v.tag(), 0u);
  v.Set<StorageValue::kUInt32>(3);
  {
    StorageValue::ResetGuard filled(v);
    filled.Dismiss();
  }
  EXPECT_EQ(v.tag(), StorageValue::kUInt32);
}

TEST(StorageValue, DescribedObjectsAreCopiedDeepAndFreedThroughTheirAllocator) {
  CountingAllocator allocator;
  {
    Record* record = static_cast<Record*>(kRecordOps.Create(nullptr, &allocator));
    record->value = 42;
    // AdoptDescribed adds no reference, so the test takes the one that the value will release.
    allocator.AddRef();
    StorageValue v;
    v.AdoptDescribed(yra::DescribedObject{record, &kRecordMeta, &allocator});
    StorageValue copy(v);
    EXPECT_EQ(Record::alive, 2);
    EXPECT_NE(copy.Get<StorageValue::kDescribedObject>()->object, record);
    EXPECT_EQ(static_cast<Record*>(copy.Get<StorageValue::kDescribedObject>()->object)->value, 42);
    // One reference for the original and one for the copy.
    EXPECT_EQ(allocator.refs, 2u);
    allocator.fail = true;
    // Create returns null, and the copy throws before it adds an allocator reference; the final
    // count of 0 depends on that.
    EXPECT_THROW(StorageValue failed(v), std::bad_alloc);
    allocator.fail = false;
  }
  EXPECT_EQ(Record::alive, 0);
  EXPECT_EQ(allocator.refs, 0u);
  EXPECT_TRUE(allocator.live.empty());
}

TEST(StorageValue, ObjectReferencesAreCounted) {
  struct Counted final : yra::IObject {
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
    std::uint32_t refs = 0;
  } object;
  {
    StorageValue v;
    v.Set<StorageValue::kObject>(&object);
    StorageValue copy = v;
    EXPECT_EQ(object.refs, 2u);
    StorageValue moved(std::move(copy));
    // Moving transfers the pointer without AddRef or Release, so the count stays at 2 and the
    // source no longer holds a share.
    EXPECT_EQ(object.refs, 2u);
  }
  EXPECT_EQ(object.refs, 0u);
}

TEST(StorageValue, VectorsCopyWithTheirAllocator) {
  CountingAllocator allocator;
  {
    yra::ByteVector bytes(&allocator);
    bytes.push_back(1);
    bytes.push_back(2);
    StorageValue v;
    v.Set<StorageValue::kByteVector>(bytes);
    StorageValue copy;
    // Uses copy assignment onto an existing value, which builds a temporary copy and moves it in.
    copy = v;
    EXPECT_EQ(copy.Get<StorageValue::kByteVector>()->get_allocator(), &allocator);
    EXPECT_EQ((*copy.Get<StorageValue::kByteVector>())[1], 2);
  }
  EXPECT_EQ(allocator.refs, 0u);
  EXPECT_TRUE(allocator.live.empty());
}

}  // namespace
