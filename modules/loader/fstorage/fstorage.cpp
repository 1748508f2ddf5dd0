// The read side of the "FSH1" container. Section data is read on demand, whole,
// with one positioning and one read; connecting reads only the header, the
// table and the section headers.
#include "loader/fstorage/fstorage.h"

#include <cstring>
#include <new>

#include "loader/util/file.h"
#include "loader/util/log.h"
#include "loader/util/wformat.h"

namespace {

// Steps of a section load, reported in "error %i at line %i." so a trace
// tells the failing step apart.
enum LoadStep : int {
  kStepLock = 1,
  kStepParams = 2,
  kStepMode = 3,
  kStepLookup = 4,
  kStepMemory = 6,
  kStepSeek = 7,
  kStepRead = 8,
  kStepBounds = 9,
};

// Sections, table and header all store big-endian numbers. Each byte is widened to 32 unsigned
// bits before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
// The bytes 00 00 01 02 give 258.
std::uint32_t Be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
// The bytes promote to int, where a 16-bit result fits, so the cast back loses nothing: 01 02
// gives 0x0102.
std::uint16_t Be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Records the code in the handle, traces the line and returns the same code, so a failing path can
// be one return statement. The line goes in as an argument of "%s", so a percent sign in it would
// not be read as a format.
std::int32_t Fail(fstorage_t* storage, std::int32_t code, const char16_t* line) {
  storage->last_error = code;
  zep_log_error(u"%s", line);
  return code;
}

// The file's size, leaving the position where it was; -1 when unknown.
std::int64_t FileSize(IFile* file) {
  // The second argument of Seek picks the origin: 0 the start, 1 the current position, 2 the end.
  // Moving by 0 from the current position just asks where the file stands.
  const std::int64_t here = file->Seek(0, 1);
  if (here < 0) return -1;
  const std::int64_t end = file->Seek(0, 2);
  // If the old position cannot be restored, the size is given up too, since a caller would go on
  // reading from the wrong place. A failed seek to the end comes back as its own negative value,
  // so callers test for below zero.
  if (file->Seek(here, 0) < 0) return -1;
  return end;
}

// Reads exactly `length` bytes; false when the read fails or comes up short.
bool ReadExactly(IFile* file, void* buffer, std::uint64_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length != 0) {
    // Read gets at most 0x40000000 bytes a call, so a 64-bit length never has to fit one call. A
    // length of 0x50000000 takes two: 0x40000000, then 0x10000000.
    const std::uint32_t chunk = length > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(length);
    const std::int64_t n = file->Read(out, chunk);
    // A short read is not continued: fewer bytes than asked for counts as failure, and the buffer
    // may then be partly filled. A length of 0 never gets here and succeeds.
    if (n != static_cast<std::int64_t>(chunk)) return false;
    out += chunk;
    length -= chunk;
  }
  return true;
}

void FreeSection(ZEPAllocator* allocator, fstorage_section_t* section) {
  // Null is allowed because the section array starts zeroed and a connect that failed halfway
  // leaves empty slots.
  if (section == nullptr) return;
  // The data block is freed only when the section owns it; the flag is set and cleared together
  // with the pointer when a section is loaded.
  if ((section->flags & kFstorageSectionOwnsData) != 0 && section->data != nullptr)
    ZEPAllocator_free(allocator, section->data);
  ZEPAllocator_free(allocator, section);
}

void FreeSections(fstorage_t* storage) {
  if (storage->sections != nullptr) {
    for (std::uint64_t i = 0; i < storage->section_count; ++i)
      FreeSection(storage->allocator, storage->sections[i]);
    ZEPAllocator_free(storage->allocator, storage->sections);
  }
  // Resetting both fields leaves a valid empty state, so a second call does nothing and lookups
  // find no sections.
  storage->sections = nullptr;
  storage->section_count = 0;
}

// Makes an empty record for a section that is not in a file yet.
fstorage_section_t* SectionCreate(fstorage_t* storage, std::uint32_t id) {
  auto* s = static_cast<fstorage_section_t*>(ZEPAllocator_alloc(storage->allocator, sizeof(fstorage_section_t)));
  if (s == nullptr) return nullptr;
  // Zeroing gives a null data pointer, which is how the load code knows that the section has not
  // been read yet.
  std::memset(s, 0, sizeof(*s));
  s->flags = kFstorageSectionNew;
  // The back pointer lets a caller holding only the section reach the file, the lock and the
  // allocator. It is valid only as long as the handle lives.
  s->owner = storage;
  s->id = id;
  return s;
}

std::int32_t SectionReadHeader(fstorage_t* storage, IFile* file, std::uint32_t* header_length,
                               std::uint32_t* data_size, std::uint32_t* id) {
  // Three big-endian words are read from the current position, so the caller must seek to the
  // section first. The outputs are written only when all 12 bytes arrived.
  unsigned char raw[12];
  if (file->Read(raw, sizeof(raw)) != static_cast<std::int64_t>(sizeof(raw)))
    return Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_section_read_header: FSTORAGE_ERROR_READ");
  *header_length = Be32(raw);
  *data_size = Be32(raw + 4);
  *id = Be32(raw + 8);
  return FSTORAGE_OK;
}

// Closes and destroys an owned file object and returns its block.
void DestroyFile(ZEPAllocator* allocator, IFile* file) {
  if (file == nullptr) return;
  if (file->IsOpen()) file->Close();
  // The object was built by placement new in an allocator block, so its destructor is called by
  // hand and the block goes back to that allocator; delete would be wrong here.
  file->~IFile();
  ZEPAllocator_free(allocator, file);
}

// Reads the table and the section headers (connect steps 7 and 8).
std::int32_t ReadSections(fstorage_t* storage, IFile* file, const fstorage_header_t& header) {
  // The count is widened to 64 bits before it is multiplied, so a huge count from the file cannot
  // wrap to a small table size and pass the check below.
  const std::uint64_t count = header.section_count;
  const std::uint64_t table_bytes = count * kFstorageTableEntrySize;
  // The table must lie inside the file before anything is allocated for it.
  const std::int64_t file_size = FileSize(file);
  if (file_size < 0 || static_cast<std::uint64_t>(header.table_offset) + table_bytes >
                           static_cast<std::uint64_t>(file_size))
    return Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_connect: FSTORAGE_ERROR_READ");

  auto* table = static_cast<unsigned char*>(ZEPAllocator_alloc(storage->allocator, table_bytes));
  if (table == nullptr)
    return Fail(storage, FSTORAGE_ERROR_NOMEMORY, u"fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
  auto* sections = static_cast<fstorage_section_t**>(
      ZEPAllocator_alloc(storage->allocator, count * sizeof(fstorage_section_t*)));
  if (sections == nullptr) {
    ZEPAllocator_free(storage->allocator, table);
    return Fail(storage, FSTORAGE_ERROR_NOMEMORY, u"fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
  }
  // The array must be zeroed before the handle gets it: if the loop stops early, FreeSections
  // walks every slot and has to find null in the unfilled ones.
  std::memset(sections, 0, count * sizeof(fstorage_section_t*));
  // From here on the handle owns the array, so later failures only set rc and leave the cleanup to
  // the single FreeSections call at the end.
  storage->sections = sections;
  storage->section_count = count;

  std::int32_t rc = FSTORAGE_OK;
  if (file->Seek(header.table_offset, 0) < 0 || !ReadExactly(file, table, table_bytes)) {
    rc = Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_connect: FSTORAGE_ERROR_READ");
  } else {
    zep_log_flood(u"fstorage_connect: trying to load information about %u sections", header.section_count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t offset = Be32(table + i * kFstorageTableEntrySize);
      // The entry's length field is not needed: the section header has the size.
      if (file->Seek(offset, 0) < 0) {
        rc = Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_connect: FSTORAGE_ERROR_READ");
        break;
      }
      std::uint32_t header_length = 0;
      std::uint32_t data_size = 0;
      std::uint32_t id = 0;
      rc = SectionReadHeader(storage, file, &header_length, &data_size, &id);
      if (rc != FSTORAGE_OK) {
        zep_log_error(u"fstorage_connect: sub_error_code");
        break;
      }
      fstorage_section_t* s = SectionCreate(storage, id);
      if (s == nullptr) {
        storage->last_error = FSTORAGE_ERROR_NOMEMORY;
        zep_log_error(u"fstorage_connect: fs->last_error");
        rc = storage->last_error;
        break;
      }
      // The header length counts from the start of the section: an entry at 100 with a length of
      // 12 puts the data at 112. The sum is made in 64 bits so it cannot wrap. Whether it lies
      // inside the file is checked only when the section is loaded.
      s->data_offset = static_cast<std::uint64_t>(offset) + header_length;
      s->stored_size = data_size;
      s->flags = (s->flags | kFstorageSectionInFile) & ~kFstorageSectionNew;
      sections[i] = s;
    }
  }
  // The table is needed only to find the section headers, so it is freed on success and failure
  // alike.
  ZEPAllocator_free(storage->allocator, table);
  // Connecting is all or nothing: one unreadable section header drops the sections already built.
  if (rc != FSTORAGE_OK) FreeSections(storage);
  return rc;
}

}  // namespace

// Gives an unconnected handle, or null when the lock or the block cannot be made. The caller ends
// it with fstorage_free.
fstorage_t* fstorage_create(ZEPAllocator* allocator) {
  zep_mutex_t* lock = zep_mutex_create(allocator);
  if (lock == nullptr) return nullptr;
  auto* storage = static_cast<fstorage_t*>(ZEPAllocator_alloc(allocator, sizeof(fstorage_t)));
  if (storage == nullptr) {
    zep_mutex_destroy(lock);
    return nullptr;
  }
  // Zeroed fields mean no file, path or sections, which the connect and free functions test before
  // they release anything.
  std::memset(storage, 0, sizeof(*storage));
  storage->lock = lock;
  storage->allocator = allocator;
  storage->mode = kFstorageModeNone;
  return storage;
}

// Reads the fixed header in two parts, so a file with the wrong signature is refused after 8
// bytes. The record may be partly filled on failure, so use it only after FSTORAGE_OK.
std::int32_t fstorage_read_header(fstorage_t* storage, IFile* file, fstorage_header_t* header) {
  if (file->Seek(0, 0) < 0)
    return Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_read_header: FSTORAGE_ERROR_READ");
  unsigned char raw[24];
  if (file->Read(raw, 8) != 8)
    return Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_read_header: FSTORAGE_ERROR_READ");
  if (std::memcmp(raw, "FSH1", 4) != 0)
    return Fail(storage, FSTORAGE_ERROR_INVALID_FILE, u"fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE");
  header->header_length = Be32(raw + 4);
  if (header->header_length < 16) {
    zep_log_flood(u"fstorage_read_header: invalid file, header_length = %li",
                  static_cast<long>(header->header_length));
    return Fail(storage, FSTORAGE_ERROR_INVALID_FILE, u"fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE");
  }
  if (file->Read(raw + 8, 16) != 16)
    return Fail(storage, FSTORAGE_ERROR_READ, u"fstorage_read_header: FSTORAGE_ERROR_READ");
  header->project_id = Be32(raw + 8);
  header->section_count = Be32(raw + 12);
  header->table_offset = Be32(raw + 16);
  header->version = Be16(raw + 20);
  header->reserved = Be16(raw + 22);
  // Versions 0 and 1 are both accepted.
  if (header->version > 1)
    return Fail(storage, FSTORAGE_ERROR_INVALID_VERSION,
                u"fstorage_read_header: FSTORAGE_ERROR_INVALID_VERSION");
  zep_log_flood(u"fstorage_read_header: pid = %u, sections_number=%u, sectons_offset=%u", header->project_id,
                header->section_count, header->table_offset);
  return FSTORAGE_OK;
}

// Connects to a file the caller opened and still owns: file_owned is not set here. A bad mode,
// file, header or project id returns before the handle's file and sections change. If reading the
// sections fails, the handle keeps the file pointer, so whoever destroys the file must clear it.
std::int32_t fstorage_connect_file(fstorage_t* storage, std::uint32_t mode, IFile* file,
                                   const std::uint32_t* expected_project_id) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  if (mode == kFstorageModeNone)
    return Fail(storage, FSTORAGE_ERROR_INVALID_MODE, u"fstorage_connect: FSTORAGE_ERROR_INVALID_MODE");
  if (file == nullptr || !file->IsOpen())
    return Fail(storage, FSTORAGE_ERROR_OPEN, u"fstorage_connect: FSTORAGE_ERROR_OPEN");

  fstorage_header_t header{};
  // An empty file is a valid container without sections. The header stays zeroed, so the section
  // count is 0 and the function returns before it looks for a table.
  if (file->IsEmpty() != 0) {
    storage->project_id = expected_project_id != nullptr ? *expected_project_id : 0;
  } else {
    const std::int32_t rc = fstorage_read_header(storage, file, &header);
    if (rc != FSTORAGE_OK) {
      storage->last_error = rc;
      zep_log_error(u"fstorage_connect: sub_error_code");
      return rc;
    }
    // A null pointer or an expected id of 0 accepts a file of any project.
    if (expected_project_id != nullptr && *expected_project_id != 0 &&
        *expected_project_id != header.project_id)
      return Fail(storage, FSTORAGE_ERROR_INVALID_PROJECT, u"fstorage_connect: FSTORAGE_ERROR_INVALID_VERS");
    storage->project_id = expected_project_id != nullptr ? *expected_project_id : header.project_id;
  }
  storage->file = file;
  storage->mode = mode;
  // Sections of an earlier connection go only now, after the new header has passed, and before
  // ReadSections stores its own array over the pointer.
  FreeSections(storage);
  if (header.section_count == 0) return FSTORAGE_OK;
  return ReadSections(storage, file, header);
}

std::int32_t fstorage_connect(fstorage_t* storage, const char16_t* path, std::uint32_t open_flags,
                              std::uint32_t permissions, std::uint32_t mode,
                              const std::uint32_t* expected_project_id) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  ZEPAllocator* allocator = storage->allocator;
  // Connecting again drops what the earlier connection held.
  if (storage->file_owned != 0 && storage->file != nullptr) DestroyFile(allocator, storage->file);
  // Cleared at once, because the allocation below can fail and must not leave a pointer to the
  // destroyed file.
  storage->file = nullptr;
  storage->file_owned = 0;
  void* block = ZEPAllocator_alloc(allocator, sizeof(SimpleFile));
  if (block == nullptr)
    return Fail(storage, FSTORAGE_ERROR_NOMEMORY, u"fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
  IFile* file = new (block) SimpleFile();

  open_flags |= 0x8000;
  std::int32_t rc = FSTORAGE_OK;
  const char16_t* failure_line = u"fstorage_connect: FSTORAGE_ERROR_OPEN";
  if (file->Open(path, open_flags, permissions) != 0 || !file->IsOpen()) {
    rc = FSTORAGE_ERROR_OPEN;
  } else if (fstorage_connect_file(storage, mode, file, expected_project_id) != FSTORAGE_OK) {
    // The cause is traced already; the caller sees the open failure.
    rc = FSTORAGE_ERROR_OPEN;
  } else {
    storage->open_flags = open_flags;
    storage->permissions = permissions;
    // The length includes the terminating zero: a path of 2 units needs 3 units, or 6 bytes.
    const std::size_t units = zep_wcslen(path) + 1;
    auto* copy = static_cast<char16_t*>(ZEPAllocator_alloc(allocator, units * sizeof(char16_t)));
    if (copy == nullptr) {
      rc = FSTORAGE_ERROR_NOMEMORY;
      failure_line = u"fstorage_connect: FSTORAGE_ERROR_NOMEMORY";
    } else {
      std::memcpy(copy, path, units * sizeof(char16_t));
      // The old path is freed only once its replacement exists.
      if (storage->path != nullptr) ZEPAllocator_free(allocator, storage->path);
      storage->path = copy;
      // Ownership passes to the handle as the last step. Until then this function must destroy the
      // file itself, as the failure path below does.
      storage->file_owned = 1;
      return FSTORAGE_OK;
    }
  }
  // This replaces the more exact code that fstorage_connect_file left in last_error.
  Fail(storage, rc, failure_line);
  DestroyFile(allocator, file);
  // fstorage_connect_file may already have stored this pointer, and the file behind it has just
  // been destroyed.
  storage->file = nullptr;
  FreeSections(storage);
  return rc;
}

// Takes no lock itself, so fstorage_load_section can call it while holding the lock. If two
// sections share an id, the first in table order is returned. The record belongs to the handle and
// dies when the handle connects again or is freed.
fstorage_section_t* fstorage_get_section(fstorage_t* storage, std::uint32_t id) {
  if (storage == nullptr) return nullptr;
  if (storage->mode == kFstorageModeNone) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return nullptr;
  }
  for (std::uint64_t i = 0; i < storage->section_count; ++i) {
    fstorage_section_t* s = storage->sections[i];
    if (s != nullptr && s->id == id) return s;
  }
  storage->last_error = FSTORAGE_ERROR_NOSECTION;
  return nullptr;
}

std::int32_t fstorage_load_section(fstorage_t* storage, std::uint32_t id) {
  // Check before locking: a null handle has no lock to take or release.
  if (storage == nullptr || id == 0) {
    zep_log_error(u"fstorage_load_section: error %i at line %i.", FSTORAGE_ERROR_INVALID_PARAMS, kStepParams);
    if (storage != nullptr) storage->last_error = FSTORAGE_ERROR_INVALID_PARAMS;
    zep_log_error(u"fstorage_load_section: FSTORAGE_ERROR_INVALID_PARAMS");
    return FSTORAGE_ERROR_INVALID_PARAMS;
  }
  // Traces and records a failure but does not release the lock. Code that holds the lock must
  // therefore assign the result to rc and fall through to the release at the end, not return it.
  auto fail = [storage](std::int32_t code, int step, const char16_t* line) {
    zep_log_error(u"fstorage_load_section: error %i at line %i.", code, step);
    storage->last_error = code;
    zep_log_error(u"%s", line);
    return code;
  };
  if (zep_mutex_wait(storage->lock, kZepMutexInfinite) != 0)
    return fail(FSTORAGE_ERROR_WRITE, kStepLock, u"fstorage_load_section: FSTORAGE_ERROR_WRITE");

  std::int32_t rc = FSTORAGE_OK;
  fstorage_section_t* s = nullptr;
  if (storage->mode == kFstorageModeNone) {
    rc = fail(FSTORAGE_ERROR_INVALID_MODE, kStepMode, u"fstorage_load_section: FSTORAGE_ERROR_INVALID_MODE");
  } else if ((s = fstorage_get_section(storage, id)) == nullptr) {
    rc = fail(FSTORAGE_ERROR_NOSECTION, kStepLookup, u"fstorage_load_section: FSTORAGE_ERROR_NOSECTION");
  } else if (s->data != nullptr || storage->file == nullptr) {
    // Data already in memory is not read again, so repeated loads are cheap and keep the same
    // block. Without a file there is nothing to read, and success then leaves the data null.
    rc = FSTORAGE_OK;
  } else {
    IFile* file = storage->file;
    // The offset is compared first so that the subtraction cannot wrap. In a file of 100 bytes, an
    // offset of 90 leaves 10, so a stored size of 20 is refused.
    const std::int64_t file_size = FileSize(file);
    // The data must lie inside the file before its block is allocated.
    if (file_size < 0 || s->data_offset > static_cast<std::uint64_t>(file_size) ||
        s->stored_size > static_cast<std::uint64_t>(file_size) - s->data_offset) {
      rc = fail(FSTORAGE_ERROR_READ, kStepBounds, u"fstorage_load_section: FSTORAGE_ERROR_READ");
    } else {
      const std::size_t bytes = static_cast<std::size_t>(s->stored_size);
      // An empty section still gets a block, so "loaded" is never a null pointer.
      void* block = ZEPAllocator_alloc(storage->allocator, bytes != 0 ? bytes : 1);
      if (block == nullptr) {
        rc = fail(FSTORAGE_ERROR_NOMEMORY, kStepMemory, u"fstorage_load_section: FSTORAGE_ERROR_NOMEMORY");
      } else {
        std::memset(block, 0, bytes);
        s->data = block;
        s->data_length = s->capacity = s->stored_size;
        s->flags |= kFstorageSectionOwnsData;
        // Zero means no failure; any other value is both the signal to undo the load and the step
        // number for the trace.
        int step = 0;
        if (file->Seek(static_cast<std::int64_t>(s->data_offset), 0) < 0) step = kStepSeek;
        else if (!ReadExactly(file, block, s->stored_size)) step = kStepRead;
        if (step != 0) {
          // A block whose read failed must not pass for loaded data later.
          ZEPAllocator_free(storage->allocator, block);
          s->data = nullptr;
          s->data_length = s->capacity = 0;
          s->flags &= ~kFstorageSectionOwnsData;
          rc = fail(FSTORAGE_ERROR_READ, step, u"fstorage_load_section: FSTORAGE_ERROR_READ");
        } else {
          s->flags |= kFstorageSectionInFile;
        }
      }
    }
  }
  // Every path that took the lock ends here.
  zep_mutex_release(storage->lock);
  return rc;
}

std::int32_t fstorage_section_load(fstorage_section_t* section) {
  // Null is passed on so that it gets the same trace and code as any other invalid argument.
  if (section == nullptr) return fstorage_load_section(nullptr, 0);
  return fstorage_load_section(section->owner, section->id);
}

// Loads the section on first use and returns its block, which stays the section's property: the
// caller must not free it.
void* fstorage_section_data(fstorage_section_t* section) {
  if (section == nullptr) return nullptr;
  if (fstorage_section_load(section) != FSTORAGE_OK) {
    // A failed load can still find data from an earlier one, for instance when the lock cannot be
    // taken. That block is dropped, so pointers returned before are no longer valid.
    if (section->data != nullptr) {
      if ((section->flags & kFstorageSectionOwnsData) != 0 && section->owner != nullptr)
        ZEPAllocator_free(section->owner->allocator, section->data);
      section->data = nullptr;
      section->data_length = section->capacity = 0;
      section->flags &= ~kFstorageSectionOwnsData;
    }
    return nullptr;
  }
  section->data_length = section->capacity;
  return section->data;
}

std::uint64_t fstorage_section_size(const fstorage_section_t* section) {
  if (section == nullptr) return 0;
  // Before loading, the size comes from the section header, so it can be asked for without reading
  // the data. An empty section gives 0 either way.
  return section->data_length != 0 ? section->data_length : section->stored_size;
}

std::int32_t fstorage_free(fstorage_t* storage) {
  if (storage == nullptr) return FSTORAGE_ERROR_INVALID_PARAMS;
  // The wait is bounded, unlike the one in fstorage_load_section. If it runs out, nothing has been
  // freed and the handle is still usable, so the caller can try again.
  if (zep_mutex_wait(storage->lock, 5000) != 0) return FSTORAGE_ERROR_MUTEX_WAITING;
  ZEPAllocator* allocator = storage->allocator;
  // A file handed in through fstorage_connect_file is left open for its owner; only one opened by
  // fstorage_connect is destroyed.
  if (storage->file_owned != 0 && storage->file != nullptr) DestroyFile(allocator, storage->file);
  storage->file = nullptr;
  if (storage->path != nullptr) ZEPAllocator_free(allocator, storage->path);
  storage->path = nullptr;
  FreeSections(storage);
  // The lock lives outside the handle's block: take it before the block goes.
  zep_mutex_t* lock = storage->lock;
  ZEPAllocator_free(allocator, storage);
  // The lock is still held from the wait above, so it is released before it is destroyed.
  zep_mutex_release(lock);
  zep_mutex_destroy(lock);
  return FSTORAGE_OK;
}
