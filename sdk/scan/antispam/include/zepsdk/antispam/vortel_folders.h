// VortelFolders: the six paths of an engine working folder.
//
// Contract
// - Built from a base folder (UTF-8): the base itself, then the base joined
//   with "service", "local", "plugins", "tmp" and "db.fs" ("/" between them
//   unless the base already ends in one). All are UTF-16.
// - Errors: yra::CheckResultFailedException 0x80000046 for a base that is not
//   UTF-8; std::bad_alloc.
// - A value; any thread.
#pragma once

#include <string_view>

#include <yra/string.h>

namespace zepsdk {

struct VortelFolders {
  explicit VortelFolders(std::string_view baseUtf8);

  yra::string16_t base;
  yra::string16_t service;
  yra::string16_t local;
  yra::string16_t plugins;
  yra::string16_t tmp;
  yra::string16_t database;  // "db.fs"
};

}  // namespace zepsdk
