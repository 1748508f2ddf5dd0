// Feeds arbitrary bytes to the "FSH1" container reader as a file: connect,
// look up and load every section (and a few ids that may be missing), then
// release. Any input may only be refused with a code; nothing may be read
// or allocated outside what the bytes describe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "loader/fstorage/fstorage.h"
#include "loader/util/file.h"
#include "loader/util/log.h"

namespace {

// The input as a read-only file in memory.
class InputFile : public IFile {
 public:
  InputFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int32_t Open(const char16_t*, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t Close() override { return 0; }
  std::int64_t Read(void* buffer, std::uint32_t length) override {
    const std::size_t n = pos_ >= size_ ? 0 : std::min<std::size_t>(length, size_ - pos_);
    if (n != 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::int64_t Write(const void*, std::uint32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, std::int32_t origin) override {
    std::int64_t base = 0;
    if (origin == 1) base = static_cast<std::int64_t>(pos_);
    else if (origin == 2) base = static_cast<std::int64_t>(size_);
    else if (origin != 0) return -1;
    if (offset < -base) return -1;
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  std::int32_t ReadAt(std::uint64_t, void*, std::uint32_t) override { return -1; }
  std::int32_t WriteAt(std::uint64_t, const void*, std::uint32_t) override { return -1; }
  std::int64_t SeekPtr(std::int64_t offset, std::int32_t origin, void** out) override {
    *out = nullptr;
    return Seek(offset, origin);
  }
  std::int32_t Flush() override { return 0; }
  std::int32_t SetSize(std::uint64_t) override { return 14; }
  bool IsOpen() override { return true; }
  void Lock() override {}
  std::int32_t Unlock() override { return 0; }
  std::int32_t IsEmpty() override { return size_ == 0 ? 1 : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Refuses blocks larger than the input could justify, so an unchecked size
// shows up as a crash instead of a slow zero-fill.
std::size_t g_limit = 0;
void* Alloc(void*, std::size_t n) {
  if (n > g_limit) __builtin_trap();
  return std::malloc(n == 0 ? 1 : n);
}
void* Realloc(void*, void* p, std::size_t n) { return std::realloc(p, n == 0 ? 1 : n); }
void Free(void*, void* p) { std::free(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zep_wlog_set_sink(nullptr);
  // The largest block a reader needs: the table or a section's data (both
  // within the input), or the array of section pointers (count <= size / 8).
  g_limit = 4096 + size * 2;
  ZEPAllocator allocator{&Alloc, &Realloc, &Free, nullptr};
  fstorage_t* fs = fstorage_create(&allocator);
  if (fs == nullptr) return 0;
  InputFile file(data, size);
  const std::uint32_t expected = size > 8 ? data[8] : 0;
  if (fstorage_connect_file(fs, 1, &file, (size & 1) != 0 ? &expected : nullptr) == FSTORAGE_OK) {
    for (std::uint64_t i = 0; i < fs->section_count; ++i) {
      fstorage_section_t* s = fs->sections[i];
      const void* bytes = fstorage_section_data(s);
      if (bytes != nullptr && fstorage_section_size(s) > size) __builtin_trap();
      fstorage_load_section(fs, s->id);
    }
    fstorage_load_section(fs, 0x300001);
    fstorage_get_section(fs, 0x300001);
  }
  if (fstorage_free(fs) != FSTORAGE_OK) __builtin_trap();
  return 0;
}
