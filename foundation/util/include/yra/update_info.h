// The update file records and their type descriptors ("FileInfo" 0x224BC44F,
// "UpdateInfo" 0x996CD465), through which the database updater stores its
// update state with the settings storage library.
//
// Contract:
// - Default records hold empty strings (no allocator), zero numbers and an
//   empty "files" vector (no storage, no allocator).
// - Copies share the allocators of their source strings and vector.
// - FileInfo assignment copies each string only when target and source
//   differ; the numbers in any case. UpdateInfo assignment builds a copy of
//   the source vector first, so a failing copy leaves the target unchanged.
// - The descriptors are constant; the module-wide pointers hold their
//   addresses from the moment the module is loaded, and that is what the
//   "files" vector's GetElementMetaInfo answers (0x8000004C while a pointer is
//   null). RegisterUpdateInfoDescriptors() stores them again, for code that
//   cleared them.
// - Errors: std::bad_alloc from the strings and the vector.
// - Records are not synchronised; the descriptors may be read from any thread.
#pragma once

#include <cstdint>

#include <yra/meta_info.h>
#include <yra/string.h>
#include <yra/vector.h>

struct FileInfo {
  static constexpr std::uint32_t kObjectId = 0x224BC44F;

  yra::string16_t filename;
  yra::string16_t path;
  std::int32_t status = 0;
  yra::string16_t apply_reaction;
  std::uint64_t apply_period = 0;
  std::int32_t file_type = 0;
  yra::string16_t fix_name;

  FileInfo() = default;
  FileInfo(const FileInfo& other) = default;
  FileInfo& operator=(const FileInfo& other);
};

struct UpdateInfo {
  static constexpr std::uint32_t kObjectId = 0x996CD465;

  yra::vector_t<FileInfo> files;
  yra::string16_t component;
  std::uint64_t release_date = 0;

  UpdateInfo() = default;
  UpdateInfo(const UpdateInfo& other) = default;
  UpdateInfo& operator=(const UpdateInfo& other);
};

namespace yra {

// The constant descriptors of the two records.
extern const MetaInfo kFileInfoMetaInfo;
extern const MetaInfo kUpdateInfoMetaInfo;

// Module-wide pointers to the descriptors; null until registered.
extern const MetaInfo* g_fileInfoMetaInfo;
extern const MetaInfo* g_updateInfoMetaInfo;

// Stores the addresses of both descriptors in the module-wide pointers.
void RegisterUpdateInfoDescriptors() noexcept;

}  // namespace yra
