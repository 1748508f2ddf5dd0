#pragma once
// Creating folders with their missing parents.
//
// Contract
// - CreateDirectoryRecursive(path): 0 when the path is a folder afterwards.
//   An existing folder (or a link to one) is success; an existing path of
//   any other kind gives 0x80010109 ("Invalid path name"). Missing parents
//   are created first, outermost first. A folder that another process or
//   thread creates between the check and the creation counts as success.
//   Other failures give their mapped code; a parent that cannot be split off
//   gives 0x80010103.
// - EnsureDirectoryExists(path): nothing when the path exists (of any kind);
//   otherwise CreateDirectoryRecursive, whose failure is raised as
//   yra::CheckResultFailedException "Error creating directory '" + path.
// - Threading: any thread; concurrent calls for overlapping paths all
//   succeed.

#include <functional>

#include <platform/file.h>
#include <yra/result.h>
#include <yra/string.h>

namespace yra {

result_t CreateDirectoryRecursive(const string16_t& path);
void EnsureDirectoryExists(const string16_t& path);

namespace detail {
// The creation step CreateDirectoryRecursive uses (platform::CreateDirectory
// by default), replaceable so tests can act between the check and the
// creation.
using CreateDirectoryStep = std::function<platform::Error(const std::string& utf8Path)>;
result_t CreateDirectoryRecursiveWith(const string16_t& path, const CreateDirectoryStep& create);
}  // namespace detail

}  // namespace yra
