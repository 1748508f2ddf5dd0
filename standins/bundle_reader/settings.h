// The deployment setting of the packed-file reader stand-in: the largest
// base it unpacks. A base is held whole in memory, so this bounds what one
// unpack may take, whatever size a bundle claims.
//
// Setting
// - The environment variable ZEP_BUNDLE_READER_MAX_CONTENT: a size in bytes,
//   decimal, optionally followed by "K", "M" or "G" (binary multiples, an
//   optional "iB" after them), blanks around it ignored. Unset, empty, 0 or a
//   value that does not read: the default, 256 MiB, far above any
//   anti-phishing base. A value above 1 TiB is taken as 1 TiB.
// - Read when a packed-I/O factory is made; that factory keeps it.
// - A bundle whose header claims a larger content is refused as damaged
//   (0x80000069) before any memory is taken for it (unpack.h).
// - Threading: pure (ReadSettings reads the process environment).
#pragma once

#include <cstdint>
#include <string_view>

namespace bundle_reader {

inline constexpr char kMaxContentVariable[] = "ZEP_BUNDLE_READER_MAX_CONTENT";
inline constexpr std::uint64_t kDefaultMaxContent = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kLargestMaxContent = std::uint64_t{1} << 40;

struct Settings {
  std::uint64_t maxContent = kDefaultMaxContent;
};

// The size a setting text gives, or the default when it gives none.
std::uint64_t ParseMaxContent(std::string_view text);
Settings CurrentSettings();

}  // namespace bundle_reader
