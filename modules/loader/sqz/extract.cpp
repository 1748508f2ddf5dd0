// Writing unsqueezed records to disk: into a folder, or into a unique
// temporary file that is then renamed over a target.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "loader/sqz/sqz.h"
#include "loader/util/dirs.h"
#include "loader/util/log.h"
#include "loader/util/text_alloc.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"
#include "platform/file.h"
#include "platform/new_file.h"
#include "wutils/scope_free.h"
#include "zep/sqze_format.h"

namespace zep_sqz {
namespace {

constexpr char kOperation[] = "zep_sqz::unsqueeze_via_remove_rename";

bool IsSeparator16(char16_t c) { return c == u'\\' || c == u'/'; }

// Host form of a UTF-16 path: UTF-8 with '/' for either separator.
bool HostPath(const std::u16string& path, std::string* out) {
  if (!zep_loader_utf::Utf16ToUtf8(path.data(), path.size(), out, nullptr)) return false;
  for (char& c : *out)
    if (c == '\\') c = '/';
  return true;
}

bool IsFolder(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, &host)) return false;
  platform::FileStatus status;
  return platform::GetStatus(host, &status) == 0 && status.type == platform::FileType::kDirectory;
}

// A record is written only under a bare file name: never "", ".", "..", nor
// a name whose zero byte would cut it short.
bool IsBareName(const TEString<char>& name) {
  const std::size_t n = name.GetLength();
  if (n == 0) return false;
  if (std::memchr(name.c_str(), 0, n) != nullptr) return false;
  if ((n == 1 && name.c_str()[0] == '.') || (n == 2 && name.c_str()[0] == '.' && name.c_str()[1] == '.'))
    return false;
  return true;
}

// Writes one file; the errno-style result (also left in errno on failure).
// With `held`, the file is made new and stays held after it is written.
platform::Error WriteWhole(const std::u16string& path, const ByteArray& data, platform::HeldNewFile* held,
                           bool* opened) {
  *opened = false;
  std::string host;
  if (!HostPath(path, &host)) return errno = EILSEQ;
  platform::File owned;
  platform::File& file = held != nullptr ? held->file() : owned;
  platform::Error err;
  if (held != nullptr) {
    // The unpacking folder may be shared: a new file, never opened through a
    // link nor a FIFO that someone placed at the name, and held until it is
    // renamed, so that a start of another process never takes it for one
    // that a killed unpack left.
    err = held->Create(host, 0666);
  } else {
    // Records unpacked by a tool into a folder its user names.
    platform::OpenOptions options;
    options.access = platform::Access::kWrite;
    options.disposition = platform::Disposition::kCreateAlways;
    err = platform::File::Open(host, options, &file);
  }
  if (err != 0) return errno = err;
  *opened = true;
  if (!data.empty()) {
    std::size_t done = 0;
    err = file.Write(data.begin(), data.count(), &done);
    if (err != 0) {
      if (held == nullptr) file.Close();
      return errno = err;
    }
  }
  // A held file stays open until it is renamed: where the file system makes
  // locks per process (an NFS client), a close would give up the hold. Its
  // flush says what a close would of the writes.
  err = held != nullptr ? held->Flush() : file.Close();
  if (err != 0) errno = err;
  return err;
}

struct ExtractOptions {
  // Create the single output file exclusively, held by this object.
  platform::HeldNewFile* exclusive = nullptr;
  bool* created = nullptr;      // set when the exclusive file was created
  int* write_error = nullptr;   // the system error when the folder refused a write
};

int Extract(ZEPAllocator* allocator, const char16_t* path, const char16_t* folder, const char16_t* output_name,
            TTracer* tracer, const ExtractOptions& options) {
  FileList list(allocator);
  const int rc = unsqueeze_file(allocator, path, list, tracer);
  if (rc != 0) return rc;

  std::u16string dir;
  if (folder != nullptr && folder[0] != 0) {
    dir = folder;
    if (!IsSeparator16(dir.back())) dir.push_back(u'/');
    if (!IsFolder(dir)) {
      const std::int32_t made = zep_make_directories(allocator, dir.c_str());
      if (made != ZEP_OK) {
        const int saved = errno;
        tracer->print(u"Failed to create output directory \"%s\" (%d) (errno = %d)", dir.c_str(), made, saved);
        if (options.write_error != nullptr) *options.write_error = saved;
        errno = saved;
        return 1;
      }
    }
  }
  const bool one_name = output_name != nullptr && output_name[0] != 0;

  // With one output name every record lands in the same file and the last
  // one wins; an exclusive file is written once, with that last record.
  std::size_t first = 0;
  if (options.exclusive && one_name) {
    first = list.count();
    for (std::size_t i = list.count(); i > 0; --i) {
      if (IsBareName(list[i - 1]->name)) {
        first = i - 1;
        break;
      }
    }
  }
  for (std::size_t i = first; i < list.count(); ++i) {
    const FileRecord& record = *list[i];
    if (!IsBareName(record.name)) continue;
    std::u16string target = dir;
    if (one_name) {
      target += output_name;
    } else {
      char16_t* wide = ZEPAllocator_widen(allocator, record.name.c_str());
      if (wide == nullptr) {
        const std::u16string shown =
            dir + zep_loader_utf::Utf8ToUtf16Lenient(record.name.c_str(), record.name.GetLength());
        tracer->print(u"failed to open file \"%s\" (%hs) (errno=%d)", shown.c_str(), std::strerror(EILSEQ), EILSEQ);
        errno = EILSEQ;
        return 1;
      }
      target += wide;
      ZEPAllocator_free(allocator, wide);
    }
    bool opened = false;
    const platform::Error err = WriteWhole(target, record.data, options.exclusive, &opened);
    if (opened && options.created != nullptr) *options.created = true;
    if (err != 0) {
      if (!opened)
        tracer->print(u"failed to open file \"%s\" (%hs) (errno=%d)", target.c_str(), std::strerror(err), err);
      else
        tracer->print(u"failed to save file \"%s\" (%hs) (errno=%d)", target.c_str(), std::strerror(err), err);
      if (options.write_error != nullptr) *options.write_error = err;
      errno = err;
      return 1;
    }
    if (options.exclusive) break;
  }
  return 0;
}

// The prefix, this process's id (what a removal of left files goes by where
// the file system refuses locks) and a random number.
std::u16string UniqueTemporaryName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[48];
  std::snprintf(suffix, sizeof(suffix), "%lld.%016llx", static_cast<long long>(platform::CurrentProcessId()),
                static_cast<unsigned long long>(rng()));
  std::u16string name;
  for (const char* p = zep::sqze::kUnpackTemporaryPrefix; *p != 0; ++p) name.push_back(static_cast<char16_t>(*p));
  for (const char* p = suffix; *p != 0; ++p) name.push_back(static_cast<char16_t>(*p));
  return name;
}

void RemoveQuietly(const TEString<char16_t>& path) {
  std::string host;
  if (HostPath(std::u16string(path.c_str(), path.GetLength()), &host)) platform::RemoveFile(host);
}

}  // namespace

void (*g_before_rename)(void* context) = nullptr;
void* g_before_rename_context = nullptr;

int unsqueeze_to_directory(ZEPAllocator* allocator, const char16_t* path, const char16_t* folder,
                           const char16_t* output_name, TTracer* tracer) {
  PrintfTracer fallback;
  return Extract(allocator, path, folder, output_name, tracer != nullptr ? tracer : &fallback, {});
}

void unsqueeze_via_remove_rename(ZEPAllocator* allocator, const char16_t* path, const char16_t* folder,
                                 const char16_t* target_name, TTracer* tracer) {
  if (allocator == nullptr || path == nullptr || folder == nullptr || target_name == nullptr || tracer == nullptr)
    throw ZEPErrorException(ZEP_ERROR_INVALID_ARGUMENT);

  // A unique name, created exclusively: nothing another process (or a link
  // planted under a fixed name) can redirect or race.
  std::u16string temp_name;
  int rc = 1;
  bool created = false;
  int write_error = 0;
  // Held from its creation until it is renamed or removed (the end of this
  // call, on every path).
  platform::HeldNewFile held;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_name = UniqueTemporaryName();
    created = false;
    write_error = 0;
    ExtractOptions options;
    options.exclusive = &held;
    options.created = &created;
    options.write_error = &write_error;
    rc = Extract(allocator, path, folder, temp_name.c_str(), tracer, options);
    if (rc == 0 || created || errno != EEXIST) break;
  }
  // A squeezed file without one writable record leaves nothing to rename:
  // the file in place must not be removed for it.
  if (rc == 0 && !created) {
    errno = ENOENT;
    rc = 1;
  }
  TEString<char16_t> temp_path(allocator);
  zep_join_path(folder, temp_name.c_str(), temp_path);
  if (rc != 0) {
    const int saved = errno;
    if (created) RemoveQuietly(temp_path);
    if (saved == EACCES)
      zep_log_error(u"%hs Can't extract %s, file possibly used by another process. Operation's result may become "
                    u"inconsistent. Release file and retry.",
                    kOperation, target_name);
    else
      zep_log_error(u"%hs Can't extract plugin from (%s) to (%s/%s)", kOperation, path, folder, target_name);
    // A folder that cannot take the file is told apart from a squeezed file
    // that does not unpack.
    if (write_error != 0) throw TargetWriteError(write_error);
    throw ZEPErrorException(ZEP_ERROR_WRITE);
  }

  TEString<char16_t> target_path(allocator);
  zep_join_path(folder, target_name, target_path);
  std::string host_target;
  std::string host_temp;
  if (!HostPath(std::u16string(target_path.c_str(), target_path.GetLength()), &host_target) ||
      !HostPath(std::u16string(temp_path.c_str(), temp_path.GetLength()), &host_temp)) {
    RemoveQuietly(temp_path);
    throw ZEPErrorException(ZEP_ERROR_INVALID_ARGUMENT);
  }

  // A file of the name is replaced by the rename itself, at once: another
  // process sharing the folder that loads the library meanwhile finds the
  // old file or the new one, never none (a removal first would leave a
  // moment with none, and that load would fail as if the set were at
  // fault). Anything else in the way (a folder) is removed first, as the
  // rename could not replace it.
  platform::FileStatus inPlace;
  const platform::Error seen = platform::GetStatus(host_target, &inPlace, false);
  platform::Error err = 0;
  if (seen == 0 && inPlace.type != platform::FileType::kRegular && inPlace.type != platform::FileType::kSymlink)
    err = platform::RemoveFile(host_target);
  if (err != 0 && err != ENOENT) {
    zep_log_error(u"%hs. Can't remove file (%s). Error:%hs(%d)", kOperation, target_path.c_str(), std::strerror(err),
                  err);
    platform::RemoveFile(host_temp);
    errno = err;
    throw TargetWriteError(err);
  }
  if (g_before_rename != nullptr) g_before_rename(g_before_rename_context);
  err = platform::Rename(host_temp, host_target);
  if (err != 0) {
    zep_log_error(u"%hs. Can't rename plugin from (%s) to (%s). Error:%hs(%d)", kOperation, temp_path.c_str(),
                  target_path.c_str(), std::strerror(err), err);
    platform::RemoveFile(host_temp);
    errno = err;
    throw TargetWriteError(err);
  }
  // Closed only now, so that the file stays held until it has its name; a
  // write that the close still reports lost leaves no file in use.
  err = held.Finish();
  if (err != 0) {
    zep_log_error(u"%hs. Plugin (%s) not written whole. Error:%hs(%d)", kOperation, target_path.c_str(),
                  std::strerror(err), err);
    platform::RemoveFile(host_target);
    errno = err;
    throw TargetWriteError(err);
  }
}

}  // namespace zep_sqz
