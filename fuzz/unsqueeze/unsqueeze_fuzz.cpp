// Feeds arbitrary bytes to the squeezed-file reader: as a whole squeezed
// file, and as a bare token stream into an output area whose size the input
// picks. A bad input may only be refused with the reader's exception.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <yra/exception.h>
#include <yra/unsqueeze.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> output;
  try {
    const auto range = qm_sdk::Unsqueeze(data, size, output);
    // The range lies inside the output.
    if (range.data() < output.data() || range.data() + range.size() > output.data() + output.size()) {
      __builtin_trap();
    }
  } catch (const yra::CheckFailedException&) {
  }

  if (size >= 2) {
    const std::size_t out_size = (static_cast<std::size_t>(data[0]) << 4) | (data[1] & 0x0F);
    std::vector<std::uint8_t> out(out_size);
    const auto r = qm_sdk::UnsqueezeDecode(data + 2, size - 2, out.data(), out.size());
    if (r.written > out.size()) __builtin_trap();
  }
  return 0;
}
