// The loader's reader of "SQZE" squeezed files: a squeezed file in, a list of
// named byte blocks out; extraction of those blocks into a folder; putting one
// unsqueezed file in place by rename.
//
// Contract:
// - Results: 0 done, 1 failure (reported through the tracer, when one is
//   given). Bad files never throw. Exceptions: ZEPErrorException(3) when
//   memory runs out for a buffer or a record; unsqueeze_via_remove_rename
//   throws ZEPErrorException with ZEP_ERROR_INVALID_ARGUMENT or
//   ZEP_ERROR_WRITE; a failure to write in the target folder itself (make
//   it, write the file, take the old file away, rename the new one in, and
//   the close after that, which removes it again) is a TargetWriteError,
//   which carries the system error.
// - A stream is accepted only when it ends with its end item and produces
//   exactly the unpacked size; the records must tile the payload exactly.
// - Record names are kept as their last path component, cut at either
//   separator. Extraction writes only bare names: an empty name, ".", "..",
//   or a name holding a zero byte is read but never written.
// - Appended records are added to the caller's list in payload order; on a
//   failure the list keeps what was appended before it.
// - Paths are UTF-16; both separators are accepted; the host joins with '/'.
// - All memory comes from the caller's ZEPAllocator.
// Threading: no shared state; one thread at a time per list. Extraction into
// one folder from several threads or processes is safe only through
// unsqueeze_via_remove_rename, which writes a unique temporary file
// (zep::sqze::kUnpackTemporaryPrefix, the process id, "." and a random
// number) and holds it until it is renamed or removed
// (platform::HeldNewFile), so that what a killed unpack left is told from
// the file of one at work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/sqz/codec.h"
#include "loader/sqz/tracer.h"
#include "ordo/array.h"
#include "wutils/allocator.h"
#include "wutils/error.h"
#include "wutils/testring.h"

namespace zep_sqz {

using ByteArray = ordo::array<unsigned char, const unsigned char&, ordo::detail::ResizeTraits<100>>;

// One unpacked file.
struct FileRecord {
  explicit FileRecord(ZEPAllocator* allocator) : name(allocator), data(allocator) {}
  TEString<char> name;
  ByteArray data;
};

// A shared reference to a record: {allocator; count; record} in one block
// from the allocator. Copies add one to the count; the last release destroys
// the record and returns both blocks.
class FileRecordRef {
 public:
  FileRecordRef() = default;
  // A new record with count 1; throws ZEPErrorException(3) without memory.
  static FileRecordRef Make(ZEPAllocator* allocator);
  FileRecordRef(const FileRecordRef& other);
  FileRecordRef& operator=(const FileRecordRef& other);
  ~FileRecordRef();

  FileRecord* get() const { return block_ != nullptr ? block_->record : nullptr; }
  FileRecord* operator->() const { return get(); }
  FileRecord& operator*() const { return *get(); }
  std::uint32_t use_count() const { return block_ != nullptr ? block_->count : 0; }

 private:
  struct Block {
    ZEPAllocator* allocator;
    std::uint32_t count;
    FileRecord* record;
  };
  void Release();
  Block* block_ = nullptr;
};

using FileList = ordo::array<FileRecordRef, const FileRecordRef&, ordo::detail::ResizeTraits<100>>;

// ZEP_ERROR_WRITE raised because the target folder refused a write (no room,
// a name taken, no access, no descriptors), not because of the squeezed file:
// the same file would fail the same way there. system_error() is the errno
// value of the refusal.
class TargetWriteError : public ZEPErrorException {
 public:
  explicit TargetWriteError(int system_error) : ZEPErrorException(ZEP_ERROR_WRITE), system_error_(system_error) {}
  int system_error() const { return system_error_; }

 private:
  int system_error_;
};

int unsqueeze_file(ZEPAllocator* allocator, const char16_t* path, FileList& out, TTracer* tracer);
int unsqueeze_buffer(ZEPAllocator* allocator, const FileRecord& input, FileList& out, TTracer* tracer);
// Null or empty folder: the current folder. Null or empty output name: each
// record under its own name. A null tracer means a PrintfTracer here.
int unsqueeze_to_directory(ZEPAllocator* allocator, const char16_t* path, const char16_t* folder,
                           const char16_t* output_name, TTracer* tracer);
void unsqueeze_via_remove_rename(ZEPAllocator* allocator, const char16_t* path, const char16_t* folder,
                                 const char16_t* target_name, TTracer* tracer);

// Test seam: called by unsqueeze_via_remove_rename just before it renames
// the temporary file over the target (null: nothing), so a test can play
// another process at work in the folder then, or a kill.
extern void (*g_before_rename)(void* context);
extern void* g_before_rename_context;

// The update's squeezed plug-in information: folder + "ubllist_win.set.qbf",
// read with a ZEPSqueezeTracer. 0 with the records appended, or 3 after
// logging "Error when try unsqueeze (%s)" with the path. Decoding the first
// record is the caller's.
int read_update_plugin_list(ZEPAllocator* allocator, const char16_t* update_folder, FileList& out);

}  // namespace zep_sqz
