// How the outcome of a platform wait becomes an answer or an exception.
//
// Contract:
// - CheckWaitOutcome: signalled gives true, timed out gives false. An
//   abandoned wait throws yra::CheckResultFailedException 0x80010106 ("Wait
//   abandoned"). A failed wait maps its Windows error number through
//   yra::ResultFromWin32Error: a failure code is thrown, the code 1 gives
//   false, any other code gives true. Every exception carries the source file
//   and line that the caller names.
// - CloseAndResetHandle takes the handle out of its holder (the holder is null
//   afterwards) and then closes it; closing never fails.
// - Threading: both are free functions without state.
#pragma once

#include <memory>
#include <utility>

#include "platform/threads.h"

namespace qm_sdk {

bool CheckWaitOutcome(const platform::WaitOutcome& outcome, const char* sourceFile, int sourceLine);

template <class Handle>
void CloseAndResetHandle(std::unique_ptr<Handle>& holder) noexcept {
  std::unique_ptr<Handle> taken = std::move(holder);
  taken.reset();
}

}  // namespace qm_sdk
