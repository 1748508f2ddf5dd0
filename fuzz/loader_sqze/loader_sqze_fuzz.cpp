// Feeds arbitrary bytes to the loader's squeezed-file reader: as a whole
// squeezed file, and as a bare packed stream into an output area whose size
// the input picks. The stream decoder must agree with the framework's own
// reader byte for byte, since both read the same update files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <yra/unsqueeze.h>

#include "loader/sqz/sqz.h"
#include "loader/util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zep_wlog_set_sink(nullptr);
  ZEPAllocator* allocator = zep_get_allocator();
  try {
    zep_sqz::FileRecord input(allocator);
    input.name.AssignOrThrow("fuzz.qbf");
    if (size != 0 && input.data.append(data, size) != ZEP_OK) return 0;
    zep_sqz::FileList list(allocator);
    zep_sqz::ZEPSqueezeTracer tracer;
    const int rc = zep_sqz::unsqueeze_buffer(allocator, input, list, (size & 1) != 0 ? &tracer : nullptr);
    std::size_t total = 0;
    for (const auto& r : list) total += r->data.count() + r->name.GetLength();
    if (rc == 0 && total > 0xFFFFFFFFull) __builtin_trap();
    // A file of one record that this reader accepts, the framework's reader
    // accepts too, with the same data (that reader also wants no bytes after
    // the packed stream).
    const std::uint64_t packed =
        size >= 24 ? (data[16] | (data[17] << 8) | (data[18] << 16) | (std::uint64_t{data[19]} << 24)) : 0;
    if (rc == 0 && list.count() == 1 && size == 24 + packed) {
      std::vector<std::uint8_t> output;
      try {
        const auto range = qm_sdk::Unsqueeze(data, size, output);
        const auto& mine = list[0]->data;
        if (range.size() != mine.count() ||
            (range.size() != 0 && std::memcmp(range.data(), mine.begin(), range.size()) != 0))
          __builtin_trap();
      } catch (...) {
        __builtin_trap();
      }
    }
  } catch (const ZEPErrorException&) {
  }

  if (size >= 2) {
    const std::size_t out_size = (static_cast<std::size_t>(data[0]) << 4) | (data[1] & 0x0F);
    std::vector<std::uint8_t> ours(out_size + 1, 0xA5);
    std::vector<std::uint8_t> theirs(out_size + 1, 0xA5);
    bool ended = false;
    const std::size_t n = zep_sqz::lz_decode(data + 2, ours.data(), size - 2, out_size, &ended);
    const auto r = qm_sdk::UnsqueezeDecode(data + 2, size - 2, theirs.data(), out_size);
    if (n > out_size || ours[out_size] != 0xA5) __builtin_trap();
    if (ended && (r.written != n || !r.complete || std::memcmp(ours.data(), theirs.data(), n) != 0))
      __builtin_trap();
    if (r.complete && !ended) __builtin_trap();
  }
  return 0;
}
