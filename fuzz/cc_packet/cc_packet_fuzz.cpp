// Reads arbitrary bytes as a cloud packet, whole and in pieces, through an
// allocator that counts every block: no crash, no leak, and never more memory
// held than a fixed multiple of the input (declared counts and lengths must
// not make the reader reserve ahead). Whatever reads completely must write
// back to bytes that read again to the same bytes; the text writers must size
// exactly. The same bytes are also read as XML, and read again while the
// allocator fails at a point chosen by the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nbx/testing/fuzz_checks.h"
#include "nbx_cc/packet.h"

namespace {

using nbx_testing::AppendSink;
using nbx_testing::Check;
using nbx_testing::EncodeChecked;

// Counts live blocks and bytes, remembers the peak, and can fail from a given
// call on. Each block carries its size in a header.
class CountingAllocator {
 public:
  CountingAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  ~CountingAllocator() { Check(blocks_ == 0 && bytes_ == 0); }

  ZEPAllocator* get() { return &record_; }
  std::size_t live_blocks() const { return blocks_; }
  std::size_t live_bytes() const { return bytes_; }
  std::size_t peak_bytes() const { return peak_; }
  void FailFrom(std::size_t call) { fail_from_ = call; }

 private:
  static constexpr std::size_t kHeader = 16;

  bool Fails() { return fail_from_ != 0 && ++calls_ >= fail_from_; }
  void Grow(std::size_t n) {
    bytes_ += n;
    if (bytes_ > peak_) peak_ = bytes_;
  }

  static void* Alloc(void* ctx, std::size_t size) {
    auto* self = static_cast<CountingAllocator*>(ctx);
    if (self->Fails()) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    ++self->blocks_;
    self->Grow(size);
    return raw + kHeader;
  }
  static void* Realloc(void* ctx, void* block, std::size_t size) {
    auto* self = static_cast<CountingAllocator*>(ctx);
    if (block == nullptr) return Alloc(ctx, size);
    if (self->Fails()) return nullptr;
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, raw, sizeof old);
    auto* moved = static_cast<unsigned char*>(std::realloc(raw, size + kHeader));
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, &size, sizeof size);
    self->bytes_ -= old;
    self->Grow(size);
    return moved + kHeader;
  }
  static void Free(void* ctx, void* block) {
    auto* self = static_cast<CountingAllocator*>(ctx);
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    Check(self->blocks_ > 0 && self->bytes_ >= size);
    --self->blocks_;
    self->bytes_ -= size;
    std::free(raw);
  }

  ZEPAllocator record_;
  std::size_t blocks_ = 0;
  std::size_t bytes_ = 0;
  std::size_t peak_ = 0;
  std::size_t calls_ = 0;
  std::size_t fail_from_ = 0;
};

// The most memory one input byte can bring into being is one element of a list
// of hash-lookup requests (a record holding a list with inline storage, about
// 420 bytes, read from a single zero byte); with the list's growth by half and
// the old block held while elements move over, that is about 820 bytes per
// input byte. Anything reserved for a declared count or length would show up
// far above this bound.
constexpr std::size_t kBytesPerInputByte = 2048;
constexpr std::size_t kFixedBytes = 16 * 1024;

void Text(const nbx::Atom& a) {
  std::string out;
  nbx::EncodeResult r = a.WriteXml(&AppendSink, &out, 0, nullptr);
  Check(r.status == 0 && r.count == out.size());
  Check(a.WriteXml(nullptr, nullptr, 0, nullptr).count == out.size());
  out.clear();
  r = a.WriteJson(&AppendSink, &out, 0, "packet");
  Check(r.status == 0 && r.count == out.size());
  Check(a.WriteJson(nullptr, nullptr, 0, "packet").count == out.size());
}

void CheckProportion(const CountingAllocator& counter, std::size_t size) {
  Check(counter.peak_bytes() <= kFixedBytes + kBytesPerInputByte * size);
}

void Run(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* input = size > 0 ? data : &kNothing;

  CountingAllocator counter;
  {
    nbx::CC_Packet whole(counter.get());
    const nbx::DecodeResult w = whole.Read(input, size);
    Check(w.count <= size);
    CheckProportion(counter, size);

    // The same bytes in pieces, sizes taken from the input itself; unconsumed
    // bytes are offered again with the next piece.
    CountingAllocator piece_counter;
    {
      nbx::CC_Packet pieces(piece_counter.get());
      const std::size_t step = size > 0 ? 1 + data[size - 1] % 7 : 1;
      const nbx::DecodeResult p = nbx_testing::ReadInPiecesChecked(pieces, bytes, size, step);
      const std::size_t consumed = p.count;
      Check(consumed <= size);
      CheckProportion(piece_counter, size);
      if (w.status == 0) {
        Check(p.status == 0 && consumed == w.count);
        Check(pieces.GetType() == whole.GetType());
        Check(EncodeChecked(pieces) == EncodeChecked(whole));
      }
    }
    Check(piece_counter.live_blocks() == 0);

    if (w.status == 0) {
      const std::string again = EncodeChecked(whole);
      nbx::CC_Packet reread(counter.get());
      const nbx::DecodeResult r = reread.Read(again.data(), again.size());
      Check(r.status == 0 && r.count == again.size());
      Check(EncodeChecked(reread) == again);
      const nbx::CC_Packet copy(whole);
      Check(EncodeChecked(copy) == again);
      Text(whole);
      if (whole.GetType() == nbx::CC_Packet::kReputationResponse) {
        // What the reputation check looks at.
        const nbx::CC_ReputationResponsePackets* body = whole.reputation_response();
        Check(body != nullptr);
        for (std::size_t i = 0; i < body->p_responses.count(); ++i) {
          const nbx::ReputationResponsePart& part = body->p_responses[i];
          for (std::size_t k = 0; k < part.p_answerStrings.count(); ++k)
            Check(part.p_answerStrings[k].GetLength() <= size);
          (void)part.p_answerCode.GetType();
        }
        (void)body->p_reputationVerdict.GetType();
      }
    }

    // The same bytes as XML text.
    nbx::CC_Packet xml(counter.get());
    const nbx::DecodeResult x = xml.ReadXml(size > 0 ? bytes : "", size, 0, nullptr);
    Check(x.count <= size);
    if (x.status == 0) {
      Text(xml);
      EncodeChecked(xml);
    }
  }
  Check(counter.live_blocks() == 0);

  // Once more while memory runs out at a call chosen by the input: the only
  // exception is the codec's no-memory one, and nothing is left behind.
  if (size > 1) {
    CountingAllocator failing;
    failing.FailFrom(1 + data[0] % 32);
    try {
      nbx::CC_Packet p(failing.get());
      p.Read(input, size);
      const nbx::CC_Packet copy(p);
      EncodeChecked(copy);
    } catch (const ZEPErrorException& e) {
      Check(e.code() == ZEP_ERROR_NO_MEMORY);
    }
    Check(failing.live_blocks() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
