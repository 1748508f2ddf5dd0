/*
 * Reads a text of key=value settings named by an environment variable and appends call records to
 * a log file that those settings choose. Control::Load hands the text to Parse, which fills a map;
 * Get looks a key up there, and Failure builds on Get to turn a "fail." entry into an error code.
 * A CallRecord grows by Add as one tab-separated line, and Write appends it to the file under
 * "log". The number parsers return false on malformed text, and one process-wide mutex keeps the
 * writes of different threads apart.
 */
#include "control.h"

#include <cstdlib>
#include <mutex>

#include <platform/file.h>
#include <yra/text.h>

#include "file_ops.h"

namespace refresh {
namespace {

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// A carriage return is dropped only at the back, which lets lines ending in CRLF parse like those
// ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// An unset or empty variable and an unreadable file all give a Control without entries, so every
// Get then finds nothing.
Control Control::Load() {
  const char* path = std::getenv(kControlVariable);
  if (path == nullptr || *path == 0) return Control();
  std::string text;
  if (ReadWholeFile(path, &text) != 0) return Control();
  return Parse(text);
}

Control Control::Parse(std::string_view text) {
  Control control;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c"; a key given twice keeps
    // its last value.
    if (eq == std::string_view::npos) continue;
    control.values_[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return control;
}

std::optional<std::string> Control::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<yra::result_t> Control::Failure(const std::string& call) const {
  std::optional<std::string> text = Get("fail." + call);
  std::int64_t value = 0;
  if (!text || !ParseNumber(*text, &value)) return std::nullopt;
  // The low 32 bits are kept, so 0x80000046 and -2147483578 name the same code. A value that is no
  // failure code counts as no entry.
  const yra::result_t code = static_cast<yra::result_t>(static_cast<std::uint32_t>(value));
  if (!yra::Failed(code)) return std::nullopt;
  return code;
}

bool ParseNumberU64(std::string_view text, std::uint64_t* value) noexcept {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    if (text.empty() || text.size() > 16) return false;
    std::uint64_t v = 0;
    for (char c : text) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    *value = v;
    return true;
  }
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap: with v at 1844674407370955161 a next
    // digit 5 still fits, 6 is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

bool ParseNumber(std::string_view text, std::int64_t* value) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!ParseNumberU64(text, &magnitude)) return false;
  *value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Empty text gives an empty list and true, and one trailing comma is accepted; an empty item
// between commas fails, leaving the items before it in the list.
bool ParseNumberList(std::string_view text, std::vector<std::int32_t>* values) {
  values->clear();
  text = Trim(text);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::int64_t v = 0;
    if (!ParseNumber(Trim(text.substr(0, comma)), &v)) return false;
    values->push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return true;
}

std::string Hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return text;
}

// Tabs part the fields and a newline ends the record, so neither may appear raw in a value; the
// backslash is doubled to keep the escapes unambiguous.
std::string EscapeLogValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Utf8(const yra::string16_t& text) {
  std::string out;
  if (yra::text::Utf16RangeToUtf8(text.data(), text.data() + text.size(), out) != 0) out = "<not UTF-16>";
  return out;
}

CallRecord& CallRecord::Add(std::string_view key, std::string_view value) {
  line_ += '\t';
  line_ += key;
  line_ += '=';
  line_ += EscapeLogValue(value);
  return *this;
}

void CallRecord::Write(const Control& control) const {
  std::optional<std::string> path = control.Get("log");
  if (!path || path->empty()) return;
  // Held from open to write, so no other thread's record lands between the seek to the end and the
  // write. Being declared before the file, it outlives it.
  std::lock_guard<std::mutex> guard(LogLock());
  platform::File file;
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.disposition = platform::Disposition::kOpenAlways;
  if (platform::File::Open(*path, options, &file) != 0) return;
  if (file.Seek(0, platform::SeekOrigin::kEnd, nullptr) != 0) return;
  const std::string text = line_ + "\n";
  std::size_t done = 0;
  file.Write(text.data(), text.size(), &done);
}

}  // namespace refresh
