// Test doubles for the storage tests: an in-memory stream with short reads
// and failure switches, an allocator that counts and can refuse, a tracer
// that keeps its records, and a locator over both.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <yra/file_io.h>
#include <yra/object.h>
#include <yra/storage.h>

namespace storage_test {

// Counted by the test, never destroys itself.
template <class I>
class Unowned : public I {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the doubles are locals or members of the test. A
  // release without a matching AddRef wraps around and shows up when the test compares refs with
  // 0.
  std::uint32_t Release() override { return --refs; }
  // Id 0 is accepted along with the interface's own id, and success hands out a counted reference
  // that the caller must release.
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != I::kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<I*>(this);
    return 0;
  }
  std::atomic<std::uint32_t> refs{0};
};

// Reads and writes share the one position, so code that reads a document and then writes it back
// has to seek first.
class MemoryIO final : public Unowned<yra::IIO> {
 public:
  explicit MemoryIO(std::string content = {}) : data(std::move(content)) {}
  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override {
    // A failing read returns before the buffer, the position and the done count are touched.
    if (readFailure != 0) return readFailure;
    // At the end of the data n becomes 0 and the call still succeeds, which is how the end of the
    // stream is told.
    std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(data.size() - pos));
    // With chunk 3 the limit runs 1, 2, 3, 1 and so on, which forces callers to loop until they
    // have everything.
    if (chunk != 0) n = std::min<std::uint32_t>(n, 1 + (reads++ % chunk));
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    *done = n;
    return 0;
  }
  yra::result_t Write(const void* buffer, std::uint32_t count, std::uint32_t* done) override {
    // Counted before the failure check, so refused writes are included.
    ++writes;
    if (writeFailure != 0) return writeFailure;
    // Writing grows the data but does not shorten it: 10 bytes, position 8 and count 5 give 13
    // bytes. A shorter document therefore needs SetSize to lose its old tail.
    if (data.size() < pos + count) data.resize(pos + count);
    std::memcpy(data.data() + pos, buffer, count);
    pos += count;
    *done = count;
    return 0;
  }
  yra::result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) override {
    // Origin 0 is the one accepted, and the distance then counts from the start of the data.
    if (origin != 0) return yra::kInvalidArgument;
    pos = static_cast<std::size_t>(distance);
    if (position) *position = distance;
    return 0;
  }
  yra::result_t Tell(std::int64_t* position) override {
    *position = static_cast<std::int64_t>(pos);
    return 0;
  }
  yra::result_t GetSize(std::int64_t* size) override {
    *size = static_cast<std::int64_t>(data.size());
    return 0;
  }
  yra::result_t SetSize(std::int64_t size) override {
    ++truncations;
    // The position stays where it was; bytes added by growing are zero.
    data.resize(static_cast<std::size_t>(size));
    return 0;
  }
  yra::result_t Flush() override {
    ++flushes;
    return 0;
  }

  std::string data;
  std::size_t pos = 0;
  std::uint32_t chunk = 0;  // reads return 1..chunk bytes in turn when set
  std::uint32_t reads = 0;
  yra::result_t readFailure = 0;
  yra::result_t writeFailure = 0;
  int writes = 0;
  int truncations = 0;
  int flushes = 0;
};

class CountingAllocator final : public Unowned<yra::IAllocator> {
 public:
  void* Allocate(std::size_t size) override {
    if (failAll) return nullptr;
    void* p = std::malloc(size);
    live.insert(p);
    return p;
  }
  // Growing in place is refused, so a caller that needs a larger block has to allocate a new one
  // and free the old.
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void* block) override {
    // Erasing a null or unknown pointer leaves the set as it is, and freeing null does nothing.
    live.erase(block);
    std::free(block);
  }
  bool failAll = false;
  std::set<void*> live;
};

class RecordingTracer final : public Unowned<yra::ITracer> {
 public:
  // A null buffer starts a record; a non-null one is resized with its contents kept, so a record
  // can grow while it is being written.
  yra::result_t AllocRecord(std::int32_t, char** buffer, std::size_t size) override {
    if (*buffer == nullptr) {
      *buffer = static_cast<char*>(std::malloc(size));
    } else {
      *buffer = static_cast<char*>(std::realloc(*buffer, size));
    }
    return 0;
  }
  // Submitting hands the buffer over: its text is copied by length, without need of a terminator,
  // and the block is freed to match the malloc above.
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override {
    records.emplace_back(buffer, length);
    std::free(buffer);
    return 0;
  }
  std::vector<std::string> records;
};

class FakeLocator final : public Unowned<yra::IServiceLocator> {
 public:
  // The reference goes on the counter of the allocator or tracer, not on the locator's own, which
  // is why tests check all three.
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    if (iid == yra::kIidAllocator) return allocator.QueryInterface(iid, out);
    if (iid == yra::kIidTracer) return tracer.QueryInterface(iid, out);
    return yra::kNotFound;
  }
  CountingAllocator allocator;
  RecordingTracer tracer;
};

// A node name read through the buffer convention.
inline std::string NameOf(yra::IStorage* node) {
  std::uint32_t size = 0;
  // The first call passes no buffer and learns the size; the second fills the string, and the size
  // it reports sets the final length.
  if (node->GetName(nullptr, &size) != 0) return "<error>";
  std::string s(size, '\0');
  if (node->GetName(s.data(), &size) != 0) return "<error>";
  s.resize(size);
  return s;
}

}  // namespace storage_test
