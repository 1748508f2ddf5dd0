#include "zepsdk/antispam/compiled_set.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <platform/outside_file.h>

namespace zepsdk {

std::string BasesFingerprint(const std::string& coreFolder) {
  platform::DirectoryReader reader;
  if (reader.Open(coreFolder) != 0) return std::string();
  std::vector<std::string> names;
  for (;;) {
    platform::DirectoryEntry entry;
    bool end = false;
    if (reader.Next(&entry, &end) != 0) return std::string();
    if (end) break;
    if (entry.name != "." && entry.name != "..") names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    platform::FileStatus status;
    if (platform::GetStatus(coreFolder + "/" + name, &status, false) != 0) return std::string();
    // The name's length first: a name may hold any byte but "/" and NUL, so
    // no name can pass for the end of the one before it.
    text += std::to_string(name.size()) + ":" + name + " " + std::to_string(static_cast<int>(status.type)) + " " +
            std::to_string(status.size) + " " + std::to_string(status.modified_ns) + " " +
            std::to_string(status.changed_ns) + " " + std::to_string(status.device) + " " +
            std::to_string(status.inode) + "\n";
  }
  return text;
}

std::string CompiledSetRecord::RecordedFingerprint(const std::string& expected) const {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = expected.size() + 1;
  options.cut_at_max_size = true;
  std::string recorded;
  if (platform::ReadOutsideFile(path_, options, &recorded) != 0) return std::string();
  return recorded;
}

platform::Error CompiledSetRecord::Forget() const {
  const platform::Error e = platform::RemoveFile(path_);
  return e == ENOENT ? 0 : e;
}

platform::Error CompiledSetRecord::Remember(const std::string& fingerprint) const {
  // What a start killed while it wrote the record left beside it.
  platform::RemoveStaleTemporaries(path_);
  return platform::WriteFileAtomically(path_, fingerprint.data(), fingerprint.size());
}

}  // namespace zepsdk
