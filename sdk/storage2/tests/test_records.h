// Test support of the serializer tests: a locator with a counting allocator,
// a recording tracer and a type-descriptor source, and described test records.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <storage/binary_serializer.h>
#include <storage/field_meta.h>
#include <yra/file_io.h>
#include <yra/meta_info.h>
#include <yra/storage_value.h>
#include <yra/string.h>

namespace storage_test {

using storage::FieldDescriptor;
using storage::MetaInfo;

class HeapAllocator : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  void* Allocate(std::size_t size) override;
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void* block) override;
  int Live() const { return live.load(); }

  std::atomic<std::uint32_t> refs{1};
  std::atomic<int> live{0};
  std::atomic<int> failAfter{-1};  // -1 never; n: the (n+1)-th allocation fails
};

class RecordingTracer : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override;
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override;
  std::vector<std::string> Lines();

  std::int32_t maxLevel = 1000;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class MetaSource : public storage::MetaInfoSource {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Unused() override { return 0; }
  yra::result_t GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) override;
  void Add(const MetaInfo* meta) { metas[meta->object_id] = meta; }

  std::atomic<std::uint32_t> refs{1};
  std::map<std::uint32_t, const MetaInfo*> metas;
};

// A locator giving the allocator, the tracer and, when set, a descriptor
// provider (the same table as `source`).
class TestLocator : public yra::IServiceLocator {
 public:
  TestLocator();
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) override;

  HeapAllocator allocator;
  RecordingTracer tracer;
  MetaSource source;
  bool provideMeta = true;
  // Class ids the locator creates: class -> maker.
  std::map<std::uint32_t, yra::result_t (*)(yra::IServiceLocator*, yra::iid_t, void**)> classes;
  std::atomic<std::uint32_t> refs{1};

 private:
  struct Provider : storage::IMetaInfoProvider {
    TestLocator* owner = nullptr;
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
    yra::result_t GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) override {
      return owner->source.GetMetaInfo(typeId, out);
    }
  } provider_;
};

// A stream over a text in memory, owned by the test (its count never frees
// it): the JSON storage loads from it and saves into it.
class StringIO final : public yra::IIO {
 public:
  explicit StringIO(std::string text = {}) : bytes(std::move(text)) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override;
  yra::result_t Write(const void* buffer, std::uint32_t count, std::uint32_t* done) override;
  yra::result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) override;
  yra::result_t Tell(std::int64_t* position) override;
  yra::result_t GetSize(std::int64_t* size) override;
  yra::result_t SetSize(std::int64_t size) override;
  yra::result_t Flush() override { return yra::kOk; }

  std::string bytes;
  std::size_t at = 0;
  std::atomic<std::uint32_t> refs{1};
};

// --- operations of test records -------------------------------------------

template <class T>
struct Ops final : yra::ObjectOps {
  void Construct(void* place, const void* source) const override {
    if (source) {
      new (place) T(*static_cast<const T*>(source));
    } else {
      new (place) T();
    }
  }
  void* Create(const void* source, yra::IAllocator* allocator) const override {
    void* p = allocator->Allocate(sizeof(T));
    if (p == nullptr) return nullptr;
    try {
      Construct(p, source);
    } catch (...) {
      allocator->Free(p);
      throw;
    }
    return p;
  }
  void Destroy(void* record) const override { static_cast<T*>(record)->~T(); }
  void Assign(const void* source, void* target) const override {
    *static_cast<T*>(target) = *static_cast<const T*>(source);
  }
  bool Reserved() const override { return false; }
};

template <class T>
struct VecOps final : yra::VectorOps {
  explicit constexpr VecOps(const MetaInfo* const* element = nullptr) : element_(element) {}
  yra::result_t Resize(void* v, std::uint32_t count) const override {
    static_cast<std::vector<T>*>(v)->resize(count);
    return 0;
  }
  yra::result_t GetSize(void* v, std::int32_t* count) const override {
    *count = static_cast<std::int32_t>(static_cast<std::vector<T>*>(v)->size());
    return 0;
  }
  yra::result_t GetAt(void* v, std::uint32_t index, void** element) const override {
    auto* vec = static_cast<std::vector<T>*>(v);
    if (element == nullptr || index >= vec->size()) return yra::kInvalidArgument;
    *element = &(*vec)[index];
    return 0;
  }
  yra::result_t GetElementMetaInfo(const MetaInfo** out) const override {
    if (element_ == nullptr || *element_ == nullptr) return yra::kNotFound;
    *out = *element_;
    return 0;
  }
  yra::result_t GetElementSize(std::uint32_t* size) const override {
    *size = sizeof(T);
    return 0;
  }

 private:
  const MetaInfo* const* element_;
};

constexpr FieldDescriptor Field(std::uint32_t kind, const char* name, std::uint32_t flags, std::size_t offset,
                                std::size_t size, const yra::VectorOps* ops = nullptr) {
  FieldDescriptor f{};
  f.kind = kind;
  f.name = name;
  f.flags = flags;
  f.offset = static_cast<std::uint32_t>(offset);
  f.size = size;
  f.vector_ops = ops;
  return f;
}
constexpr FieldDescriptor EndOfTable() {
  FieldDescriptor f{};
  f.flags = 0xFFFFFFFFu;
  return f;
}

// --- the records -------------------------------------------------------------

// One unsigned 32-bit field.
struct Simple {
  std::uint32_t a = 0;
};
inline constexpr std::uint32_t kSimpleId = 0x1001;
extern const MetaInfo kSimpleMeta;

// Two one-byte fields.
struct Pair {
  std::int8_t x = 0;
  std::uint8_t y = 0;
};
inline constexpr std::uint32_t kPairId = 0x1002;
extern const MetaInfo kPairMeta;

// An embedded Pair and a tail number.
struct Outer {
  Pair inner;
  std::uint32_t tail = 0;
};
inline constexpr std::uint32_t kOuterId = 0x1003;
extern const MetaInfo kOuterMeta;

// Simple with one more trailing field (a newer descriptor of the same type).
struct SimpleV2 {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
extern const MetaInfo kSimpleV2Meta;  // id kSimpleId

// A key-named element.
struct Named {
  yra::string16_t key;
  std::uint32_t value = 0;
};
inline constexpr std::uint32_t kNamedId = 0x1004;
extern const MetaInfo kNamedMeta;

// Every kind of field the walk knows.
struct Everything {
  bool flag = false;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  double real = 0;
  std::uint64_t when = 0;
  yra::string8_t narrow;
  yra::string16_t wide;
  yra::ByteVector blob;
  std::uint8_t fixed[4] = {};
  std::uint8_t boolByte = 0;
  std::uint32_t ignored = 0;
  std::uint32_t unknownKind = 0;
  yra::StorageValue variant;
  std::vector<std::uint32_t> numbers;
  yra::DescribedObject child{};        // pointer object with its descriptor
  std::vector<Named> named;            // embedded elements with a key field
  Pair inlinePair;                     // inline object
  std::uint32_t last = 0;

  // The record owns its child object (deep copies).
  Everything() = default;
  Everything(const Everything& other) { CopyFrom(other); }
  Everything& operator=(const Everything& other) {
    if (this != &other) {
      DropChild();
      CopyFrom(other);
    }
    return *this;
  }
  ~Everything() { DropChild(); }
  void DropChild() noexcept;

 private:
  void CopyFrom(const Everything& other);
};
inline constexpr std::uint32_t kEverythingId = 0x1005;
extern const MetaInfo kEverythingMeta;

// An element whose key lies in an inline object, after a field of its own.
struct Labelled {
  std::uint32_t weight = 0;
  Named label;  // inline: its key names the element in node trees
};
inline constexpr std::uint32_t kLabelledId = 0x1020;
extern const MetaInfo kLabelledMeta;

// Containers of objects: elements named through an inline key, and pointers
// to described objects of any type, any of which may be null.
struct Shelf {
  std::vector<Labelled> labelled;
  std::vector<yra::DescribedObject> pointers;
  std::uint32_t last = 0;

  // The record owns the objects its pointers name (deep copies).
  Shelf() = default;
  Shelf(const Shelf& other) { CopyFrom(other); }
  Shelf& operator=(const Shelf& other) {
    if (this != &other) {
      DropPointers();
      CopyFrom(other);
    }
    return *this;
  }
  ~Shelf() { DropPointers(); }
  void DropPointers() noexcept;

 private:
  void CopyFrom(const Shelf& other);
};
inline constexpr std::uint32_t kShelfId = 0x1021;
extern const MetaInfo kShelfMeta;

// Destroys and frees the object a record names, through its allocator.
void DropDescribed(yra::DescribedObject& object) noexcept;
// A deep copy of the object a record names (null stays null).
yra::DescribedObject CloneDescribed(const yra::DescribedObject& object);

// Registers every test descriptor in `source`.
void AddAll(MetaSource& source);

}  // namespace storage_test
