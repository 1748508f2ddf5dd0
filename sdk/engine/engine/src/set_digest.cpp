#include <zepsdk/set_digest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <platform/file.h>
#include <platform/new_file.h>
#include <platform/outside_file.h>
#include <yra/md5.h>
#include <yra/path.h>
#include <zepsdk/ended_starts.h>

namespace zepsdk {

namespace {

constexpr char kCacheMagic[] = "zepsdk-set-digest 1 ";
constexpr std::uint64_t kLargestCache = 1 << 20;
constexpr std::uint64_t kLargestManifest = 16 << 20;
// Kept by the update library in the data folder: the release's manifest
// and its date, a decimal number that may end with a line end.
constexpr char kReleaseManifestName[] = "release_manifest.txt";
constexpr char kReleaseDateName[] = "release_date.txt";
constexpr std::uint64_t kLargestDateFile = 64;
constexpr std::string_view kManifestMagic = "ZEP-UPDATE-MANIFEST 1";

struct SetFile {
  std::string place;  // "core/" or "data/"
  std::string folder;
  std::string name;
};

// The set's files of one folder, in the order of their names.
bool ListFolder(const std::string& folder, const std::string& place, std::vector<SetFile>* files) {
  std::vector<platform::DirectoryEntry> entries;
  const platform::Error listed = platform::ListDirectory(folder, &entries);
  // A set without one of its folders is still a set.
  if (listed != 0) return listed == ENOENT;
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : entries)
    if (entry.type == platform::FileType::kRegular && !entry.name.empty() && entry.name[0] != '.')
      names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) files->push_back(SetFile{place, folder, std::move(name)});
  return true;
}

// Who each file is now, a line each; false when one cannot be told.
bool Identities(const std::vector<SetFile>& files, std::string* text) {
  text->clear();
  for (const SetFile& file : files) {
    platform::FileStatus status;
    if (platform::GetStatus(file.folder + "/" + file.name, &status, false) != 0 ||
        status.type != platform::FileType::kRegular)
      return false;
    *text += file.place + file.name + '\0' + std::to_string(status.size) + ' ' + std::to_string(status.modified_ns) +
             ' ' + std::to_string(status.changed_ns) + ' ' + std::to_string(status.device) + ' ' +
             std::to_string(status.inode) + '\n';
  }
  return true;
}

// Fills `block` (`size` bytes) from the file as far as it goes, `*have`
// bytes; false on a read error.
bool FillBlock(platform::File& file, char* block, std::size_t size, std::size_t* have) {
  *have = 0;
  while (*have < size) {
    std::size_t done = 0;
    if (file.Read(block + *have, size - *have, &done) != 0) return false;
    if (done == 0) break;
    *have += done;
  }
  return true;
}

// Each file's bytes go in blocks of kBlockSize, four at a time digested side
// by side (the vector lanes make four cost about one), and the outer digest
// takes each file's head and its blocks' digests in order.
bool ReadAll(const std::vector<SetFile>& files, std::string* hex) {
  constexpr std::size_t kBlockSize = 1 << 20;
  constexpr std::size_t kLanes = 4;
  yra::MD5 md5;
  // Read into, never cleared first: each block is filled before it is used.
  const std::unique_ptr<char[]> blocks(new char[kLanes * kBlockSize]);
  for (const SetFile& file : files) {
    platform::OutsideFileOptions options;
    options.follow_links = false;
    platform::File opened;
    platform::FileStatus status;
    if (platform::OpenOutsideFile(file.folder + "/" + file.name, options, &opened, &status) != 0) return false;
    const std::string head = file.place + file.name + '\0' + std::to_string(status.size) + '\0';
    md5.Update(head.data(), static_cast<std::uint32_t>(head.size()));
    for (bool end = false; !end;) {
      std::string_view views[kLanes];
      std::size_t count = 0;
      while (count < kLanes && !end) {
        char* block = blocks.get() + count * kBlockSize;
        std::size_t have = 0;
        if (!FillBlock(opened, block, kBlockSize, &have)) return false;
        end = have < kBlockSize;
        if (have != 0) views[count++] = std::string_view(block, have);
      }
      if (count == 0) break;
      yra::MD5::Digest digests[kLanes];
      yra::Md5OfEach(std::span<const std::string_view>(views, count), digests);
      for (std::size_t i = 0; i < count; ++i) md5.Update(digests[i].data(), yra::MD5::kDigestSize);
    }
  }
  md5.Final();
  *hex = md5.HexDigest();
  return true;
}

std::string Md5Hex(const std::string& text) {
  yra::MD5 md5;
  md5.Update(text.data(), static_cast<std::uint32_t>(text.size()));
  md5.Final();
  return md5.HexDigest();
}

// A file a manifest lists: what is checked of it in place.
struct ListedFile {
  std::string place;  // "core" or "data"
  std::uint64_t size = 0;
  std::string name;
};

// The text up to the next space, taken off the front of `rest`.
std::string_view NextWord(std::string_view* rest) {
  const std::size_t space = rest->find(' ');
  const std::string_view word = rest->substr(0, space);
  rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
  return word;
}

// A name the update library lists: a bare file name without control
// characters, so that it cannot lead out of its folder.
bool IsListedName(std::string_view name) {
  if (!yra::filesystem::IsBareFileName(name)) return false;
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The manifest as the update library writes it (one item a line, LF or CR
// LF, blank lines ignored): its release date and the files it lists. Any
// line it would not have written makes it no manifest of a release.
bool ParseManifest(std::string_view text, std::uint64_t* date, std::vector<ListedFile>* files) {
  bool haveDate = false;
  for (bool first = true; !text.empty(); first = false) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kManifestMagic) return false;
      continue;
    }
    if (line.empty()) continue;
    const std::string_view keyword = NextWord(&line);
    if (keyword == "release_date") {
      if (haveDate || !ParseDecimal(line, date)) return false;
      haveDate = true;
    } else if (keyword == "file") {
      ListedFile file;
      const std::string_view place = NextWord(&line);
      const std::string_view size = NextWord(&line);
      const std::string_view sha256 = NextWord(&line);
      if ((place != "core" && place != "data") || !ParseDecimal(size, &file.size) || sha256.size() != 64 ||
          sha256.find_first_not_of("0123456789abcdef") != std::string_view::npos || !IsListedName(line))
        return false;
      file.place = place;
      file.name = line;
      files->push_back(std::move(file));
    } else {
      return false;
    }
  }
  return haveDate;
}

// The set's files in the bases folder, in the order the digest takes them.
bool ListSet(const std::string& basesFolder, std::vector<SetFile>* files) {
  std::string folder = basesFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return ListFolder(folder + "/core", "core/", files) && ListFolder(folder + "/data", "data/", files);
}

}  // namespace

bool IdentityOfSet(const std::string& basesFolder, std::string* hex) {
  try {
    std::vector<SetFile> files;
    std::string text;
    if (!ListSet(basesFolder, &files) || !Identities(files, &text)) return false;
    *hex = Md5Hex(text);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// The release a manifest kept in `basesFolder` names; with `filesListed`,
// only while every file it lists is there as listed.
bool ManifestIn(const std::string& basesFolder, bool filesListed, std::uint64_t* date, std::string* hex) {
  try {
    std::string folder = basesFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    platform::OutsideFileOptions options;
    options.follow_links = false;
    options.max_size = kLargestManifest;
    std::string text;
    if (platform::ReadOutsideFile(folder + "/data/" + kReleaseManifestName, options, &text) != 0) return false;
    std::uint64_t listedDate = 0;
    std::vector<ListedFile> files;
    if (!ParseManifest(text, &listedDate, &files) || listedDate == 0 || listedDate == UINT64_MAX) return false;
    // A manifest left by the set before (a library that does not keep one,
    // a set put in place by other means) names another date or other files.
    options.max_size = kLargestDateFile;
    std::string dateText;
    if (platform::ReadOutsideFile(folder + "/data/" + kReleaseDateName, options, &dateText) != 0) return false;
    while (!dateText.empty() && (dateText.back() == '\n' || dateText.back() == '\r')) dateText.pop_back();
    std::uint64_t dateInPlace = 0;
    if (!ParseDecimal(dateText, &dateInPlace) || dateInPlace != listedDate) return false;
    // Sizes by status alone: reading the files is what the digest costs.
    if (filesListed)
      for (const ListedFile& file : files) {
        platform::FileStatus status;
        if (platform::GetStatus(folder + "/" + file.place + "/" + file.name, &status, false) != 0 ||
            status.type != platform::FileType::kRegular || status.size != file.size)
          return false;
      }
    *hex = Md5Hex(text);
    *date = listedDate;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool ManifestOfSet(const std::string& basesFolder, std::uint64_t* date, std::string* hex) {
  return ManifestIn(basesFolder, true, date, hex);
}

bool ManifestOfFetched(const std::string& fetchFolder, std::uint64_t* date, std::string* hex) {
  return ManifestIn(fetchFolder, false, date, hex);
}

bool DigestOfSet(const std::string& basesFolder, const std::string& cacheFile, std::string* hex) {
  try {
    std::vector<SetFile> files;
    if (!ListSet(basesFolder, &files)) return false;
    std::string before;
    const bool known = Identities(files, &before);
    if (known && !cacheFile.empty()) {
      platform::OutsideFileOptions options;
      options.follow_links = false;
      options.max_size = kLargestCache;
      std::string cached;
      const std::size_t magic = sizeof kCacheMagic - 1;
      // "<magic><32 hex digits>\n" and then exactly the identities of now.
      if (platform::ReadOutsideFile(cacheFile, options, &cached) == 0 && cached.size() >= magic + 33 &&
          cached.compare(0, magic, kCacheMagic) == 0 && cached[magic + 32] == '\n' &&
          cached.compare(magic + 33, std::string::npos, before) == 0) {
        const std::string digest = cached.substr(magic, 32);
        if (digest.find_first_not_of("0123456789abcdef") == std::string::npos) {
          *hex = digest;
          return true;
        }
      }
    }
    std::string digest;
    if (!ReadAll(files, &digest)) return false;
    std::string after;
    // Kept only when nothing changed while it was read.
    if (known && !cacheFile.empty() && Identities(files, &after) && after == before) {
      const std::string text = kCacheMagic + digest + "\n" + before;
      // Unsynced: lost, it costs one more read of the set.
      platform::ReplaceFileWith(cacheFile, text.data(), text.size(), 0644, false);
    }
    *hex = digest;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zepsdk
