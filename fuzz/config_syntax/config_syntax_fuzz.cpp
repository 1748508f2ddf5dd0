// The filter's configuration syntax over any bytes: a parse either gives a
// well-formed tree or reports an error; a tree written back in the syntax
// parses into the same tree; the reading rules of the settings run over it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
