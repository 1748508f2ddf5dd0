// The update library's texts read from outside: the source manifest, the
// backup manifest and the control file. Whatever a parser accepts must come
// back the same through its writer, and every name it accepts must be a bare
// file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <yra/path.h>

#include "control.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;

  refresh::Manifest manifest;
  if (refresh::ParseManifest(text, &manifest, &error)) {
    for (const refresh::ManifestEntry& f : manifest.files)
      if (!yra::filesystem::IsBareFileName(f.name) || !refresh::IsTarget(f.target)) std::abort();
    refresh::Manifest again;
    if (!refresh::ParseManifest(refresh::FormatManifest(manifest), &again, &error)) std::abort();
    if (refresh::FormatManifest(again) != refresh::FormatManifest(manifest)) std::abort();
  }

  refresh::BackupManifest backup;
  if (refresh::ParseBackupManifest(text, &backup, &error)) {
    for (const refresh::BackupEntry& f : backup.files)
      if (!yra::filesystem::IsBareFileName(f.name) || !refresh::IsTarget(f.target)) std::abort();
    refresh::BackupManifest again;
    if (!refresh::ParseBackupManifest(refresh::FormatBackupManifest(backup), &again, &error)) std::abort();
    if (refresh::FormatBackupManifest(again) != refresh::FormatBackupManifest(backup)) std::abort();
  }

  refresh::Control control = refresh::Control::Parse(text);
  (void)control.Failure("Update.update");
  std::vector<std::int32_t> statuses;
  (void)refresh::ParseNumberList(text, &statuses);
  return 0;
}
