// What is wrong with the text of a storage file as the XML parser reads it,
// for tests of the update storage written from several threads.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <tinyxml.h>

namespace updater_test {

// "" when `text` parses and no element carries an attribute twice.
inline std::string StorageFileProblem(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str());
  if (document.Error())
    return std::string("does not parse: ") + document.ErrorDesc() + " at row " + std::to_string(document.ErrorRow()) +
           ":\n" + text;
  std::vector<const TiXmlElement*> open{document.RootElement()};
  if (open.front() == nullptr) return "has no root element:\n" + text;
  while (!open.empty()) {
    const TiXmlElement* element = open.back();
    open.pop_back();
    std::set<std::string> names;
    for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
      if (!names.insert(a->NameTStr()).second) return "<" + element->ValueStr() + "> has " + a->NameTStr() + " twice";
    for (const TiXmlElement* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
      open.push_back(c);
  }
  return std::string();
}

}  // namespace updater_test
