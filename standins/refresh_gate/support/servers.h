// The update servers of the update library stand-in: the local mirror
// folders a deployment points it at, tried in order whenever an update is to
// come "from the update servers" (source kind 2).
//
// Setting
// - The list is the file "refresh_servers.txt" beside the module (in the
//   folder of refresh_gate.so), or, when the environment variable
//   ZEP_REFRESH_SERVERS names a file, that file instead (for several
//   instances of one installation that update from different mirrors).
// - One server a line (UTF-8, LF or CR LF); blank lines and lines whose first
//   non-blank character is "#" are skipped; blanks around an entry are
//   trimmed. A folder is taken as written when absolute, otherwise relative
//   to the folder that holds the list file. An entry with "://" is a network
//   address, which this library cannot reach: it counts as a server that
//   answers with a network error. As the real library does, it first asks
//   the engine's proxy provider for the server's proxy, and reports the
//   failed connection to it when it went through one (tasks.h).
// - No file, one that is not a regular file or is larger than 64 KiB, or a
//   list with no entry: no servers, and an update from the servers fails
//   with the network error.
//
// Contract: pure text work except LoadServerList, which reads the file.
// Never throws except std::bad_alloc. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace refresh {

inline constexpr char kServersFileName[] = "refresh_servers.txt";
inline constexpr char kServersVariable[] = "ZEP_REFRESH_SERVERS";

struct ServerList {
  std::string file;                  // the list file that was looked for
  bool named = false;                // the file is the one ZEP_REFRESH_SERVERS names
  std::vector<std::string> servers;  // folders (or network addresses), in order
  // With no servers, why, naming the file: "the update-server list <file>
  // ... is missing" (not a regular file, larger than 64 KiB, unreadable,
  // names no server).
  std::string problem;
};

bool IsNetworkAddress(std::string_view entry) noexcept;
// The entries of a list text, relative folders joined to `listFolder`.
std::vector<std::string> ParseServerList(std::string_view text, const std::string& listFolder);
// The list file for a module in `moduleFolder` (the variable wins), read.
ServerList LoadServerList(const std::string& moduleFolder);

}  // namespace refresh
