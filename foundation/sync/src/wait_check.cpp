#include "yra/wait_check.h"

#include <yra/exception.h>
#include <yra/result.h>

namespace qm_sdk {

bool CheckWaitOutcome(const platform::WaitOutcome& outcome, const char* sourceFile, int sourceLine) {
  switch (outcome.status) {
    case platform::WaitStatus::kSignalled:
      return true;
    case platform::WaitStatus::kTimedOut:
      return false;
    case platform::WaitStatus::kAbandoned:
      // Abandonment has its own code; it does not go through the error table.
      throw yra::CheckResultFailedException(sourceFile, sourceLine, yra::kPlatformWaitAbandoned);
    case platform::WaitStatus::kFailed:
      break;
  }
  const yra::result_t code = yra::ResultFromWin32Error(outcome.error);
  if (yra::Failed(code)) throw yra::CheckResultFailedException(sourceFile, sourceLine, code);
  return code != yra::kFalse;
}

}  // namespace qm_sdk
