#include <zep/scan_log.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <yra/hex.h>
#include <yra/md5.h>

namespace zep::mailserver {
namespace {

constexpr std::string_view kHeading = "MESSAGE SCAN RESULTS";

struct Block {
  std::string md5;
  LoggedScan scan;
};

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

void Finish(std::optional<Block>& block, std::map<std::string, LoggedScan>& scans) {
  if (block && !block->md5.empty()) scans[block->md5] = std::move(block->scan);
  block.reset();
}

}  // namespace

std::map<std::string, LoggedScan> ParseScanLog(std::string_view text) {
  std::map<std::string, LoggedScan> scans;
  // Open blocks by "<process>\t<thread>": the lines of concurrent scans mix.
  std::map<std::string, std::optional<Block>, std::less<>> open;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Four fields before the text: time, process, source, thread.
    std::string_view fields[4];
    std::string_view message = line;
    bool complete = true;
    for (std::string_view& field : fields) {
      const std::size_t tab = message.find('\t');
      if (tab == std::string_view::npos) {
        complete = false;
        break;
      }
      field = message.substr(0, tab);
      message.remove_prefix(tab + 1);
    }
    if (!complete) continue;
    const std::string thread = std::string(fields[1]) + "\t" + std::string(fields[3]);
    std::optional<Block>& block = open[thread];

    if (message == kHeading) {
      Finish(block, scans);
      block.emplace();
      continue;
    }
    if (!block) continue;
    if (!TakePrefix(message, "\t")) {
      Finish(block, scans);
      continue;
    }
    if (message.size() > 3 && message[0] == '\t' && message[1] == '\'' && message.back() == '\'') {
      block->scan.headers.emplace_back(message.substr(2, message.size() - 3));
    } else if (TakePrefix(message, "MD5: ")) {
      block->md5 = message;
    } else if (TakePrefix(message, "check_status: ")) {
      block->scan.status = message;
    } else if (TakePrefix(message, "detection_technology: ")) {
      block->scan.technology = message;
    }
  }
  for (auto& [thread, block] : open) Finish(block, scans);
  return scans;
}

std::map<std::string, LoggedScan> ReadScanLogs(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, LoggedScan> scans;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& [md5, scan] : ParseScanLog(text)) scans[md5] = std::move(scan);
  }
  return scans;
}

std::string Md5Hex(std::string_view bytes) {
  const yra::MD5::Digest digest = yra::Md5Of(bytes.data(), bytes.size());
  return qm_sdk::ToHex(digest.data(), digest.size());
}

}  // namespace zep::mailserver
