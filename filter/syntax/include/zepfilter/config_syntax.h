// The small text syntax of the filter's configuration file and statistics
// dump: nested dictionaries, arrays and strings.
//
//   file        := entry* ( "}" | end of file )       (a dictionary without braces)
//   entry       := word "=" value ";"
//   value       := "{" entry* "}" | "(" value ( ","? value )* ")" | word
//   word        := bare | quoted
//   bare        := [A-Za-z0-9!\-.@_]+
//   quoted      := '"' chars '"'   backslash+e keeps both characters; backslash
//                                  before any other character stands for that
//                                  character; a line feed that is not escaped
//                                  fails the parse
// Blanks are the bytes 0 to 32; "#" outside quotes starts a comment to the end
// of the line. Every line feed between tokens counts a line (lines start at
// 1); line feeds inside quoted strings do not. A nested dictionary or array
// may also be closed by the end of the file; so may a quoted string.
//
// Contract
// - Parsing: config_parse_dictionary reads the whole source into a tree whose
//   root is a Dictionary, or gives none after reporting the first error
//   through config_error; a failed parse leaves no partial tree. Values nest
//   at most kConfigMaxNesting levels, so no input can exhaust the stack, and
//   a tree holds at most kConfigMaxNodes values, so no input can take more
//   memory than that many nodes need (a parse that would go beyond gives
//   "unable to read file").
// - Lookups: config_find_entry searches a dictionary's keys from the last to
//   the first (the key written last wins), exactly and case-sensitively, and
//   reports a wrong node or value type through config_error.
// - config_error writes "* Error in <file> [line N ]\n* <message>\n" as one
//   piece through the program's output, under its lock, so it never cuts
//   into another thread's line. <file> is the file last given to set_file:
//   a reporter serves one file, so each file read gets a reporter of its own
//   (the configuration's lives as long as its tree, whose later lookups it
//   reports).
// - Threading: a parser and the tree it builds belong to one thread at a
//   time; a finished tree may be read by several threads at once. A
//   ConfigReporter may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <platform/file.h>
#include <zepfilter/output.h>

namespace zepfilter {

enum ConfigType : std::int32_t {
  kConfigFreed = 0,  // a node whose contents were freed
  kConfigString = 1,
  kConfigDictionary = 2,
  kConfigArray = 3,
};

inline constexpr int kConfigMaxNesting = 100;
// The most values one tree holds. A value takes about 90 bytes as a node,
// and half as much again while its parent's table grows, however few bytes
// of the file it came from ("()" is two): the file's size alone cannot bound
// a tree's memory, this does (under 200 MiB for the nodes at the very most).
// A real configuration has some dozens; a statistics dump one per counted
// name.
inline constexpr std::size_t kConfigMaxNodes = std::size_t{1} << 20;

// One node. `count()` is the length of a String's text or the number of
// entries of a Dictionary or Array. Child nodes are held by value, so a tree
// is owned by its root.
struct ConfigItem {
  std::int32_t type = kConfigFreed;
  std::int32_t line = 0;             // where the value starts (from 1)
  std::string text;                  // String: its text, exactly as collected
  std::vector<std::string> keys;     // Dictionary: keys, in file order
  std::vector<ConfigItem> values;    // Dictionary: values parallel to keys; Array: elements

  std::size_t count() const;
};

// "String", "Dictionary", "Array"; "Unknown" for any other type.
const char* config_type_name(std::int32_t type);

// Where configuration errors go, and the file they are about.
class ConfigReporter {
 public:
  explicit ConfigReporter(Output& out) : out_(out) {}
  ConfigReporter(const ConfigReporter&) = delete;
  ConfigReporter& operator=(const ConfigReporter&) = delete;

  void set_file(std::string path);
  std::string file() const;
  // Never ends the program: every caller goes on after it.
  void config_error(const ConfigItem* item, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  Output& out_;
  mutable std::mutex lock_;
  std::string file_;
};

// Bytes to parse, with one byte of push-back.
class ConfigSource {
 public:
  static constexpr int kEnd = -1;
  virtual ~ConfigSource() = default;
  // The next byte (0..255) or kEnd.
  virtual int get() = 0;
  // Gives back the byte last read (not kEnd); at most one at a time.
  virtual void unget() = 0;
};

class TextSource final : public ConfigSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  int get() override;
  void unget() override;

 private:
  std::string_view text_;
  std::size_t next_ = 0;
};

// Reads an open file through a buffer. A read error ends the bytes and is
// remembered.
class FileSource final : public ConfigSource {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  // Reads at most `limit` bytes of the file: what it held when it was opened,
  // at most `buffer_size` (at least 1) at a time.
  FileSource(platform::File& file, std::uint64_t limit, std::size_t buffer_size = kBufferSize);
  int get() override;
  void unget() override;
  platform::Error error() const { return error_; }

 private:
  platform::File& file_;
  std::uint64_t left_;
  std::vector<char> buffer_;
  std::size_t size_ = 0;
  std::size_t next_ = 0;
  int last_ = kEnd;
  bool pushed_back_ = false;
  platform::Error error_ = 0;
};

// The grammar. `line` is the line counter (set to 1 before a file).
class ConfigParser {
 public:
  ConfigParser(ConfigSource& source, ConfigReporter& errors) : source_(source), errors_(errors) {}

  int line = 1;

  std::unique_ptr<ConfigItem> config_parse_dictionary();
  std::unique_ptr<ConfigItem> config_parse_array();
  std::unique_ptr<ConfigItem> config_parse_value();
  // False after reporting an error.
  bool config_read_word(std::string* word);

 private:
  void SkipBlanks();
  bool ParseDictionaryInto(ConfigItem* dictionary);
  bool ParseArrayInto(ConfigItem* array);
  bool ParseValueInto(ConfigItem* value);

  // False, after "unable to read file", when the tree already holds
  // kConfigMaxNodes values.
  bool CountNode();

  ConfigSource& source_;
  ConfigReporter& errors_;
  int depth_ = 0;
  std::size_t nodes_ = 0;
};

// The largest configuration or statistics file that is read. Its texts take
// up to three times its size while they grow (under 200 MiB); its nodes are
// held by kConfigMaxNodes.
inline constexpr std::uint64_t kMaxConfigFileBytes = 64ull << 20;

// Parses the file at `path` (which becomes the file named by config_error).
// Only a regular file is read, and only the bytes it had when it was opened;
// it is opened without blocking. A file that cannot be opened, or is
// anything else (a folder, a FIFO, a device, a link to one), gets "unable to
// open file"; one that cannot be read to its end, is larger than
// kMaxConfigFileBytes or holds more than kConfigMaxNodes values "unable to
// read file". Gives the root, or none when the file could not be read or did
// not parse.
std::unique_ptr<ConfigItem> ParseConfigFile(const std::string& path, ConfigReporter& errors,
                                            bool* opened = nullptr);

// The value under `key` in `dictionary`, or none. Expected type 0 accepts any.
const ConfigItem* config_find_entry(const ConfigItem* dictionary, std::string_view key, std::int32_t expected,
                                    ConfigReporter& errors);

// Frees what the node owns and marks it freed (type 0).
void config_free_item(ConfigItem& item, ConfigReporter& errors);

}  // namespace zepfilter
