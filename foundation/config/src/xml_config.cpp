// XML configuration files read through the parser service.
#include <yra/xml_config.h>

#include <locale>

#include <platform/file.h>
#include <yra/exception.h>
#include <yra/file_io.h>
#include <yra/interface_query.h>
#include <yra/text.h>
#include <yra/to_string.h>
#include <yra/xml_parser.h>

namespace qm_sdk {

namespace {
// Reads an XML file into a node tree and then answers questions about single nodes: child lookup,
// text, number, name and position. Load opens the file, asks the locator for the parser and hands
// out the root only when parsing succeeds. Callers walk down from that root with FindChild or
// GetChild and read elements with GetString or GetUInt32. Failed lookups and reads meet in
// ThrowNodeError, which adds the node's name and, if known, its position to the message.
constexpr const char* kSource = "xml_config";

std::string ToNarrowLenient(const yra::string16_t& text) {
  std::string out;
  // Text that cannot be converted becomes empty, so an error message can still be built with its
  // path, row and column.
  if (yra::text::Utf16RangeToUtf8(text.data(), text.data() + text.size(), out) != 0) out.clear();
  return out;
}
}  // namespace

bool XmlConfig::Load(yra::ref_ptr<yra::IStorage>& root, yra::IServiceLocator* locator, const char* path) {
  const std::string pathText = path ? path : "";
  const yra::string16_t widePath = ToWide(pathText.c_str());
  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.disposition = platform::Disposition::kOpenExisting;
  // Nobody may write the file while it is read. A read-only descriptor can
  // only hold a shared lock here, which still collides with any writer.
  options.share = platform::Share::kRead;
  yra::ref_ptr<yra::IIO> file;
  const yra::result_t opened = yra::OpenFileIO(widePath, options, file.put());
  // Checked before the general failure test, since an absent file is an ordinary answer for the
  // caller and not an exception.
  if (opened == yra::kPlatformFileNotFound || opened == yra::kPlatformPathNotFound) return false;
  if (yra::Failed(opened))
    throw yra::CheckResultFailedException(kSource, 69, "Error opening config file: '" + pathText + "'", opened);

  // Fetched after the open, so a missing file gives false even when no parser is registered.
  yra::ref_ptr<yra::IXmlParser> parser = yra::GetInterfacePtr<yra::IXmlParser>(locator);
  yra::XmlParseError error;
  yra::ref_ptr<yra::IStorage> parsed;
  const yra::result_t r = parser->ParseWithError(file.get(), true, parsed.put(), &error);
  if (yra::Failed(r)) {
    const std::string message = "Error parsing config file '" + pathText + "' at row " + std::to_string(error.row) +
                                ", column " + std::to_string(error.column) + ": " + ToNarrowLenient(error.text);
    throw yra::CheckResultFailedException(kSource, 75, message, r);
  }
  // Assigned last: on false or on an exception the caller's root keeps what it held.
  root = parsed;
  return true;
}

bool XmlConfig::FindChild(yra::IStorage* node, const char* name, yra::ref_ptr<yra::IStorage>& child) {
  // Receives the result first, so child is replaced only when the lookup succeeds.
  yra::ref_ptr<yra::IStorage> found;
  const yra::result_t r = node->GetNode(name, found.put());
  if (yra::Succeeded(r)) {
    child = found;
    return true;
  }
  if (r == yra::kPlatformPathNotFound || r == yra::kNotFound) return false;
  // Does not return, so no value is needed after it.
  ThrowNodeError(node, "result", r, kSource, 131);
}

void XmlConfig::GetChild(yra::IStorage* node, yra::ref_ptr<yra::IStorage>& child, const char* name) {
  if (!FindChild(node, name, child))
    throw yra::CheckFailedException(kSource, 115, " '" + std::string(name ? name : "") + "' section is missing");
}

// Asks for the size, then for the text. By the shared name-buffer rule the first call counts the
// terminator and the second does not: for "level" the length is 6, then 5, and the final resize
// drops the trailing zero byte.
std::string XmlConfig::GetNodeName(yra::IStorage* node) {
  std::uint32_t length = 0;
  const yra::result_t sized = node->GetName(nullptr, &length);
  if (yra::Failed(sized)) throw yra::CheckResultFailedException(kSource, 89, sized);
  std::string name(length, '\0');
  const yra::result_t copied = node->GetName(name.data(), &length);
  if (yra::Failed(copied)) throw yra::CheckResultFailedException(kSource, 91, copied);
  name.resize(length);
  return name;
}

std::string XmlConfig::DescribeNode(yra::IStorage* node) {
  std::string text = "at node '" + GetNodeName(node) + "'";
  yra::ref_ptr<yra::INodePosition> position;
  // The position is optional: a node without this interface, or one whose GetPosition fails, is
  // described by name alone.
  if (node->QueryInterface(yra::INodePosition::kIid, position.put_void()) == 0 && position) {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    if (yra::Succeeded(position->GetPosition(&row, &column)))
      text += ", row " + std::to_string(row) + ", column " + std::to_string(column);
  }
  return text;
}

void XmlConfig::ThrowNodeError(yra::IStorage* node, const char* text, yra::result_t code, const char* file,
                               int line) {
  // Describing the node can itself throw when its name cannot be read; that exception then
  // replaces the one for code.
  const std::string message = std::string(text ? text : "") + " " + DescribeNode(node) + ": ";
  throw yra::ResultCodeException(file, line, message, code);
}

yra::string16_t XmlConfig::GetString(yra::IStorage* node) {
  yra::StorageValue value;
  // The kind put in beforehand tells the storage which type to read, so the element's text is
  // requested as a wide string.
  value.Emplace<yra::StorageValue::kWideString>();
  const yra::result_t r = node->GetValue("", &value, nullptr);
  if (yra::Failed(r)) ThrowNodeError(node, "Invalid node value", r, kSource, 107);
  const yra::string16_t* text = value.Get<yra::StorageValue::kWideString>();
  // Get also accepts the reference form, so the tag is compared as well to insist on a string held
  // by this value.
  if (value.tag() != yra::StorageValue::kWideString || text == nullptr) throw yra::text::BadCast();
  return *text;
}

std::uint32_t XmlConfig::GetUInt32(yra::IStorage* node) {
  yra::StorageValue value;
  // Asking for an unsigned 32-bit value leaves the conversion to the storage; text such as "x1"
  // comes back as a failed result, not as a number.
  value.Emplace<yra::StorageValue::kUInt32>();
  const yra::result_t r = node->GetValue("", &value, nullptr);
  if (yra::Failed(r)) ThrowNodeError(node, "Invalid node value", r, kSource, 107);
  const std::uint32_t* number = value.Get<yra::StorageValue::kUInt32>();
  if (value.tag() != yra::StorageValue::kUInt32 || number == nullptr) throw yra::text::BadCast();
  return *number;
}

bool XmlConfig::ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "on", "true", "enable", "enabled", "yes"};
  static const char* const kFalse[] = {"0", "off", "false", "disable", "disabled", "no"};
  // A default-constructed locale is a copy of the global one at this moment, so upper-casing
  // follows the program's current setting.
  const std::locale locale;
  auto equal = [&](const char* word) {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
      // Stops when the text is shorter than the word, so "y" does not match "yes".
      if (i >= text.size()) return false;
      if (std::toupper(text[i], locale) != std::toupper(word[i], locale)) return false;
    }
    // The word is used up; the text must be too. "enabledx" agrees with "enabled" for 7 characters
    // but has 8, so it is refused.
    return i == text.size();
  };
  for (const char* w : kTrue)
    if (equal(w)) return true;
  for (const char* w : kFalse)
    if (equal(w)) return false;
  throw yra::CheckFailedException(kSource, 151, "Invalid boolean value: '" + text + "'");
}

}  // namespace qm_sdk
