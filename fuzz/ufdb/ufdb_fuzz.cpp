// Arbitrary bytes as a UFDB file: loaded (alone and after a valid file),
// compiled, and a few URLs checked. The loader may refuse the bytes with a
// code; it must never crash, read outside them or ask for memory the file
// cannot justify.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "um/check_factory.h"
#include "um/errors.h"

namespace {

class BytesStream final : public um::InputStreamI {
 public:
  BytesStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int64_t Seek(std::uint64_t position) override {
    if (position > size_) return -1;
    pos_ = static_cast<std::size_t>(position);
    return static_cast<std::int64_t>(pos_);
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(size_); }
  std::int64_t Read(void* buffer, std::uint32_t count) override {
    const std::size_t n = std::min<std::size_t>(count, size_ - pos_);
    if (n != 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void Run(const std::uint8_t* data, std::size_t size, bool twice) {
  auto factory = um::easy::CreateDAPCheckFactory();
  try {
    std::uint8_t code = factory->Load(std::make_shared<BytesStream>(data, size));
    if (code > 3) std::abort();
    if (twice && code == 0) code = factory->Load(std::make_shared<BytesStream>(data, size));
    if (code != 0) return;
    if (factory->Compile() != 0) return;
  } catch (const um::OutOfRangeError&) {
    return;  // more than 255 literal children at one node
  }
  auto checker = factory->CreateChecker();
  static const char* const urls[] = {"http://www.a.b.c/x/y?z#f", "a.b", "", "q", "x.y/aaaaaaaaaaaaaaaaab",
                                     "\xE9\x80.q/%41"};
  for (const char* u : urls) {
    const um::easy::UrlCheckResult* r = checker->Check(u);
    if (r->verdict < 0 || r->verdict > 2 || (r->verdict != 2 && !r->matches.empty())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size, false);
  if (size < 4096) Run(data, size, true);
  return 0;
}
