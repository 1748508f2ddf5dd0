/*
 * Turns text into a tree of ConfigItem nodes by recursive descent with one byte of look-ahead, and
 * serves lookups in the finished tree. The parser pulls bytes from a source, either memory or a
 * file, and moves each value into its parent once it is complete. An error is reported where it is
 * found and passes up as false or null, so no partial tree comes back. ParseConfigFile ties
 * reporter, source and parser together for one path.
 */
#include <zepfilter/config_syntax.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

#include <platform/outside_file.h>

namespace zepfilter {
namespace {

// A colon is not in the set, so proxy:8080 needs quotes: bare, the word ends after proxy and the
// caller finds ':' where it wants ';'.
bool IsWordChar(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

// A byte as the error message shows it: itself when printable, otherwise
// its hexadecimal value, so the message stays one readable line.
std::string ShownByte(int c) {
  if (c > 32 && c < 127) return std::string(1, static_cast<char>(c));
  return FormatString("\\x%02X", static_cast<unsigned>(c));
}

}  // namespace

// Each key is stored along with one value, so the values alone give a dictionary's size. A freed
// node counts as 0.
std::size_t ConfigItem::count() const {
  switch (type) {
    case kConfigString: return text.size();
    case kConfigDictionary:
    case kConfigArray: return values.size();
    default: return 0;
  }
}

const char* config_type_name(std::int32_t type) {
  switch (type) {
    case kConfigString: return "String";
    case kConfigDictionary: return "Dictionary";
    case kConfigArray: return "Array";
    default: return "Unknown";
  }
}

// --- errors -------------------------------------------------------------------

void ConfigReporter::set_file(std::string path) {
  std::lock_guard<std::mutex> hold(lock_);
  file_ = std::move(path);
}

std::string ConfigReporter::file() const {
  std::lock_guard<std::mutex> hold(lock_);
  return file_;
}

void ConfigReporter::config_error(const ConfigItem* item, const char* format, ...) {
  // file() returns a copy taken under the lock, so the message is built without holding it.
  std::string text = "* Error in " + file() + " ";
  if (item != nullptr && item->line > 0) text += FormatString("line %d ", item->line);
  text += "\n* ";
  va_list args;
  va_start(args, format);
  text += FormatText(format, args);
  va_end(args);
  text += "\n";
  // Both lines go out in one call, so that output from other threads does not land between them.
  out_.write_raw(text);
}

// --- sources ------------------------------------------------------------------

int TextSource::get() {
  if (next_ >= text_.size()) {
    next_ = text_.size() + 1;  // an unget after the end gives nothing back
    return kEnd;
  }
  // Where char is signed, byte 0xC3 would come out as -61 without the cast and SkipBlanks would
  // drop it as a blank.
  return static_cast<unsigned char>(text_[next_++]);
}

void TextSource::unget() {
  // With a text of two bytes, two gets leave next_ at 2 and unget steps back to 1. A third get
  // sets it to 3, which this check refuses.
  if (next_ > 0 && next_ <= text_.size()) --next_;
}

// A buffer of 0 bytes would make the first read ask for nothing and look like the end of the file.
FileSource::FileSource(platform::File& file, std::uint64_t limit, std::size_t buffer_size)
    : file_(file), left_(limit), buffer_(buffer_size == 0 ? 1 : buffer_size) {}

int FileSource::get() {
  if (pushed_back_) {
    pushed_back_ = false;
    return last_;
  }
  if (next_ == size_) {
    size_ = next_ = 0;
    // After a failed read, or with the limit used up, nothing more is read and the caller sees
    // kEnd. An error can thus be told from a real end only through error().
    if (error_ == 0 && left_ != 0) {
      std::size_t got = 0;
      const std::size_t want = left_ < buffer_.size() ? static_cast<std::size_t>(left_) : buffer_.size();
      error_ = file_.Read(buffer_.data(), want, &got);
      size_ = got;
      left_ -= got;
    }
    if (size_ == 0) return last_ = kEnd;
  }
  return last_ = static_cast<unsigned char>(buffer_[next_++]);
}

void FileSource::unget() {
  // The byte comes back from last_ and next_ stays put, so a refill does not matter. Two ungets in
  // a row still return a single byte.
  if (last_ != kEnd) pushed_back_ = true;
}

// --- grammar ------------------------------------------------------------------

bool ConfigParser::CountNode() {
  if (nodes_ < kConfigMaxNodes) {
    ++nodes_;
    return true;
  }
  if (nodes_ == kConfigMaxNodes) {
    ++nodes_;  // said once, however the failure unwinds
    errors_.config_error(nullptr, "unable to read file");
  }
  return false;
}

// The parser advances line nowhere else, so a token's line is right only after the blanks before
// it have been skipped. Every byte up to 32 is a blank.
void ConfigParser::SkipBlanks() {
  for (;;) {
    const int c = source_.get();
    if (c == ConfigSource::kEnd) return;
    if (c == '\n') {
      ++line;
    } else if (c == '#') {
      int d;
      do d = source_.get();
      while (d != '\n' && d != ConfigSource::kEnd);
      // The loop above took the comment's line feed, so it is counted here. A comment cut off by
      // the end counts as a line too.
      ++line;
      if (d == ConfigSource::kEnd) return;
    } else if (c > 32) {
      source_.unget();
      return;
    }
  }
}

bool ConfigParser::config_read_word(std::string* word) {
  word->clear();
  SkipBlanks();
  const int first = source_.get();
  if (first == '"') {
    for (;;) {
      const int c = source_.get();
      // The end closes a quoted text as a quote would. Inside a dictionary the missing ';' then
      // fails the parse.
      if (c == ConfigSource::kEnd || c == '"') return true;
      if (c == '\\') {
        const int escaped = source_.get();
        if (escaped == ConfigSource::kEnd) return true;
        // Other escapes lose their backslash, so \n gives the letter n, while \e stays two
        // characters. An escaped line feed enters the word without advancing line.
        if (escaped == 'e') word->push_back('\\');
        word->push_back(static_cast<char>(escaped));
      } else if (c == '\n') {
        errors_.config_error(nullptr, "Line %d: unterminated string '%s'", line, word->c_str());
        return false;
      } else {
        word->push_back(static_cast<char>(c));
      }
    }
  }
  if (first == ConfigSource::kEnd) {
    errors_.config_error(nullptr, "Line %d: unexpected end of file", line);
    return false;
  }
  if (!IsWordChar(first)) {
    errors_.config_error(nullptr, "Line %d: unexpected character '%s'", line, ShownByte(first).c_str());
    return false;
  }
  word->push_back(static_cast<char>(first));
  for (;;) {
    const int c = source_.get();
    if (c == ConfigSource::kEnd) return true;
    if (!IsWordChar(c)) {
      source_.unget();
      return true;
    }
    word->push_back(static_cast<char>(c));
  }
}

bool ConfigParser::ParseValueInto(ConfigItem* value) {
  if (!CountNode()) return false;
  SkipBlanks();
  const int noted = line;
  const int c = source_.get();
  bool ok;
  if (c == '(' || c == '{') {
    // Each open bracket costs a level of recursion, so this bounds the stack. A root from
    // config_parse_dictionary is not counted.
    if (depth_ >= kConfigMaxNesting) {
      errors_.config_error(nullptr, "Line %d: values nested deeper than %d levels", line, kConfigMaxNesting);
      return false;
    }
    ++depth_;
    ok = c == '(' ? ParseArrayInto(value) : ParseDictionaryInto(value);
    --depth_;
  } else {
    // At the end there is nothing to give back; config_read_word meets the end again and reports
    // it.
    if (c != ConfigSource::kEnd) source_.unget();
    value->type = kConfigString;
    ok = config_read_word(&value->text);
  }
  value->line = noted;
  return ok;
}

bool ConfigParser::ParseDictionaryInto(ConfigItem* dictionary) {
  dictionary->type = kConfigDictionary;
  // Set before any entry is read, because the syntax errors below show the line the dictionary
  // starts on.
  dictionary->line = line;
  for (;;) {
    SkipBlanks();
    const int c = source_.get();
    if (c == ConfigSource::kEnd || c == '}') return true;
    source_.unget();
    std::string key;
    if (!config_read_word(&key)) return false;
    SkipBlanks();
    if (source_.get() != '=') {
      errors_.config_error(dictionary, "Syntax error: '=' expected after '%s'", key.c_str());
      return false;
    }
    ConfigItem value;
    if (!ParseValueInto(&value)) return false;
    // Both vectors grow together, so keys[i] belongs to values[i]. A repeated key is appended, not
    // merged.
    dictionary->keys.push_back(std::move(key));
    dictionary->values.push_back(std::move(value));
    SkipBlanks();
    if (source_.get() != ';') {
      errors_.config_error(dictionary, "Syntax error: ';' expected");
      return false;
    }
  }
}

bool ConfigParser::ParseArrayInto(ConfigItem* array) {
  array->type = kConfigArray;
  array->line = line;
  for (;;) {
    SkipBlanks();
    const int c = source_.get();
    if (c == ConfigSource::kEnd || c == ')') return true;
    source_.unget();
    ConfigItem element;
    if (!ParseValueInto(&element)) return false;
    array->values.push_back(std::move(element));
    SkipBlanks();
    const int separator = source_.get();
    // Commas are optional: (a b) equals (a, b), and (a,) has one element. A second comma in a row
    // is left to fail as the start of a value.
    if (separator != ',' && separator != ConfigSource::kEnd) source_.unget();
  }
}

std::unique_ptr<ConfigItem> ConfigParser::config_parse_dictionary() {
  // The root does not pass through ParseValueInto, so it is counted here.
  if (!CountNode()) return nullptr;
  auto node = std::make_unique<ConfigItem>();
  if (!ParseDictionaryInto(node.get())) return nullptr;
  return node;
}

std::unique_ptr<ConfigItem> ConfigParser::config_parse_array() {
  if (!CountNode()) return nullptr;
  auto node = std::make_unique<ConfigItem>();
  if (!ParseArrayInto(node.get())) return nullptr;
  return node;
}

std::unique_ptr<ConfigItem> ConfigParser::config_parse_value() {
  auto node = std::make_unique<ConfigItem>();
  if (!ParseValueInto(node.get())) return nullptr;
  return node;
}

// --- files, lookups, freeing --------------------------------------------------

std::unique_ptr<ConfigItem> ParseConfigFile(const std::string& path, ConfigReporter& errors, bool* opened) {
  errors.set_file(path);
  if (opened != nullptr) *opened = false;
  platform::File file;
  platform::OutsideFileOptions options;
  options.max_size = kMaxConfigFileBytes;
  platform::FileStatus status;
  if (const platform::Error error = platform::OpenOutsideFile(path, options, &file, &status); error != 0) {
    // A file too large to hold is there and readable, only not whole.
    errors.config_error(nullptr, error == EFBIG ? "unable to read file" : "unable to open file");
    return nullptr;
  }
  if (opened != nullptr) *opened = true;
  FileSource source(file, status.size);
  ConfigParser parser(source, errors);
  std::unique_ptr<ConfigItem> root = parser.config_parse_dictionary();
  // To the parser a read error looks like the end of the file, which may be a valid place to stop.
  // Even a tree that parsed is therefore dropped.
  if (source.error() != 0) {
    errors.config_error(nullptr, "unable to read file");
    return nullptr;
  }
  return root;
}

const ConfigItem* config_find_entry(const ConfigItem* dictionary, std::string_view key, std::int32_t expected,
                                    ConfigReporter& errors) {
  if (dictionary == nullptr) return nullptr;
  if (dictionary->type != kConfigDictionary) {
    errors.config_error(dictionary, "wrong item type (%s), dictionary expected", config_type_name(dictionary->type));
    return nullptr;
  }
  // Searching from the back lets the last of equal keys win: k = 1; k = 2; finds 2. If that one
  // has the wrong type, earlier ones are not tried.
  for (std::size_t i = dictionary->keys.size(); i-- > 0;) {
    if (dictionary->keys[i] != key) continue;
    const ConfigItem& value = dictionary->values[i];
    if (expected != 0 && value.type != expected) {
      errors.config_error(&value, "incorrect value type; expected %s got %s", config_type_name(expected),
                          config_type_name(value.type));
      return nullptr;
    }
    return &value;
  }
  return nullptr;
}

void config_free_item(ConfigItem& item, ConfigReporter& errors) {
  switch (item.type) {
    case kConfigString:
    case kConfigDictionary:
    case kConfigArray:
      item.text = std::string();
      // clear() would destroy the elements but keep the vector's storage.
      item.keys = std::vector<std::string>();
      item.values = std::vector<ConfigItem>();
      break;
    default:
      errors.config_error(&item, "Can't deallocate: unknown item type (%d)", item.type);
      break;
  }
  // A second call on the same node now takes the default branch and is reported.
  item.type = kConfigFreed;
}

}  // namespace zepfilter
