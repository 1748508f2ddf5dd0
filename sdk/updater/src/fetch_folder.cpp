// The folder a host fetches a release into before its install.
#include <updater/updater.h>

#include <cerrno>
#include <vector>

#include <platform/file.h>
#include <yra/exception.h>
#include <yra/result.h>

namespace updater {

namespace {

constexpr char kSource[] = "updater";
// A fetched copy holds "core" and "data" with their files: nothing deeper.
constexpr int kDepthOfACopy = 2;
// Other engines of this process that fetch at once, each into a folder of
// its own.
constexpr int kFoldersOfOneId = 8;

[[noreturn]] void ThrowFileError(platform::Error error, const std::string& what) {
  throw yra::ResultCodeException(kSource, __LINE__, what + " (errno " + std::to_string(error) + ")",
                                 yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error)));
}

// Everything the folder holds, `depth` levels down; what cannot be removed
// stays.
void RemoveInside(const platform::Folder& folder, int depth) noexcept {
  std::vector<platform::DirectoryEntry> entries;
  if (folder.List(&entries) != 0) return;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.type != platform::FileType::kDirectory) {
      folder.Remove(entry.name);
      continue;
    }
    if (depth <= 0) continue;
    platform::Folder inner;
    if (folder.OpenFolder(entry.name, false, &inner) != 0) continue;
    RemoveInside(inner, depth - 1);
    inner.Close();
    folder.RemoveFolder(entry.name);
  }
}

// Whether `name` in `parent` is the folder held open as `folder` (its host
// may have removed it and made another of that name meanwhile).
bool StillNamed(const platform::Folder& parent, const std::string& name, const platform::Folder& folder) {
  std::uint64_t device = 0, inode = 0;
  platform::FileStatus status;
  return folder.Identity(&device, &inode) == 0 && parent.Status(name, &status) == 0 &&
         status.type == platform::FileType::kDirectory && status.device == device && status.inode == inode;
}

// The folder of a host that ended while it fetched: no host holds its lock.
void RemoveIfUnheld(const platform::Folder& parent, const std::string& name) noexcept {
  platform::Folder folder;
  if (parent.OpenFolder(name, false, &folder) != 0) return;
  // Held, or on a file system that refuses the lock: left alone.
  if (folder.Lock(false) != 0 || !StillNamed(parent, name, folder)) return;
  RemoveInside(folder, kDepthOfACopy);
  parent.RemoveFolder(name);
}

}  // namespace

FetchFolder::FetchFolder(const std::string& root, std::uint64_t id) : root_(root) {
  platform::Folder parent;
  if (const platform::Error e = platform::Folder::OpenOrCreate(root, &parent))
    ThrowFileError(e, "Cannot make the folder to fetch updates into '" + root + "'");
  const std::string own = std::to_string(id);
  std::vector<platform::DirectoryEntry> entries;
  if (parent.List(&entries) == 0)
    for (const platform::DirectoryEntry& entry : entries)
      if (entry.type == platform::FileType::kDirectory && entry.name != own &&
          entry.name.compare(0, own.size() + 1, own + ".") != 0)
        RemoveIfUnheld(parent, entry.name);
  int n = 1;
  for (int tries = 0; tries < 2 * kFoldersOfOneId && n <= kFoldersOfOneId; ++tries) {
    const std::string name = n == 1 ? own : own + "." + std::to_string(n);
    platform::Folder folder;
    const platform::Error opened = parent.OpenFolder(name, true, &folder);
    // Made, then removed by another host that found it unheld before this
    // one could open it: made again.
    if (opened == ENOENT) continue;
    if (opened != 0) ThrowFileError(opened, "Cannot make the folder to fetch an update into in '" + root + "'");
    const platform::Error locked = folder.Lock(false);
    // Another engine of this process fetches there.
    if (locked == EWOULDBLOCK || locked == EAGAIN) {
      ++n;
      continue;
    }
    // Removed by another host that found it unheld before the lock was had:
    // made again.
    if (!StillNamed(parent, name, folder)) continue;
    // What an ended host of the same id left.
    RemoveInside(folder, kDepthOfACopy);
    name_ = name;
    path_ = root;
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_ += name;
    held_ = std::move(folder);
    return;
  }
  ThrowFileError(EBUSY, "Every folder to fetch an update into in '" + root + "' is in use");
}

FetchFolder::~FetchFolder() {
  RemoveInside(held_, kDepthOfACopy);
  platform::Folder parent;
  if (platform::Folder::Open(root_, &parent) == 0 && StillNamed(parent, name_, held_)) parent.RemoveFolder(name_);
  held_.Close();
}

}  // namespace updater
