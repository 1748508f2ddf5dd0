/* Error codes of the exported interface: small signed 32-bit values that
 * every ZEP_* function returns (the scan calls return a check status
 * instead). Usable from C and C++; the exported header includes it. */
#ifndef ZEPSDK_ZEP_CODES_H
#define ZEPSDK_ZEP_CODES_H

enum ZepResultCode {
  ZEP_S_OK = 0,
  ZEP_S_TRUE = 1,
  ZEP_S_FALSE = 2,
  ZEP_S_NOTHING_TO_UPDATE = 3,
  ZEP_E_FAILED = 4,
  ZEP_E_NOT_SUPPORTED = 5,
  ZEP_E_BAD_PARAMETER = 6,
  ZEP_E_NOT_INITIALIZED = 7,
  ZEP_E_NO_MEMORY = 8,
  ZEP_E_IO = 9,
  ZEP_E_BASES_CORRUPTED = 10,
  ZEP_E_CANCELED = 11,
  ZEP_E_TIMEOUT = 16,
  ZEP_E_ALREADY_INITIALIZED = 17,
  ZEP_E_FILE_NOT_FOUND = 18,
  ZEP_E_ACCESS_DENIED = 19,
  ZEP_E_SCANNING_QUEUE_FULL = 20,
  ZEP_E_SERVICE_DISABLED = 21,
  ZEP_E_ALREADY_STARTED = 22,
  ZEP_E_BASES_INVALID_SIGNATURE = 23,
  ZEP_E_UPDATE_FAILED = 24
};

#endif
