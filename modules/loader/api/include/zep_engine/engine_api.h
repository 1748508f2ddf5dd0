// The anti-spam engine library contract: the exports the loader calls, the
// interfaces the SDK calls (slot order is the contract) and the binary records
// that cross the boundary.
//
// Contract:
// - Exports: "yraGetObjectFactory" (required), "setParentObject" (required),
//   "yraCanUnloadModule" (optional: 0 when no object of the library lives).
//   The factory makes class 0xfadf7fc2 (engine), 0x7461fe9f (Vortel
//   component), 0xb978bffd (quarantine component) or 0xdbef1827 (the update's
//   loader object, which is the database compiler); CreateInstance with
//   interface id 0 gives the object with one reference.
// - The pointer an object answers for a holder interface equals the pointer
//   CreateInstance gave: holders give that pointer back to the loader.
// - A negative result code is a failure. Slots named ReservedNN exist only to
//   keep the slot positions; they answer 0x80000043.
// - Every out object carries one reference for the caller.
// - Records are little-endian; their sizes and offsets are fixed below.
//   Pointers inside the records belong to the caller and are valid only
//   during the call that receives them.
// - Strings and vectors inside EngineResult and MessageData are created empty
//   by the caller; the engine appends to them (using the allocator each one
//   names) and the caller destroys them. The engine fills only the method,
//   the service-header vector, and MessageData's text, URL vector, part
//   vector and first vector (which may hold what the text and the parts
//   point into); the other vectors stay empty.
// Threading: an engine, a database and a list may be used from several
// threads; a message checker serves one message at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <yra/object.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace zep_engine {

// --- records --------------------------------------------------------------

// The database to load: {path; reserved, null}.
struct DatabasePaths {
  const char16_t* database;
  const void* reserved;
};
static_assert(sizeof(DatabasePaths) == 16, "DatabasePaths layout");

struct DatabaseVersion {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
  yra::string8_t text;
};
static_assert(sizeof(yra::string8_t) == 48, "framework narrow string layout");
static_assert(sizeof(yra::string16_t) == 48, "framework wide string layout");
static_assert(offsetof(DatabaseVersion, build) == 8 && offsetof(DatabaseVersion, text) == 16 &&
                  sizeof(DatabaseVersion) == 64,
              "DatabaseVersion layout");

// One engine option: {id, on (1) / off (0)}.
struct CheckOption {
  std::uint32_t id;
  std::uint32_t on;
};
static_assert(sizeof(CheckOption) == 8, "CheckOption layout");

struct IZEPList;

// The parameter block of one check (104 bytes). The eight lists, in this
// order: black DNS, black SUR, black IP, white IP, black e-mail, white e-mail,
// black phrase, white phrase.
enum EngineListIndex : std::size_t {
  kListBlackDns = 0,
  kListBlackSur = 1,
  kListBlackIp = 2,
  kListWhiteIp = 3,
  kListBlackEmail = 4,
  kListWhiteEmail = 5,
  kListBlackPhrase = 6,
  kListWhitePhrase = 7,
  kListCount = 8,
};

struct CheckParameters {
  std::uint8_t flags[16];         // 0x00: option bytes
  std::uint32_t timeout1;         // 0x10: time-out in milliseconds
  std::uint32_t value14;          // 0x14
  std::uint32_t value18;          // 0x18
  std::uint32_t value1c;          // 0x1C
  std::uint32_t value20;          // 0x20
  std::uint32_t value24;          // 0x24
  std::uint32_t value28;          // 0x28
  std::uint32_t value2c;          // 0x2C
  std::uint8_t cloud;             // 0x30
  std::uint8_t value31;           // 0x31
  std::uint8_t pad32[2];          // 0x32
  std::uint32_t timeout2;         // 0x34
  std::uint32_t timeout3;         // 0x38
  std::uint32_t value3c;          // 0x3C
  const CheckOption* optionsBegin;  // 0x40
  const CheckOption* optionsEnd;    // 0x48
  const CheckOption* optionsLimit;  // 0x50
  void* optionsAllocator;           // 0x58
  IZEPList* const* lists;           // 0x60: kListCount list objects
};
static_assert(sizeof(CheckParameters) == 104, "CheckParameters layout");
static_assert(offsetof(CheckParameters, timeout1) == 0x10, "CheckParameters layout");
static_assert(offsetof(CheckParameters, value2c) == 0x2C, "CheckParameters layout");
static_assert(offsetof(CheckParameters, cloud) == 0x30, "CheckParameters layout");
static_assert(offsetof(CheckParameters, timeout2) == 0x34, "CheckParameters layout");
static_assert(offsetof(CheckParameters, value3c) == 0x3C, "CheckParameters layout");
static_assert(offsetof(CheckParameters, optionsBegin) == 0x40, "CheckParameters layout");
static_assert(offsetof(CheckParameters, optionsAllocator) == 0x58, "CheckParameters layout");
static_assert(offsetof(CheckParameters, lists) == 0x60, "CheckParameters layout");

// The SMTP envelope of one check (88 bytes).
struct EngineEnvelope {
  std::uint8_t addressLength;      // 0x00: 4, 16 or 0
  std::uint8_t reserved1;          // 0x01
  std::uint8_t address[16];        // 0x02: network order
  std::uint8_t reserved12[6];      // 0x12
  const char* clientName;          // 0x18
  const char* heloName;            // 0x20
  const char* mailFrom;            // 0x28
  const char* const* recipients;   // 0x30: null when there is none
  std::uint32_t recipientCount;    // 0x38
  std::uint8_t reserved3c[28];     // 0x3C
};
static_assert(sizeof(EngineEnvelope) == 88, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, address) == 0x02, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, clientName) == 0x18, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, heloName) == 0x20, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, mailFrom) == 0x28, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, recipients) == 0x30, "EngineEnvelope layout");
static_assert(offsetof(EngineEnvelope, recipientCount) == 0x38, "EngineEnvelope layout");

// The message of one check (16 bytes).
struct MessageBlock {
  const std::uint8_t* content;  // null when empty
  std::uint32_t length;         // clipped to 0xFFFFFFFF
  std::uint32_t one;            // 1
};
static_assert(sizeof(MessageBlock) == 16 && offsetof(MessageBlock, length) == 8 && offsetof(MessageBlock, one) == 12,
              "MessageBlock layout");

using StringVector = yra::vector_t<yra::string8_t>;
static_assert(sizeof(StringVector) == 32, "framework vector layout");

// Engine verdicts.
enum EngineVerdict : std::uint32_t {
  kVerdictNotSpam = 0,
  kVerdictSpam = 1,
  kVerdictProbable = 2,
  kVerdictAutoResponder = 3,
  kVerdictBlacklisted = 4,
  kVerdictTrusted = 5,
  kVerdictMassMail = 6,
};

// The verdict of one check (256 bytes).
struct EngineResult {
  std::uint32_t verdict;      // 0x00
  std::uint32_t rating;       // 0x04
  yra::string8_t method;      // 0x08
  StringVector headers;       // 0x38: service header lines
  StringVector unread58;      // 0x58
  StringVector unread78;      // 0x78
  StringVector unread98;      // 0x98
  StringVector unreadB8;      // 0xB8
  yra::vector_t<std::uint8_t> unreadD8;  // 0xD8
  std::uint8_t holdForReputation;        // 0xF8
  std::uint8_t reservedF9[7];
};
static_assert(sizeof(EngineResult) == 256, "EngineResult layout");
static_assert(offsetof(EngineResult, method) == 0x08, "EngineResult layout");
static_assert(offsetof(EngineResult, headers) == 0x38, "EngineResult layout");
static_assert(offsetof(EngineResult, unread58) == 0x58, "EngineResult layout");
static_assert(offsetof(EngineResult, unreadB8) == 0xB8, "EngineResult layout");
static_assert(offsetof(EngineResult, unreadD8) == 0xD8, "EngineResult layout");
static_assert(offsetof(EngineResult, holdForReputation) == 0xF8, "EngineResult layout");

// One element of MessageData's third vector (352 bytes): one part of the
// message as the engine split it: its bytes, its kind (0: nothing to check)
// and two texts that describe it. The content range stays valid until the
// caller destroys the record, while the checker goes on to other messages.
struct MessagePartRecord {
  const std::uint8_t* contentBegin;  // 0x00
  const std::uint8_t* contentEnd;    // 0x08
  std::int32_t kind;                 // 0x10
  std::uint32_t reserved14;          // 0x14
  yra::string8_t first;              // 0x18
  yra::string8_t second;             // 0x48
  std::uint8_t reserved78[232];      // 0x78
};
static_assert(sizeof(MessagePartRecord) == 352, "MessagePartRecord layout");
static_assert(offsetof(MessagePartRecord, kind) == 0x10, "MessagePartRecord layout");
static_assert(offsetof(MessagePartRecord, first) == 0x18, "MessagePartRecord layout");
static_assert(offsetof(MessagePartRecord, second) == 0x48, "MessagePartRecord layout");

// What the engine found in a clean message (176 bytes). The caller makes it
// value-initialised (block zero, vectors empty); the text range, when the
// engine sets it, stays valid until the caller destroys the record.
struct MessageData {
  const char* textBegin;                       // 0x00: the message text, or null
  const char* textEnd;                         // 0x08
  std::uint8_t reserved10[64];                 // 0x10
  StringVector first;                          // 0x50
  StringVector urls;                           // 0x70: http and https URLs, in order
  yra::vector_t<MessagePartRecord> parts;      // 0x90
};
static_assert(sizeof(MessageData) == 176, "MessageData layout");
static_assert(offsetof(MessageData, textEnd) == 0x08, "MessageData layout");
static_assert(offsetof(MessageData, first) == 0x50, "MessageData layout");
static_assert(offsetof(MessageData, urls) == 0x70, "MessageData layout");
static_assert(offsetof(MessageData, parts) == 0x90, "MessageData layout");

// The compiler's folders, in this order.
struct CompilePaths {
  const char16_t* updates;
  const char16_t* local;
  const char16_t* temp;
  const char16_t* database;
  const char16_t* plugins;
};
static_assert(sizeof(CompilePaths) == 40, "CompilePaths layout");

// The Vortel component's start parameters.
struct VortelStartParams {
  yra::string16_t database;
  yra::string16_t service;
  yra::string16_t plugins;
};
static_assert(sizeof(VortelStartParams) == 144, "VortelStartParams layout");

// --- interfaces -----------------------------------------------------------

struct IZEPList : yra::IObject {
  virtual yra::result_t Reserved03() = 0;
  virtual yra::result_t Reserved04() = 0;
  // The item's NUL-terminated bytes; the weight counts for DNS, SUR and
  // phrase lists and is ignored by address lists.
  virtual yra::result_t AddItem(const char* item, std::uint32_t weight = 0) = 0;  // 5

 protected:
  ~IZEPList() = default;
};

// An engine time-out.
constexpr yra::result_t kEngineTimeout = yra::MakeResult(0xA0000024);

struct IZEPMessageChecker : yra::IObject {
  virtual yra::result_t Reserved03() = 0;
  virtual yra::result_t Reserved04() = 0;
  virtual yra::result_t Reserved05() = 0;
  virtual yra::result_t Reserved06() = 0;
  virtual yra::result_t GetResult(EngineResult* result) = 0;  // 7
  virtual yra::result_t Reserved08() = 0;
  virtual yra::result_t Reserved09() = 0;
  virtual yra::result_t Reserved10() = 0;
  virtual yra::result_t GetMessageData(MessageData* data) = 0;  // 11
  virtual yra::result_t Reserved12() = 0;
  virtual yra::result_t Reserved13() = 0;
  virtual yra::result_t Check(const EngineEnvelope* envelope, const MessageBlock* message,
                              const CheckParameters* parameters) = 0;  // 14

 protected:
  ~IZEPMessageChecker() = default;
};

struct IZEPDatabase : yra::IObject {
  virtual yra::result_t Reserved03() = 0;
  virtual yra::result_t Reserved04() = 0;
  virtual yra::result_t Reserved05() = 0;
  virtual yra::result_t Reserved06() = 0;
  virtual yra::result_t Reserved07() = 0;
  virtual yra::result_t Reserved08() = 0;
  virtual yra::result_t GetDatabaseDate(std::uint64_t* seconds) = 0;                   // 9
  virtual yra::result_t CreateEmailList(std::uint32_t flags, IZEPList** out) = 0;      // 10
  virtual yra::result_t CreateIpList(std::uint32_t flags, IZEPList** out) = 0;         // 11
  virtual yra::result_t CreateDnsList(std::uint32_t flags, IZEPList** out) = 0;        // 12
  virtual yra::result_t CreatePhraseList(std::uint32_t flags, IZEPList** out) = 0;     // 13
  virtual yra::result_t Reserved14() = 0;
  virtual yra::result_t GetVersion(DatabaseVersion* version) = 0;                      // 15
  virtual yra::result_t Reserved16() = 0;
  virtual yra::result_t Reserved17() = 0;
  virtual yra::result_t CreateChecker(std::uint32_t flags, IZEPMessageChecker** out) = 0;  // 18

 protected:
  ~IZEPDatabase() = default;
};

namespace zep_engine550 {
struct IZEPEngine : yra::IObject {
  static constexpr yra::iid_t kIid = 0xA945532B;
  virtual yra::result_t SetServiceFolder(const char16_t* path) = 0;  // 3
  virtual yra::result_t Reserved04() = 0;
  virtual yra::result_t Reserved05() = 0;
  virtual yra::result_t SetLogLevel(std::uint32_t level) = 0;  // 6: 0 quiet .. 7 flood
  virtual yra::result_t Reserved07() = 0;
  virtual yra::result_t LoadDatabase(std::uint32_t flags, const DatabasePaths* paths, IZEPDatabase** out) = 0;  // 8

 protected:
  ~IZEPEngine() = default;
};
}  // namespace zep_engine550

// The older engine interfaces keep the same slots.
namespace zep_engine531 {
struct IZEPEngine : zep_engine550::IZEPEngine {
  static constexpr yra::iid_t kIid = 0x9205C099;

 protected:
  ~IZEPEngine() = default;
};
}  // namespace zep_engine531

struct IZEPEngine : zep_engine531::IZEPEngine {
  static constexpr yra::iid_t kIid = 0xEDFDEF0B;

 protected:
  ~IZEPEngine() = default;
};

// Whether a write that failed with this system error was refused by the
// working folder itself, whatever the update held: the file system is full
// or over quota; no access or read-only; a folder, file or link left where
// the write must go; no descriptors left; its device failed (EIO, which a
// remote file system may report only at the sync or the close that follows
// the writes); a remote file system lost the file written (ESTALE: the
// server replaced or removed it under the client). The write's own call,
// its sync and its close alike. An error
// that an update's own content can bring about (a name too long or invalid,
// a size past what the file system allows) or any other is not.
constexpr bool IsWorkingFolderError(int systemError) noexcept {
  switch (systemError) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ESTALE:
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

// The answer of a write into the working folders (unpacking a library into
// them, making a folder there, writing the database) that failed with this
// system error: for a refusal of the folder itself (IsWorkingFolderError)
// 0x80000062 (out of space) when the file system is full or over quota,
// 0x80000045 (access denied) otherwise; for any other error `updateFault`,
// the caller's answer for an update it cannot use. Only such refusals
// answer these two codes. Any set would fail the same way in that folder,
// so the SDK keeps the set in place for such a failure.
constexpr yra::result_t WorkingFolderWriteResult(int systemError, yra::result_t updateFault) noexcept {
  if (!IsWorkingFolderError(systemError)) return updateFault;
  return systemError == ENOSPC || systemError == EDQUOT ? yra::kOutOfSpace : yra::kAccessDenied;
}
constexpr bool IsWorkingFolderWriteResult(yra::result_t code) noexcept {
  return code == yra::kOutOfSpace || code == yra::kAccessDenied;
}

struct IZEPEngineCompiler : yra::IObject {
  static constexpr yra::iid_t kIid = 0xC96ADDA8;
  virtual yra::result_t SetServiceFolder(const char16_t* path) = 0;  // 3
  // Builds the database from the updates; *reserved is set to 1 by callers.
  // A write the working folders refuse answers WorkingFolderWriteResult.
  virtual yra::result_t Compile(std::uint32_t flags, const CompilePaths* paths, std::uint32_t* reserved) = 0;  // 4
  virtual yra::result_t SetLogLevel(std::uint32_t level) = 0;  // 5

 protected:
  ~IZEPEngineCompiler() = default;
};

namespace zep_engine554 {
struct IZEPVortel : yra::IObject {
  static constexpr yra::iid_t kIid = 0x6D5D54F9;
  virtual yra::result_t Start(const VortelStartParams* params, std::uint32_t* state) = 0;  // 3
  virtual yra::result_t Stop() = 0;                                                       // 4
  virtual yra::result_t IsRestartNeeded(std::uint8_t* needed) = 0;                        // 5
  virtual yra::result_t SetLogLevel(std::uint32_t level) = 0;                             // 6

 protected:
  ~IZEPVortel() = default;
};
}  // namespace zep_engine554

struct IZEPVortel : zep_engine554::IZEPVortel {
  static constexpr yra::iid_t kIid = 0x96CEA61B;

 protected:
  ~IZEPVortel() = default;
};

namespace quarantine {
struct IZEPQuarantine : yra::IObject {
  static constexpr yra::iid_t kIid = 0x6B4F6566;

 protected:
  ~IZEPQuarantine() = default;
};
}  // namespace quarantine

// The parent entry every engine library exports as "setParentObject".
using SetParentObjectFn = yra::result_t (*)(yra::IObject* object, yra::IObject* parent);

}  // namespace zep_engine
