// Helpers for composite codec tests: the codec's shared test helpers (encode,
// text capture, decode split / in pieces) and the status-first forms of the
// decoding helpers these tests use.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nbx/atom.h"
#include "nbx/testing/codec_checks.h"
#include "test_sink.h"

namespace nbx_testing {

// ReadInPieces, returning the final status; *consumed gets the total consumed.
inline std::int32_t FeedInPieces(nbx::Atom& a, const std::string& bytes, std::size_t piece,
                                 std::size_t* consumed = nullptr) {
  const nbx::DecodeResult r = ReadInPieces(a, bytes, piece);
  if (consumed != nullptr) *consumed = r.count;
  return r.status;
}

// ReadSplit, returning the final status; *consumed gets the total consumed.
inline std::int32_t FeedSplit(nbx::Atom& a, const std::string& bytes, std::size_t cut,
                              std::size_t* consumed) {
  const nbx::DecodeResult r = ReadSplit(a, bytes, cut);
  *consumed = r.count;
  return r.status;
}

}  // namespace nbx_testing
