#pragma once
// qm_sdk::XmlConfig: reads XML configuration files through the XML parser
// service of the service locator (interface 0x47EAA67D) and looks up keys.
//
// Contract
// - Load: false when the file or its folder does not exist (root unchanged);
//   true with the parsed root element. The file is opened for reading; a
//   writer holding it makes the open fail (sharing violation). Other open
//   failures throw CheckResultFailedException "Error
//   opening config file: '<path>'"; a parse failure throws
//   CheckResultFailedException "Error parsing config file '<path>' at row R,
//   column C: <parser text>"; a missing parser GetInterfaceException.
// - FindChild: false for a missing child (0x80010103 or 0x8000004C); any other
//   failure throws ResultCodeException "result at node ...: ".
// - GetChild: CheckFailedException " '<name>' section is missing" when absent.
// - DescribeNode: "at node '<name>'" plus ", row R, column C" when the node
//   knows its position.
// - GetString / GetUInt32: the element's text as a wide string or a number;
//   a failed read throws ResultCodeException "Invalid node value <node>: ";
//   a value of another kind std::bad_cast.
// - ParseBool: whole-text, case-insensitive (global locale) match of 1, on,
//   true, enable, enabled, yes / 0, off, false, disable, disabled, no;
//   anything else throws CheckFailedException "Invalid boolean value: '<t>'".
// - No state is kept; any thread may read any file.

#include <cstdint>
#include <string>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/storage.h>
#include <yra/string.h>

namespace qm_sdk {

class XmlConfig {
 public:
  static bool Load(yra::ref_ptr<yra::IStorage>& root, yra::IServiceLocator* locator, const char* path);
  static bool FindChild(yra::IStorage* node, const char* name, yra::ref_ptr<yra::IStorage>& child);
  static void GetChild(yra::IStorage* node, yra::ref_ptr<yra::IStorage>& child, const char* name);
  static std::string GetNodeName(yra::IStorage* node);
  static std::string DescribeNode(yra::IStorage* node);
  [[noreturn]] static void ThrowNodeError(yra::IStorage* node, const char* text, yra::result_t code,
                                          const char* file, int line);
  static yra::string16_t GetString(yra::IStorage* node);
  static std::uint32_t GetUInt32(yra::IStorage* node);
  static bool ParseBool(const std::string& text);
};

}  // namespace qm_sdk
