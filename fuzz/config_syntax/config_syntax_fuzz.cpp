// The filter's configuration syntax over any bytes: a parse either gives a
// well-formed tree or reports an error; the same bytes read from a file (as
// the program reads its files, and through a file buffer of a few bytes, so
// that refills fall everywhere) give the same tree, lines and messages; a
// tree written back in the syntax parses into the same tree; the reading
// rules of the settings run over it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fuzz_support/temp_folder.h>
#include <platform/outside_file.h>
#include <zepfilter/config_syntax.h>
#include <zepfilter/filter_config.h>

namespace {

using namespace zepfilter;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '\n') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Write(const ConfigItem& item) {
  switch (item.type) {
    case kConfigString: return Quote(item.text);
    case kConfigArray: {
      std::string text = "(";
      for (const ConfigItem& element : item.values) text += Write(element) + " ";
      return text + ")";
    }
    default: {
      std::string text = "{";
      for (std::size_t i = 0; i < item.keys.size(); ++i) text += Quote(item.keys[i]) + "=" + Write(item.values[i]) + ";";
      return text + "}";
    }
  }
}

bool Same(const ConfigItem& a, const ConfigItem& b) {
  if (a.type != b.type || a.text != b.text || a.keys != b.keys || a.values.size() != b.values.size()) return false;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    if (!Same(a.values[i], b.values[i])) return false;
  return true;
}

bool SameWithLines(const ConfigItem* a, const ConfigItem* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->line != b->line || a->type != b->type || a->text != b->text || a->keys != b->keys ||
      a->values.size() != b->values.size())
    return false;
  for (std::size_t i = 0; i < a->values.size(); ++i)
    if (!SameWithLines(&a->values[i], &b->values[i])) return false;
  return true;
}

struct Parse {
  std::unique_ptr<ConfigItem> root;
  std::string messages;
  int line = 0;
};

Parse FromText(std::string_view text, const std::string& name) {
  Parse parse;
  Output out([&parse](std::string_view piece) { parse.messages.append(piece); });
  ConfigReporter errors(out);
  errors.set_file(name);
  TextSource source(text);
  ConfigParser parser(source, errors);
  parse.root = parser.config_parse_dictionary();
  parse.line = parser.line;
  return parse;
}

// Through the file reader the program uses.
Parse FromFile(const std::string& path) {
  Parse parse;
  Output out([&parse](std::string_view piece) { parse.messages.append(piece); });
  ConfigReporter errors(out);
  bool opened = false;
  parse.root = ParseConfigFile(path, errors, &opened);
  Check(opened);
  return parse;
}

// Through a file source with a buffer of `buffer_size` bytes.
Parse FromFileSource(const std::string& path, std::size_t buffer_size) {
  Parse parse;
  Output out([&parse](std::string_view piece) { parse.messages.append(piece); });
  ConfigReporter errors(out);
  errors.set_file(path);
  platform::File file;
  platform::FileStatus status;
  Check(platform::OpenOutsideFile(path, platform::OutsideFileOptions(), &file, &status) == 0);
  FileSource source(file, status.size, buffer_size);
  ConfigParser parser(source, errors);
  parse.root = parser.config_parse_dictionary();
  parse.line = parser.line;
  Check(source.error() == 0);
  return parse;
}

void CheckFileReaders(std::string_view text, const Parse& expected) {
  const std::string path = (fuzz_support::TempFolder() / "HMXZEP.cfg").string();
  // A new file each time: rewriting one in place makes the file system
  // write it out at every close.
  std::filesystem::remove(path);
  {
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    Check(file.good());
  }
  const Parse whole = FromFile(path);
  Check(SameWithLines(whole.root.get(), expected.root.get()) && whole.messages == expected.messages);
  const std::size_t buffer_size = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text.back()) % 7);
  const Parse pieces = FromFileSource(path, buffer_size);
  Check(SameWithLines(pieces.root.get(), expected.root.get()) && pieces.messages == expected.messages &&
        pieces.line == expected.line);
}

void CheckShape(const ConfigItem& item, int depth) {
  Check(item.type == kConfigString || item.type == kConfigDictionary || item.type == kConfigArray);
  Check(item.line >= 1);
  Check(depth <= kConfigMaxNesting + 1);
  if (item.type == kConfigString) Check(item.count() == item.text.size() && item.keys.empty() && item.values.empty());
  if (item.type == kConfigDictionary) Check(item.keys.size() == item.values.size());
  if (item.type == kConfigArray) Check(item.keys.empty());
  for (const ConfigItem& child : item.values) {
    Check(child.line >= item.line);
    CheckShape(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckFileReaders(text, FromText(text, (fuzz_support::TempFolder() / "HMXZEP.cfg").string()));

  std::string written;
  Output out([&written](std::string_view piece) { written.append(piece); });
  ConfigReporter errors(out);
  TextSource source(text);
  ConfigParser parser(source, errors);
  std::unique_ptr<ConfigItem> root = parser.config_parse_dictionary();
  if (!root) {
    Check(!written.empty());  // a failed parse always says why
    return 0;
  }
  CheckShape(*root, 0);
  Check(root->type == kConfigDictionary);

  // The last occurrence of each key wins.
  for (std::size_t i = 0; i < root->keys.size(); ++i) {
    const ConfigItem* found = config_find_entry(root.get(), root->keys[i], 0, errors);
    Check(found != nullptr);
    std::size_t last = i;
    for (std::size_t j = i + 1; j < root->keys.size(); ++j)
      if (root->keys[j] == root->keys[i]) last = j;
    Check(found == &root->values[last]);
  }

  // Written back in the syntax, the tree reads the same.
  std::string again_text = Write(*root);
  again_text = again_text.substr(1, again_text.size() - 2);  // the top level has no braces
  written.clear();
  TextSource again_source(again_text);
  ConfigParser again_parser(again_source, errors);
  std::unique_ptr<ConfigItem> again = again_parser.config_parse_dictionary();
  Check(again != nullptr && Same(*root, *again));

  apply_config(std::move(again), FilterSettings(), errors, out);
  config_free_item(*root, errors);
  Check(root->type == kConfigFreed && root->count() == 0);
  return 0;
}
