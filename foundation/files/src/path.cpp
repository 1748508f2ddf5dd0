/*
 * Joins, rebases and normalizes "/"-separated paths in narrow and UTF-16 form, as plain string
 * work that never looks at the disk. The public overloads for the two widths mostly forward to
 * shared templates, so both widths follow the same rules. Normalizing splits a path into its root
 * and the rest, collapses the rest, then glues the two together again. Backslashes are ordinary
 * characters to the joining and collapsing code, so a path that may hold them has to go through
 * UseSlashSeparators first.
 */
#include "yra/path.h"

#include <vector>

#include "yra/program_folder.h"

namespace yra {
namespace filesystem {

bool IsSeparator(char16_t unit) noexcept { return unit == u'/'; }

bool IsAbsolutePath(std::u16string_view path) noexcept { return !path.empty() && path[0] == u'/'; }

bool IsAbsolutePath(const string16_t& path) noexcept {
  return IsAbsolutePath(std::u16string_view(path.data(), path.size()));
}

bool IsAbsolutePath(std::string_view path) noexcept { return !path.empty() && path[0] == '/'; }

void AppendPath(string16_t& path, const string16_t& name) {
  // An empty name adds nothing, not even a separator, so "a" stays "a" and does not become "a/".
  if (name.empty()) return;
  // A separator goes in only between two non-empty parts: "a" and "b" give "a/b", "/" and "b" give
  // "/b", and an empty path and "b" give "b" and not the absolute "/b".
  if (!path.empty() && path[path.size() - 1] != u'/') path.push_back(u'/');
  path.append(name.data(), name.size());
}

void AppendPath(std::string& path, std::string_view name) {
  if (name.empty()) return;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name.data(), name.size());
}

namespace {
void AppendPathLiteral(string16_t& path, const char16_t* literal, std::size_t max_units) {
  // The bound is tested before the unit is read, so a literal that fills max_units needs no
  // terminator.
  std::size_t n = 0;
  while (n < max_units && literal != nullptr && literal[n] != 0) ++n;
  AppendPath(path, string16_t(literal, n));
}
}  // namespace

void AppendPathLiteral8(string16_t& path, const char16_t* literal) { AppendPathLiteral(path, literal, 8); }
void AppendPathLiteral7(string16_t& path, const char16_t* literal) { AppendPathLiteral(path, literal, 7); }

void PrependDirectory(string16_t& path, const string16_t& directory) {
  if (directory.empty()) return;
  // The result is built in a copy and swapped in at the end, because the new text goes in front of
  // what path already holds.
  string16_t result(directory);
  if (!path.empty() && directory[directory.size() - 1] != u'/') result.push_back(u'/');
  result.append(path.data(), path.size());
  path.swap(result);
}

void UseSlashSeparators(string16_t& path) {
  for (char16_t& unit : path) {
    if (unit == u'\\') unit = u'/';
  }
}

void UseSlashSeparators(std::string& path) {
  for (char& unit : path) {
    if (unit == '\\') unit = '/';
  }
}

namespace {
// Rejects names that would step out of or into another directory when joined to one: "", ".",
// "..", and names holding either kind of slash. A zero unit is refused too, since C-style calls
// would cut the name there.
template <class View>
bool Bare(View name) {
  using C = typename View::value_type;
  if (name.empty()) return false;
  if (name.size() == 1 && name[0] == C('.')) return false;
  if (name.size() == 2 && name[0] == C('.') && name[1] == C('.')) return false;
  for (C c : name) {
    if (c == C('/') || c == C('\\') || c == C(0)) return false;
  }
  return true;
}
}  // namespace

bool IsBareFileName(std::u16string_view name) noexcept { return Bare(name); }
bool IsBareFileName(std::string_view name) noexcept { return Bare(name); }

}  // namespace filesystem

namespace {

template <class CharT>
std::size_t RootEnd(std::basic_string_view<CharT> path) noexcept {
  return !path.empty() && path[0] == CharT('/') ? 1 : 0;
}

template <class CharT>
std::basic_string<CharT> Collapse(std::basic_string_view<CharT> rest) {
  using View = std::basic_string_view<CharT>;
  std::vector<View> parts;
  std::size_t begin = 0;
  // The loop runs one step past the last unit so that the final component, which no "/" follows,
  // is stored as well. Doubled or trailing slashes yield empty parts, which are dropped below.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == CharT('/')) {
      parts.push_back(rest.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  const CharT dot[] = {CharT('.'), CharT('.')};
  const View single(dot, 1), twin(dot, 2);
  // From the last component to the first, so ".." can cancel what precedes it.
  std::vector<View> kept;
  // Counts the ".." seen so far that have not yet cancelled a component. For "a/../../b/./c" the
  // walk keeps c and b, counts two, and lets "a" use up one, leaving "../b/c".
  std::size_t pending = 0;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty() || *it == single) continue;
    if (*it == twin) {
      ++pending;
      continue;
    }
    if (pending > 0) {
      --pending;
      continue;
    }
    kept.push_back(*it);
  }
  std::basic_string<CharT> out;
  for (std::size_t i = 0; i < pending; ++i) {
    if (!out.empty()) out.push_back(CharT('/'));
    out.append(twin);
  }
  // The components were kept in reverse, so a second reverse walk restores their order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out.push_back(CharT('/'));
    out.append(*it);
  }
  return out;
}

template <class CharT>
std::basic_string<CharT> Normalized(std::basic_string_view<CharT> path) {
  if (path.empty()) return {};
  // The root is held back so that Collapse does not drop it as an empty part: "//a/./b" becomes
  // "/" plus "a/b".
  const std::size_t root = RootEnd(path);
  std::basic_string<CharT> out(path.substr(0, root));
  out += Collapse(path.substr(root));
  return out;
}

}  // namespace

std::size_t FindPathRootEnd(std::u16string_view path) noexcept { return RootEnd(path); }
std::size_t FindPathRootEnd(std::string_view path) noexcept { return RootEnd(path); }

std::u16string CollapseDotSegments(std::u16string_view rest) { return Collapse(rest); }
std::string CollapseDotSegments(std::string_view rest) { return Collapse(rest); }

void NormalizeNarrowPath(std::string& path) { path = Normalized(std::string_view(path)); }

void NormalizeWidePath(string16_t& path) {
  const std::u16string result = Normalized(std::u16string_view(path.data(), path.size()));
  // Only ever shorter: the string keeps its block.
  path.assign(result.data(), result.size());
}

std::string MakePathAbsoluteToExeDir(std::string path) {
  if (filesystem::IsAbsolutePath(path)) return path;
  std::string folder;
  // If the program's folder can't be found, the path stays relative and is still normalized. An
  // absolute path has already been returned above exactly as it came in.
  if (Failed(GetExecutableDirectoryNarrow(folder))) folder.clear();
  filesystem::AppendPath(folder, path);
  NormalizeNarrowPath(folder);
  return folder;
}

}  // namespace yra
