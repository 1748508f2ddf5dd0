// GoogleTest helpers for anything written over the nbx codec: encoding through
// a collecting sink (checked against the size-only pass), text forms (checked
// the same way), and decoding split once or in pieces as a stream reader
// would. For test executables only (they link GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "nbx/atom.h"
#include "nbx/testing/sinks.h"

namespace nbx_testing {

inline std::string Encode(const nbx::Atom& a) {
  std::string out;
  const nbx::EncodeResult r = a.Write(&AppendSink, &out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  const nbx::EncodeResult size = a.Write(nullptr, nullptr);
  EXPECT_EQ(size.status, 0);
  EXPECT_EQ(size.count, out.size());
  return out;
}

inline std::string Xml(const nbx::Atom& a, std::int32_t level = 0, const char* name = nullptr) {
  std::string out;
  const nbx::EncodeResult r = a.WriteXml(&AppendSink, &out, level, name);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  EXPECT_EQ(a.WriteXml(nullptr, nullptr, level, name).count, out.size());
  return out;
}

inline std::string Json(const nbx::Atom& a, std::int32_t level = 0, const char* name = nullptr) {
  std::string out;
  const nbx::EncodeResult r = a.WriteJson(&AppendSink, &out, level, name);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  EXPECT_EQ(a.WriteJson(nullptr, nullptr, level, name).count, out.size());
  return out;
}

// Reads the bytes split once at `cut`: the first call gets bytes[0, cut), the
// second the unconsumed rest and everything after. Returns the final result
// with the total consumed.
inline nbx::DecodeResult ReadSplit(nbx::Atom& a, const std::string& bytes, std::size_t cut) {
  nbx::DecodeResult r = a.Read(bytes.data(), cut);
  if (r.count > cut) {
    ADD_FAILURE() << "consumed more than offered";
    return {-1, r.count};
  }
  std::size_t used = r.count;
  if (r.status == 1) {
    const nbx::DecodeResult s = a.Read(bytes.data() + used, bytes.size() - used);
    used += s.count;
    r = s;
  }
  return {r.status, used};
}

// Feeds the bytes in pieces of `piece` bytes (the last piece takes the rest),
// presenting unconsumed bytes again with the next piece. Returns the final
// status and the total consumed.
inline nbx::DecodeResult ReadInPieces(nbx::Atom& a, const std::string& bytes, std::size_t piece) {
  std::string pending;
  std::size_t offered = 0, total = 0;
  nbx::DecodeResult r{1, 0};
  do {
    const std::size_t n = std::min(piece, bytes.size() - offered);
    pending.append(bytes, offered, n);
    offered += n;
    r = a.Read(pending.data(), pending.size());
    if (r.count > pending.size()) {
      ADD_FAILURE() << "consumed more than offered";
      return {-1, total};
    }
    pending.erase(0, r.count);
    total += r.count;
  } while (r.status == 1 && offered < bytes.size());
  return {r.status, total};
}

}  // namespace nbx_testing
