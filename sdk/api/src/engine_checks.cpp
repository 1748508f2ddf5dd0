/*
 * Raises the failures that exports share as exceptions carrying a yra result code, which the
 * export frame maps to a ZEP code.
 */
#include <zepsdk/engine_checks.h>

#include <yra/exception.h>

namespace zepsdk {

// Source and line are fixed values, not YRA_SOURCE and __LINE__, so they stay the same when this
// file is edited.
void ThrowAlreadyInproc() {
  throw yra::ResultCodeException("utils", 95,
                                 "ZEP SDK is already initialized. Call this function before ZEP_InitializeInprocMode",
                                 yra::kAlreadyDone);
}

void ThrowNotInproc() {
  throw yra::ResultCodeException(YRA_SOURCE, __LINE__, "ZEP SDK is not initialized in inproc mode",
                                 yra::kNotInitialized);
}

void ThrowBadArgument(const char* message) {
  throw yra::ResultCodeException(YRA_SOURCE, __LINE__, message != nullptr ? message : "", yra::kInvalidArgument);
}

}  // namespace zepsdk
