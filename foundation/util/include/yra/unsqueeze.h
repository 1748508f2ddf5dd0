// Reader of "SQZE" squeezed files held in memory.
//
// Contract:
// - Unsqueeze() checks the 24-byte header (size, magic, packed size), decodes
//   the token stream into `output` (unpacked-size bytes), unscrambles it and
//   returns the data of the one FILE record the payload must hold, as a range
//   inside `output` (valid while `output` lives and is not changed).
// - The format version, header-size and CRC fields are not checked.
// - Every failure throws yra::CheckFailedException with the message of the
//   failing check; the content of `output` is then not defined.
// - No input can make it read outside `data[0, size)` or write outside
//   `output`; sizes are compared in 64 bits. An unpacked size that the packed
//   stream cannot possibly produce is refused before anything is allocated.
// - Pure over caller data: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm_sdk {

// Outcome of decoding a token stream.
struct UnsqueezeDecodeResult {
  std::uint32_t written = 0;  // bytes written to the output
  bool complete = false;      // the end item was reached; false: the stream is corrupt
};

// Decodes the token stream in[0, in_size) into out[0, out_size). Stops at the
// end item, or - marking the result incomplete - where an item would read
// past the input, write past the output or copy from before the output.
UnsqueezeDecodeResult UnsqueezeDecode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size);

// The data of the single FILE record of a squeezed buffer; see above.
std::span<const std::uint8_t> Unsqueeze(const void* data, std::uint64_t size, std::vector<std::uint8_t>& output);

}  // namespace qm_sdk
