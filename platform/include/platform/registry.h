// The settings registry of the host: a tree of keys holding typed values,
// with the calling conventions of the system's original registry functions.
//
// Contract
// - Every call returns a Windows error number (0 on success): 2 missing key
//   or value, 5 access denied (the handle lacks the right, or a key with
//   subkeys is to be deleted), 6 bad handle, 87 bad argument, 234 more data
//   (a buffer too small; the size needed is stored), 259 no more items (an
//   enumeration index past the end), 1018 the key of the handle was deleted.
// - Roots: the predefined handles below. Key names are case-insensitive and
//   case-preserving; a path holds several levels separated by "\" (a "/" is
//   an ordinary character of a name). Create makes every missing level.
// - Views: each root has a 64-bit and a 32-bit tree (KEY_WOW64_64KEY,
//   KEY_WOW64_32KEY). An open from a root without a view bit uses the 64-bit
//   tree; an open below a handle uses the handle's tree unless the access
//   mask names the other view, in which case the same path in the other tree
//   is used.
// - Access: a handle keeps the rights it was opened with. Querying and
//   enumerating values needs KEY_QUERY_VALUE, setting and deleting values
//   KEY_SET_VALUE, creating subkeys KEY_CREATE_SUB_KEY, enumerating subkeys
//   KEY_ENUMERATE_SUB_KEYS; the info query needs KEY_QUERY_VALUE.
// - Values: string kinds (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are kept as
//   UTF-16; the narrow ("A") calls convert UTF-8 to and from it, the wide
//   ("W") calls pass the units as they are. Any other type number is kept
//   as given with its bytes. Sizes are in bytes.
// - Size protocol: a null data buffer stores the size needed and succeeds;
//   a buffer too small gives 234 and the size needed. Name buffers count
//   characters: in, the capacity including the zero; out, the length
//   without it; too small gives 234 (the length needed is not reported).
// - Enumeration: subkeys in case-insensitive name order, values in the order
//   they were first set.
// - Deleting a key with subkeys is refused (5); handles open on a deleted
//   key (or below it) give 1018 for every call but close.
// - Persistence: SetBackingFile loads a file (missing: an empty registry)
//   and from then on every change rewrites it atomically (temporary file,
//   sync, rename). Without a backing file the registry lives in memory.
// - Test hooks: InjectError makes every later call of the given kind fail
//   with the given number until cleared; ResetForTests empties everything.
// - Threading: every call may be made from any thread; one lock guards the
//   registry. A handle may be used by several threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace platform::registry {

using HKEY = std::uintptr_t;

inline constexpr HKEY kHkeyClassesRoot = 0x80000000u;
inline constexpr HKEY kHkeyCurrentUser = 0x80000001u;
inline constexpr HKEY kHkeyLocalMachine = 0x80000002u;
inline constexpr HKEY kHkeyUsers = 0x80000003u;
inline constexpr HKEY kHkeyPerformanceData = 0x80000004u;
inline constexpr HKEY kHkeyCurrentConfig = 0x80000005u;
inline constexpr HKEY kHkeyDynData = 0x80000006u;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Access rights.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyNotify = 0x0010;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

// Error numbers of this layer.
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kKeyDeleted = 1018;

// Dispositions of CreateKey.
inline constexpr std::uint32_t kCreatedNewKey = 1;
inline constexpr std::uint32_t kOpenedExistingKey = 2;

std::uint32_t OpenKey(HKEY parent, const char* path, std::uint32_t access, HKEY* out);
// `disposition` may be null.
std::uint32_t CreateKey(HKEY parent, const char* path, std::uint32_t access, HKEY* out,
                        std::uint32_t* disposition);
std::uint32_t CloseKey(HKEY key);
// Deletes the subkey `path` below `key` (one or more levels); `access` picks
// the view as for OpenKey.
std::uint32_t DeleteKey(HKEY key, const char* path, std::uint32_t access);
std::uint32_t DeleteValue(HKEY key, const char* name);
// `nameLength`: in, the capacity in characters with the zero; out, the length.
std::uint32_t EnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameLength);
// `type`, `data`, `dataSize` may be null (data size protocol as above).
std::uint32_t EnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameLength,
                        std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize);
// Any out pointer may be null.
std::uint32_t QueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* values);
// A null or empty name is the key's unnamed value.
std::uint32_t SetValue(HKEY key, const char* name, std::uint32_t type, const std::uint8_t* data,
                       std::uint32_t size);
std::uint32_t SetValueW(HKEY key, const char16_t* name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size);
std::uint32_t QueryValue(HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size);
std::uint32_t QueryValueW(HKEY key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                          std::uint32_t* size);

// --- persistence and test hooks -----------------------------------------------

// Loads `path` (empty path: back to memory only). 0, or the Windows error of
// a failed read; a malformed file gives 13 and leaves the registry empty.
std::uint32_t SetBackingFile(const std::string& path);

enum class Call {
  kOpenKey,
  kCreateKey,
  kDeleteKey,
  kDeleteValue,
  kEnumKey,
  kEnumValue,
  kQueryInfoKey,
  kSetValue,
  kQueryValue,
  kCount
};
// 0 clears the injection for that call.
void InjectError(Call call, std::uint32_t error);
// Empties both views of every root, clears injections and the backing file.
// Open handles become invalid (6).
void ResetForTests();

}  // namespace platform::registry
