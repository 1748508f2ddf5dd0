#include <zepsdk/set_digest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <platform/file.h>
#include <platform/outside_file.h>
#include <yra/md5.h>

namespace zepsdk {

namespace {

// Adds the set's files of one folder; `place` is how the folder is named in
// the digest.
bool AddFolder(yra::MD5& md5, const std::string& folder, const std::string& place) {
  std::vector<platform::DirectoryEntry> entries;
  const platform::Error listed = platform::ListDirectory(folder, &entries);
  // A set without one of its folders is still a set.
  if (listed != 0) return listed == ENOENT;
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : entries)
    if (entry.type == platform::FileType::kRegular && !entry.name.empty() && entry.name[0] != '.')
      names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  std::vector<char> buffer(64 * 1024);
  for (const std::string& name : names) {
    platform::OutsideFileOptions options;
    options.follow_links = false;
    platform::File file;
    platform::FileStatus status;
    if (platform::OpenOutsideFile(folder + "/" + name, options, &file, &status) != 0) return false;
    const std::string head = place + name + '\0' + std::to_string(status.size) + '\0';
    md5.Update(head.data(), static_cast<std::uint32_t>(head.size()));
    for (;;) {
      std::size_t done = 0;
      if (file.Read(buffer.data(), buffer.size(), &done) != 0) return false;
      if (done == 0) break;
      md5.Update(buffer.data(), static_cast<std::uint32_t>(done));
    }
  }
  return true;
}

}  // namespace

bool DigestOfSet(const std::string& basesFolder, std::string* hex) {
  try {
    std::string folder = basesFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    yra::MD5 md5;
    if (!AddFolder(md5, folder + "/core", "core/") || !AddFolder(md5, folder + "/data", "data/")) return false;
    md5.Final();
    *hex = md5.HexDigest();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zepsdk
