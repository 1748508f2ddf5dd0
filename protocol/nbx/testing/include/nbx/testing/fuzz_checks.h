// Checks for fuzz targets over the codec: a broken promise aborts, so the
// fuzzer reports it with the input that broke it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nbx/atom.h"
#include "nbx/testing/sinks.h"

namespace nbx_testing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// The bytes `a` writes; the write succeeds and the size-only pass agrees.
inline std::string EncodeChecked(const nbx::Atom& a) {
  std::string out;
  const nbx::EncodeResult r = a.Write(&AppendSink, &out);
  Check(r.status == 0 && r.count == out.size());
  Check(a.Write(nullptr, nullptr).count == out.size());
  return out;
}

// Reads `size` bytes in pieces of `step`, offering unconsumed bytes again with
// the next piece, as a stream reader would; the reader never takes more than
// it was offered. The final result, with the total consumed.
inline nbx::DecodeResult ReadInPiecesChecked(nbx::Atom& a, const char* bytes, std::size_t size,
                                             std::size_t step) {
  std::string pending;
  std::size_t offered = 0, consumed = 0;
  nbx::DecodeResult p{1, 0};
  do {
    const std::size_t n = std::min(step, size - offered);
    pending.append(bytes + offered, n);
    offered += n;
    p = a.Read(pending.data(), pending.size());
    Check(p.count <= pending.size());
    pending.erase(0, p.count);
    consumed += p.count;
  } while (p.status == 1 && offered < size);
  return {p.status, consumed};
}

}  // namespace nbx_testing
