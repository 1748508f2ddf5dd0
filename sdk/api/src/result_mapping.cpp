/*
 * Translates results in two separate steps: yra result codes become the public ZEP codes, and ZEP
 * codes become the text written after "returned:" in the trace. An exception carrying
 * yra::kInvalidArgument, for instance, ends as ZEP_E_BAD_PARAMETER and then as its bracketed
 * message. Both functions are plain switches with a default, so an unlisted code still gets an
 * answer.
 */
#include <zepsdk/result_mapping.h>

namespace zepsdk {

// Several yra codes may share one ZEP code, so the mapping cannot be reversed and the finer cause
// survives only in the traces. The cast to unsigned lets the labels be written as plain hex,
// including those with the top bit set.
std::int32_t MapResultToZepCode(yra::result_t code) noexcept {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x00000000u: return ZEP_S_OK;
    // Not a failure: 1 is passed on as the "false" answer, so a caller testing only for ZEP_S_OK
    // would misread it.
    case 0x00000001u: return ZEP_S_FALSE;
    case 0x20420001u:
    case 0x20420002u: return ZEP_E_UPDATE_FAILED;
    case 0x80000042u: return ZEP_E_NOT_SUPPORTED;
    case 0x80000045u: return ZEP_E_ACCESS_DENIED;
    case 0x80000046u: return ZEP_E_BAD_PARAMETER;
    case 0x8000005Au: return ZEP_E_BASES_INVALID_SIGNATURE;
    case 0x80000067u: return ZEP_E_ALREADY_INITIALIZED;
    case 0x80000069u:
    case 0xA00000C9u:
    case 0xA00000CBu: return ZEP_E_BASES_CORRUPTED;
    case 0x8000006Au: return ZEP_E_SERVICE_DISABLED;
    case 0x8000006Bu: return ZEP_E_NOT_INITIALIZED;
    case 0x8000006Cu: return ZEP_E_SCANNING_QUEUE_FULL;
    case 0x80000221u: return ZEP_E_TIMEOUT;
    case 0x80010102u: return ZEP_E_FILE_NOT_FOUND;
    case 0x80020223u:
    case 0x80020224u:
    case 0x80020225u:
    case 0x80020226u:
    case 0xA0100002u: return ZEP_E_IO;
    case 0xA0100001u: return ZEP_E_ALREADY_STARTED;
    case 0xA0100003u: return ZEP_E_RELEASE_REFUSED;
    // A code added elsewhere comes out as this general failure until it gets a case above.
    default: return ZEP_E_FAILED;
  }
}

// Returns string literals, which the caller must not free. It also covers codes that
// MapResultToZepCode never yields, such as ZEP_S_TRUE, ZEP_S_NOTHING_TO_UPDATE, ZEP_E_NO_MEMORY
// and ZEP_E_CANCELED. Tests compare whole trace lines, so changing a wording here can break them.
const char* ZepResultText(std::int32_t code) noexcept {
  switch (code) {
    case ZEP_S_OK: return "[ZEP_S_OK] Operation completed successfully";
    case ZEP_S_TRUE: return "[ZEP_S_TRUE] Operation result value is true";
    case ZEP_S_FALSE: return "[ZEP_S_FALSE] Operation result value is false";
    case ZEP_S_NOTHING_TO_UPDATE: return "[ZEP_S_NOTHING_TO_UPDATE] There are no changes, nothing to update";
    case ZEP_E_FAILED: return "[ZEP_E_FAILED] Operation has failed. See SDK traces for more details";
    case ZEP_E_NOT_SUPPORTED: return "[ZEP_E_NOT_SUPPORTED] Operation is not supported in this mode";
    case ZEP_E_BAD_PARAMETER:
      return "[ZEP_E_BAD_PARAMETER] Invalid argument is provided. See SDK traces for more details";
    case ZEP_E_NOT_INITIALIZED: return "[ZEP_E_NOT_INITIALIZED] SDK has not been initialized";
    case ZEP_E_NO_MEMORY: return "[ZEP_E_NO_MEMORY] No enough of RAM";
    case ZEP_E_IO: return "[ZEP_E_IO] I/O error occured. See SDK traces for more details";
    case ZEP_E_BASES_CORRUPTED: return "[ZEP_E_BASES_CORRUPTED] Bases are corrupted";
    case ZEP_E_CANCELED: return "[ZEP_E_CANCELED] Operation has been canceled";
    case ZEP_E_TIMEOUT: return "[ZEP_E_TIMEOUT] Operation is timed out";
    case ZEP_E_ALREADY_INITIALIZED: return "[ZEP_E_ALREADY_INITIALIZED] SDK has been already initialized";
    case ZEP_E_FILE_NOT_FOUND: return "[ZEP_E_FILE_NOT_FOUND] File specified does not exist";
    case ZEP_E_ACCESS_DENIED: return "[ZEP_E_ACCESS_DENIED] Access to file is denied";
    case ZEP_E_SCANNING_QUEUE_FULL: return "[ZEP_E_SCANNING_QUEUE_FULL] Async scanning queue is full";
    case ZEP_E_SERVICE_DISABLED: return "[ZEP_E_SERVICE_DISABLED] Required service is disabled in engine options";
    case ZEP_E_ALREADY_STARTED: return "[ZEP_E_ALREADY_STARTED] This operation has already started";
    case ZEP_E_BASES_INVALID_SIGNATURE: return "[ZEP_E_BASES_INVALID_SIGNATURE] Bases have invalid signature";
    case ZEP_E_UPDATE_FAILED: return "[ZEP_E_UPDATE_FAILED] Bases update failed";
    case ZEP_E_RELEASE_REFUSED:
      return "[ZEP_E_RELEASE_REFUSED] The release of the bases in place is refused and not loaded: it ended or hung "
             "two starts, or could not be tried";
    default: return "[Unknown] Unknown ZEP SDK error code";
  }
}

}  // namespace zepsdk
