#include <zepsdk/path_attributes.h>

#include <string>

#include <platform/file.h>
#include <yra/to_string.h>

namespace zepsdk {

PathAttributes ReadPathAttributes(const char* utf8Path) {
  if (utf8Path == nullptr || *utf8Path == '\0') return PathAttributes::kUnreadable;
  // The path must be valid UTF-8 text, as every path of the interface.
  (void)qm_sdk::ToWide(utf8Path);
  platform::FileStatus status;
  if (platform::GetStatus(std::string(utf8Path), &status, /*follow_links=*/false) != 0)
    return PathAttributes::kUnreadable;
  // A link is judged by what it points to; one that dangles is left to the
  // scan, which finds nothing to read.
  const platform::FileType type = status.type == platform::FileType::kSymlink ? status.target_type : status.type;
  return type == platform::FileType::kRegular || type == platform::FileType::kNone ? PathAttributes::kFile
                                                                                   : PathAttributes::kNotFile;
}

}  // namespace zepsdk
