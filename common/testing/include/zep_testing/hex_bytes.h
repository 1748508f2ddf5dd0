// Bytes written as hexadecimal text in tests: hand-laid fixture files and
// packets spelled out in the test itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zep_testing {

// A hand-laid fixture file: hexadecimal byte words separated by white space;
// '#' starts a comment that runs to the end of the line. A missing file fails
// the calling test and gives no bytes.
inline std::vector<std::uint8_t> HexFixture(const std::string& folder, const std::string& name) {
  std::ifstream in(folder + "/" + name);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::vector<std::uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

// "01 0A FF": two hexadecimal digits per byte, one space between bytes.
inline std::vector<std::uint8_t> SpacedHexBytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The reverse: upper-case digits, one space between bytes.
template <class ByteVector>
std::string SpacedHex(const ByteVector& v) {
  std::string out;
  char two[4];
  for (const std::uint8_t b : v) {
    std::snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", b);
    out += two;
  }
  return out;
}

}  // namespace zep_testing
