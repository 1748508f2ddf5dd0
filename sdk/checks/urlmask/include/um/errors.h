// Error classes of the URL-mask library.
//
// Contract: every failure of the library is one of these exceptions (or
// std::bad_alloc / std::out_of_range where stated). All derive from
// std::runtime_error through um::Error. Codes 1 and 2 of um::db::Error and both
// codes of um::intl::FileIOError carry an empty text: what was wrong goes to the
// trace logger only. Classes are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace um {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// Thrown when an index or count leaves the range a compiled structure can hold.
class OutOfRangeError : public Error {
 public:
  OutOfRangeError() : Error("out of range") {}
};

namespace db {

class Error : public um::Error {
 public:
  // Not a UFDB file of version 1.
  static constexpr std::int32_t kNotUfdb = 1;
  // The file is corrupt (any failed check).
  static constexpr std::int32_t kCorrupt = 2;
  // A mask set is missing: "no url masks attached".
  static constexpr std::int32_t kNoMasks = 4;

  Error(std::int32_t code, const std::string& text) : um::Error(text), code_(code) {}
  explicit Error(std::int32_t code) : Error(code, std::string()) {}

  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace db

namespace intl {

class FileIOError : public um::Error {
 public:
  // A seek or a read failed.
  static constexpr std::int32_t kReadFailed = 1;
  // A read came back short.
  static constexpr std::int32_t kShortRead = 2;

  explicit FileIOError(std::int32_t code) : um::Error(std::string()), code_(code) {}

  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace intl
}  // namespace um
