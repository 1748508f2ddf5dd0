/*
 * Test doubles and sample records shared by the storage tests. TestLocator hands out a counting
 * allocator, a tracer that keeps its lines and a provider of type descriptions; StringIO is a
 * stream over a string held in memory. The second half builds the field tables that tell a
 * serializer where each member lies, and AddAll registers the finished descriptions by type id.
 * Objects held through descriptors follow one rule: the descriptor owns the object and one
 * allocator reference, which DropDescribed gives back and CloneDescribed duplicates.
 */
#include "test_records.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace storage_test {

// A negative failAfter means no limit. Otherwise it is the number of allocations still allowed:
// with 2, the calls take it to 1 and then 0, and the third and later ones return null.
void* HeapAllocator::Allocate(std::size_t size) {
  int left = failAfter.load();
  while (left >= 0) {
    if (left == 0) return nullptr;
    // The exchange lets threads share the countdown without two of them using the same slot. When
    // it fails it reloads `left`, and the loop checks for 0 again.
    if (failAfter.compare_exchange_weak(left, left - 1)) break;
  }
  ++live;
  // malloc(0) may return null, which a caller would take for a failure, so an empty request asks
  // for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void HeapAllocator::Free(void* block) {
  // Leaving early keeps `live` right, since a null pointer was never counted.
  if (block == nullptr) return;
  --live;
  std::free(block);
}

// Serves two calls in one. A null *buffer starts a record and is subject to the level limit; a
// non-null one is grown to `size` without looking at the level, so a record once begun can be
// completed.
yra::result_t RecordingTracer::AllocRecord(std::int32_t level, char** buffer, std::size_t size) {
  if (*buffer == nullptr) {
    if (level > maxLevel) return yra::kFalse;
    *buffer = static_cast<char*>(std::malloc(size));
    return *buffer ? yra::kOk : yra::kOutOfMemory;
  }
  // The result goes into its own variable because realloc leaves the old block alive when it
  // fails; *buffer then still points to it and remains the caller's.
  char* grown = static_cast<char*>(std::realloc(*buffer, size));
  if (grown == nullptr) return yra::kOutOfMemory;
  *buffer = grown;
  return yra::kOk;
}

// Takes over the buffer: the text is copied under the lock and the buffer is then freed, so the
// caller must not use it afterwards.
yra::result_t RecordingTracer::SubmitRecord(char* buffer, std::size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(buffer, length);
  }
  std::free(buffer);
  return yra::kOk;
}

// Returns a copy made under the lock, so the caller can walk through it while other threads submit
// records.
std::vector<std::string> RecordingTracer::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

yra::result_t MetaSource::GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) {
  auto it = metas.find(typeId);
  if (it == metas.end()) return yra::kMetaInfoNotFound;
  *out = it->second;
  return yra::kOk;
}

yra::result_t StringIO::QueryInterface(yra::iid_t iid, void** out) {
  // An iid of 0 is accepted like that of IIO. The added reference belongs to the caller.
  if (iid != 0 && iid != yra::IIO::kIid) return yra::kInterfaceNotSupported;
  AddRef();
  *out = static_cast<yra::IIO*>(this);
  return yra::kOk;
}

yra::result_t StringIO::Read(void* buffer, std::uint32_t count, std::uint32_t* done) {
  // `at` may lie past the end after a Seek, and the check keeps the subtraction from wrapping
  // around. With 10 bytes, at = 8 and count = 5, two bytes are read; at the end the result is
  // still kOk with *done = 0.
  const std::size_t n = std::min<std::size_t>(count, at < bytes.size() ? bytes.size() - at : 0);
  if (n != 0) std::memcpy(buffer, bytes.data() + at, n);
  at += n;
  *done = static_cast<std::uint32_t>(n);
  return yra::kOk;
}

yra::result_t StringIO::Write(const void* buffer, std::uint32_t count, std::uint32_t* done) {
  // Grows the string only when the write passes its end; otherwise bytes are overwritten in place.
  // With 3 bytes, at = 5 and count = 2 the size becomes 7, and the gap at 3 and 4 is filled with
  // zeros.
  if (bytes.size() < at + count) bytes.resize(at + count);
  std::memcpy(bytes.data() + at, buffer, count);
  at += count;
  *done = count;
  return yra::kOk;
}

yra::result_t StringIO::Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) {
  const std::int64_t base = origin == 1 ? static_cast<std::int64_t>(at)
                            : origin == 2 ? static_cast<std::int64_t>(bytes.size())
                                          : 0;
  // A target before the start is clamped to 0: with 10 bytes and origin 2, a distance of -3 gives
  // 7 and -20 gives 0. A target past the end is kept as it is.
  at = static_cast<std::size_t>(std::max<std::int64_t>(0, base + distance));
  if (position) *position = static_cast<std::int64_t>(at);
  return yra::kOk;
}

yra::result_t StringIO::Tell(std::int64_t* position) {
  *position = static_cast<std::int64_t>(at);
  return yra::kOk;
}

yra::result_t StringIO::GetSize(std::int64_t* size) {
  *size = static_cast<std::int64_t>(bytes.size());
  return yra::kOk;
}

yra::result_t StringIO::SetSize(std::int64_t size) {
  // The position is not moved, so after shrinking it may lie past the end, which Read and Write
  // allow for.
  bytes.resize(static_cast<std::size_t>(size));
  return yra::kOk;
}

TestLocator::TestLocator() { provider_.owner = this; }

yra::result_t TestLocator::GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) {
  // A nonzero `reserved` is a class id: the request goes to the creation function registered in
  // `classes`, and `iid` then names the interface wanted from the new object.
  if (reserved != 0) {
    auto it = classes.find(reserved);
    if (it == classes.end()) return yra::kInterfaceNotSupported;
    return it->second(this, iid, out);
  }
  if (iid == yra::kIidAllocator) {
    allocator.AddRef();
    *out = static_cast<yra::IAllocator*>(&allocator);
    return yra::kOk;
  }
  if (iid == yra::kIidTracer) {
    *out = static_cast<yra::ITracer*>(&tracer);
    return yra::kOk;
  }
  // Clearing provideMeta makes the locator answer as if it had no provider of type descriptions.
  if (iid == storage::kIidMetaInfoProvider && provideMeta) {
    *out = static_cast<storage::IMetaInfoProvider*>(&provider_);
    return yra::kOk;
  }
  return yra::kInterfaceNotSupported;
}

// Destroy, Free and Release have to run in this order, because Free still needs the allocator. An
// object without an allocator is not owned and stays alive. The final reset makes a second call
// harmless.
void DropDescribed(yra::DescribedObject& object) noexcept {
  if (object.object != nullptr && object.allocator != nullptr) {
    if (object.meta && object.meta->operations) object.meta->operations->Destroy(object.object);
    object.allocator->Free(object.object);
  }
  if (object.allocator) object.allocator->Release();
  object = yra::DescribedObject{};
}

yra::DescribedObject CloneDescribed(const yra::DescribedObject& o) {
  yra::DescribedObject copy{};
  if (o.object != nullptr && o.allocator != nullptr) {
    copy.object = o.meta->operations->Create(o.object, o.allocator);
    // Thrown before the reference is added, so there is nothing to undo. An object without an
    // allocator is not cloned and gives an empty descriptor.
    if (copy.object == nullptr) throw std::bad_alloc();
    copy.meta = o.meta;
    copy.allocator = o.allocator;
    copy.allocator->AddRef();
  }
  return copy;
}

void Everything::DropChild() noexcept { DropDescribed(child); }

void Shelf::DropPointers() noexcept {
  for (yra::DescribedObject& p : pointers) DropDescribed(p);
  pointers.clear();
}

void Shelf::CopyFrom(const Shelf& o) {
  labelled = o.labelled;
  last = o.last;
  // clear() drops the descriptors but not the objects behind them, so a Shelf that already holds
  // objects needs DropPointers first. `o` must be another Shelf, or its pointers would be gone
  // before the loop.
  pointers.clear();
  for (const yra::DescribedObject& p : o.pointers) pointers.push_back(CloneDescribed(p));
}

void Everything::CopyFrom(const Everything& o) {
  flag = o.flag;
  i16 = o.i16;
  i32 = o.i32;
  i64 = o.i64;
  u16 = o.u16;
  u64 = o.u64;
  real = o.real;
  when = o.when;
  narrow = o.narrow;
  wide = o.wide;
  blob = o.blob;
  std::memcpy(fixed, o.fixed, sizeof(fixed));
  boolByte = o.boolByte;
  ignored = o.ignored;
  unknownKind = o.unknownKind;
  variant = o.variant;
  numbers = o.numbers;
  named = o.named;
  inlinePair = o.inlinePair;
  last = o.last;
  // Replaces the descriptor without freeing an older child; DropChild has to come first if there
  // is one.
  child = CloneDescribed(o.child);
}

namespace {

const Ops<Simple> kSimpleOps;
const Ops<Pair> kPairOps;
const Ops<Outer> kOuterOps;
const Ops<SimpleV2> kSimpleV2Ops;
const Ops<Named> kNamedOps;
const Ops<Everything> kEverythingOps;
const Ops<Labelled> kLabelledOps;
const Ops<Shelf> kShelfOps;

const FieldDescriptor kSimpleFields[] = {
    Field(0x04, "a", 0, offsetof(Simple, a), 4),
    EndOfTable(),
};
// The first field matches Simple's and "b" is added, so the two layouts can stand for a shorter
// and a longer form of one type.
const FieldDescriptor kSimpleV2Fields[] = {
    Field(0x04, "a", 0, offsetof(SimpleV2, a), 4),
    Field(0x04, "b", 0, offsetof(SimpleV2, b), 4),
    EndOfTable(),
};
const FieldDescriptor kPairFields[] = {
    Field(0x07, "x", 0, offsetof(Pair, x), 1),
    Field(0x02, "y", 0, offsetof(Pair, y), 1),
    EndOfTable(),
};
const FieldDescriptor kOuterFields[] = {
    Field(kPairId, "inner", storage::kKindEmbedded, offsetof(Outer, inner), sizeof(Pair)),
    Field(0x04, "tail", 0, offsetof(Outer, tail), 4),
    EndOfTable(),
};
const FieldDescriptor kNamedFields[] = {
    Field(0x40, "key", storage::kFieldKey, offsetof(Named, key), sizeof(yra::string16_t)),
    Field(0x04, "value", 0, offsetof(Named, value), 4),
    EndOfTable(),
};

// VecOps takes the address of a pointer to the MetaInfo. kNamedMeta is defined further down, but
// its address is already a constant here, so the order does no harm.
const MetaInfo* const kNamedMetaPointer = &kNamedMeta;
const VecOps<std::uint32_t> kNumbersOps;
const VecOps<Named> kNamedVectorOps(&kNamedMetaPointer);

// Offset and size in each row must match the member of Everything, since the fields are reached
// through them. A changed member type needs its row changed too.
const FieldDescriptor kEverythingFields[] = {
    Field(0x06, "flag", 0, offsetof(Everything, flag), 1),
    Field(0x11, "i16", 0, offsetof(Everything, i16), 2),
    Field(0x12, "i32", 0, offsetof(Everything, i32), 4),
    Field(0x13, "i64", 0, offsetof(Everything, i64), 8),
    Field(0x03, "u16", 0, offsetof(Everything, u16), 2),
    Field(0x05, "u64", 0, offsetof(Everything, u64), 8),
    Field(0x20, "real", 0, offsetof(Everything, real), 8),
    Field(0x27, "when", 0, offsetof(Everything, when), 8),
    Field(0x21, "narrow", 0, offsetof(Everything, narrow), sizeof(yra::string8_t)),
    Field(0x40, "wide", 0, offsetof(Everything, wide), sizeof(yra::string16_t)),
    Field(0x0F, "blob", storage::kFieldVector, offsetof(Everything, blob), sizeof(yra::ByteVector)),
    Field(0x0F, "fixed", storage::kFieldFixedArray, offsetof(Everything, fixed), 4),
    Field(0x26, "boolByte", 0, offsetof(Everything, boolByte), 1),
    Field(0x25, "ignored", 0, offsetof(Everything, ignored), 4),
    Field(70, "unknownKind", 0, offsetof(Everything, unknownKind), 4),
    Field(0x28, "variant", 0, offsetof(Everything, variant), sizeof(yra::StorageValue)),
    Field(0x04, "numbers", storage::kFieldVector, offsetof(Everything, numbers), sizeof(std::vector<std::uint32_t>),
          &kNumbersOps),
    Field(kSimpleId, "child", storage::kKindPointerByMeta, offsetof(Everything, child), sizeof(yra::DescribedObject)),
    Field(kNamedId, "named", storage::kKindEmbedded | storage::kFieldVector, offsetof(Everything, named),
          sizeof(std::vector<Named>), &kNamedVectorOps),
    Field(kPairId, "inlinePair", storage::kKindInline, offsetof(Everything, inlinePair), sizeof(Pair)),
    Field(0x04, "last", 0, offsetof(Everything, last), 4),
    EndOfTable(),
};

const FieldDescriptor kLabelledFields[] = {
    Field(0x04, "weight", 0, offsetof(Labelled, weight), 4),
    Field(kNamedId, "label", storage::kKindInline, offsetof(Labelled, label), sizeof(Named)),
    EndOfTable(),
};

const MetaInfo* const kLabelledMetaPointer = &kLabelledMeta;
const VecOps<Labelled> kLabelledVectorOps(&kLabelledMetaPointer);
const VecOps<yra::DescribedObject> kPointerVectorOps;

const FieldDescriptor kShelfFields[] = {
    Field(kLabelledId, "labelled", storage::kKindEmbedded | storage::kFieldVector, offsetof(Shelf, labelled),
          sizeof(std::vector<Labelled>), &kLabelledVectorOps),
    Field(kSimpleId, "pointers", storage::kKindPointerByMeta | storage::kFieldVector, offsetof(Shelf, pointers),
          sizeof(std::vector<yra::DescribedObject>), &kPointerVectorOps),
    Field(0x04, "last", 0, offsetof(Shelf, last), 4),
    EndOfTable(),
};

}  // namespace

const MetaInfo kSimpleMeta{kSimpleId, "Simple", sizeof(Simple), kSimpleFields, &kSimpleOps};
// Has the same id and name as kSimpleMeta, and AddAll leaves it out, so a lookup by kSimpleId
// after AddAll alone finds kSimpleMeta.
const MetaInfo kSimpleV2Meta{kSimpleId, "Simple", sizeof(SimpleV2), kSimpleV2Fields, &kSimpleV2Ops};
const MetaInfo kPairMeta{kPairId, "Pair", sizeof(Pair), kPairFields, &kPairOps};
const MetaInfo kOuterMeta{kOuterId, "Outer", sizeof(Outer), kOuterFields, &kOuterOps};
const MetaInfo kNamedMeta{kNamedId, "Named", sizeof(Named), kNamedFields, &kNamedOps};
const MetaInfo kEverythingMeta{kEverythingId, "Everything", sizeof(Everything), kEverythingFields,
                               &kEverythingOps};

const MetaInfo kLabelledMeta{kLabelledId, "Labelled", sizeof(Labelled), kLabelledFields, &kLabelledOps};
const MetaInfo kShelfMeta{kShelfId, "Shelf", sizeof(Shelf), kShelfFields, &kShelfOps};

// Registration makes these types available to lookups by a stored id; a type left out here is
// answered with kMetaInfoNotFound until a test adds it.
void AddAll(MetaSource& source) {
  source.Add(&kLabelledMeta);
  source.Add(&kShelfMeta);
  source.Add(&kSimpleMeta);
  source.Add(&kPairMeta);
  source.Add(&kOuterMeta);
  source.Add(&kNamedMeta);
  source.Add(&kEverythingMeta);
}

}  // namespace storage_test
