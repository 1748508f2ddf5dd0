// A fresh temporary folder per test (mkdtemp under the system's temporary
// folder), removed with everything in it, even parts a test made read-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace zep_testing {

// Ties a folder's life to an object: the constructor creates it, the helpers resolve names against
// its path, and the destructor deletes it. An empty path means creation failed, and nothing is
// then deleted.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "zep-test") {
    // mkdtemp overwrites the six trailing X's in place, so the string must be mutable.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // Deleting entries needs write and search permission on the folder holding them. The error
    // code keeps the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  // Replaces an existing file; folders within `name` must already exist.
  void Put(const std::string& name, const std::string& data) const {
    std::ofstream out(Sub(name), std::ios::binary);
    out << data;
  }
  // A missing file reads as empty, so use Exists to tell them apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(Sub(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Sub(name)); }
  // Direct entries only, in unspecified order: sort before comparing.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace zep_testing
