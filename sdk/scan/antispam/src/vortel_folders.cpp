/*
 * Derives the component's paths from one UTF-8 base folder, converted once and joined with fixed
 * names.
 */
#include "zepsdk/antispam/vortel_folders.h"

#include <string>

#include <yra/path.h>
#include <yra/to_string.h>

namespace zepsdk {
namespace {

yra::string16_t Joined(const yra::string16_t& base, const char16_t* name) {
  yra::string16_t path(base);
  yra::filesystem::AppendPath(path, yra::string16_t(name));
  return path;
}

}  // namespace

// The other paths read base while being initialised, so base must stay declared before them.
VortelFolders::VortelFolders(std::string_view baseUtf8)
    : base(qm_sdk::ToWideFromStdString(std::string(baseUtf8))),
      service(Joined(base, u"service")),
      local(Joined(base, u"local")),
      plugins(Joined(base, u"plugins")),
      tmp(Joined(base, u"tmp")),
      database(Joined(base, u"db.fs")) {}

}  // namespace zepsdk
