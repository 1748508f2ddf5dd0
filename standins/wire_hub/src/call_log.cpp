/*
 * Appends lines to a log file, opening and closing it for each line, and formats bytes as
 * hexadecimal text.
 */
#include "call_log.h"

#include <cstdio>
#include <mutex>

namespace wire_hub {

void AppendCallLog(const std::string& path, const std::string& line) {
  static std::mutex lock;
  const std::string whole = line + '\n';
  std::lock_guard<std::mutex> hold(lock);
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(whole.data(), 1, whole.size(), f);
    std::fclose(f);
  }
}

std::string HexBytes(const std::uint8_t* first, const std::uint8_t* last) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // A null `first` or an empty range gives an empty string; bytes 01 FF give "01 FF".
  for (const std::uint8_t* p = first; p != nullptr && p < last; ++p) {
    if (p != first) text += ' ';
    text += kHex[*p >> 4];
    text += kHex[*p & 0x0F];
  }
  return text;
}

}  // namespace wire_hub
