// The JSON-like text reader over outside bytes: from memory and through the
// buffered stream source with short reads; both must agree, and every tree
// read must print and read back to the same print.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <storage/char_io.h>
#include <storage/json_node.h>
#include <storage/json_text.h>
#include <yra/file_io.h>

namespace {

// Parses one input twice, from memory and through a stream that hands out a few bytes per call,
// and aborts on any disagreement. The stream object lives on the stack of the entry function and
// serves bytes forward only, since seeking is refused. Both resulting trees are printed compactly
// and compared. The compact text is then parsed and printed again, which must give the same text.
class FuzzIO final : public yra::IIO {
 public:
  FuzzIO(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Reference counts do nothing here: the object is a local and must outlive the source that reads
  // from it.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override {
    std::size_t n = size_ - pos_;
    if (n > count) n = count;
    // The cap cycles through 1 to 7 bytes: the first call gives at most 1, the seventh 7, the
    // eighth 1 again. The counter has already moved on when n is set, hence the minus one. At the
    // end of the data n is 0 and the call still succeeds.
    if (n > 1 + (reads_++ % 7)) n = 1 + ((reads_ - 1) % 7);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *done = static_cast<std::uint32_t>(n);
    return 0;
  }
  yra::result_t Write(const void*, std::uint32_t, std::uint32_t*) override { return yra::kNotSupported; }
  yra::result_t Seek(std::int32_t, std::int64_t, std::int64_t*) override { return yra::kNotSupported; }
  yra::result_t Tell(std::int64_t*) override { return yra::kNotSupported; }
  yra::result_t GetSize(std::int64_t* size) override {
    *size = static_cast<std::int64_t>(size_);
    return 0;
  }
  yra::result_t SetSize(std::int64_t) override { return yra::kNotSupported; }
  yra::result_t Flush() override { return 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t reads_ = 0;
};

std::string Print(storage::JsonNode* node, bool compact, yra::result_t* r) {
  yra::string8_t out;
  storage::NarrowStringSink sink(&out);
  storage::JsonWriteOptions options;
  if (compact) options = {-1, -1, 0};
  *r = node->Write(&sink, false, 0, &options);
  return std::string(out.data(), out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  storage::MemoryCharSource memory(text, text + size);
  storage::JsonNode* fromMemory = nullptr;
  const yra::result_t a = storage::JsonParseValue(&memory, nullptr, &fromMemory);

  FuzzIO io(data, size);
  storage::JsonNode* fromStream = nullptr;
  yra::result_t b = 0;
  {
    storage::BufferedIoCharSource source(&io);
    b = storage::JsonParseValue(&source, nullptr, &fromStream);
  }
  // Only success or failure has to match; the two codes may differ.
  if (yra::Succeeded(a) != yra::Succeeded(b)) std::abort();

  if (yra::Succeeded(a) && fromMemory != nullptr) {
    yra::result_t r1 = 0, r2 = 0;
    const std::string p1 = Print(fromMemory, true, &r1);
    const std::string p2 = Print(fromStream, true, &r2);
    // Text is compared even when printing failed, so partial output must match too.
    if (p1 != p2 || r1 != r2) std::abort();
    // A root that AsString returns non-null for skips the reread.
    if (yra::Succeeded(r1) && fromMemory->AsString() == nullptr) {
      storage::MemoryCharSource again(p1.data(), p1.data() + p1.size());
      storage::JsonNode* reread = nullptr;
      if (yra::Failed(storage::JsonParseValue(&again, nullptr, &reread))) std::abort();
      yra::result_t r3 = 0;
      if (Print(reread, true, &r3) != p1) std::abort();
      storage::DestroyJsonNode(reread);
      yra::result_t r4 = 0;
      // The result is ignored; this only runs the non-compact writer.
      Print(fromMemory, false, &r4);
    }
  }
  storage::DestroyJsonNode(fromMemory);
  storage::DestroyJsonNode(fromStream);
  return 0;
}
