/*
 * Finds the update-server list, reads it and turns its lines into folders or network addresses.
 * LoadServerList picks the file from the environment variable or the module's folder, and
 * ParseServerList joins relative entries to the folder holding that file. A list that ends up
 * without servers carries the reason in its problem text.
 */
#include "servers.h"

#include <cerrno>
#include <cstdlib>

#include <platform/file.h>

#include "file_ops.h"

namespace refresh {
namespace {

constexpr std::uint64_t kLargestListFile = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string FolderOfFile(const std::string& path) {
  // "lists/a.txt" gives "lists", "/a.txt" gives "/" and a bare "a.txt" gives ".", so the result is
  // never empty.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsNetworkAddress(std::string_view entry) noexcept { return entry.find("://") != std::string_view::npos; }

std::vector<std::string> ParseServerList(std::string_view text, const std::string& listFolder) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    // On a last line without LF, end is npos: substr takes the rest and text becomes empty, which
    // ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '/' || IsNetworkAddress(line))
      servers.emplace_back(line);
    else
      servers.push_back(JoinFolder(listFolder, std::string(line)));
  }
  return servers;
}

ServerList LoadServerList(const std::string& moduleFolder) {
  ServerList list;
  const char* named = std::getenv(kServersVariable);
  // A variable set to an empty string counts as unset, so the file beside the module is used.
  list.named = named != nullptr && *named != 0;
  list.file = list.named ? std::string(named) : JoinFolder(moduleFolder, kServersFileName);
  const std::string what =
      "the update-server list " + list.file + (list.named ? std::string(" (named by ") + kServersVariable + ")" : "");
  // Decided on the open file, not by a look at the name first: only a
  // regular file of a list's size is read.
  std::string text;
  if (const platform::Error error = ReadWholeFile(list.file, &text, kLargestListFile); error != 0) {
    if (error == ENOENT) {
      list.problem = what + " is missing";
    } else if (error == EFBIG) {
      list.problem = what + " is larger than 64 KiB";
    } else if (error == EISDIR || error == EINVAL) {
      list.problem = what + " is not a regular file";
    } else {
      list.problem = what + " is unreadable";
    }
    return list;
  }
  list.servers = ParseServerList(text, FolderOfFile(list.file));
  // A file of only blank lines and comments reads without error, so that case is caught here.
  if (list.servers.empty()) list.problem = what + " names no server";
  return list;
}

}  // namespace refresh
