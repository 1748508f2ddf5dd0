#include "zepsdk/antispam/bases_folder_claim.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <platform/file.h>
#include <platform/outside_file.h>
#include <yra/exception.h>
#include <yra/join_path.h>

namespace zepsdk {
namespace {

// A record is two lines; a path longer than this names no folder here.
constexpr std::uint64_t kRecordLimit = 8192;

struct Claim {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
};

std::string RecordText(const Claim& claim) {
  return std::to_string(claim.device) + " " + std::to_string(claim.inode) + "\n" + claim.path + "\n";
}

std::optional<Claim> ParseRecord(const std::string& text) {
  const std::size_t space = text.find(' ');
  const std::size_t line = text.find('\n');
  if (space == std::string::npos || line == std::string::npos || space > line || text.back() != '\n')
    return std::nullopt;
  Claim claim;
  try {
    claim.device = std::stoull(text.substr(0, space));
    claim.inode = std::stoull(text.substr(space + 1, line - space - 1));
  } catch (...) {
    return std::nullopt;
  }
  claim.path = text.substr(line + 1, text.size() - line - 2);
  return claim;
}

std::optional<Claim> ReadRecord(const std::string& record) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = kRecordLimit;
  std::string text;
  if (platform::ReadOutsideFile(record, options, &text) != 0) return std::nullopt;
  return ParseRecord(text);
}

bool SameFolder(const Claim& a, const Claim& b) {
  return (a.device == b.device && a.inode == b.inode) || a.path == b.path;
}

}  // namespace

void ClaimWorkingFolder(const std::string& workingFolder, const std::string& basesFolder) {
  Claim mine;
  mine.path = basesFolder;
  platform::FileStatus status;
  if (platform::GetStatus(basesFolder, &status, true) == 0) {
    mine.device = status.device;
    mine.inode = status.inode;
  }
  const std::string record = ::JoinPathUtf8(workingFolder, kBasesFolderRecordName);
  std::optional<Claim> claimed = ReadRecord(record);
  if (!claimed) {
    const std::string text = RecordText(mine);
    if (platform::WriteFileAtomically(record, text.data(), text.size()) != 0) return;
    claimed = ReadRecord(record);
    if (!claimed) return;
  }
  if (SameFolder(*claimed, mine)) return;
  throw yra::CheckResultFailedException(
      YRA_SOURCE, __LINE__,
      std::string_view("The working folder '" + workingFolder + "' serves the bases folder '" + claimed->path +
                       "' and cannot serve '" + basesFolder +
                       "' as well: give each bases folder a working folder of its own (or remove '" + record +
                       "' once no process uses the working folder with '" + claimed->path + "')"),
      yra::kInvalidArgument);
}

}  // namespace zepsdk
