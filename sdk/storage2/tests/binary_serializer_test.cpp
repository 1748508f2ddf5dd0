/*
 * Exercises the binary serializer through its interfaces against hand-computed bytes, crafted
 * inputs and round trips. Field tables describe each record to the serializer, and the shared
 * fixture owns a locator that supplies descriptors, a counting allocator and a tracer. Most data
 * takes one path: a record goes through the fixture's write helper into a byte vector, and the
 * read helper turns such bytes back into a record. Tests of sizes, flags, caller buffers and error
 * chains call the interfaces directly. Objects and buffers taken from the fixture's allocator must
 * be given back before teardown, which checks that none is left.
 */
#include <storage/binary_serializer.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "test_records.h"

namespace {

using namespace storage_test;
using storage::IBinarySerializer;
using storage::IBinarySerializerEx;
using storage::ISerializationError;
using storage::ISerializationErrorInfo;
using storage::ObjectRef;
using Bytes = std::vector<std::uint8_t>;

// A record with one wide and one narrow string.
struct Texts {
  yra::string16_t wide;
  yra::string8_t narrow;
};
// Supplies the create and destroy operations that the descriptor points to. Tests that receive a
// Texts made by the serializer destroy it through the same table.
const Ops<Texts> kTextsOps;
// Fields are written in table order, so the wide string precedes the narrow one in the expected
// bytes. The table carries no count; EndOfTable() marks where it stops and must stay last.
const FieldDescriptor kTextsFields[] = {
    Field(0x40, "wide", 0, offsetof(Texts, wide), sizeof(yra::string16_t)),
    Field(0x21, "narrow", 0, offsetof(Texts, narrow), sizeof(yra::string8_t)),
    EndOfTable(),
};
// The id goes into the stream as seven-bit groups, high group first: 0x2001 is 0x40 * 128 + 1, so
// it appears as 0xC0 0x01 in the byte lists below.
const MetaInfo kTextsMeta{0x2001, "Texts", sizeof(Texts), kTextsFields, &kTextsOps};

// Two versions of one container type: the newer embedded element has one
// more trailing field.
struct OldHolder {
  Simple s;
  std::uint32_t tail = 0;
};
struct NewHolder {
  // The embedded field is registered under kSimpleId in both holders, so the stream looks the same
  // to either reader up to the extra field.
  SimpleV2 s;
  std::uint32_t tail = 0;
};
const Ops<OldHolder> kOldHolderOps;
const Ops<NewHolder> kNewHolderOps;
const FieldDescriptor kOldHolderFields[] = {
    Field(kSimpleId, "s", storage::kKindEmbedded, offsetof(OldHolder, s), sizeof(Simple)),
    Field(0x04, "tail", 0, offsetof(OldHolder, tail), 4),
    EndOfTable(),
};
const FieldDescriptor kNewHolderFields[] = {
    Field(kSimpleId, "s", storage::kKindEmbedded, offsetof(NewHolder, s), sizeof(SimpleV2)),
    Field(0x04, "tail", 0, offsetof(NewHolder, tail), 4),
    EndOfTable(),
};
// Both holders share id 0x1006 and the name, so a stream written with one descriptor passes the
// type check of the other. Register only one of them in a given source.
const MetaInfo kOldHolderMeta{0x1006, "Holder", sizeof(OldHolder), kOldHolderFields, &kOldHolderOps};
const MetaInfo kNewHolderMeta{0x1006, "Holder", sizeof(NewHolder), kNewHolderFields, &kNewHolderOps};

class BinarySerializerTest : public ::testing::Test {
 protected:
  // The serializer is created once, and its second interface is obtained by QueryInterface, so
  // both pointers reach the same object and each holds its own reference. Descriptors are added
  // before the serializer is created.
  void SetUp() override {
    AddAll(locator.source);
    locator.source.Add(&kTextsMeta);
    void* out = nullptr;
    ASSERT_EQ(storage::CreateBinarySerializer(&locator, nullptr, 0, true, storage::kIidBinarySerializer, &out), 0);
    first = static_cast<IBinarySerializer*>(out);
    ASSERT_EQ(first->QueryInterface(storage::kIidBinarySerializerEx, &out), 0);
    second = static_cast<IBinarySerializerEx*>(out);
  }
  // Both references are dropped before the allocator is checked, so memory held by the serializer
  // itself is not counted as a leak. A test that forgets to free a block fails here, not at its
  // own last line.
  void TearDown() override {
    second->Release();
    first->Release();
    EXPECT_EQ(locator.allocator.Live(), 0);
  }

  // Passes a null buffer with size 0, which makes the serializer allocate the output; the bytes
  // are copied out and the block is freed at once. EXPECT is used because ASSERT cannot return
  // from a function with a result, so after a failure the code carries on.
  Bytes Write(const void* data, const MetaInfo* meta, std::uint32_t flags = 0) {
    ObjectRef object{const_cast<void*>(data), meta, nullptr};
    void* buffer = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(first->Serialize(&object, &locator.allocator, &buffer, &size, flags), 0);
    Bytes bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    locator.allocator.Free(buffer);
    return bytes;
  }

  // Returns the serializer's result instead of checking it, so the same helper serves successful
  // and failing reads. The casts are needed because the range type holds non-const pointers.
  yra::result_t Read(const Bytes& bytes, void* data, const MetaInfo* meta, std::uint32_t flags = 0,
                     std::uint32_t* consumed = nullptr) {
    ObjectRef object{data, meta, nullptr};
    yra::ByteRange input{const_cast<std::uint8_t*>(bytes.data()), const_cast<std::uint8_t*>(bytes.data()) + bytes.size()};
    std::uint32_t used = 0;
    // An empty vector may return a null data pointer. Pointing both ends at a local gives an empty
    // but non-null range, so the read meets missing input, not a missing buffer.
    if (bytes.empty()) input.begin = input.end = reinterpret_cast<std::uint8_t*>(&used);
    const yra::result_t r = first->Deserialize(&input, &object, &used, flags);
    if (consumed) *consumed = used;
    return r;
  }

  TestLocator locator;
  IBinarySerializer* first = nullptr;
  IBinarySerializerEx* second = nullptr;
};

// Fixes the format byte by byte, so a change in layout shows up even when writer and reader still
// agree with each other. The plain header is four bytes, version 1 and then the flags, followed by
// the type id: 0x1001 is 0x20 * 128 + 1, hence 0xA0 0x01.
TEST_F(BinarySerializerTest, WorkedByteLayouts) {
  Simple five{5};
  EXPECT_EQ(Write(&five, &kSimpleMeta), (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x05}));
  // The outermost object gets a length word with the absolute end only on request.
  EXPECT_EQ(Write(&five, &kSimpleMeta, storage::kStreamAbsoluteEnd),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x0B, 0x00, 0x00, 0x00, 0x05}));
  Simple big{300};
  // Integers use seven bits per byte with the high group first, and the top bit says that more
  // follow. 300 is 2 * 128 + 44, so it becomes 0x82 0x2C.
  EXPECT_EQ(Write(&big, &kSimpleMeta), (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x82, 0x2C}));
  Outer outer{{1, 2}, 3};
  // An embedded object is preceded by a four-byte little-endian length that does not count itself:
  // the word 2 covers the bytes 1 and 2, and the tail 3 follows. The total is 4 + 2 + 4 + 2 + 1 =
  // 13 bytes.
  EXPECT_EQ(Write(&outer, &kOuterMeta),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));
  // Without length words the four bytes before the inner object disappear, and the flag is stored
  // in the header as 0x08.
  EXPECT_EQ(Write(&outer, &kOuterMeta, storage::kStreamNoLengthPrefix),
            (Bytes{0x01, 0x00, 0x08, 0x00, 0xA0, 0x03, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Write(&five, &kSimpleMeta, storage::kStreamNoHeader), (Bytes{0xA0, 0x01, 0x05}));

  Texts texts;
  texts.wide = u"\u00E9";
  texts.narrow = "abc";
  // The wide string is a unit count followed by each unit in the integer encoding: 0xE9 is 1 * 128
  // + 0x69, so one unit takes the two bytes 0x81 0x69. The narrow string is a byte count and raw
  // bytes.
  EXPECT_EQ(Write(&texts, &kTextsMeta),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x80 | 0x40, 0x01, 0x01, 0x81, 0x69, 0x03, 'a', 'b', 'c'}));
  // The stream header form counts the terminating zeros.
  EXPECT_EQ(Write(&texts, &kTextsMeta, storage::kStreamHeader),
            (Bytes{'s', 't', 'r', 'm', 2, 0, 0, 0, 3, 0, 0, 0, 0xC0, 0x01, 0x04, 0x81, 0x69, 0x00, 0x04, 'a', 'b', 'c',
                   0x00}));
}

// Fills a record with awkward values and reads it back under several flag sets. The values are
// chosen to catch shortcuts: negative numbers, an integer beyond 32 bits, a blob that starts with
// a zero byte, and wide units that need one, two and three bytes.
TEST_F(BinarySerializerTest, EveryFieldKindRoundTrips) {
  for (std::uint32_t flags : {0u, storage::kStreamNoLengthPrefix, storage::kStreamAbsoluteEnd, storage::kStreamHeader,
                              storage::kStreamAbsoluteEnd | storage::kStreamHeader}) {
    SCOPED_TRACE(flags);
    Everything in;
    in.flag = true;
    in.i16 = -2;
    in.i32 = -70000;
    in.i64 = -(1LL << 40);
    in.u16 = 0xBEEF;
    in.u64 = ~0ull;
    in.real = 2.5;
    in.when = 0x01D0000000000000ull;
    in.narrow = "narrow text";
    in.wide = u"w\u00E9\u4E2D\uFFFF";
    // The length is given explicitly because the data begins with a zero byte and would be empty
    // if treated as a C string.
    in.blob.append(reinterpret_cast<const std::uint8_t*>("\x00\x01\x02"), 3);
    std::memcpy(in.fixed, "\x09\x08\x07\x06", 4);
    in.boolByte = 7;
    in.ignored = 11;
    in.unknownKind = 12;
    in.variant.Set<yra::StorageValue::kUInt32>(7);
    in.numbers = {1, 300, 0xFFFFFFFFu};
    // The child is allocated from the fixture's allocator, and an extra allocator reference is
    // taken to go with the pointer stored in the DescribedObject. Both must be given back when the
    // record dies, or the check in TearDown fails.
    Simple* child = static_cast<Simple*>(kSimpleMeta.operations->Create(nullptr, &locator.allocator));
    child->a = 42;
    locator.allocator.AddRef();
    in.child = yra::DescribedObject{child, &kSimpleMeta, &locator.allocator};
    in.named.resize(2);
    in.named[0].key = u"alpha";
    in.named[0].value = 1;
    in.named[1].key = u"beta";
    in.named[1].value = 2;
    in.inlinePair = {-1, 255};
    in.last = 99;

    const Bytes bytes = Write(&in, &kEverythingMeta, flags);
    std::uint32_t size = 0;
    ObjectRef ref{&in, &kEverythingMeta, nullptr};
    // The size query must agree with the real output under the same flags; callers rely on it to
    // size their own buffers.
    ASSERT_EQ(second->GetSerializedSize(&ref, &flags, &size, nullptr), 0);
    EXPECT_EQ(size, bytes.size());

    Everything out;
    std::uint32_t consumed = 0;
    // The reader has to be given the writer's flags. A stream with absolute ends starts with the
    // same header, 01 00 00 00, as one without, so the bytes alone do not tell them apart.
    ASSERT_EQ(Read(bytes, &out, &kEverythingMeta, flags, &consumed), 0);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(out.i16, -2);
    EXPECT_EQ(out.i32, -70000);
    EXPECT_EQ(out.i64, -(1LL << 40));
    EXPECT_EQ(out.u16, 0xBEEF);
    EXPECT_EQ(out.u64, ~0ull);
    EXPECT_EQ(out.real, 2.5);
    EXPECT_EQ(out.when, in.when);
    EXPECT_EQ(std::string(out.narrow.c_str()), "narrow text");
    EXPECT_TRUE(out.wide.view() == in.wide.view());
    ASSERT_EQ(out.blob.size(), 3u);
    EXPECT_EQ(out.blob[2], 2);
    EXPECT_EQ(std::memcmp(out.fixed, in.fixed, 4), 0);
    // The byte was written from 7 and comes back as 1: a boolean keeps only whether it was
    // nonzero.
    EXPECT_EQ(out.boolByte, 1);
    // This field and the next were set to 11 and 12 but read back as 0, so their values do not
    // travel through the stream.
    EXPECT_EQ(out.ignored, 0u);
    EXPECT_EQ(out.unknownKind, 0u);
    ASSERT_EQ(out.variant.tag(), yra::StorageValue::kUInt32);
    EXPECT_EQ(*out.variant.Get<yra::StorageValue::kUInt32>(), 7u);
    EXPECT_EQ(out.numbers, in.numbers);
    ASSERT_NE(out.child.object, nullptr);
    EXPECT_EQ(static_cast<Simple*>(out.child.object)->a, 42u);
    EXPECT_EQ(out.child.meta, &kSimpleMeta);
    ASSERT_EQ(out.named.size(), 2u);
    EXPECT_TRUE(out.named[1].key.view() == std::u16string_view(u"beta"));
    EXPECT_EQ(out.named[1].value, 2u);
    EXPECT_EQ(out.inlinePair.x, -1);
    EXPECT_EQ(out.inlinePair.y, 255);
    EXPECT_EQ(out.last, 99u);

  }
}

// Compares the size query with the length actually produced, for records and flags that include
// the form without a header.
TEST_F(BinarySerializerTest, SerializedSizeMatchesBytesWritten) {
  Simple simple{123456};
  Outer outer{{-5, 6}, 70000};
  Texts texts;
  texts.wide = u"\u4E2D\u6587 text";
  texts.narrow = "text";
  Everything everything;
  everything.numbers.assign(50, 0x12345678u);
  const struct {
    const void* data;
    const MetaInfo* meta;
  } table[] = {{&simple, &kSimpleMeta}, {&outer, &kOuterMeta}, {&texts, &kTextsMeta}, {&everything, &kEverythingMeta}};
  for (const auto& row : table) {
    for (std::uint32_t flags : {0u, storage::kStreamNoHeader, storage::kStreamAbsoluteEnd, storage::kStreamHeader}) {
      SCOPED_TRACE(std::string(row.meta->name) + " " + std::to_string(flags));
      ObjectRef ref{const_cast<void*>(row.data), row.meta, nullptr};
      std::uint32_t size = 0;
      ASSERT_EQ(second->GetSerializedSize(&ref, &flags, &size, nullptr), 0);
      // The size pass must leave no allocation behind. It is checked before the real write, which
      // does leave a block for the caller.
      EXPECT_EQ(locator.allocator.Live(), 0);
      // An empty range asks the serializer to allocate the output, which then belongs to the
      // caller and is freed below.
      yra::ByteRange range{};
      ASSERT_EQ(second->SerializeToRange(&ref, &locator.allocator, &flags, &range, nullptr), 0);
      EXPECT_EQ(static_cast<std::uint32_t>(range.end - range.begin), size);
      locator.allocator.Free(range.begin);
    }
  }
}

// A reference without an object is refused by every writing entry before
// anything is walked or allocated.
TEST_F(BinarySerializerTest, ReferenceWithoutObjectIsRefused) {
  for (const MetaInfo* meta : {&kSimpleMeta, &kEverythingMeta}) {
    SCOPED_TRACE(meta->name);
    const ObjectRef empty{nullptr, meta, nullptr};
    void* buffer = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(first->Serialize(&empty, &locator.allocator, &buffer, &size, 0), yra::kInvalidArgument);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(first->SerializeObject(nullptr, meta, &locator.allocator, &buffer, &size), yra::kInvalidArgument);
    yra::ByteRange range{};
    const std::uint32_t flags = 0;
    ISerializationError* error = nullptr;
    EXPECT_EQ(second->SerializeToRange(&empty, &locator.allocator, &flags, &range, &error), yra::kInvalidArgument);
    EXPECT_EQ(range.begin, nullptr);
    EXPECT_EQ(error, nullptr);
    // A recognisable value shows that the refused call leaves the caller's size untouched. No
    // error object is made for this refusal either.
    size = 7;
    EXPECT_EQ(second->GetSerializedSize(&empty, &flags, &size, &error), yra::kInvalidArgument);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(locator.allocator.Live(), 0);
  }
}

// Follows the size argument, which is the capacity on entry and the length on success. The record
// needs 13 bytes, so 12 is one short, and the later steps reuse the size and pointer left by the
// earlier ones.
TEST_F(BinarySerializerTest, CallerBufferTooSmallAndQuerySize) {
  Outer outer{{1, 2}, 3};
  ObjectRef ref{&outer, &kOuterMeta, nullptr};
  std::uint8_t buffer[16];
  void* out = buffer;
  std::uint32_t size = 12;  // one byte short of 13
  EXPECT_EQ(first->Serialize(&ref, nullptr, &out, &size, 0), yra::kBufferTooSmall);
  EXPECT_EQ(out, buffer);
  EXPECT_EQ(size, 12u);
  // With the query flag the call still fails, but it replaces 12 by the needed 13. The next call
  // depends on that and fits exactly.
  EXPECT_EQ(first->Serialize(&ref, nullptr, &out, &size, storage::kStreamQuerySize), yra::kBufferTooSmall);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(first->Serialize(&ref, nullptr, &out, &size, 0), 0);
  EXPECT_EQ(out, buffer);
  EXPECT_EQ(size, 13u);
  // Too small for the header and the type id alone, with no field to notice.
  Texts none;
  // The plain header alone takes four bytes, so a capacity of 3 fails before any string is
  // written. The pointer still refers to the 16-byte array; only the stated capacity is small.
  std::uint32_t tiny = 3;
  ObjectRef textRef{&none, &kTextsMeta, nullptr};
  EXPECT_EQ(first->Serialize(&textRef, nullptr, &out, &tiny, 0), yra::kBufferTooSmall);
  // A caller buffer that is too small is replaced by a block of the allocator.
  std::uint32_t small = 4;
  out = buffer;
  // The only difference from the failing calls above is that an allocator is passed. The result is
  // then a new block, which the caller must free; the original array stays the caller's own.
  ASSERT_EQ(first->Serialize(&ref, &locator.allocator, &out, &small, 0), 0);
  EXPECT_NE(out, buffer);
  EXPECT_EQ(small, 13u);
  locator.allocator.Free(out);
  // Makes the next allocation fail, so the path that replaces the buffer ends in an out-of-memory
  // result. The setting is restored before the last call, whose expected code comes from the null
  // output pointer.
  locator.allocator.failAfter = 0;
  out = nullptr;
  small = 0;
  EXPECT_EQ(first->Serialize(&ref, &locator.allocator, &out, &small, 0), yra::kOutOfMemory);
  locator.allocator.failAfter = -1;
  void** none_ptr = nullptr;
  EXPECT_EQ(first->Serialize(&ref, &locator.allocator, none_ptr, &small, 0), yra::kUnknownException);
}

TEST_F(BinarySerializerTest, ReadErrorsOneCraftedInputEach) {
  // Each row breaks one rule and names the exact code. Input that ends before a value gives
  // kOutOfSpace, while input that ends inside the type id or a length word gives kInvalidSize. A
  // 32-bit value needs at most five seven-bit groups, and a 16-bit wide unit at most three, so a
  // sixth or fourth byte is an error. In the row with the end 0x20, the object claims to stop at
  // 32 although the input has 11 bytes.
  const struct {
    const char* what;
    Bytes bytes;
    const MetaInfo* meta;
    std::uint32_t flags;
    yra::result_t expected;
  } table[] = {
      {"ends before the type id", {0x01, 0x00, 0x00, 0x00}, &kSimpleMeta, 0, yra::kOutOfSpace},
      {"ends inside the type id", {0x01, 0x00, 0x00, 0x00, 0xA0}, &kSimpleMeta, 0, yra::kInvalidSize},
      {"six-byte varint", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, &kSimpleMeta, 0,
       yra::kUnspecifiedError},
      {"header flags differ", {0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x05}, &kSimpleMeta, storage::kStreamNoLengthPrefix,
       yra::kInvalidSignature},
      {"other type", {0x01, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x05, 0x05}, &kSimpleMeta, 0, yra::kNotMatched},
      {"unknown type", {0x01, 0x00, 0x00, 0x00, 0xEE, 0x77, 0x05}, nullptr, 0, yra::kMetaInfoNotFound},
      {"string longer than the input", {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00, 0x09, 'a'}, &kTextsMeta, 0,
       yra::kUnspecifiedError},
      {"wide string longer than the input", {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x05, 'a'}, &kTextsMeta, 0,
       yra::kUnspecifiedError},
      {"wide unit of four bytes", {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x01, 0x81, 0x81, 0x81, 0x01}, &kTextsMeta, 0,
       yra::kUnspecifiedError},
      {"wide unit cut short", {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x01, 0x81}, &kTextsMeta, 0,
       yra::kUnspecifiedError},
      {"other stream magic", {'s', 't', 'r', 'x', 2, 0, 0, 0, 3, 0, 0, 0, 0xA0, 0x01, 0x05}, &kSimpleMeta,
       storage::kStreamHeader, yra::kInvalidSignature},
      {"other stream version", {'s', 't', 'r', 'm', 3, 0, 0, 0, 3, 0, 0, 0, 0xA0, 0x01, 0x05}, &kSimpleMeta,
       storage::kStreamHeader, yra::kInvalidVersion},
      {"stream header cut short", {'s', 't', 'r', 'm', 2, 0}, &kSimpleMeta, storage::kStreamHeader,
       yra::kInvalidSize},
      {"outermost end beyond the input", {0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x20, 0x00, 0x00, 0x00, 0x05},
       &kSimpleMeta, storage::kStreamAbsoluteEnd, yra::kOutOfSpace},
      {"outermost length word cut short", {0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x0B, 0x00}, &kSimpleMeta,
       storage::kStreamAbsoluteEnd, yra::kInvalidSize},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Texts texts;
    Simple simple;
    // The target must match the row's descriptor, because the serializer writes through a raw
    // pointer at the offsets of the field table.
    void* data = row.meta == &kTextsMeta ? static_cast<void*>(&texts) : static_cast<void*>(&simple);
    // With neither object nor descriptor, the type can come only from the id in the stream. 0xEE
    // 0x77 decodes to 0x3777, which the fixture's source does not hold.
    if (row.meta == nullptr) data = nullptr;
    EXPECT_EQ(Read(row.bytes, data, row.meta, row.flags), row.expected);
  }
  ObjectRef object{nullptr, &kSimpleMeta, nullptr};
  EXPECT_EQ(first->Deserialize(nullptr, &object, nullptr, 0), yra::kUnknownException);
  void* data = nullptr;
  EXPECT_EQ(first->DeserializeObject(nullptr, 0, &data, &kSimpleMeta), yra::kUnknownException);
  void* out = nullptr;
  EXPECT_EQ(storage::CreateBinarySerializer(&locator, nullptr, 2, true, 0, &out), yra::kUnknownException);
  EXPECT_EQ(out, nullptr);
}

// Input that ends on a field boundary is not an error: the read succeeds, and the fields that were
// not reached keep the values the caller put there.
TEST_F(BinarySerializerTest, TruncatedStreamKeepsTheFieldsNotReached) {
  Pair pair{9, 9};
  // Header, type id, x; y is missing.
  EXPECT_EQ(Read({0x01, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x03}, &pair, &kPairMeta), 0);
  EXPECT_EQ(pair.x, 3);
  EXPECT_EQ(pair.y, 9);
  // The inner length 2 ends at offset 12, exactly where the input stops, so the inner pair is
  // complete and only the tail is missing.
  Outer outer{{7, 7}, 7};
  std::uint32_t consumed = 0;
  EXPECT_EQ(Read({0x01, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}, &outer, &kOuterMeta, 0,
                 &consumed),
            0);
  EXPECT_EQ(outer.inner.x, 1);
  EXPECT_EQ(outer.inner.y, 2);
  EXPECT_EQ(outer.tail, 7u);
  EXPECT_EQ(consumed, 12u);
}

TEST_F(BinarySerializerTest, NewerDescriptorTrailingFieldIsSkipped) {
  // The writer gets its own locator because both versions of the element share one id; a single
  // source would have to choose between them.
  TestLocator newer;
  newer.source.Add(&kSimpleV2Meta);
  newer.source.Add(&kNewHolderMeta);
  void* out = nullptr;
  ASSERT_EQ(storage::CreateBinarySerializer(&newer, nullptr, 0, true, storage::kIidBinarySerializer, &out), 0);
  auto* writer = static_cast<IBinarySerializer*>(out);
  NewHolder holder{{1, 2}, 3};
  ObjectRef ref{&holder, &kNewHolderMeta, nullptr};
  void* buffer = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(writer->Serialize(&ref, &newer.allocator, &buffer, &size, 0), 0);
  Bytes bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
  newer.allocator.Free(buffer);
  // The writer uses the local locator, so it has to be released before that locator goes out of
  // scope.
  writer->Release();

  locator.source.Add(&kOldHolderMeta);
  OldHolder old;
  // The length word of the embedded element lets the older reader take a, pass over the value 2
  // that its descriptor lacks, and continue with the tail at the right byte.
  ASSERT_EQ(Read(bytes, &old, &kOldHolderMeta), 0);
  EXPECT_EQ(old.s.a, 1u);
  EXPECT_EQ(old.tail, 3u);
}

TEST_F(BinarySerializerTest, NestedLengthWordMustStayInsideItsEnclosingObject) {
  // Outer with absolute ends: the outer object ends at 15, but the inner
  // word claims 17, the end of the input, which would take in the outer's
  // following bytes.
  const Bytes bytes = {0x01, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x0F, 0x00, 0x00, 0x00,
                       0x11, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  Outer outer{{7, 7}, 7};
  // The call still returns 0. The bad word stops the reading of the object, so neither the inner
  // pair nor the tail after it changes from 7.
  EXPECT_EQ(Read(bytes, &outer, &kOuterMeta, storage::kStreamAbsoluteEnd), 0);
  EXPECT_EQ(outer.inner.x, 7);
  EXPECT_EQ(outer.inner.y, 7);
  EXPECT_EQ(outer.tail, 7u);
  // An absolute end before the word's own position is refused the same way.
  const Bytes backwards = {0x01, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x11, 0x00, 0x00, 0x00,
                           0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(Read(backwards, &outer, &kOuterMeta, storage::kStreamAbsoluteEnd), 0);
  EXPECT_EQ(outer.inner.x, 7);
  // The well-formed stream reads.
  const Bytes good = {0x01, 0x00, 0x00, 0x00, 0xA0, 0x03, 0x11, 0x00, 0x00, 0x00,
                      0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  // Here the inner word sits at offsets 10 to 13, its two values follow, and it ends at 16 (0x10),
  // inside the outer end of 17 (0x11).
  EXPECT_EQ(Read(good, &outer, &kOuterMeta, storage::kStreamAbsoluteEnd), 0);
  EXPECT_EQ(outer.inner.x, 1);
  EXPECT_EQ(outer.tail, 3u);
}

TEST_F(BinarySerializerTest, StreamHeaderStreamsReadBack) {
  Texts texts;
  texts.wide = u"caf\u00E9 \u4E2D";
  texts.narrow = "abc";
  const Bytes bytes = Write(&texts, &kTextsMeta, storage::kStreamHeader);
  Texts back;
  ASSERT_EQ(Read(bytes, &back, &kTextsMeta, storage::kStreamHeader), 0);
  EXPECT_TRUE(back.wide.view() == texts.wide.view());
  EXPECT_EQ(std::string(back.narrow.c_str()), "abc");
  // Empty strings carry no terminator.
  Texts empty;
  const Bytes none = Write(&empty, &kTextsMeta, storage::kStreamHeader);
  // The long header takes 12 bytes, the type id 2, and each empty string a single zero count.
  EXPECT_EQ(none.size(), 12u + 2u + 2u);
  // A non-empty value beforehand proves that an empty string in the stream overwrites the target
  // and does not merely leave it alone.
  back.narrow = "x";
  ASSERT_EQ(Read(none, &back, &kTextsMeta, storage::kStreamHeader), 0);
  EXPECT_TRUE(back.narrow.empty());

  std::uint32_t flagsAndVersion[2] = {storage::kStreamHeader, 0};
  // With no object and no descriptor, the serializer finds the type through the id in the stream,
  // creates the object and fills in the reference. Slot 0 of the array carries the flags, and slot
  // 1 receives the version.
  ObjectRef object{nullptr, nullptr, nullptr};
  yra::ByteRange input{const_cast<std::uint8_t*>(bytes.data()), const_cast<std::uint8_t*>(bytes.data()) + bytes.size()};
  ASSERT_EQ(second->DeserializeFromRange(&object, flagsAndVersion, &input, nullptr), 0);
  EXPECT_EQ(flagsAndVersion[1], 2u);
  EXPECT_EQ(input.end, input.begin + bytes.size());
  ASSERT_NE(object.object, nullptr);
  EXPECT_EQ(object.meta, &kTextsMeta);
  EXPECT_EQ(std::string(static_cast<Texts*>(object.object)->narrow.c_str()), "abc");
  // The caller owns the new object. Destroy ends its lifetime, Free returns the memory, and the
  // allocator reference goes last because the memory has to be returned through it.
  kTextsMeta.operations->Destroy(object.object);
  object.allocator->Free(object.object);
  object.allocator->Release();
}

TEST_F(BinarySerializerTest, StoredFlagsAreReportedAndUsedWhenTheCallerGivesNone) {
  Outer outer{{4, 5}, 6};
  const Bytes bytes = Write(&outer, &kOuterMeta, storage::kStreamNoLengthPrefix);
  std::uint32_t flagsAndVersion[2] = {0, 0};
  Outer back;
  ObjectRef object{&back, &kOuterMeta, nullptr};
  yra::ByteRange input{const_cast<std::uint8_t*>(bytes.data()), const_cast<std::uint8_t*>(bytes.data()) + bytes.size()};
  // The caller passes flags 0 and the stream stores the one without length words. The reader must
  // use the stored flag, or it would take the inner values 4 and 5 for part of a length word. By
  // contrast, a caller who passes nonzero flags that differ from the header is refused.
  ASSERT_EQ(second->DeserializeFromRange(&object, flagsAndVersion, &input, nullptr), 0);
  EXPECT_EQ(flagsAndVersion[0], storage::kStreamNoLengthPrefix);
  EXPECT_EQ(flagsAndVersion[1], 1u);
  EXPECT_EQ(back.inner.y, 5);
  EXPECT_EQ(back.tail, 6u);
}

TEST_F(BinarySerializerTest, PointerObjects) {
  Everything e;
  const Bytes withNull = Write(&e, &kEverythingMeta);
  // A new object read into a record that already holds one keeps it.
  Simple* held = static_cast<Simple*>(kSimpleMeta.operations->Create(nullptr, &locator.allocator));
  held->a = 77;
  locator.allocator.AddRef();
  Everything target;
  target.child = yra::DescribedObject{held, &kSimpleMeta, &locator.allocator};
  // The stream holds a null child here. Reading it does not clear or replace the child that the
  // target already owns.
  ASSERT_EQ(Read(withNull, &target, &kEverythingMeta), 0);
  EXPECT_EQ(target.child.object, held);
  EXPECT_EQ(held->a, 77u);

  // A present object of a type the reader does not know is passed over; the
  // fields after it still read.
  Everything source;
  Simple child{5};
  // The child lives on the stack, so it is paired with a null allocator and must not be freed by
  // the record.
  source.child = yra::DescribedObject{&child, &kSimpleMeta, nullptr};
  source.last = 1234;
  source.inlinePair.y = 8;
  const Bytes bytes = Write(&source, &kEverythingMeta);
  // This source knows the container and its other element types but not Simple, so only the lookup
  // of the child's type fails.
  TestLocator other;
  other.source.Add(&kEverythingMeta);
  other.source.Add(&kNamedMeta);
  other.source.Add(&kPairMeta);
  void* out = nullptr;
  ASSERT_EQ(storage::CreateBinarySerializer(&other, nullptr, 0, true, storage::kIidBinarySerializer, &out), 0);
  auto* reader = static_cast<IBinarySerializer*>(out);
  Everything back;
  ObjectRef ref{&back, &kEverythingMeta, nullptr};
  yra::ByteRange input{const_cast<std::uint8_t*>(bytes.data()), const_cast<std::uint8_t*>(bytes.data()) + bytes.size()};
  std::uint32_t consumed = 0;
  EXPECT_EQ(reader->Deserialize(&input, &ref, &consumed, 0), 0);
  EXPECT_EQ(back.child.object, nullptr);
  EXPECT_EQ(back.inlinePair.y, 8);
  EXPECT_EQ(back.last, 1234u);
  reader->Release();
  const auto lines = other.tracer.Lines();
  ASSERT_FALSE(lines.empty());
  // 4097 is 0x1001, the id of Simple in decimal. The whole text is compared, so rewording the
  // trace message breaks this test.
  EXPECT_EQ(lines[0], "SerializerBase::GetMetaInfo: result is yra::eMetaInfoNotFound for object id - 4097");

  target.DropChild();
}

TEST_F(BinarySerializerTest, NewObjectsAreCreatedAndDestroyedOnFailure) {
  Outer outer{{1, 2}, 3};
  const Bytes bytes = Write(&outer, &kOuterMeta);
  void* data = nullptr;
  // A null data pointer asks for a new object. It comes from the locator's allocator, so the test
  // destroys it and then frees it there.
  ASSERT_EQ(first->DeserializeObject(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &data, &kOuterMeta), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(static_cast<Outer*>(data)->tail, 3u);
  kOuterMeta.operations->Destroy(data);
  locator.allocator.Free(data);

  // A failing read of a new object leaves nothing behind.
  Bytes bad = {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x05, 'a'};
  // The variable still holds the address of the freed object. It must be null again, or the next
  // call would be handed that address as an existing target.
  data = nullptr;
  EXPECT_EQ(first->DeserializeObject(bad.data(), static_cast<std::uint32_t>(bad.size()), &data, &kTextsMeta),
            yra::kUnspecifiedError);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(locator.allocator.Live(), 0);
}

// Checks that a failure is reported from the inside out: the first entry names the field that
// failed, and each following one names the field that contains it.
TEST_F(BinarySerializerTest, ErrorChainHasOneEntryPerLevel) {
  Outer outer{{1, 2}, 3};
  ObjectRef ref{&outer, &kOuterMeta, nullptr};
  std::uint8_t buffer[11];
  // Header, id, length word and x take 4 + 2 + 4 + 1 = 11 bytes, so y fails at position 11. With
  // no allocator passed, the buffer cannot be replaced.
  yra::ByteRange range{buffer, buffer + sizeof(buffer)};  // room up to x, not y
  ISerializationError* error = nullptr;
  ASSERT_EQ(second->SerializeToRange(&ref, nullptr, nullptr, &range, &error), yra::kBufferTooSmall);
  ASSERT_NE(error, nullptr);
  std::int32_t result = 0;
  EXPECT_EQ(error->GetResult(&result), 0);
  EXPECT_EQ(result, yra::kBufferTooSmall);
  void* out = nullptr;
  ASSERT_EQ(error->QueryInterface(storage::kIidSerializationErrorInfo, &out), 0);
  auto* info = static_cast<ISerializationErrorInfo*>(out);
  storage::FieldErrorInfo field;
  ASSERT_EQ(info->GetFieldInfo(&field), 0);
  EXPECT_EQ(std::string(field.typeName.c_str()), "Pair");
  EXPECT_EQ(std::string(field.fieldName.c_str()), "y");
  EXPECT_TRUE(field.plainField);
  EXPECT_EQ(field.arrayIndex, storage::kNoIndex);
  std::uint32_t position = 0;
  EXPECT_EQ(info->GetPosition(&position), 0);
  EXPECT_EQ(position, 11u);
  ISerializationErrorInfo* next = nullptr;
  ASSERT_EQ(info->GetNext(&next), 0);
  ASSERT_EQ(next->GetFieldInfo(&field), 0);
  EXPECT_EQ(std::string(field.typeName.c_str()), "Outer");
  EXPECT_EQ(std::string(field.fieldName.c_str()), "inner");
  EXPECT_FALSE(field.plainField);
  // Starting from a non-null marker shows that the call at the end of the chain really stores
  // null, besides returning 1.
  ISerializationErrorInfo* none = reinterpret_cast<ISerializationErrorInfo*>(1);
  EXPECT_EQ(next->GetNext(&none), 1);
  EXPECT_EQ(none, nullptr);
  next->Release();
  info->Release();
  yra::string16_t text;
  ASSERT_EQ(error->GetDescription(&text), 0);
  EXPECT_FALSE(text.empty());
  error->Release();

  // A failure inside a container element names the element's index.
  Everything e;
  e.named.resize(3);
  e.named[2].key = u"a long enough key to overflow";
  ObjectRef everything{&e, &kEverythingMeta, nullptr};
  std::uint32_t size = 0;
  ASSERT_EQ(second->GetSerializedSize(&everything, nullptr, &size, nullptr), 0);
  // The long key sits in the last element, so cutting ten bytes off the exact size makes the write
  // run out inside element 2 and not in the fields after the container.
  std::vector<std::uint8_t> room(size - 10);
  yra::ByteRange smallRange{room.data(), room.data() + room.size()};
  error = nullptr;
  ASSERT_EQ(second->SerializeToRange(&everything, nullptr, nullptr, &smallRange, &error), yra::kBufferTooSmall);
  ASSERT_EQ(error->QueryInterface(storage::kIidSerializationErrorInfo, &out), 0);
  info = static_cast<ISerializationErrorInfo*>(out);
  // The first entry describes the field inside the element. The index belongs to the container's
  // own field, one level further out, so the test steps once before checking.
  ASSERT_EQ(info->GetNext(&next), 0);
  ASSERT_EQ(next->GetFieldInfo(&field), 0);
  EXPECT_EQ(std::string(field.fieldName.c_str()), "named");
  EXPECT_EQ(field.arrayIndex, 2u);
  next->Release();
  info->Release();
  error->Release();
}

TEST_F(BinarySerializerTest, DescriptionsOfTheNamedCodes) {
  // Errors made by a read of a string that is too long.
  const Bytes bad = {0x01, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00, 0x09, 'a'};
  Texts texts;
  ObjectRef object{&texts, &kTextsMeta, nullptr};
  std::uint32_t flagsAndVersion[2] = {0, 0};
  yra::ByteRange input{const_cast<std::uint8_t*>(bad.data()), const_cast<std::uint8_t*>(bad.data()) + bad.size()};
  ISerializationError* error = nullptr;
  // The narrow string claims 9 bytes and only one is left. An error object is requested so that
  // the text for this result code can be compared word for word.
  ASSERT_EQ(second->DeserializeFromRange(&object, flagsAndVersion, &input, &error), yra::kUnspecifiedError);
  ASSERT_NE(error, nullptr);
  yra::string16_t text;
  ASSERT_EQ(error->GetDescription(&text), 0);
  EXPECT_TRUE(text.view() == std::u16string_view(u"Serializer can't deserialize specified object with specified descriptor"));
  error->Release();
}

TEST_F(BinarySerializerTest, FactoryAndInterfaces) {
  void* out = nullptr;
  ASSERT_EQ(storage::CreateBinarySerializerFactory(&locator, storage::kIidBinarySerializerFactory, &out), 0);
  auto* factory = static_cast<storage::IBinarySerializerFactory*>(out);
  void* made = nullptr;
  EXPECT_EQ(factory->Create(&locator.source, 2, false, &made), yra::kUnknownException);
  // The factory takes the descriptor source directly instead of a locator. The call has no
  // interface id, and its result is used as the extended interface without a query.
  ASSERT_EQ(factory->Create(&locator.source, 1, false, &made), 0);
  auto* ex = static_cast<IBinarySerializerEx*>(made);
  Simple simple{1};
  ObjectRef ref{&simple, &kSimpleMeta, nullptr};
  std::uint32_t size = 0;
  EXPECT_EQ(ex->GetSerializedSize(&ref, nullptr, &size, nullptr), 0);
  // Null flags behave like 0 here: four header bytes, two for the id and one for the value.
  EXPECT_EQ(size, 7u);
  void* unknown = &size;
  EXPECT_EQ(ex->QueryInterface(0x12345678, &unknown), yra::kInterfaceNotSupported);
  ex->Release();
  factory->Release();
  // After both releases only the original reference remains, so neither the serializer nor the
  // factory keeps hold of the source.
  EXPECT_EQ(locator.source.refs.load(), 1u);

  // Without any descriptor source nothing is written.
  TestLocator bare;
  bare.provideMeta = false;
  // Creation succeeds even without descriptors. The missing source is reported only when the
  // serializer is first asked to do work.
  ASSERT_EQ(storage::CreateBinarySerializerInstance(&bare, storage::kIidBinarySerializerEx, &out), 0);
  ex = static_cast<IBinarySerializerEx*>(out);
  EXPECT_EQ(ex->GetSerializedSize(&ref, nullptr, &size, nullptr), yra::kNotInitialized);
  ex->Release();
}

}  // namespace

namespace {

TEST_F(BinarySerializerTest, NestingDepthIsBounded) {
  // A chain of records, each holding the next as its pointer object.
  auto chain = [this](int depth) {
    auto* top = new Everything();
    Everything* at = top;
    for (int i = 0; i < depth; ++i) {
      auto* next = static_cast<Everything*>(kEverythingMeta.operations->Create(nullptr, &locator.allocator));
      locator.allocator.AddRef();
      at->child = yra::DescribedObject{next, &kEverythingMeta, &locator.allocator};
      at = next;
    }
    at->last = 5;
    return top;
  };
  // A chain of 100 children must work for both writing and reading, while 200 is refused. The
  // limit lies somewhere between, and moving it past either number breaks this test.
  Everything* shallow = chain(100);
  ObjectRef ref{shallow, &kEverythingMeta, nullptr};
  yra::ByteRange range{};
  ASSERT_EQ(second->SerializeToRange(&ref, &locator.allocator, nullptr, &range, nullptr), 0);
  Bytes bytes(range.begin, range.end);
  locator.allocator.Free(range.begin);
  Everything back;
  ASSERT_EQ(Read(bytes, &back, &kEverythingMeta), 0);
  const Everything* at = &back;
  int levels = 0;
  // Counts the links and ends at the innermost record, whose last field was set to 5, so the chain
  // is shown to be complete and in order.
  while (at->child.object) {
    at = static_cast<const Everything*>(at->child.object);
    ++levels;
  }
  EXPECT_EQ(levels, 100);
  EXPECT_EQ(at->last, 5u);
  delete shallow;

  Everything* deep = chain(200);
  ObjectRef deepRef{deep, &kEverythingMeta, nullptr};
  std::uint32_t size = 0;
  // The size query alone meets the limit, so the refusal needs no output buffer. It returns an
  // error code and does not recurse until the stack runs out.
  EXPECT_EQ(second->GetSerializedSize(&deepRef, nullptr, &size, nullptr), yra::kUnspecifiedError);
  delete deep;
}

}  // namespace
