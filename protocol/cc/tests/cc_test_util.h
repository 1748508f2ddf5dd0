// Helpers for the message tests: the codec's shared test helpers (sinks, hex
// text, encoding and text forms checked against the size-only pass, decoding
// split once or in pieces), plus hex text -> bytes and counted-string text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nbx/nbx.h"
#include "nbx/testing/codec_checks.h"

namespace cc_testing {

using nbx_testing::AppendSink;
using nbx_testing::Encode;
using nbx_testing::Hex;
using nbx_testing::Json;
using nbx_testing::ReadInPieces;
using nbx_testing::ReadSplit;
using nbx_testing::RefuseSink;
using nbx_testing::Xml;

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

inline std::string Text(const nbx::String& s) { return std::string(s.c_str(), s.GetLength()); }

}  // namespace cc_testing
