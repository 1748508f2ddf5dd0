// The answer of code that came with the bases (the update's compiler, the
// engine, its database and the Vortel component made from them) to the calls
// that set it up, told from the answer of a write of the SDK's or the
// loader's own that the working folder refused.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zep_engine/engine_api.h>

#include "zepsdk/antispam/antispam_engine.h"

namespace zepsdk::detail {

// A failure raises yra::CheckResultFailedException with `what` and the code
// in its text. It is the set's failure whatever the code: only the SDK's and
// the loader's own writes into the working folder may answer that the folder
// refused them, so the two codes kept for that become a plain failure
// (0x8000004B), as the loader makes of a library's.
inline void CheckAnswerOfTheSet(yra::result_t r, const char* source, int line, const char* what) {
  if (!yra::Failed(r)) return;
  char text[200];
  std::snprintf(text, sizeof text, "%s (answered 0x%08X)", what, static_cast<unsigned>(r));
  throw yra::CheckResultFailedException(source, line, std::string_view(text),
                                        zep_engine::IsWorkingFolderWriteResult(r) ? yra::kUnspecifiedError : r);
}

// A write the working folder refused says which folder refused it, never
// that the update is at fault. Only the answers of the SDK's and the
// loader's own writes come here (the loader's for its unpack and its copies
// of a library, the compiler's Compile): their contracts keep these two codes
// for a refused write.
inline void CheckFolderTookTheWrite(yra::result_t r, const char* source, int line, const char* what,
                                    const yra::string16_t& folder) {
  if (!zep_engine::IsWorkingFolderWriteResult(r)) return;
  throw WorkingFolderRefusal(
      source, line,
      std::string_view(std::string(what) + ": the working folder '" + qm_sdk::ToUtf8(folder) + "' refused the write"),
      r);
}

}  // namespace zepsdk::detail
