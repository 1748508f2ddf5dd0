// The journal the update library finds in the bases after a killed run: it
// is read back before anything else and its steps are run, so whatever it
// accepts must name only bare file names of the set and temporary names of
// the library's own, an absolute backup folder, and come back the same
// through its writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "journal.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  refresh::Journal journal;
  std::string error;
  if (!refresh::ParseJournal(text, &journal, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const refresh::JournalStep& step : journal.steps) {
    if (!refresh::IsTarget(step.target) || !refresh::IsManifestName(step.name)) std::abort();
    if (refresh::IsReservedFile(refresh::kTargetCore, step.name)) std::abort();
    if (step.rename != refresh::IsTempFileName(step.temp)) std::abort();
  }
  if (!journal.generation.empty() &&
      (!refresh::IsGenerationName(journal.generation) || journal.backupFolder.empty() ||
       journal.backupFolder.front() != '/'))
    std::abort();
  const std::string written = refresh::FormatJournal(journal);
  refresh::Journal again;
  if (!refresh::ParseJournal(written, &again, &error) || refresh::FormatJournal(again) != written) std::abort();
  return 0;
}
