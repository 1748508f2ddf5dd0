/*
 * Ties a folder on disk to the life of a TempFolder object and builds narrow and 16-bit paths
 * below it; W and U convert text so that results can be compared as std::u16string.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <yra/string.h>

namespace files_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yra-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and the
    // path is taken only afterwards. If it fails, path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code is used because an exception must not leave a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  yra::string16_t Wide(const std::string& name = "") const {
    std::string p = name.empty() ? path_ : Sub(name);
    // The temporary folder's name may hold any UTF-8, not only ASCII.
    const std::u16string u = std::filesystem::path(p).u16string();
    return yra::string16_t(u.data(), u.size());
  }
  // Missing parent folders are not made, so a test creates them first. An existing file is
  // overwritten.
  void Put(const std::string& name, const std::string& data) const {
    std::ofstream out(Sub(name), std::ios::binary);
    out << data;
  }

 private:
  std::string path_;
};

inline yra::string16_t W(const char16_t* text) { return yra::string16_t(text); }
inline std::u16string U(const yra::string16_t& s) { return std::u16string(s.data(), s.size()); }

}  // namespace files_test
