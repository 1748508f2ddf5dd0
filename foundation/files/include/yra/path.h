#pragma once
// Path rules of the framework, on Linux rules.
//
// Contract
// - The separator is "/". A path is absolute when it starts with "/"; the
//   root of an absolute path is that one "/", a relative path has none.
// - Joining writes "/" between a folder and a name unless the folder is empty
//   or already ends in "/".
// - Normalising keeps the root, drops empty and "." components, lets ".."
//   cancel the nearest component before it that is not itself cancelled,
//   keeps surplus ".." at the front of the relative part, joins with single
//   "/" and drops a trailing "/" (the root "/" itself stays). It only
//   shortens the string. ".." at the root is kept as written: "/../a" stays.
// - Wide paths are UTF-16 yra strings; narrow paths are UTF-8 std::strings
//   (also where the original platform used the locale's encoding).
// - Nothing here touches the file system except MakePathAbsoluteToExeDir,
//   which asks for the program's folder. Pure functions may run on any
//   thread; std::bad_alloc (or the string's std::length_error) is the only
//   exception.

#include <cstddef>
#include <string>
#include <string_view>

#include <yra/string.h>

namespace yra {
namespace filesystem {

bool IsSeparator(char16_t unit) noexcept;

bool IsAbsolutePath(const string16_t& path) noexcept;
bool IsAbsolutePath(std::u16string_view path) noexcept;
bool IsAbsolutePath(std::string_view path) noexcept;

// An empty name leaves the path unchanged; otherwise "/" (unless the path is
// empty or ends in "/") and the name.
void AppendPath(string16_t& path, const string16_t& name);
void AppendPath(std::string& path, std::string_view name);
// The same with a literal of at most 8 or 7 units (shorter when it ends
// earlier at a NUL).
void AppendPathLiteral8(string16_t& path, const char16_t* literal);
void AppendPathLiteral7(string16_t& path, const char16_t* literal);

// An empty directory leaves the path unchanged; otherwise the directory is
// put in front, followed by "/" when the path is not empty and the
// directory does not end in "/".
void PrependDirectory(string16_t& path, const string16_t& directory);

// Names that come from data (records, lists, update files) may use either
// separator: a backslash becomes "/".
void UseSlashSeparators(string16_t& path);
void UseSlashSeparators(std::string& path);
// A bare file name: not empty, not "." or "..", no "/", no backslash, no NUL.
bool IsBareFileName(std::u16string_view name) noexcept;
bool IsBareFileName(std::string_view name) noexcept;

}  // namespace filesystem

// Where the root of `path` ends: 1 for an absolute path, else 0.
std::size_t FindPathRootEnd(std::u16string_view path) noexcept;
std::size_t FindPathRootEnd(std::string_view path) noexcept;

// Rebuilds the relative part of a path from its components (see the
// contract): "a/b/../../../c" gives "../c".
std::u16string CollapseDotSegments(std::u16string_view rest);
std::string CollapseDotSegments(std::string_view rest);

// Normalise in place (see the contract).
void NormalizeNarrowPath(std::string& path);
void NormalizeWidePath(string16_t& path);

// An absolute path is returned unchanged (not normalised). Any other path is
// joined to the program's folder (GetExecutableDirectoryNarrow) and
// normalised; when the folder cannot be found it is left empty and the path
// is only normalised.
std::string MakePathAbsoluteToExeDir(std::string path);

}  // namespace yra
