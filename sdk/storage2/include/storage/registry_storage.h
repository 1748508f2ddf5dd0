// The registry storage: a key of the settings registry as an IStorage node;
// subkeys are child nodes, registry values are values.
//
// Contract
// - Paths start with a root name ("hklm"/"HKEY_LOCAL_MACHINE", "hkcu", "hkcr",
//   "hku", "hkpd", "hkcc", "hkdd" and their long forms), matched in that order
//   as a case-insensitive prefix; one leading "\" and one "\" after the root
//   name are skipped. An unknown root gives 0x80000046.
// - Access flags: bit 0 the 64-bit view, bit 1 the 32-bit view, bits 2..6
//   query, set, create subkey, enumerate, notify. Modes: 0 gives 0x7C, 1 0x7D,
//   2 0x7E, any other no access bits. Child nodes open with their parent's
//   flags.
// - Codes: a missing key 0x80010103 (also a missing value on delete or on
//   type detection); a missing value on a typed read 0x80010102; null or
//   empty names, null out pointers, zero capacities 0x80000072; GetValueAt
//   whose name cannot be read 0x8000004B; converter failures 0x8000004B on
//   writing, Windows error 13 on reading; other registry errors through the
//   Windows-error table (234 gives 0x80000044, 259 0x80010100).
// - Writing and reading follow the value kinds: numbers as REG_DWORD or
//   REG_QWORD, doubles as 8 binary bytes, strings as REG_SZ, byte ranges and
//   vectors as REG_BINARY; an empty value removes the value (SetValue) or
//   lets the stored type choose the kind (GetValue).
// - Open failures other than a missing key, and each failing step of a
//   recursive removal, are traced at level 300.
// - No lock of its own; one object is used by one thread at a time. No
//   exception leaves a call.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/storage.h>

namespace storage {

inline constexpr yra::clsid_t kClsidRegistryStorageFactory = 0x0707FE14u;
inline constexpr yra::clsid_t kClsidRegistryStorageFactory2 = 0x6DF6C1D8u;
inline constexpr yra::iid_t kIidRegistryStorageFactory = 0x0707FE14u;
inline constexpr yra::iid_t kIidRegistryStorageFactory2 = 0x65507D11u;
inline constexpr yra::iid_t kIidRegistryStorageFactory3 = 0x7000CE82u;

inline constexpr std::uint32_t kRegistryView64 = 0x01;
inline constexpr std::uint32_t kRegistryView32 = 0x02;
inline constexpr std::uint32_t kRegistryQuery = 0x04;
inline constexpr std::uint32_t kRegistrySet = 0x08;
inline constexpr std::uint32_t kRegistryCreate = 0x10;
inline constexpr std::uint32_t kRegistryEnumerate = 0x20;
inline constexpr std::uint32_t kRegistryNotify = 0x40;

struct IRegistryStorageFactory : yra::IObject {
  static constexpr yra::iid_t kIid = kIidRegistryStorageFactory;
  virtual yra::result_t Open(const char* path, yra::IStorage** out, bool create) = 0;
  virtual yra::result_t OpenWithMode(const char* path, const std::uint8_t* mode, bool create,
                                     yra::IStorage** out) = 0;
  virtual yra::result_t OpenWithFlags(const char* path, const std::uint32_t* flags, bool create,
                                      yra::IStorage** out) = 0;

 protected:
  ~IRegistryStorageFactory() = default;
};

// The class object, made through the locator's allocator (iid 0 or one of
// the three factory ids).
yra::result_t CreateRegistryStorageFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;

// The Windows access mask of a flags word.
std::uint32_t RegistryAccessMask(std::uint32_t flags) noexcept;

}  // namespace storage
