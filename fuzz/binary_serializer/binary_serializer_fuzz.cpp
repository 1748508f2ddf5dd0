// The binary serializer's reader over arbitrary bytes: the first byte picks
// the stream flags, the rest is the stream. Whatever reads must write again
// and read back the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <storage/binary_serializer.h>
#include <yra/update_info.h>

#include "test_records.h"

namespace {

// Aborts instead of using assert, so checks stay active in release builds and the fuzzer records
// the input as a crash.
#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) {                                              \
      std::fprintf(stderr, "check failed at line %d\n", __LINE__); \
      std::abort();                                             \
    }                                                           \
  } while (0)

using namespace storage_test;

// The first input byte modulo 8 is the index: byte 13 gives 5, the absolute end together with a
// header. Reordering or adding entries changes what saved inputs mean.
constexpr std::uint32_t kFlagChoices[] = {0,
                                          storage::kStreamNoLengthPrefix,
                                          storage::kStreamNoHeader,
                                          storage::kStreamAbsoluteEnd,
                                          storage::kStreamHeader,
                                          storage::kStreamAbsoluteEnd | storage::kStreamHeader,
                                          storage::kStreamNoLengthPrefix | storage::kStreamNoHeader,
                                          storage::kStreamAbsoluteEnd | storage::kStreamNoHeader};

// Built once and shared by the inputs of a run, so memory or state left by one input carries over
// to the next.
struct Setup {
  Setup() {
    locator.tracer.maxLevel = -1;  // nothing kept: a long run must not grow
    yra::RegisterUpdateInfoDescriptors();
    // The source must know the record types before reading starts, since a stream may name the
    // type of the object to create.
    AddAll(locator.source);
    locator.source.Add(&yra::kUpdateInfoMetaInfo);
    locator.source.Add(&yra::kFileInfoMetaInfo);
    void* out = nullptr;
    const yra::result_t r = storage::CreateBinarySerializer(&locator, nullptr, 0, true, storage::kIidBinarySerializerEx, &out);
    FUZZ_CHECK(r == 0);
    serializer = static_cast<storage::IBinarySerializerEx*>(out);
  }
  TestLocator locator;
  storage::IBinarySerializerEx* serializer = nullptr;
};

// Releases an object created by the reader. The order matters: the destructor needs the memory,
// and Free needs the allocator, whose reference is therefore given up last. An empty reference is
// left alone.
void Drop(storage::ObjectRef& object) {
  if (object.object == nullptr) return;
  object.meta->operations->Destroy(object.object);
  object.allocator->Free(object.object);
  object.allocator->Release();
  object = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  // There must be a first byte to choose the flags. An input of one byte passes this test and
  // gives an empty stream.
  if (size == 0) return 0;
  const std::uint32_t flags = kFlagChoices[data[0] % (sizeof(kFlagChoices) / sizeof(kFlagChoices[0]))];
  // The range type takes non-const pointers, but libFuzzer forbids changing its input, so the
  // reader must not write through them.
  auto* begin = const_cast<std::uint8_t*>(data + 1);
  auto* end = const_cast<std::uint8_t*>(data + size);

  // Into an existing record.
  {
    Everything e;
    // The record lives on the stack, so the reference carries no allocator and is not passed to
    // Drop.
    storage::ObjectRef object{&e, &kEverythingMeta, nullptr};
    std::uint32_t fv[2] = {flags, 0};
    yra::ByteRange input{begin, end};
    // Refusing arbitrary bytes is a normal outcome; the checks apply when the read succeeds.
    if (setup.serializer->DeserializeFromRange(&object, fv, &input, nullptr) >= 0) {
      FUZZ_CHECK(input.end <= end && input.end >= begin);
      yra::ByteRange written{};
      // Writing starts from the flags as the read left them in fv[0], not from the ones chosen
      // above.
      std::uint32_t writeFlags = fv[0] & ~storage::kStreamQuerySize;
      FUZZ_CHECK(setup.serializer->SerializeToRange(&object, &setup.locator.allocator, &writeFlags, &written,
                                                    nullptr) >= 0);
      Everything again;
      storage::ObjectRef second{&again, &kEverythingMeta, nullptr};
      std::uint32_t fv2[2] = {writeFlags, 0};
      // A separate range is handed to the reader, so written.begin stays available for Free.
      yra::ByteRange reread{written.begin, written.end};
      const yra::result_t again_r = setup.serializer->DeserializeFromRange(&second, fv2, &reread, nullptr);
      if (again_r < 0) std::fprintf(stderr, "reread %x flags %x size %zu\n", static_cast<unsigned>(again_r), writeFlags, size);
      FUZZ_CHECK(again_r >= 0);
      // Compares a sample of the record: two members by value, and named by its number of entries.
      FUZZ_CHECK(again.last == e.last && again.numbers == e.numbers && again.named.size() == e.named.size());
      // The serializer took this buffer from the allocator passed to it, and the caller has to
      // give it back.
      setup.locator.allocator.Free(written.begin);
    }
  }
  // Into a new object whose type the stream names.
  {
    // An empty reference makes the reader create the object itself. On success it belongs to this
    // function and no error object may be set.
    storage::ObjectRef object{};
    std::uint32_t fv[2] = {flags, 0};
    yra::ByteRange input{begin, end};
    storage::ISerializationError* error = nullptr;
    const yra::result_t r = setup.serializer->DeserializeFromRange(&object, fv, &input, &error);
    if (r >= 0) {
      FUZZ_CHECK(object.object != nullptr && error == nullptr);
      Drop(object);
    } else if (error != nullptr) {
      // A failed read may come with or without an error object; one that is returned must be
      // released here.
      error->Release();
    }
  }
  // Holds for failed reads too: a read that stops halfway must have freed what it had already
  // allocated.
  FUZZ_CHECK(setup.locator.allocator.Live() == 0);
  return 0;
}
