/*
 * Gives the two update records their copy assignment and describes them to code that handles
 * records through untyped pointers. Each descriptor joins a field table, with kinds, keys, offsets
 * and sizes, to an operations object that builds, copies and destroys the record. The files field
 * also carries vector operations, through which a caller resizes the list, reaches its elements
 * and finds the element descriptor by way of a shared global pointer.
 */
#include "yra/update_info.h"

#include <cstddef>
#include <new>

#include <yra/exception_catch.h>

FileInfo& FileInfo::operator=(const FileInfo& other) {
  if (this != &other) {
    filename = other.filename;
    path = other.path;
    apply_reaction = other.apply_reaction;
    fix_name = other.fix_name;
  }
  status = other.status;
  apply_period = other.apply_period;
  file_type = other.file_type;
  return *this;
}

UpdateInfo& UpdateInfo::operator=(const UpdateInfo& other) {
  // A copy first, then an exchange: the old elements go with the copy and a
  // failure while copying leaves this record as it was.
  yra::vector_t<FileInfo> copy(other.files);
  // Self-assignment is harmless here: the list swapped in holds copies of the same elements.
  files.swap(copy);
  if (this != &other) component = other.component;
  release_date = other.release_date;
  return *this;
}

namespace yra {
namespace {

// Puts one record type behind the untyped interface. The casts check nothing, so each pointer
// passed in must really refer to a Record.
template <class Record>
class RecordOps final : public ObjectOps {
 public:
  void Construct(void* place, const void* source) const override {
    if (source != nullptr) {
      new (place) Record(*static_cast<const Record*>(source));
    } else {
      new (place) Record();
    }
  }
  // Returns null when the allocator has no memory. If the constructor throws, the block goes back
  // to the allocator before the exception continues, so nothing leaks.
  void* Create(const void* source, IAllocator* allocator) const override {
    void* block = allocator->Allocate(sizeof(Record));
    if (block == nullptr) return nullptr;
    try {
      Construct(block, source);
    } catch (...) {
      allocator->Free(block);
      throw;
    }
    return block;
  }
  // Ends the record's life but does not free its block; memory from Create must still go back to
  // its allocator.
  void Destroy(void* record) const override { static_cast<Record*>(record)->~Record(); }
  void Assign(const void* source, void* target) const override {
    *static_cast<Record*>(target) = *static_cast<const Record*>(source);
  }
  bool Reserved() const override { return false; }
};

class FileInfoVectorOps final : public VectorOps {
 public:
  // Exceptions stop here and become result codes, so a caller of this interface checks only the
  // return value.
  result_t Resize(void* vector, std::uint32_t count) const override {
    if (vector == nullptr) return kInvalidArgument;
    try {
      static_cast<vector_t<FileInfo>*>(vector)->resize(count);
      return kOk;
    } catch (...) {
      return ResultFromCurrentException();
    }
  }
  result_t GetSize(void* vector, std::int32_t* count) const override {
    if (vector == nullptr || count == nullptr) return kInvalidArgument;
    *count = static_cast<std::int32_t>(static_cast<vector_t<FileInfo>*>(vector)->size());
    return kOk;
  }
  // The pointer handed out refers to the vector's own storage, not to a copy, so it is valid only
  // until a resize moves or removes the element. With three elements, indexes 0 to 2 are accepted.
  result_t GetAt(void* vector, std::uint32_t index, void** element) const override {
    if (vector == nullptr || element == nullptr) return kInvalidArgument;
    auto* v = static_cast<vector_t<FileInfo>*>(vector);
    if (index >= v->size()) return kInvalidArgument;
    *element = v->data() + index;
    return kOk;
  }
  // The global is read at each call, so a change to it takes effect without rebuilding the field
  // table.
  result_t GetElementMetaInfo(const MetaInfo** out) const override {
    if (out == nullptr) return kInvalidArgument;
    if (g_fileInfoMetaInfo == nullptr) return kNotFound;
    *out = g_fileInfoMetaInfo;
    return kOk;
  }
  result_t GetElementSize(std::uint32_t* size) const override {
    if (size == nullptr) return kInvalidArgument;
    *size = static_cast<std::uint32_t>(sizeof(FileInfo));
    return kOk;
  }
};

const RecordOps<FileInfo> kFileInfoOps;
const RecordOps<UpdateInfo> kUpdateInfoOps;
const FileInfoVectorOps kFilesVectorOps;

// Offset and size come from the member itself and follow changes to the record's layout. The kind
// is written by hand and must be kept in step with the member's type.
#define YRA_FIELD(Record, member, kind, key) \
  MetaField { kind, key, kMetaFlagPlain, offsetof(Record, member), sizeof(Record::member), nullptr, nullptr, nullptr, nullptr }

// The descriptors pass a field table without its length, so this entry must stay last in each one.
const MetaField kEndOfFields{0, nullptr, kMetaFlagEndOfTable, 0, 0, nullptr, nullptr, nullptr, nullptr};

const MetaField kFileInfoFields[] = {
    YRA_FIELD(FileInfo, filename, kMetaKindWideString, "filename"),
    YRA_FIELD(FileInfo, path, kMetaKindWideString, "path"),
    YRA_FIELD(FileInfo, status, kMetaKindInt32, "status"),
    YRA_FIELD(FileInfo, apply_reaction, kMetaKindWideString, "apply_reaction"),
    YRA_FIELD(FileInfo, apply_period, kMetaKindInt64, "apply_period"),
    YRA_FIELD(FileInfo, file_type, kMetaKindInt32, "file_type"),
    YRA_FIELD(FileInfo, fix_name, kMetaKindWideString, "fix_name"),
    kEndOfFields,
};

// The files entry gives the element's object id where the others give a plain kind, and it needs
// kFilesVectorOps to reach the elements.
const MetaField kUpdateInfoFields[] = {
    MetaField{FileInfo::kObjectId, "files", kMetaFlagVectorOfRecords, offsetof(UpdateInfo, files),
              sizeof(UpdateInfo::files), nullptr, nullptr, &kFilesVectorOps, nullptr},
    YRA_FIELD(UpdateInfo, component, kMetaKindWideString, "component"),
    YRA_FIELD(UpdateInfo, release_date, kMetaKindInt64, "release_date"),
    kEndOfFields,
};

#undef YRA_FIELD

}  // namespace

const MetaInfo kFileInfoMetaInfo{FileInfo::kObjectId, "FileInfo", sizeof(FileInfo), kFileInfoFields, &kFileInfoOps};
const MetaInfo kUpdateInfoMetaInfo{UpdateInfo::kObjectId, "UpdateInfo", sizeof(UpdateInfo), kUpdateInfoFields,
                                   &kUpdateInfoOps};

// Set when the module is loaded, before any code of it can run, so the
// "files" vector can always name its element descriptor.
const MetaInfo* g_fileInfoMetaInfo = &kFileInfoMetaInfo;
const MetaInfo* g_updateInfoMetaInfo = &kUpdateInfoMetaInfo;

// Stores the same addresses as the initializers above, so repeated calls change nothing unless a
// pointer was altered in between.
void RegisterUpdateInfoDescriptors() noexcept {
  g_fileInfoMetaInfo = &kFileInfoMetaInfo;
  g_updateInfoMetaInfo = &kUpdateInfoMetaInfo;
}

}  // namespace yra
