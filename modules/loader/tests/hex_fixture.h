// Reads the committed hand-made fixtures: hex byte pairs, '#' starts a comment.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace loader_testing {

// Tokens are split at whitespace and cut to one byte, so pairs must stand apart: "46 53" gives two
// bytes, "4653" only 0x53. A token that does not start as hex makes stoul throw, as a missing file
// does here.
inline std::vector<unsigned char> LoadHexFixture(const std::string& name) {
  std::ifstream in(std::string(LOADER_TEST_DATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::vector<unsigned char> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<unsigned char>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

}  // namespace loader_testing
