// The builds of the side-by-side digests behind yra::Md5OfEach, apart so
// that each can be tested on a processor that runs it.
#pragma once

#include <cstddef>
#include <string_view>

#include "yra/md5.h"

namespace yra::md5_detail {

// Digests of count (1 to 4) messages into digests.
using LanesFunction = void (*)(const std::string_view* messages, std::size_t count, MD5::Digest* digests);

// The build for any processor of the target.
void DigestLanesPortable(const std::string_view* messages, std::size_t count, MD5::Digest* digests);

// The build for processors with AVX-512VL, or null where there is none or
// this processor cannot run it.
LanesFunction WideLanes();

}  // namespace yra::md5_detail
