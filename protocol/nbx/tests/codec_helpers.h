// Helpers for composite codec tests: encode, decode whole / split / byte by
// byte, and text capture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nbx/atom.h"
#include "test_sink.h"

namespace nbx_testing {

inline std::string Encode(const nbx::Atom& a) {
  std::string out;
  const nbx::EncodeResult r = a.Write(&AppendSink, &out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  EXPECT_EQ(a.Write(nullptr, nullptr).count, out.size());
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

// Feeds the bytes in pieces of the given sizes (the last piece takes the rest),
// presenting unconsumed bytes again with the next piece, as a stream reader
// would. Returns the final status; *consumed gets the total consumed.
inline std::int32_t FeedInPieces(nbx::Atom& a, const std::string& bytes, std::size_t piece,
                                 std::size_t* consumed = nullptr) {
  std::string pending;
  std::size_t offered = 0, total = 0;
  nbx::DecodeResult r{1, 0};
  do {
    const std::size_t n = std::min(piece, bytes.size() - offered);
    pending.append(bytes, offered, n);
    offered += n;
    r = a.Read(pending.data(), pending.size());
    if (r.count > pending.size()) ADD_FAILURE() << "consumed more than offered";
    pending.erase(0, r.count);
    total += r.count;
  } while (r.status == 1 && offered < bytes.size());
  if (consumed != nullptr) *consumed = total;
  return r.status;
}

// Reads the bytes split once at `cut` (two calls).
inline std::int32_t FeedSplit(nbx::Atom& a, const std::string& bytes, std::size_t cut,
                              std::size_t* consumed) {
  nbx::DecodeResult r = a.Read(bytes.data(), cut);
  std::size_t used = r.count;
  if (r.status == 1) {
    const nbx::DecodeResult s = a.Read(bytes.data() + used, bytes.size() - used);
    used += s.count;
    r = s;
  }
  *consumed = used;
  return r.status;
}

}  // namespace nbx_testing
