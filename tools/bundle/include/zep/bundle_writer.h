// Packing and unpacking of bundles (zep/bundle_format.h) for the zep-bundle
// tool, the database generator and the test-data builders.
//
// Contract: Pack returns the whole bundle for the content, stored or
// deflated with zlib at the given level. Unpack checks a whole bundle as the
// reader does and returns the content; it reports why it refused through
// UnpackError (kNotABundle for another magic or version, kDamaged for
// anything else), and never allocates for a content size the payload cannot
// give. Pure functions; std::bad_alloc is the only other failure.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zep/bundle_format.h"

namespace zep::bundle {

class UnpackError : public std::runtime_error {
 public:
  UnpackError(HeaderCheck why, const std::string& text) : std::runtime_error(text), why_(why) {}
  HeaderCheck Why() const { return why_; }

 private:
  HeaderCheck why_;
};

std::uint32_t Crc32(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> content, Method method, int level = 9);

// The header of a whole bundle, checked (UnpackError otherwise).
Header Inspect(std::span<const std::uint8_t> bundle);

std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> bundle);

}  // namespace zep::bundle
