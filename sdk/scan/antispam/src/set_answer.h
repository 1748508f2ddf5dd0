// The answer of code that came with the bases (the update's compiler, the
// engine, its database and the Vortel component made from them) to the calls
// that set it up.
#pragma once

#include <cstdio>
#include <string_view>

#include <yra/exception.h>
#include <zep_engine/engine_api.h>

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

}  // namespace zepsdk::detail
