/* Error codes of the exported interface: small signed 32-bit values that
 * every ZEP_* function returns (the scan calls return a check status
 * instead; a scan's own code is its result's error, ZEP_GetResultError).
 * Usable from C and C++; the exported header includes it. The codes 12 to
 * 15 are not used. The reason behind a failure is in the library's log
 * (a "zeplog.conf" beside the program, see the README). */
#ifndef ZEPSDK_ZEP_CODES_H
#define ZEPSDK_ZEP_CODES_H

enum ZepResultCode {
  /* Done. */
  ZEP_S_OK = 0,
  /* Done; the answer is yes (ZEP_IsOptionEnabled). */
  ZEP_S_TRUE = 1,
  /* Done; the answer is no (ZEP_IsOptionEnabled), or nothing had to change
   * (an option switched to the state it has). */
  ZEP_S_FALSE = 2,
  /* ZEP_Update found no newer bases; the bases in use stay. */
  ZEP_S_NOTHING_TO_UPDATE = 3,
  /* Failed without a code of its own (a missing update folder, a module that
   * cannot be loaded, no memory, ...): see the library's log. */
  ZEP_E_FAILED = 4,
  /* Not allowed here: a call from a callback that would wait for itself, or
   * an option whose check this library does not include. */
  ZEP_E_NOT_SUPPORTED = 5,
  /* A bad argument: an unknown handle, a NULL or empty text, a value out of
   * range, a path that is no folder. */
  ZEP_E_BAD_PARAMETER = 6,
  /* Needs in-process mode: call ZEP_InitializeInprocMode first. */
  ZEP_E_NOT_INITIALIZED = 7,
  /* Not enough memory. */
  ZEP_E_NO_MEMORY = 8,
  /* Reading or writing a file of the library's own failed (the
   * reputation-filtering store, the settings storage). */
  ZEP_E_IO = 9,
  /* The bases, or an update's files, are damaged (sizes or digests do not
   * match, a base does not load). */
  ZEP_E_BASES_CORRUPTED = 10,
  /* The operation was cancelled. */
  ZEP_E_CANCELED = 11,
  /* Did not end in time (a scan's time-out, the reputation service). */
  ZEP_E_TIMEOUT = 16,
  /* Already done: a second engine, a second ZEP_InitializeInprocMode, or a
   * setting changed in in-process mode (set it before). */
  ZEP_E_ALREADY_INITIALIZED = 17,
  /* A file or folder that was named does not exist (an update source folder,
   * a message file, a base an update lists). */
  ZEP_E_FILE_NOT_FOUND = 18,
  /* A file or folder cannot be read or written for lack of rights. */
  ZEP_E_ACCESS_DENIED = 19,
  /* Too many asynchronous scans are waiting. */
  ZEP_E_SCANNING_QUEUE_FULL = 20,
  /* The options this needs are off (ZEP_OPTION_CLOUD and
   * ZEP_OPTION_IP_REPUTATION for IP reputation; ZEP_OPTION_ANTI_SPAM for the
   * other options and the lists). */
  ZEP_E_SERVICE_DISABLED = 21,
  /* Already under way: a message that a scan holds cannot be changed, or
   * another process is still starting on the same bases backup folder. */
  ZEP_E_ALREADY_STARTED = 22,
  /* The bases' signature does not match. */
  ZEP_E_BASES_INVALID_SIGNATURE = 23,
  /* ZEP_Update failed without a code of its own: no update in the source
   * folder, no update server listed or reachable, bases the engine refuses. */
  ZEP_E_UPDATE_FAILED = 24,
  /* The release of the bases in place is refused, and no earlier set can be
   * put back in its place: it is not loaded. Either it ended or hung the
   * process during two starts (its library ended, crashed or hung the
   * process while it loaded), or it has never run here and its trial could
   * not be noted (the bases' folder refused the write, for instance a full
   * disk), so an end of it would go uncounted. The library's log names the
   * release (its date) and which of the two it was. A newer release, once
   * an update brings it, is loaded as usual. */
  ZEP_E_RELEASE_REFUSED = 25
};

#endif
