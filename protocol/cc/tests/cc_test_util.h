// Helpers for the message tests: hex text <-> bytes, encoding through a
// collecting sink (checked against the size-only pass), text forms, and
// decoding whole, split once, or in pieces as a stream reader would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "nbx/nbx.h"

namespace cc_testing {

inline std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

inline std::int64_t RefuseSink(const void*, std::size_t, void*) { return -1; }

// "07 0A ff" -> bytes; spaces are ignored.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h.push_back(' ');
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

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

inline std::string Text(const nbx::String& s) { return std::string(s.c_str(), s.GetLength()); }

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

// Feeds the bytes in pieces of `piece` bytes, presenting unconsumed bytes again
// with the next piece. Returns the final status and the total consumed.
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

}  // namespace cc_testing
