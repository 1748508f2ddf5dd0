// Constants of the "SQZE" squeezed-file format, shared by every reader and
// writer of the format (the SDK's reader, the loader's reader and the packer).
// They must agree byte for byte, so they are defined here and nowhere else.
#pragma once

#include <cstdint>

namespace zep::sqze {

// Every payload byte is XORed with this one-byte constant after decoding and
// before encoding. Any value works as long as all parties use the same one.
inline constexpr std::uint8_t kScramble = 0x5A;

// The four magic bytes at the start of a squeezed file.
inline constexpr char kMagic[4] = {'S', 'Q', 'Z', 'E'};

// The start of the names of the temporary files that unpacking into a
// folder by rename writes (the unpacking process's id, "." and a random
// number follow): the unpack holds each while it is at work
// (platform::HeldNewFile), and a start removes those that unpacks killed
// half-way left (platform::RemoveAbandonedFiles, by the id where the file
// system refuses locks).
inline constexpr char kUnpackTemporaryPrefix[] = "usqeezed.file.tmp.";

}  // namespace zep::sqze
