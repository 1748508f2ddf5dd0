// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "loader/util/utf.h"

namespace loader_testing {

// Meant as one local object per test: the destructor deletes the folder with everything in it, so
// a copy would delete it from under the first.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random draws keep tests running side by side apart. The name has to do this, because
    // create_directories accepts a folder that already exists.
    path_ = std::filesystem::temp_directory_path() /
            ("zep-loader-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error_code remove_all reports instead of throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::u16string U16(const std::filesystem::path& p) {
  const std::string s = p.string();
  return zep_loader_utf::Utf8ToUtf16Lenient(s.data(), s.size());  // paths may hold any UTF-8
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes. A file that cannot be opened gives an empty
  // vector, just like an empty file.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace loader_testing
