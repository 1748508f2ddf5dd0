/* The exported interface of libzepsdk.so: plain functions named ZEP_*,
 * usable from C and C++.
 *
 * Every function returns a small signed 32-bit code (zepsdk/zep_codes.h:
 * ZEP_S_OK, ZEP_E_BAD_PARAMETER, ...); the scan calls return a check status
 * instead. No function lets an exception out. Handles are opaque 64-bit
 * values; 0 is never a valid handle. Texts are NUL-terminated UTF-8.
 *
 * Threading and the API lock. One process-wide readers-writer lock, which
 * prefers writers, orders the engine functions: creation, destruction and
 * every setter take it exclusively; updates, queries and scans take it
 * shared. The event getters take only the event table's lock. A call that
 * waits for another process sharing the bases (ZEP_Update,
 * ZEP_InitializeInprocMode) lets the lock go for the length of that wait
 * and takes it back before it goes on: the host's other calls and scans,
 * and ZEP_DestroyEngine, which ends such a wait, never wait behind another
 * process.
 *
 * Calling the interface from a callback. Event callbacks run on the thread
 * that raised the event, which may be inside a call that holds the API lock
 * (a proxy event during ZEP_Update, for instance). From inside a callback:
 *   - always allowed: ZEP_GetEventSeverity, ZEP_GetEventCode,
 *     ZEP_GetEventMessage;
 *   - allowed, and safe even while another thread waits to take the API
 *     lock exclusively: ZEP_IsOptionEnabled, ZEP_GetDatabaseDate and
 *     ZEP_GetDatabaseState (they do not take the lock again when the
 *     callback's thread already holds it);
 *   - refused with ZEP_E_NOT_SUPPORTED when the callback's thread holds the
 *     API lock: ZEP_Update (it would wait for the update in progress) and
 *     every function that takes the lock exclusively: ZEP_CreateEngine,
 *     ZEP_DestroyEngine, ZEP_SetEventCallback,
 *     ZEP_EnableOption, ZEP_DisableOption, ZEP_AddToList, ZEP_SetTimeout,
 *     ZEP_SetMaxAsyncCheckThreads, ZEP_SetCloudCacheSize,
 *     ZEP_ConfigureReputationFiltering, ZEP_SetProxySettings and both backup
 *     functions. Waiting for the lock there would wait for the callback's
 *     own thread.
 * A callback of an event raised while an update runs, on a thread that
 * holds no API lock (a thread of the update modules, which the update waits
 * for): ZEP_Update, ZEP_AutoUpdate, ZEP_CreateEngine, ZEP_DestroyEngine and
 * every function that takes the lock exclusively return ZEP_E_NOT_SUPPORTED
 * at once, since
 * they would wait for the update, which waits for the callback; the event
 * getters are safe; the functions that take the lock shared
 * (ZEP_IsOptionEnabled, ZEP_GetDatabaseDate, the scans, ...) take it
 * without queueing behind another thread that waits to take it
 * exclusively (that thread may be waiting for the update), and so wait
 * only while another thread holds it exclusively.
 * The callback of an automatic update (ZEP_AutoUpdate) runs on the
 * scheduler's thread without the API lock. ZEP_AutoUpdate called from it
 * replaces the schedule without waiting for the run in progress (or returns
 * ZEP_E_NOT_SUPPORTED while another thread is replacing it). There,
 * ZEP_DestroyEngine, ZEP_CreateEngine and every function that takes the
 * lock exclusively return ZEP_E_NOT_SUPPORTED at once (ZEP_AutoUpdate on
 * another thread may be waiting for the run while it holds the lock
 * shared). The functions that take the lock shared take it there, too,
 * without queueing behind a thread that waits to take it exclusively.
 * ZEP_DestroyEngine on another thread waits for the run and its
 * callback to end (but for the run's load of new bases no longer than 5
 * seconds: see ZEP_DestroyEngine); once it has begun, every engine function the callback
 * calls returns ZEP_E_NOT_SUPPORTED (ZEP_ScanMessage: status ERROR with
 * that error) instead of waiting for the destroy; the event getters stay
 * safe.
 * Any other callback on a thread that holds no API lock may call any
 * function but ZEP_DestroyEngine: destroying the engine may wait for the
 * threads of its modules, the callback's own thread among them. The same
 * holds for asynchronous-scan callbacks, which run on the library's own
 * threads: ZEP_DestroyEngine waits for a running callback, so a callback
 * that calls an engine function while the engine is being destroyed waits
 * for ever; the result and message functions are always safe there.
 * A wait or cancel called from an asynchronous-scan callback never waits
 * for the delivery it is called from: ZEP_WaitAsyncScan of the scan being
 * delivered, and its ZEP_CancelAsyncScan from any but its QUARANTINED
 * delivery, return ZEP_E_NOT_SUPPORTED (the reason is traced); from the
 * QUARANTINED delivery the cancel drops the held message as from any other
 * thread. ZEP_WaitAllAsyncScans and ZEP_CancelAllAsyncScans pass over the
 * scan being delivered, and a callback that waits lends its pool thread to
 * the scans queued behind it. The final delivery of a held scan runs on the
 * thread that re-scans every held scan in turn: there ZEP_WaitAsyncScan of
 * another held scan, and ZEP_WaitAllAsyncScans while other scans are held,
 * return ZEP_E_NOT_SUPPORTED (they would wait for that very thread).
 *
 * Only one engine may be alive in a process.
 *
 * Forked children. The library runs threads of its own (updates, scans,
 * events); a child forked without exec inherits the library as they left
 * it, with the locks they held (the C library's among them). Until it
 * execs, such a child calls only functions safe in a signal handler (no
 * ZEP_ function) and ends through _exit: exit() may wait for ever for the
 * C library's lock of exit handlers, which the library takes as it loads
 * and unloads its modules. Called all the same, the library gives such a
 * child nothing to rely on: ZEP_DestroyEngine may wait for ever, and
 * ZEP_CreateEngine answers ZEP_E_ALREADY_INITIALIZED (17) only when the
 * parent's engine was alive at the fork (whatever the parent did with it
 * since), and may wait for ever when another thread was inside the library
 * then. A child that needs the library makes its own engine after exec.
 * The child keeps no hold on the bases folder's guard or the parent's
 * markers: neither the parent's next update nor another process's start
 * waits for it, even when the parent was killed inside an update. The
 * exception is a fork already under way when the library takes the guard,
 * whose copy of the process falls in the few instructions in which the
 * library opens the guard's file, or which began before the library first
 * took the guard: with the parent killed holding the guard, that child
 * keeps it until it execs or ends.
 */
#ifndef ZEPSDK_H
#define ZEPSDK_H

#include <stdint.h>

#include <zepsdk/zep_codes.h>

#if defined(__GNUC__)
#define ZEPSDK_API __attribute__((visibility("default")))
#else
#define ZEPSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version ZEP_CreateEngine accepts. */
#define ZEP_API_VERSION 1

/* Option ids (ZEP_EnableOption, ZEP_DisableOption, ZEP_IsOptionEnabled).
 * A new engine has every option on except
 * ZEP_OPTION_EASTERN_LANGUAGES_FILTRATION and ZEP_OPTION_CYRILLIC_FILTRATION.
 * While ZEP_OPTION_ANTI_SPAM is off, only ZEP_OPTION_IP_REPUTATION,
 * ZEP_OPTION_CLOUD, ZEP_OPTION_ZEP_PROVIDE_STATISTICS and
 * ZEP_OPTION_ANTI_SPAM itself may be switched (the others, and
 * ZEP_AddToList, give ZEP_E_SERVICE_DISABLED). Switching an option to the
 * state it has gives ZEP_S_FALSE. */
enum ZepOption {
  ZEP_OPTION_HEURISTIC = 0,
  ZEP_OPTION_DMARC = 1,
  ZEP_OPTION_DNS_HEURISTIC = 2,
  ZEP_OPTION_LISTS = 3,
  ZEP_OPTION_ANTI_PHISHING = 4,
  ZEP_OPTION_IP_REPUTATION = 5,
  ZEP_OPTION_CLOUD = 6,
  ZEP_OPTION_VANTO = 7,
  ZEP_OPTION_REPUTATION_FILTERING = 8,
  ZEP_OPTION_GRAPHICAL_ANALYSIS = 9,
  ZEP_OPTION_ATTACHMENT_ANALYSIS = 10,
  ZEP_OPTION_OBSCENE_FILTRATION = 11,
  ZEP_OPTION_EASTERN_LANGUAGES_FILTRATION = 12,
  ZEP_OPTION_ZEP_PROVIDE_STATISTICS = 13,
  ZEP_OPTION_ANTI_SPAM = 14,
  ZEP_OPTION_CYRILLIC_FILTRATION = 15
};

/* List types (ZEP_AddToList). */
enum ZepListType {
  ZEP_LIST_WHITE_PHRASE = 0,
  ZEP_LIST_BLACK_PHRASE = 1,
  ZEP_LIST_WHITE_IP = 2,
  ZEP_LIST_BLACK_IP = 3,
  ZEP_LIST_WHITE_EMAIL = 4,
  ZEP_LIST_BLACK_EMAIL = 5,
  ZEP_LIST_BLACK_SUR = 6,
  ZEP_LIST_BLACK_DNS = 7
};

/* Proxy authentication types (ZEP_SetProxySettings). */
enum ZepProxyAuthType {
  ZEP_PROXY_AUTH_AUTO = 0,
  ZEP_PROXY_AUTH_BASIC = 1,
  ZEP_PROXY_AUTH_NTLM = 2
};

/* Check statuses: what ZEP_ScanMessage returns. A scan that could not be
 * done returns ZEP_CHECK_STATUS_ERROR; its reason is the result's error
 * (ZEP_GetResultError). */
enum ZepCheckStatus {
  ZEP_CHECK_STATUS_NOT_SPAM = 0,
  ZEP_CHECK_STATUS_ERROR = 1,
  ZEP_CHECK_STATUS_SPAM = 2,
  ZEP_CHECK_STATUS_PROBABLE = 3,
  ZEP_CHECK_STATUS_AUTO_RESPONDER = 4,
  ZEP_CHECK_STATUS_BLACKLISTED = 5,
  ZEP_CHECK_STATUS_TRUSTED_SOURCE = 6,
  ZEP_CHECK_STATUS_MASS_MAIL = 7,
  ZEP_CHECK_STATUS_QUARANTINED = 8
};

/* Event codes and severities (ZEP_GetEventCode, ZEP_GetEventSeverity). */
enum ZepEventCode {
  ZEP_EVENT_INVALID = 0,
  ZEP_EVENT_DATABASES_UPDATED = 1,
  ZEP_EVENT_DATABASES_UPDATE_FAILED = 2,
  ZEP_EVENT_NOTHING_TO_UPDATE = 3,
  ZEP_EVENT_PROXY_CONNECTION_FAILED = 8,
  ZEP_EVENT_PROXY_AUTHORIZATION_FAILED = 9
};

enum ZepEventSeverity {
  ZEP_EVENT_SEVERITY_INVALID = 0,
  ZEP_EVENT_SEVERITY_INFO = 1,
  ZEP_EVENT_SEVERITY_ERROR = 2
};

/* The user's event function: the engine handle, an event handle valid only
 * during the call, and the user data given to ZEP_SetEventCallback. */
typedef void (*ZEP_EventCallback)(uint64_t engine, uint64_t event, void* userData);

/* The user's asynchronous-scan function: the scan id, the scan's check
 * status, a result handle valid only during the call (readable with the
 * ZEP_GetResult* functions; ZEP_DestroyCheckResult refuses it) and the user
 * data given to ZEP_ScanMessageAsync. It runs on a thread of the library;
 * a held scan (ZEP_CHECK_STATUS_QUARANTINED) comes a second time with its
 * final status. */
typedef void (*ZEP_AsyncScanCallback)(uint64_t scanId, int32_t status, uint64_t result, void* userData);

/* --- engine life cycle --------------------------------------------------- */

/* Creates the engine on a working folder and an update folder. apiVersion
 * must be ZEP_API_VERSION. The update folder (where the bases go) must
 * exist and be a folder: otherwise ZEP_E_FAILED, and the library's log
 * names it. The working folder is made when missing. A NULL engine pointer,
 * another apiVersion, or a NULL or empty folder give ZEP_E_BAD_PARAMETER; a
 * second engine while one is alive gives ZEP_E_ALREADY_INITIALIZED; a
 * module that cannot be loaded from the folder of libzepsdk.so gives
 * ZEP_E_FAILED. */
ZEPSDK_API int32_t ZEP_CreateEngine(uint64_t* engine, int32_t apiVersion, const char* workingDir,
                                    const char* updateDir);
/* Ends the engine. An in-process start or an update of it in progress
 * (ZEP_InitializeInprocMode or ZEP_Update on another thread, or an
 * automatic run) is waited for; its waits for other processes, and an
 * update's download, end at once (the start or ZEP_Update then answers
 * ZEP_E_CANCELED). Its load of new
 * bases, which cannot be cut short, is waited for up to 5 seconds: a load
 * that lasts longer (a hung one) leaves the engine as it is, and the call
 * answers ZEP_E_TIMEOUT; the host then ends the process. It may return
 * from main or call exit(): once the library's exit handler has judged the
 * load (a load that hangs in the system's loading of a library would
 * otherwise keep exit() waiting for good, and a slow one for as long as it
 * lasts), that handler ends the process within seconds with the status
 * given, its stdio streams flushed; exit handlers the host registered
 * before its first start or update of an engine (ZEP_InitializeInprocMode,
 * ZEP_Update, an automatic update) and the host's static destructors may
 * then not run. So ends any exit while a load of this process is under
 * way. quick_exit() works as well; _exit() ends at once, past every
 * handler. An end from a thread of the host's own (exit() or quick_exit())
 * counts nothing against those bases before the bound of a hang, and one
 * ended start of them past it; _exit() counts one ended start (see
 * ZEP_Update).
 * A host may end in order (a return from main, exit()) while other threads
 * of its own are still in calls into the library, its engines destroyed or
 * not: the library's process-wide tables and locks are never torn down, so
 * those calls go on until the process ends, and never crash it. */
ZEPSDK_API int32_t ZEP_DestroyEngine(uint64_t engine);
/* Builds the scanning components (anti-spam engine from the bases, and the
 * checks the options ask for) so that the engine can scan in this process.
 * From then on the scan settings are frozen. Among its answers:
 *   ZEP_E_ALREADY_INITIALIZED  a second call, also one made while the first
 *                              is still under way on another thread
 *   ZEP_E_NOT_SUPPORTED        an option whose check this library does not
 *                              include
 *   ZEP_E_FAILED               no bases in the update folder (no update
 *                              installed yet) with ZEP_OPTION_ANTI_SPAM on;
 *                              with it off no bases are needed
 *   ZEP_E_FILE_NOT_FOUND       with ZEP_OPTION_ANTI_PHISHING (and
 *                              ZEP_OPTION_ANTI_SPAM) on, bases whose update
 *                              lacks the heuristic anti-phishing library
 *   ZEP_E_FAILED, ZEP_E_ACCESS_DENIED  the engine's working folder refused
 *                              a write (a full file system; any other
 *                              refusal, such as a folder left where a file
 *                              goes); the bases are kept as they are.
 *                              The compiler's Compile answering these codes
 *                              counts as such a refusal. Any other code
 *                              that came with the bases answering them (an
 *                              engine library's entry points and objects,
 *                              the calls that set up its compiler, engine
 *                              or Vortel component) refuses the bases: the
 *                              set before the last update is put back, and
 *                              when none can be, the call answers
 *                              ZEP_E_FAILED
 *   ZEP_E_ALREADY_STARTED      the bases' guard, or the gate of the
 *                              working folder (which a start holds while
 *                              it claims the folder), stayed held by
 *                              another process past the bound of a hang
 *                              (see ZEP_Update); a start that met the gate
 *                              so has written nothing that counts against
 *                              the bases. Beside another process's first
 *                              trial of the release in place the start
 *                              waits, up to that bound; beside other loads
 *                              it does not wait
 *   ZEP_E_CANCELED             ZEP_DestroyEngine began on another thread
 *                              while the start waited for another process
 *   ZEP_E_RELEASE_REFUSED      the release in place has ended the process
 *                              during two starts (see ZEP_Update) and no
 *                              earlier set can be put back (with database
 *                              backup off, none can): nothing is loaded;
 *                              the log names the release (its date as a
 *                              FILETIME and as a calendar date) and how
 *                              many starts it ended. When an earlier set can
 *                              be put back, it is, and the call goes on with
 *                              it. So when the release has not run on
 *                              these bases yet and this start cannot write
 *                              its note of it (its end would go
 *                              uncounted).
 * A working folder serves one bases folder at a time, known by what it is
 * (its device and inode), never by how its path is spelled: while a
 * process serves it from one bases folder (until its engine is destroyed),
 * a start with another answers ZEP_E_BAD_PARAMETER and touches nothing
 * there; once none serves it, a start with any bases folder takes it over.
 * Give each bases folder that runs at the same time a working folder of
 * its own.
 * The database compiled from the bases is kept in the working folder and
 * loaded only for the bases it was compiled from: a start whose bases were
 * changed or rolled back since (by any process that shares them) compiles
 * them first. The reason is in the library's log. After a failure the call
 * may be repeated. */
ZEPSDK_API int32_t ZEP_InitializeInprocMode(uint64_t engine);
/* Flags of ZEP_InitializeInprocModeEx. */
enum ZepInprocFlags {
  /* The start of a host that serves mail and makes its engine anew (to
   * read its settings again, say): it loads only bases that have run on
   * this bases folder (ZEP_DATABASE_RAN) and waits for no other process.
   * Where the bases in place are a release no process has run here, or
   * another process holds the bases' guard or is about to install, it
   * answers ZEP_E_ALREADY_STARTED at once, having tried and written
   * nothing; the call may be repeated (each look also times another
   * process's trial, which past the bound of a hang is counted and put
   * back). */
  ZEP_INPROC_RAN_BASES_ONLY = 1
};
/* ZEP_InitializeInprocMode with flags (ZepInprocFlags; 0: the same call);
 * ZEP_E_BAD_PARAMETER for a flag it does not know. */
ZEPSDK_API int32_t ZEP_InitializeInprocModeEx(uint64_t engine, uint32_t flags);
/* Release date of the bases, in seconds since 1970-01-01 00:00:00 UTC.
 * With no bases in the update folder (no update installed yet) it answers
 * ZEP_E_FAILED and leaves *databaseDate as it was; a NULL databaseDate
 * gives ZEP_E_BAD_PARAMETER. */
ZEPSDK_API int32_t ZEP_GetDatabaseDate(uint64_t engine, int64_t* databaseDate);
/* What the bases in place are to a start of a new engine on them
 * (ZEP_GetDatabaseState). */
enum ZepDatabaseState {
  /* They have run: they are the set this engine runs in process, or a
   * release a process sharing the bases has run on them. A start loads
   * them without a trial. */
  ZEP_DATABASE_RAN = 0,
  /* A release no process has run on these bases yet: another process's
   * first trial of it may be under way, or may have ended or hung there.
   * A start would be a trial of it, after waiting for another process's
   * trial to end (up to the bound of a hang: see ZEP_Update). */
  ZEP_DATABASE_NOT_RUN = 1,
  /* An update of this engine is loading new bases (or about to): its load
   * cannot be cut short, and ZEP_DestroyEngine may answer ZEP_E_TIMEOUT. */
  ZEP_DATABASE_LOADING = 2
};
/* Tells *state (a ZepDatabaseState) at once: it reads the bases' record
 * and waits for nothing, not for another process either. A host that
 * serves asks before it destroys its engine to start a new one (to read
 * its settings anew, say): unless the answer is ZEP_DATABASE_RAN, the new
 * start could leave it with nothing that scans for as long as a trial
 * lasts, and the engine it has is better kept; its automatic update loads
 * the new bases in the background. ZEP_E_BAD_PARAMETER for a NULL state;
 * ZEP_E_FAILED when no bases are in place (no update installed yet). */
ZEPSDK_API int32_t ZEP_GetDatabaseState(uint64_t engine, int32_t* state);

/* --- settings (refused with ZEP_E_ALREADY_INITIALIZED in in-process mode,
 *     except the proxy and backup functions) ------------------------------ */

ZEPSDK_API int32_t ZEP_EnableOption(uint64_t engine, int32_t option);
ZEPSDK_API int32_t ZEP_DisableOption(uint64_t engine, int32_t option);
/* ZEP_S_TRUE or ZEP_S_FALSE. */
ZEPSDK_API int32_t ZEP_IsOptionEnabled(uint64_t engine, int32_t option);
ZEPSDK_API int32_t ZEP_AddToList(uint64_t engine, int32_t listType, const char* item);
/* 0 (no limit) or at least 2000 ms. */
ZEPSDK_API int32_t ZEP_SetTimeout(uint64_t engine, uint32_t timeoutMs);
/* 0 means the default, 16. */
ZEPSDK_API int32_t ZEP_SetMaxAsyncCheckThreads(uint64_t engine, uint32_t threadCount);
/* In KiB, at most 4194303; 0 means no cloud cache. */
ZEPSDK_API int32_t ZEP_SetCloudCacheSize(uint64_t engine, uint32_t cacheSizeKb);
/* Minutes and MiB; 0 means the defaults, 40 and 100. */
ZEPSDK_API int32_t ZEP_ConfigureReputationFiltering(uint64_t engine, uint32_t messageTtlMinutes,
                                                    uint32_t storageSizeMiB);
ZEPSDK_API int32_t ZEP_SetProxySettings(uint64_t engine, const char* host, uint16_t port, const char* login,
                                        const char* password, int32_t authType);
ZEPSDK_API int32_t ZEP_SetDatabasesBackupSettings(uint64_t engine, uint16_t enable, const char* backupFolder);
/* *backupFolder points into the engine: valid until the next
 * ZEP_SetDatabasesBackupSettings or ZEP_DestroyEngine; do not free it. */
ZEPSDK_API int32_t ZEP_GetDatabasesBackupSettings(uint64_t engine, uint16_t* enable, const char** backupFolder);

/* --- updates ------------------------------------------------------------- */

/* Updates the bases at once, on the calling thread, from updateSource (an
 * update source folder, followed when it is a link; a URL fails, as this
 * build reaches no network) and, with the flag set, from the default update
 * servers; at least one of the two must be given. ZEP_S_OK when the bases changed, ZEP_S_NOTHING_TO_UPDATE
 * when not. In in-process mode, an update that finds nothing new to install
 * loads the set in place when the process runs another release (another
 * process sharing the bases installed it, or a reload was refused since),
 * and answers ZEP_S_OK. Failures:
 *   ZEP_E_BAD_PARAMETER      neither source nor flag; a source that is a file
 *   ZEP_E_FILE_NOT_FOUND     a source folder that does not exist (as
 *                            ZEP_AutoUpdate answers for it), or a base file
 *                            that the new bases list and lack
 *   ZEP_E_BASES_CORRUPTED    the update's files do not match their manifest,
 *                            or the engine finds the new bases damaged
 *   ZEP_E_ACCESS_DENIED      the update folder cannot be written; in
 *                            in-process mode also the engine's working
 *                            folder refusing a write of the reload of the
 *                            new bases (full, no access, read-only, a name
 *                            taken, no descriptors left: while they are
 *                            unpacked or compiled, the compiler's Compile
 *                            answering "access denied" or "out of space",
 *                            or while the engine's or the Vortel
 *                            component's library is copied). Then the new
 *                            bases stay installed (ZEP_GetDatabaseDate
 *                            gives their date) for the next start or
 *                            update to load, and the scans go on with the
 *                            engine and Vortel component loaded before,
 *                            both of the set before
 *   ZEP_E_NOT_SUPPORTED      from a callback that would wait for itself
 *   ZEP_E_UPDATE_FAILED      every other failure: a folder that holds no
 *                            update, no update server listed or none that
 *                            answers, new bases the engine refuses (also
 *                            when code that came with them answers
 *                            "access denied"); at once while 256 calls
 *                            already hold or wait for the bases' guard
 *                            (the most locks the library keeps at a time)
 *   ZEP_E_ALREADY_STARTED    what the update waited for did not end by
 *                            its deadline, the bound of a hang (60 s, or
 *                            ten times the longest load of a set on these
 *                            bases, at most ten minutes) from the call:
 *                            another process's loads of the set in place,
 *                            which no update replaces under them (loads
 *                            that begin while the update waits wait for
 *                            it in turn), another process's first trial
 *                            of a release (past the bound that trial
 *                            counts as an end of its release and holds
 *                            nothing back), or the bases' guard. Try
 *                            again later. The automatic update waits for
 *                            none of them: its run is put off, and its
 *                            next run tries again (until its runs have
 *                            been put off for the bound of a hang: see
 *                            ZEP_AutoUpdate)
 *   ZEP_E_CANCELED           ZEP_DestroyEngine began on another thread
 *                            while the update waited for another process
 *                            or downloaded the update
 *   ZEP_E_RELEASE_REFUSED    in-process mode: the set just installed is a
 *                            release that ended two starts (one the
 *                            update could not name before it installed
 *                            it) and the set before it cannot be put
 *                            back; the running set stays in use
 * The reason is in the library's log. The engine and Vortel component in
 * use stay after a failure (a new engine runs only together with its
 * component), and so do the bases in place but after ZEP_E_ACCESS_DENIED
 * above.
 * A process that ended during a start (or during the reload of an
 * in-process update) is settled first, by the update or start that comes
 * first in any process sharing the bases: the set it was loading is rolled
 * back while it is still in place (from the backup folder its install
 * kept the set before in), and the release it was loading
 * (known by its date and the update library's manifest of its files)
 * counts one ended start, once, in the bases' record
 * ("zepsdk_ended_starts.txt" in "updater/zepsdk6/backup" of the bases
 * folder, whichever backup folder is set). A stop asked for while a start
 * is under way (an exit from a thread of the host's, whenever it made it,
 * other than the one that loads the set) rolls the set back but counts
 * nothing, unless the load had lasted past the bound of a hang (60 s, or
 * ten times the longest load of a set on the bases). An exit from a thread
 * that runs code loaded since the load began (the set's library and its
 * threads) counts. A release that has ended two starts
 * is never loaded again by any process sharing the bases, with backup off
 * or another backup folder included (an install keeps the set before it
 * with backup off too):
 * when an update brings it once more, the update installs nothing (it
 * names the release from what it downloaded) and answers
 * ZEP_S_NOTHING_TO_UPDATE, tracing which release was skipped and why; a
 * start that finds it in place puts the set before
 * it back, or answers ZEP_E_RELEASE_REFUSED where there is none. A newer
 * release is installed as usual; a release whose start runs leaves the
 * record. A release whose set the engine refused (at a start or a reload)
 * counts as two ended starts once the set before it is put back, unless it
 * has run on these bases: no update installs it again. */
ZEPSDK_API int32_t ZEP_Update(uint64_t engine, const char* updateSource, uint8_t updateFromQMServers);
/* Flags of ZEP_UpdateEx. */
enum ZepUpdateFlags {
  /* A serving host's own update, as the automatic update runs: it waits
   * for no other process (another process's load or trial, its install,
   * the bases' guard, another update of this process) and answers
   * ZEP_E_ALREADY_STARTED at once where ZEP_Update would wait. What it
   * installs it loads in process beside the scans, as the automatic update
   * does. */
  ZEP_UPDATE_NO_WAIT = 1
};
/* ZEP_Update with flags (ZepUpdateFlags; 0: the same call);
 * ZEP_E_BAD_PARAMETER for a flag it does not know. */
ZEPSDK_API int32_t ZEP_UpdateEx(uint64_t engine, const char* updateSource, uint8_t updateFromQMServers,
                                uint32_t flags);
/* Updates the bases every updateInterval seconds (0 means 60) on the
 * scheduler's thread, from updateSource (a "http:", "https:" or "ftp:" URL,
 * or an existing folder that is not a link) and, with the flag set, from the
 * default update servers; at least one of the two must be given. Needs
 * in-process mode. Each run reports to the event callback:
 * ZEP_EVENT_DATABASES_UPDATED, ZEP_EVENT_NOTHING_TO_UPDATE or
 * ZEP_EVENT_DATABASES_UPDATE_FAILED with the reason; the schedule goes on
 * after a failure. A run that another process sharing the bases keeps from
 * them (its load, or the bases' guard busy) is put off, not failed: it
 * reports nothing (the trace log says so at level 700) and the next run
 * tries again. Once runs have been put off for longer than the bound of a
 * hang (from the first since the last run that got in), a run waits for
 * the other processes as ZEP_Update does, up to one deadline; one kept out
 * even so reports ZEP_EVENT_DATABASES_UPDATE_FAILED ("The bases have been
 * kept busy by other processes for <n> s: ..."), once until a run gets in
 * again. A run that ZEP_DestroyEngine ends reports nothing either. A
 * second call replaces the schedule once a run in progress has ended (one
 * that waits, by its deadline); ZEP_DestroyEngine ends it. The call itself
 * answers, and the schedule in force then stays:
 *   ZEP_E_BAD_PARAMETER      neither source nor flag; a source that is a file
 *                            or a link (ZEP_Update follows a link); an
 *                            interval above 4294967 seconds
 *   ZEP_E_FILE_NOT_FOUND     a source folder that does not exist (as
 *                            ZEP_Update answers for it)
 *   ZEP_E_NOT_INITIALIZED    before ZEP_InitializeInprocMode
 *   ZEP_E_NOT_SUPPORTED      from a callback that would wait for itself
 *   ZEP_E_FAILED             the library's scheduler refuses the task (or
 *                            the code of its refusal)
 * A folder that holds no update is accepted here; its runs fail. */
ZEPSDK_API int32_t ZEP_AutoUpdate(uint64_t engine, uint32_t updateInterval, const char* updateSource,
                                  uint8_t updateFromQMServers);

/* --- scans and results ---------------------------------------------------- */

/* Scans a message on the calling thread under the engine's time-out and
 * returns its check status (ZepCheckStatus), never an error code. With a
 * non-NULL result pointer the check result is kept under a new handle,
 * which the caller frees with ZEP_DestroyCheckResult; several threads may
 * scan at once. */
ZEPSDK_API int32_t ZEP_ScanMessage(uint64_t engine, uint64_t message, uint64_t* result);
/* The result's error code (ZEP_S_OK for a scan that was done), or
 * ZEP_E_BAD_PARAMETER for an unknown handle. */
ZEPSDK_API int32_t ZEP_GetResultError(uint64_t result);
/* 0..65535 (0..100 for the library's own verdicts), or 0xFFFFFFFF for an
 * unknown handle or a result with an error. */
ZEPSDK_API uint32_t ZEP_GetResultRating(uint64_t result);
/* The detection method, valid until the result is destroyed; NULL for an
 * unknown handle or a result with an error. */
ZEPSDK_API const char* ZEP_GetResultMethod(uint64_t result);
/* The service header lines ("Name: value") the mail application may add:
 * *count of them in the returned array, valid until the result is
 * destroyed (a result without headers gives 0 and a non-NULL array). NULL
 * with *count 0 for an unknown handle or a result with an error; NULL at
 * once for a NULL count. */
ZEPSDK_API const char* const* ZEP_GetResultServiceHeaders(uint64_t result, uint64_t* count);
/* ZEP_E_BAD_PARAMETER for an unknown handle (also a second time). */
ZEPSDK_API int32_t ZEP_DestroyCheckResult(uint64_t result);

/* Schedules a scan on the engine's pool; the callback gets its result. The
 * scan id is written when scanId is not NULL (the callback may run before
 * this call returns). A full queue gives ZEP_E_SCANNING_QUEUE_FULL. The
 * message may be destroyed at once; the scan keeps it until it ends. */
ZEPSDK_API int32_t ZEP_ScanMessageAsync(uint64_t engine, uint64_t message, ZEP_AsyncScanCallback callback,
                                        uint64_t* scanId, void* userData);
/* Waits until the scan's callback has been called for the last time (for a
 * held scan: after its re-scan). ZEP_E_BAD_PARAMETER for a scan id that is
 * no longer registered. These four functions do not hold the API lock while
 * they wait; ZEP_DestroyEngine ends their waits. */
ZEPSDK_API int32_t ZEP_WaitAsyncScan(uint64_t scanId);
/* A queued scan never runs and gets no callback; a running one is waited
 * for; a held one is dropped with its file and gets no second callback (one
 * being re-scanned is waited for). */
ZEPSDK_API int32_t ZEP_CancelAsyncScan(uint64_t scanId);
ZEPSDK_API int32_t ZEP_WaitAllAsyncScans(uint64_t engine);
ZEPSDK_API int32_t ZEP_CancelAllAsyncScans(uint64_t engine);

/* --- IP reputation -------------------------------------------------------- */

/* The cloud reputation of one sending IPv4 address, outside any scan. ip
 * is a NUL-terminated dotted quad ("192.0.2.1") and nothing else: an IPv6
 * address, a name or text around the address is refused (ERROR with
 * ZEP_E_BAD_PARAMETER). Returns a check status (ZepCheckStatus), never an
 * error code. SPAM comes with rating 100, the method "IP reputation" and
 * the header "spam ip-address"; a check that could not be done is ERROR
 * with its code in the result: ZEP_E_BAD_PARAMETER for a NULL or refused
 * address,
 * ZEP_E_SERVICE_DISABLED when the options ZEP_OPTION_CLOUD or
 * ZEP_OPTION_IP_REPUTATION are off, ZEP_E_NOT_INITIALIZED before
 * ZEP_InitializeInprocMode, ZEP_E_TIMEOUT when the reputation service does
 * not answer in time. With a non-NULL result pointer the result is kept
 * under a new handle, freed with ZEP_DestroyCheckResult. Several threads may
 * check at once. */
ZEPSDK_API int32_t ZEP_CheckIpReputation(uint64_t engine, const char* ip, uint64_t* result);

/* --- events -------------------------------------------------------------- */

/* A null callback switches the events off. */
ZEPSDK_API int32_t ZEP_SetEventCallback(uint64_t engine, ZEP_EventCallback callback, void* userData);
/* Valid only inside the callback; an unknown handle gives 0, 0 and NULL. */
ZEPSDK_API int32_t ZEP_GetEventSeverity(uint64_t event);
ZEPSDK_API int32_t ZEP_GetEventCode(uint64_t event);
ZEPSDK_API const char* ZEP_GetEventMessage(uint64_t event);

/* --- messages (no engine needed; only the message table's lock) ---------- */

/* Copies size bytes of a raw Internet message (header and body); data must
 * not be NULL, a size of 0 is accepted. The caller may free its buffer at
 * once. */
ZEPSDK_API int32_t ZEP_PrepareMessage(uint64_t* message, const void* data, uint64_t size);
/* A message kept in a file, with an optional SMTP session transcript
 * (smtpDataPath may be NULL). Both must name files: ZEP_E_FILE_NOT_FOUND for
 * a path that cannot be found, ZEP_E_BAD_PARAMETER for a folder. The files
 * are read anew at every scan. */
ZEPSDK_API int32_t ZEP_PrepareFile(uint64_t* message, const char* messagePath, const char* smtpDataPath);
/* A scan still running keeps the message until it ends. */
ZEPSDK_API int32_t ZEP_DestroyMessage(uint64_t message);
/* The envelope setters are refused with ZEP_E_ALREADY_STARTED while a scan
 * holds the message. addr: 4 (IPv4) or 16 (IPv6) bytes in network order. */
ZEPSDK_API int32_t ZEP_MessageSetIp4Address(uint64_t message, const uint8_t* addr);
ZEPSDK_API int32_t ZEP_MessageSetIp6Address(uint64_t message, const uint8_t* addr);
/* Texts must not be NULL or empty; they are copied byte for byte. */
ZEPSDK_API int32_t ZEP_MessageSetClientName(uint64_t message, const char* clientName);
ZEPSDK_API int32_t ZEP_MessageSetHeloName(uint64_t message, const char* heloName);
ZEPSDK_API int32_t ZEP_MessageSetMailFrom(uint64_t message, const char* mailFrom);
/* Adds one recipient per call, in order; duplicates are kept. */
ZEPSDK_API int32_t ZEP_MessageAddRecipient(uint64_t message, const char* recipient);

#ifdef __cplusplus
}
#endif

#endif
