// Reader of the "FSH1" sectioned container: a big-endian file header, numbered
// sections of bytes and a table of where each section lies.
//
// Contract:
// - File header (32 bytes, big-endian): "FSH1"; header length (>= 16); project
//   id; section count; section-table offset; version (u16, <= 1); reserved
//   u16; 8 reserved bytes. Table: count entries {section offset, section
//   length (ignored)}. Section: {header length, data size, id, 20 reserved
//   bytes} followed by the data at section offset + header length.
// - Codes (returned and kept as the storage's last error): see FSTORAGE_*.
//   fstorage_connect answers 0, -4 or -7 (a bad file is traced with its own
//   cause while connecting and answered as -7).
// - Every failure of connecting, header reading and loading is traced at
//   error level through the loader's logger with fixed lines; the header,
//   header-length and section-count lines go at flood level. Lookups and
//   releasing trace nothing.
// - Nothing is allocated for a section table, a section or its data unless
//   it lies inside the file (checked in 64 bits first); so corrupt counts or
//   sizes answer -8 without zero-filling memory. A failed section read frees
//   its block, and a later load reads again.
// - All memory comes from the storage's ZEPAllocator; the file is read
//   through an IFile (a SimpleFile when connected by path).
// Threading: each storage has its own lock (a process-local mutex). Loading a
// section holds it for the whole load; releasing waits at most 5000 ms for
// it. The other operations take no lock; a storage is used by one thread at a
// time from creation to release.
#pragma once

#include <cstdint>

#include "wutils/allocator.h"

class IFile;

// An unnamed, process-local mutex record {mutex; allocator it came from}.
struct zep_mutex_t;

inline constexpr std::uint32_t kZepMutexInfinite = 0xFFFFFFFFu;

// Allocated from the allocator (the runtime heap when null); null on failure.
zep_mutex_t* zep_mutex_create(ZEPAllocator* allocator);
// 0 acquired, 1 timed out, 2 anything else (for example a null record).
// kZepMutexInfinite waits without limit. The mutex is recursive.
int zep_mutex_wait(zep_mutex_t* mutex, std::uint32_t milliseconds);
void zep_mutex_release(zep_mutex_t* mutex);
void zep_mutex_destroy(zep_mutex_t* mutex);

enum : std::int32_t {
  FSTORAGE_OK = 0,
  FSTORAGE_ERROR_INVALID_PARAMS = -1,
  FSTORAGE_ERROR_INVALID_MODE = -2,
  FSTORAGE_ERROR_NOSECTION = -3,
  FSTORAGE_ERROR_NOMEMORY = -4,
  FSTORAGE_ERROR_INVALID_FILE = -5,
  FSTORAGE_ERROR_INVALID_PROJECT = -6,
  FSTORAGE_ERROR_OPEN = -7,
  FSTORAGE_ERROR_READ = -8,
  FSTORAGE_ERROR_WRITE = -9,
  FSTORAGE_ERROR_INVALID_VERSION = -10,
  FSTORAGE_ERROR_MUTEX_WAITING = -11,
};

// Section record flags.
inline constexpr std::uint32_t kFstorageSectionOwnsData = 0x04;
inline constexpr std::uint32_t kFstorageSectionNew = 0x10;
inline constexpr std::uint32_t kFstorageSectionInFile = 0x20;

// Connect modes.
inline constexpr std::uint32_t kFstorageModeNone = 0;
inline constexpr std::uint32_t kFstorageModeRead = 1;

// Fixed sizes of the format.
inline constexpr std::uint32_t kFstorageFileHeaderSize = 32;
inline constexpr std::uint32_t kFstorageSectionHeaderSize = 32;
inline constexpr std::uint32_t kFstorageTableEntrySize = 8;
inline constexpr std::uint32_t kFstorageHeaderLengthWritten = 28;

struct fstorage_t;

struct fstorage_section_t {
  std::uint32_t flags;
  std::uint32_t id;
  fstorage_t* owner;
  std::uint64_t data_offset;
  std::uint64_t stored_size;
  void* data;
  std::uint64_t data_length;
  std::uint64_t capacity;
};

struct fstorage_t {
  zep_mutex_t* lock;
  IFile* file;
  std::uint32_t open_flags;
  std::uint32_t permissions;
  char16_t* path;
  std::uint32_t mode;
  std::uint32_t project_id;
  fstorage_section_t** sections;
  std::uint64_t section_count;
  std::int32_t last_error;
  ZEPAllocator* allocator;
  std::uint32_t file_owned;
};

// The fields of a file header as read.
struct fstorage_header_t {
  std::uint32_t header_length;
  std::uint32_t project_id;
  std::uint32_t section_count;
  std::uint32_t table_offset;
  std::uint16_t version;
  std::uint16_t reserved;
};

fstorage_t* fstorage_create(ZEPAllocator* allocator);
std::int32_t fstorage_connect(fstorage_t* storage, const char16_t* path, std::uint32_t open_flags,
                              std::uint32_t permissions, std::uint32_t mode,
                              const std::uint32_t* expected_project_id);
// Connects to a file the caller opened; the storage does not own it.
std::int32_t fstorage_connect_file(fstorage_t* storage, std::uint32_t mode, IFile* file,
                                   const std::uint32_t* expected_project_id);
std::int32_t fstorage_read_header(fstorage_t* storage, IFile* file, fstorage_header_t* header);
fstorage_section_t* fstorage_get_section(fstorage_t* storage, std::uint32_t id);
std::int32_t fstorage_section_load(fstorage_section_t* section);
std::int32_t fstorage_load_section(fstorage_t* storage, std::uint32_t id);
void* fstorage_section_data(fstorage_section_t* section);
std::uint64_t fstorage_section_size(const fstorage_section_t* section);
std::int32_t fstorage_free(fstorage_t* storage);
