// The registry storage over the platform's settings registry.
#include <storage/registry_storage.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <platform/registry.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>
#include <yra/text.h>
#include <yra/trace_stream.h>

#include "queried_object.h"

namespace storage {

namespace reg = platform::registry;
using yra::IStorage;
using yra::result_t;
using yra::StorageValue;

namespace {

constexpr const char* kSourceFile = "source\\registry_storage";
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorInvalidAccess = 12;  // a stored type the typed read cannot take
constexpr std::uint32_t kErrorInvalidName = 123;

// An argument check that failed.
struct CheckFailed {
  int line;
};
#define REGS_CHECK(cond)             \
  do {                               \
    if (!(cond)) throw CheckFailed{__LINE__}; \
  } while (0)

struct Root {
  const char* name;
  reg::HKEY key;
};
// Each root has a short and a long name. OpenPath takes the first entry that the path starts with,
// so a name that is the beginning of another one would have to stand after it.
constexpr Root kRoots[] = {
    {"hklm", reg::kHkeyLocalMachine},     {"HKEY_LOCAL_MACHINE", reg::kHkeyLocalMachine},
    {"hkcu", reg::kHkeyCurrentUser},      {"HKEY_CURRENT_USER", reg::kHkeyCurrentUser},
    {"hkcr", reg::kHkeyClassesRoot},      {"HKEY_CLASSES_ROOT", reg::kHkeyClassesRoot},
    {"hku", reg::kHkeyUsers},             {"HKEY_USERS", reg::kHkeyUsers},
    {"hkpd", reg::kHkeyPerformanceData},  {"HKEY_PERFORMANCE_DATA", reg::kHkeyPerformanceData},
    {"hkcc", reg::kHkeyCurrentConfig},    {"HKEY_CURRENT_CONFIG", reg::kHkeyCurrentConfig},
    {"hkdd", reg::kHkeyDynData},          {"HKEY_DYN_DATA", reg::kHkeyDynData},
};

// Folds ASCII letters and nothing else. It does not look at what follows the prefix in the text. A
// text shorter than the prefix ends in a zero that differs from the prefix character, so the loop
// stops before it reads past the end.
bool PrefixNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text) {
    char a = *text;
    char b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// A missing key or value of a structural call; every other number through
// the framework's table.
result_t KeyResult(std::uint32_t error) {
  if (error == reg::kFileNotFound) return yra::kPlatformPathNotFound;
  return error == 0 ? yra::kOk : yra::ResultFromWin32Error(error);
}
// Typed reads: the framework's table (a missing value is 0x80010102).
result_t ReadResult(std::uint32_t error) { return error == 0 ? yra::kOk : yra::ResultFromWin32Error(error); }

result_t ToWide(const char* name, yra::string16_t* out) {
  // A null name is converted like an empty one.
  const char* n = name ? name : "";
  if (yra::Failed(yra::text::MultiByteRangeToWide(n, n + std::strlen(n), *out))) return yra::kPlatformInvalidPathName;
  return yra::kOk;
}

// Copies instead of casting, since the bytes need not be aligned for T. The caller must provide at
// least sizeof(T) readable bytes.
template <class T>
T Low(const std::uint8_t* bytes) {
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

}  // namespace

// Translates the storage flags into the access mask for opening, creating and deleting keys. The
// two view flags choose the registry view; the others grant rights. Flags of 0 give a mask of 0.
std::uint32_t RegistryAccessMask(std::uint32_t flags) noexcept {
  std::uint32_t mask = 0;
  if (flags & kRegistryView64) mask |= reg::kKeyWow64_64Key;
  if (flags & kRegistryView32) mask |= reg::kKeyWow64_32Key;
  // The five rights share the bit 0x20000, so query together with set gives 0x20003.
  if (flags & kRegistryQuery) mask |= 0x20001;
  if (flags & kRegistrySet) mask |= 0x20002;
  if (flags & kRegistryCreate) mask |= 0x20004;
  if (flags & kRegistryEnumerate) mask |= 0x20008;
  if (flags & kRegistryNotify) mask |= 0x20010;
  return mask;
}

namespace {

// A storage node over one open registry key: subkeys are its child nodes, registry values its
// values. Each child is an object with a key handle of its own and the flags of its parent, so it
// does not depend on the parent staying alive. The object is of use after OpenPath has succeeded.
class RegistryStorageImpl : public IStorage {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  using Object = yra::Object<RegistryStorageImpl, yra::LocatorObjectFactory>;

  explicit RegistryStorageImpl(yra::IServiceLocator* locator) : services_(locator) {}
  ~RegistryStorageImpl() {
    if (key_) reg::CloseKey(key_);
  }
  RegistryStorageImpl(const RegistryStorageImpl&) = delete;
  RegistryStorageImpl& operator=(const RegistryStorageImpl&) = delete;

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == yra::kIidStorage) return static_cast<IStorage*>(this);
    return nullptr;
  }

  // Gives an object without a key; the caller has to call OpenPath and release the object if that
  // fails.
  static result_t Make(yra::IServiceLocator* locator, Object** out) {
    return yra::LocatorObjectFactory::Create<RegistryStorageImpl>(locator, out, locator);
  }

  // Opens `path` below `parent`, or from a root name when `parent` is 0.
  result_t OpenPath(reg::HKEY parent, const char* path, std::uint32_t flags, bool create) {
    if (path == nullptr) return yra::kInvalidArgument;
    const char* rest = path;
    reg::HKEY base = parent;
    // One leading backslash is dropped, for child names as well as for full paths.
    if (*rest == '\\') ++rest;
    if (parent == 0) {
      const Root* root = nullptr;
      for (const Root& r : kRoots) {
        if (PrefixNoCase(rest, r.name)) {
          root = &r;
          break;
        }
      }
      if (root == nullptr) return yra::kInvalidArgument;
      base = root->key;
      // Steps over the root name and one separator, so "HKLM\Software\App" leaves "Software\App"
      // to be opened below the root key. A bare "hklm" leaves an empty path.
      rest += std::strlen(root->name);
      if (*rest == '\\') ++rest;
    }
    // The old key is closed after the path has been accepted, so a bad argument leaves the object
    // as it was. If the open below fails, the object has no key.
    if (key_) {
      reg::CloseKey(key_);
      key_ = 0;
    }
    const std::uint32_t mask = RegistryAccessMask(flags);
    reg::HKEY key = 0;
    std::uint32_t error = reg::OpenKey(base, rest, mask, &key);
    bool created = false;
    // Creation is tried for a missing key alone; another error, such as denied access, is not
    // covered up by it.
    if (error == reg::kFileNotFound && create) {
      created = true;
      error = reg::CreateKey(base, rest, mask, &key, nullptr);
    }
    if (error == 0) {
      key_ = key;
      // GetName later returns this text: the whole path below the root or parent, not its last
      // part.
      name_ = rest;
      // OpenChild passes these flags on, so a subtree keeps the access and the registry view it
      // was opened with.
      flags_ = flags;
      return yra::kOk;
    }
    // A missing key in a plain open is an ordinary answer and is not traced. The other failures
    // are, including a failed creation.
    if (!(error == reg::kFileNotFound && !created)) {
      if (services_.tracer) {
        yra::TraceRecord record(services_.tracer, yra::kTraceError);
        if (record) {
          yra::TraceStream s(record);
          s << "regs\t" << (created ? "cannot create registry key: " : "cannot open registry key: ");
          s.WriteUnsigned(error);
          s.Commit();
        }
      }
    }
    return KeyResult(error);
  }

  // --- IStorage ----------------------------------------------------------

  result_t CreateNode(const char* name, IStorage** child) override { return OpenChild(name, child, true); }

  result_t GetNode(const char* name, IStorage** child) override { return OpenChild(name, child, false); }

  result_t GetNode(std::uint32_t index, IStorage** child) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(child != nullptr);
      // Registry key names have at most 255 characters, so the name and its terminator fit.
      char name[256];
      std::uint32_t length = sizeof(name);
      const std::uint32_t error = reg::EnumKey(key_, index, name, &length);
      if (error) return KeyResult(error);
      // Opening goes through the name, so the child knows its name just as if it had been asked
      // for by it.
      return OpenChild(name, child, false);
    });
  }

  // Deletes a whole subtree, depth first, because the platform call refuses a key that still has
  // subkeys. A failure on the way stops the work, and what was deleted until then stays deleted.
  result_t RemoveNode(const char* name) override {
    return Guard([&]() -> result_t {
      IStorage* child = nullptr;
      result_t r = GetNode(name, &child);
      if (yra::Failed(r)) return Traced(__LINE__, "this->GetNode(name, childNode.Ref())", r);
      std::uint32_t count = 0;
      r = child->GetNodesCount(&count);
      if (yra::Failed(r)) {
        child->Release();
        return Traced(__LINE__, "childNode->GetNodesCount(childChildNodesCount)", r);
      }
      // Index 0 in each round: every removal moves the next subkey to the front. The count was
      // taken before the first removal.
      for (std::uint32_t i = 0; i < count; ++i) {
        IStorage* grandChild = nullptr;
        r = child->GetNode(0u, &grandChild);
        if (yra::Failed(r)) {
          child->Release();
          return Traced(__LINE__, "childNode->GetNode(0u, childChildNode.Ref())", r);
        }
        char nodeName[256];
        std::uint32_t nodeNameSize = sizeof(nodeName);
        r = grandChild->GetName(nodeName, &nodeNameSize);
        // The name is copied out first, so this handle can be closed before the recursive call
        // deletes the key.
        grandChild->Release();
        if (yra::Failed(r)) {
          child->Release();
          return Traced(__LINE__, "childChildNode->GetName(nodeName, nodeNameSize)", r);
        }
        r = child->RemoveNode(nodeName);
        if (yra::Failed(r)) {
          child->Release();
          return Traced(__LINE__, "childNode->RemoveNode(nodeName)", r);
        }
      }
      // The handle of the key itself is closed before the deletion, since Windows keeps a deleted
      // key until its last handle is closed.
      child->Release();
      REGS_CHECK(name != nullptr);
      // The mask carries the view flags, so the key is deleted in the view it was opened in.
      const std::uint32_t error = reg::DeleteKey(key_, name, RegistryAccessMask(flags_));
      return KeyResult(error);
    });
  }

  result_t GetName(char* buffer, std::uint32_t* size) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(size != nullptr);
      return yra::CopyNodeName(name_.data(), static_cast<std::uint32_t>(name_.size()), buffer, size);
    });
  }

  result_t GetNodesCount(std::uint32_t* count) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(count != nullptr);
      return KeyResult(reg::QueryInfoKey(key_, count, nullptr));
    });
  }

  // With a null buffer it reports the size needed, terminator included; with a buffer it reports
  // the length without it. For a subkey "abc" the two calls give 4 and then 3.
  result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(size != nullptr);
      if (buffer == nullptr) {
        char name[256];
        std::uint32_t length = sizeof(name);
        const std::uint32_t error = reg::EnumKey(key_, index, name, &length);
        if (error) return KeyResult(error);
        *size = length + 1;
        return yra::kOk;
      }
      // A buffer of size 0 fails the check, which Guard turns into kUnknownException.
      REGS_CHECK(*size != 0);
      std::uint32_t length = *size;
      const std::uint32_t error = reg::EnumKey(key_, index, buffer, &length);
      if (error) return KeyResult(error);
      *size = length;
      return yra::kOk;
    });
  }

  result_t GetValuesCount(std::uint32_t* count) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(count != nullptr);
      return KeyResult(reg::QueryInfoKey(key_, nullptr, count));
    });
  }

  // Follows the size rules of GetNodeName, but a value name may be longer than 255 characters, so
  // the size query has to search for a large enough buffer.
  result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(size != nullptr);
      if (buffer != nullptr) {
        REGS_CHECK(*size != 0);
        std::uint32_t length = *size;
        const std::uint32_t error = reg::EnumValue(key_, index, buffer, &length, nullptr, nullptr, nullptr);
        if (error) return KeyResult(error);
        *size = length;
        return yra::kOk;
      }
      // Tries 15, 30, 60 and so on up to 30720; the next doubling is cut to 32767. That is the
      // last try: if it is still too small, the loop ends with kBufferTooSmall.
      for (std::uint32_t capacity = 15;; capacity *= 2) {
        if (capacity > 0x7FFF) capacity = 0x7FFF;
        std::vector<char> name(capacity);
        std::uint32_t length = capacity;
        const std::uint32_t error = reg::EnumValue(key_, index, name.data(), &length, nullptr, nullptr, nullptr);
        if (error == 0) {
          *size = length + 1;
          return yra::kOk;
        }
        // An error other than a short buffer would not go away with more room, so it ends the
        // search.
        if (error != reg::kMoreData) return KeyResult(error);
        if (capacity == 0x7FFF) return yra::kBufferTooSmall;
      }
    });
  }

  result_t SetValue(const char* name, const StorageValue* value, yra::ValueTextConverter* converter) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(value != nullptr);
      return Write(name, *value, converter);
    });
  }

  // Finds the name and reads by it. A failure to get the name, also one of 256 or more characters,
  // comes back as kUnspecifiedError and not with its own code.
  result_t GetValueAt(std::uint32_t index, StorageValue* value, yra::ValueTextConverter* converter) override {
    return Guard([&]() -> result_t {
      char name[256];
      std::uint32_t size = sizeof(name);
      if (GetValueName(index, name, &size) != 0) return yra::kUnspecifiedError;
      return GetValue(name, value, converter);
    });
  }

  result_t GetValue(const char* name, StorageValue* value, yra::ValueTextConverter* converter) override {
    return Guard([&]() -> result_t {
      REGS_CHECK(name != nullptr);
      REGS_CHECK(value != nullptr);
      // A tag made of the reference flag alone says where to put the value but not of which kind
      // it is.
      REGS_CHECK(value->tag() != StorageValue::kRefFlag);
      // An empty value asks for type detection, and a converter passed along is then not used.
      // Otherwise the converter goes before the typed read.
      if (value->tag() == 0) return Detect(name, value);
      if (converter != nullptr) return ReadWithConverter(name, value, converter);
      return Read(name, value);
    });
  }

  // Nothing is held back here: SetValue hands each value to the registry at once.
  result_t Flush() override { return yra::kOk; }

 private:
  template <class F>
  result_t Guard(F&& f) noexcept {
    // Turns exceptions into result codes for the interface methods. A failed REGS_CHECK becomes
    // kUnknownException, and its line is not passed on. The calls may nest: the inner Guard has
    // already made a code of its own exceptions.
    try {
      return f();
    } catch (const CheckFailed&) {
      return yra::kUnknownException;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t OpenChild(const char* name, IStorage** child, bool create) {
    return Guard([&]() -> result_t {
      REGS_CHECK(child != nullptr);
      REGS_CHECK(name != nullptr);
      // Creating needs a real name; a plain open accepts an empty one.
      if (create) REGS_CHECK(*name != 0);
      Object* opened = nullptr;
      result_t r = Make(services_.locator, &opened);
      if (yra::Failed(r)) return r;
      r = opened->OpenPath(key_, name, flags_, create);
      // The release destroys the new object, and the caller's pointer stays unwritten.
      if (yra::Failed(r)) {
        opened->Release();
        return r;
      }
      *child = opened;
      return yra::kOk;
    });
  }

  // Returns the code it was given, so a failing step can be traced and returned in one statement.
  // Without a tracer, or when the record is not wanted, it does just that.
  result_t Traced(int line, const char* expression, result_t r) {
    if (services_.tracer) {
      yra::TraceRecord record(services_.tracer, yra::kTraceError);
      if (record) {
        yra::TraceStream s(record);
        s.WriteCheckFailure({kSourceFile, line, "YRA_SUCCEEDED(_result)", expression});
        s.WriteResultCode(r);
        s.Commit();
      }
    }
    return r;
  }

  // Returns the platform's error number, not a result code, so callers have to convert it. The
  // size is in bytes and for strings includes the terminator.
  std::uint32_t SetRaw(const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
    return reg::SetValue(key_, name, type, static_cast<const std::uint8_t*>(data), size);
  }

  result_t Write(const char* name, const StorageValue& value, yra::ValueTextConverter* converter) {
    // Writing an empty value deletes the stored one. If there was none, the caller gets
    // kPlatformPathNotFound.
    if (value.tag() == 0) return KeyResult(reg::DeleteValue(key_, name));
    if (converter != nullptr) {
      // Most texts should not need the heap: the stack buffer is tried first, and a
      // kBufferTooSmall answer leaves the needed size in the variable for one second try.
      char local[255];
      std::uint32_t size = sizeof(local);
      result_t r = converter->ToText(&value, local, &size);
      char* text = local;
      void* block = nullptr;
      if (r == yra::kBufferTooSmall) {
        // Without an allocator the block stays null, and a long text ends in kUnspecifiedError.
        block = services_.allocator ? services_.allocator->Allocate(size) : nullptr;
        if (block == nullptr) return yra::kUnspecifiedError;
        text = static_cast<char*>(block);
        r = converter->ToText(&value, text, &size);
      }
      std::uint32_t error = 0;
      if (r == 0) error = SetRaw(name, reg::kRegSz, text, size);
      // The block is freed before the results are looked at, so no return below leaks it.
      if (block) services_.allocator->Free(block);
      if (r != 0) return yra::kUnspecifiedError;
      return KeyResult(error);
    }
    std::uint32_t error = 0;
    switch (value.kind()) {
      case StorageValue::kBool: {
        // The narrow kinds are widened into a local first, because the call reads four bytes and
        // the value itself may hold fewer.
        const std::uint32_t v = *value.Get<StorageValue::kBool>() ? 1 : 0;
        error = SetRaw(name, reg::kRegDword, &v, 4);
        break;
      }
      case StorageValue::kInt8: {
        // The sign is extended: -1 is stored as 0xFFFFFFFF, and Read cuts it back to -1.
        const std::int32_t v = *value.Get<StorageValue::kInt8>();
        error = SetRaw(name, reg::kRegDword, &v, 4);
        break;
      }
      case StorageValue::kInt16: {
        const std::int32_t v = *value.Get<StorageValue::kInt16>();
        error = SetRaw(name, reg::kRegDword, &v, 4);
        break;
      }
      case StorageValue::kUInt8: {
        const std::uint32_t v = *value.Get<StorageValue::kUInt8>();
        error = SetRaw(name, reg::kRegDword, &v, 4);
        break;
      }
      case StorageValue::kUInt16: {
        const std::uint32_t v = *value.Get<StorageValue::kUInt16>();
        error = SetRaw(name, reg::kRegDword, &v, 4);
        break;
      }
      case StorageValue::kInt32: error = SetRaw(name, reg::kRegDword, value.Get<StorageValue::kInt32>(), 4); break;
      case StorageValue::kUInt32: error = SetRaw(name, reg::kRegDword, value.Get<StorageValue::kUInt32>(), 4); break;
      case StorageValue::kInt64: error = SetRaw(name, reg::kRegQword, value.Get<StorageValue::kInt64>(), 8); break;
      case StorageValue::kUInt64: error = SetRaw(name, reg::kRegQword, value.Get<StorageValue::kUInt64>(), 8); break;
      case StorageValue::kDateTime:
        error = SetRaw(name, reg::kRegQword, value.Get<StorageValue::kDateTime>(), 8);
        break;
      // The registry has no floating-point type, so the eight bytes are stored as binary data, and
      // Read copies them back unchanged.
      case StorageValue::kDouble: error = SetRaw(name, reg::kRegBinary, value.Get<StorageValue::kDouble>(), 8); break;
      case StorageValue::kString: {
        const yra::string8_t& s = *value.Get<StorageValue::kString>();
        // The terminator is stored with the text: "ab" takes three bytes.
        error = SetRaw(name, reg::kRegSz, s.c_str(), static_cast<std::uint32_t>(s.size() + 1));
        break;
      }
      case StorageValue::kWideString: {
        // The wide call takes a wide name as well. A name that cannot be converted becomes an
        // error number, so that it leaves through the common conversion at the end.
        yra::string16_t wideName;
        if (yra::Failed(ToWide(name, &wideName))) {
          error = kErrorInvalidName;
          break;
        }
        const yra::string16_t& s = *value.Get<StorageValue::kWideString>();
        // The size counts bytes, not units: "ab" with its terminator is (2 + 1) * 2 = 6.
        error = reg::SetValueW(key_, wideName.c_str(), reg::kRegSz, reinterpret_cast<const std::uint8_t*>(s.c_str()),
                               static_cast<std::uint32_t>((s.size() + 1) * 2));
        break;
      }
      case StorageValue::kByteRange: {
        const yra::ByteRange& range = *value.Get<StorageValue::kByteRange>();
        error = SetRaw(name, reg::kRegBinary, range.begin, static_cast<std::uint32_t>(range.end - range.begin));
        break;
      }
      case StorageValue::kByteVector: {
        const yra::ByteVector& v = *value.Get<StorageValue::kByteVector>();
        error = SetRaw(name, reg::kRegBinary, v.data(), static_cast<std::uint32_t>(v.size()));
        break;
      }
      // Object kinds succeed without anything being written.
      case StorageValue::kObject:
      case StorageValue::kDescribedObject:
        return yra::kOk;
      default:
        return yra::kInvalidType;
    }
    return KeyResult(error);
  }

  // A number of up to `width` bytes; strings are parsed as decimal text.
  result_t ReadNumber(const char* name, std::size_t width, std::uint64_t* out) {
    // The zeros matter: a four-byte number read at width 8 fills the low half, and the rest has to
    // be 0.
    std::uint8_t bytes[8] = {};
    std::uint32_t type = 0;
    std::uint32_t size = static_cast<std::uint32_t>(width);
    std::uint32_t error = reg::QueryValue(key_, name, &type, bytes, &size);
    // A string seldom fits into the number's buffer: "12345" with its terminator takes six bytes.
    // The type is therefore looked at for a short buffer too, and the value is read again as text.
    if (type == reg::kRegSz && (error == 0 || error == reg::kMoreData)) {
      if (size >= 255) return ReadResult(reg::kMoreData);
      // At most 255 bytes are read into 256 zeroed ones, so the text is terminated even if the
      // stored string is not.
      char text[256] = {};
      std::uint32_t textSize = 255;
      error = reg::QueryValue(key_, name, &type, reinterpret_cast<std::uint8_t*>(text), &textSize);
      if (error) return ReadResult(error);
      // The width also sets the range of the parsed text. Negative text is accepted: "-1" gives
      // 0xFFFFFFFF at width 4, which Read turns back into -1 for the signed kinds.
      if (width == 4) {
        int v = 0;
        if (std::sscanf(text, "%d", &v) != 1) return ReadResult(kErrorInvalidData);
        *out = static_cast<std::uint32_t>(v);
      } else {
        long long v = 0;
        if (std::sscanf(text, "%lld", &v) != 1) return ReadResult(kErrorInvalidData);
        *out = static_cast<std::uint64_t>(v);
      }
      return yra::kOk;
    }
    if (error) return ReadResult(error);
    *out = Low<std::uint64_t>(bytes);
    if (width == 4) *out &= 0xFFFFFFFFu;
    return yra::kOk;
  }

  // A string value read through the narrow or the wide call, growing once.
  std::uint32_t QueryString(const char* name, const char16_t* wideName, std::vector<std::uint8_t>* data,
                            std::uint32_t* type, std::uint32_t initial) {
    // The initial size is in bytes for both calls. The vector is filled with zeros, and its size
    // is cut to the delivered bytes on success; after an error its content means nothing.
    data->assign(initial, 0);
    std::uint32_t size = initial;
    std::uint32_t error = wideName ? reg::QueryValueW(key_, wideName, type, data->data(), &size)
                                   : reg::QueryValue(key_, name, type, data->data(), &size);
    if (error == reg::kMoreData) {
      // For a value of 300 bytes and an initial size of 255, the first call reports 300 and the
      // second offers 302. If the value has grown again in between, kMoreData goes to the caller.
      data->assign(size + 2, 0);
      std::uint32_t again = size + 2;
      error = wideName ? reg::QueryValueW(key_, wideName, type, data->data(), &again)
                       : reg::QueryValue(key_, name, type, data->data(), &again);
      size = again;
    }
    if (error == 0) data->resize(size);
    return error;
  }

  // The kind already set in the value picks the read, and the stored type is converted where that
  // is possible: text to numbers, numbers to text. For the number and string kinds, the value is
  // prepared after the registry read has succeeded, so a failure leaves it as it was.
  result_t Read(const char* name, StorageValue* value) {
    switch (value->kind()) {
      case StorageValue::kBool:
      case StorageValue::kInt8:
      case StorageValue::kInt16:
      case StorageValue::kInt32:
      case StorageValue::kUInt8:
      case StorageValue::kUInt16:
      case StorageValue::kUInt32: {
        std::uint64_t n = 0;
        // Kinds of up to 32 bits share one four-byte read and are then cut to size: 300 read as
        // kUInt8 gives 44.
        const result_t r = ReadNumber(name, 4, &n);
        if (yra::Failed(r)) return r;
        const auto v = static_cast<std::uint32_t>(n);
        switch (value->kind()) {
          case StorageValue::kBool: value->PrepareRead<StorageValue::kBool>() = v != 0; break;
          case StorageValue::kInt8: value->PrepareRead<StorageValue::kInt8>() = static_cast<std::int8_t>(v); break;
          case StorageValue::kInt16: value->PrepareRead<StorageValue::kInt16>() = static_cast<std::int16_t>(v); break;
          case StorageValue::kInt32: value->PrepareRead<StorageValue::kInt32>() = static_cast<std::int32_t>(v); break;
          case StorageValue::kUInt8: value->PrepareRead<StorageValue::kUInt8>() = static_cast<std::uint8_t>(v); break;
          case StorageValue::kUInt16:
            value->PrepareRead<StorageValue::kUInt16>() = static_cast<std::uint16_t>(v);
            break;
          default: value->PrepareRead<StorageValue::kUInt32>() = v; break;
        }
        return yra::kOk;
      }
      case StorageValue::kInt64:
      case StorageValue::kUInt64:
      case StorageValue::kDateTime: {
        std::uint64_t n = 0;
        const result_t r = ReadNumber(name, 8, &n);
        if (yra::Failed(r)) return r;
        // The three kinds take the same 64 bits; just the type they are stored as differs.
        if (value->kind() == StorageValue::kInt64) {
          value->PrepareRead<StorageValue::kInt64>() = static_cast<std::int64_t>(n);
        } else if (value->kind() == StorageValue::kUInt64) {
          value->PrepareRead<StorageValue::kUInt64>() = n;
        } else {
          value->PrepareRead<StorageValue::kDateTime>() = n;
        }
        return yra::kOk;
      }
      case StorageValue::kDouble: {
        std::uint8_t bytes[8] = {};
        std::uint32_t size = 8;
        // The stored type is not asked for. Data longer than eight bytes does not fit and returns
        // the error for it.
        const std::uint32_t error = reg::QueryValue(key_, name, nullptr, bytes, &size);
        if (error) return ReadResult(error);
        std::memcpy(&value->PrepareRead<StorageValue::kDouble>(), bytes, 8);
        return yra::kOk;
      }
      case StorageValue::kString: {
        std::vector<std::uint8_t> data;
        std::uint32_t type = 0;
        const std::uint32_t error = QueryString(name, nullptr, &data, &type, 255);
        if (error) return ReadResult(error);
        yra::string8_t text;
        if (type == reg::kRegSz) {
          while (!data.empty() && data.back() == 0) data.pop_back();
          text.assign(reinterpret_cast<const char*>(data.data()), data.size());
        } else if (type == reg::kRegDword || type == reg::kRegQword) {
          char number[32];
          // Four-byte numbers are printed unsigned and eight-byte ones signed: a stored kInt32 of
          // -1 reads as "4294967295", a stored kInt64 of -1 as "-1".
          const long long v = type == reg::kRegDword ? static_cast<long long>(Low<std::uint32_t>(data.data()))
                                                     : Low<std::int64_t>(data.data());
          std::snprintf(number, sizeof(number), "%lld", v);
          text = number;
        } else {
          // Other stored types are refused here, expandable and multiple strings among them, which
          // Detect does accept.
          return ReadResult(kErrorInvalidAccess);
        }
        value->PrepareRead<StorageValue::kString>() = std::move(text);
        return yra::kOk;
      }
      case StorageValue::kWideString: {
        yra::string16_t wideName;
        if (yra::Failed(ToWide(name, &wideName))) return ReadResult(kErrorInvalidName);
        std::vector<std::uint8_t> data;
        std::uint32_t type = 0;
        // 510 bytes are 255 units of two bytes.
        const std::uint32_t error = QueryString(name, wideName.c_str(), &data, &type, 510);
        if (error) return ReadResult(error);
        yra::string16_t text;
        if (type == reg::kRegSz) {
          // An odd last byte is dropped, so seven bytes give three units. The copy into 16-bit
          // storage avoids reading units from a byte buffer.
          std::size_t units = data.size() / 2;
          std::vector<char16_t> raw(units);
          if (units) std::memcpy(raw.data(), data.data(), units * 2);
          while (units > 0 && raw[units - 1] == 0) --units;
          text.assign(raw.data(), units);
        } else if (type == reg::kRegDword || type == reg::kRegQword) {
          char number[32];
          const long long v = type == reg::kRegDword ? static_cast<long long>(Low<std::uint32_t>(data.data()))
                                                     : Low<std::int64_t>(data.data());
          std::snprintf(number, sizeof(number), "%lld", v);
          // The number consists of ASCII digits and perhaps a minus sign, so each character widens
          // directly.
          for (const char* p = number; *p; ++p) text.push_back(static_cast<char16_t>(*p));
        } else {
          return ReadResult(kErrorInvalidAccess);
        }
        value->PrepareRead<StorageValue::kWideString>() = std::move(text);
        return yra::kOk;
      }
      case StorageValue::kByteRange: {
        // The range is the caller's own memory: on entry its end marks the capacity, on success
        // the end of the data. Ten bytes read into a range of 64 leave a range of 10, so a caller
        // who reuses the memory has to set the end again.
        yra::ByteRange& range = value->PrepareRead<StorageValue::kByteRange>();
        std::uint32_t size = 0;
        std::uint32_t error = reg::QueryValue(key_, name, nullptr, nullptr, &size);
        if (error) return ReadResult(error);
        // A value that is too large is refused before anything is copied, and the range keeps its
        // bounds.
        if (size > static_cast<std::uint64_t>(range.end - range.begin)) return ReadResult(kErrorNotEnoughMemory);
        error = reg::QueryValue(key_, name, nullptr, range.begin, &size);
        if (error) return ReadResult(error);
        range.end = range.begin + size;
        return yra::kOk;
      }
      case StorageValue::kByteVector: {
        std::uint32_t size = 0;
        std::uint32_t error = reg::QueryValue(key_, name, nullptr, nullptr, &size);
        if (error) return ReadResult(error);
        yra::ByteVector& v = value->PrepareRead<StorageValue::kByteVector>();
        v.resize(size);
        // The value may change between the two calls. If it has shrunk, the vector is cut to what
        // came; if it has grown, the second call fails.
        std::uint32_t got = size;
        error = reg::QueryValue(key_, name, nullptr, v.data(), &got);
        if (error) return ReadResult(error);
        v.resize(got);
        return yra::kOk;
      }
      // Object kinds succeed here too and leave the value as it is.
      case StorageValue::kObject:
      case StorageValue::kDescribedObject:
        return yra::kOk;
      default:
        return yra::kInvalidType;
    }
  }

  // Reads what Write stores with a converter: a plain string that the converter parses. Another
  // stored type, or text the converter refuses, gives the invalid-data code.
  result_t ReadWithConverter(const char* name, StorageValue* value, yra::ValueTextConverter* converter) {
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    const std::uint32_t error = QueryString(name, nullptr, &data, &type, 254);
    if (error) return ReadResult(error);
    if (type != reg::kRegSz) return ReadResult(kErrorInvalidData);
    // The text ends at the first zero or at the end of the data, so a string without a terminator
    // is not read past its bytes.
    std::size_t length = 0;
    while (length < data.size() && data[length] != 0) ++length;
    if (converter->FromText(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(length), value) != 0) {
      return ReadResult(kErrorInvalidData);
    }
    return yra::kOk;
  }

  // Type detection: the stored type picks the kind.
  result_t Detect(const char* name, StorageValue* value) {
    yra::string16_t wideName;
    if (yra::Failed(ToWide(name, &wideName))) return ReadResult(kErrorInvalidName);
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    const std::uint32_t error = QueryString(name, wideName.c_str(), &data, &type, 254);
    // A missing value gives kPlatformPathNotFound here, unlike in the typed reads, which go
    // through ReadResult.
    if (error) return KeyResult(error);
    switch (type) {
      case reg::kRegSz:
      case reg::kRegExpandSz:
      case reg::kRegMultiSz: {
        std::size_t units = data.size() / 2;
        std::vector<char16_t> raw(units);
        if (units) std::memcpy(raw.data(), data.data(), units * 2);
        // Drops one terminator and no more, which keeps the inner zeros of a multiple string: the
        // strings "a" and "b" stay separated, and the zero after "b" remains. Read strips trailing
        // zeros in a loop instead.
        if (units > 0 && raw[units - 1] == 0) --units;
        yra::string16_t& text = value->Emplace<StorageValue::kWideString>();
        text.assign(raw.data(), units);
        return yra::kOk;
      }
      case reg::kRegBinary: {
        yra::ByteVector& v = value->Emplace<StorageValue::kByteVector>();
        v.append(data.data(), data.size());
        return yra::kOk;
      }
      // Signedness is not stored, so the kind may differ from the one written: a kInt32 comes back
      // as kUInt32, and a kUInt64 as kInt64, with the same bits.
      case reg::kRegDword: {
        std::uint8_t bytes[4] = {};
        // Data shorter than the type says is filled up with zeros, not read past its end.
        std::memcpy(bytes, data.data(), std::min<std::size_t>(4, data.size()));
        value->Emplace<StorageValue::kUInt32>() = Low<std::uint32_t>(bytes);
        return yra::kOk;
      }
      case reg::kRegQword: {
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, data.data(), std::min<std::size_t>(8, data.size()));
        value->Emplace<StorageValue::kInt64>() = Low<std::int64_t>(bytes);
        return yra::kOk;
      }
      default:
        // Types without a matching kind give an empty value and still succeed.
        value->Reset();
        return yra::kOk;
    }
  }

  yra::LocatorServices services_;
  // 0 means no open key. The object owns the handle and closes it in OpenPath or in the
  // destructor.
  reg::HKEY key_ = 0;
  std::string name_;
  // The same flags that mode 0 of the factory stands for; OpenPath replaces them when it succeeds.
  std::uint32_t flags_ = 0x7C;
};

// The three ways to open a storage form a chain: a plain open uses mode 0, a mode becomes a set of
// flags, and OpenWithFlags does the work.
class RegistryStorageFactoryImpl : public IRegistryStorageFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit RegistryStorageFactoryImpl(yra::IServiceLocator* locator) : services_(locator) {}

  result_t Open(const char* path, IStorage** out, bool create) override {
    const std::uint8_t mode = 0;
    return OpenWithMode(path, &mode, create, out);
  }
  result_t OpenWithMode(const char* path, const std::uint8_t* mode, bool create, IStorage** out) override {
    if (mode == nullptr) return yra::kUnknownException;
    std::uint32_t flags = 0;
    // Modes 1 and 2 each add one low bit to the flags of mode 0. Another mode gives no flags, and
    // so an access mask of 0.
    switch (*mode) {
      case 0: flags = 0x7C; break;
      case 1: flags = 0x7D; break;
      case 2: flags = 0x7E; break;
      default: flags = 0; break;
    }
    return OpenWithFlags(path, &flags, create, out);
  }
  result_t OpenWithFlags(const char* path, const std::uint32_t* flags, bool create, IStorage** out) override {
    // These checks come before anything is made, so there is nothing to release. They answer with
    // the same code as a failed check in the storage.
    if (flags == nullptr || out == nullptr || path == nullptr) return yra::kUnknownException;
    RegistryStorageImpl::Object* storage = nullptr;
    result_t r = RegistryStorageImpl::Make(services_.locator, &storage);
    if (yra::Failed(r)) return r;
    try {
      // Parent 0 makes OpenPath demand a root name at the start of the path. It runs outside Guard
      // here, so this call needs its own handler.
      r = storage->OpenPath(0, path, *flags, create);
    } catch (...) {
      r = yra::ResultFromCurrentException();
    }
    if (yra::Failed(r)) {
      storage->Release();
      return r;
    }
    *out = storage;
    return yra::kOk;
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    // The three ids lead to one interface pointer.
    if (iid == 0 || iid == kIidRegistryStorageFactory || iid == kIidRegistryStorageFactory2 ||
        iid == kIidRegistryStorageFactory3) {
      return static_cast<IRegistryStorageFactory*>(this);
    }
    return nullptr;
  }

 private:
  yra::LocatorServices services_;
};

}  // namespace

// The new factory survives if it knows the interface id asked for; otherwise CreateQueried
// destroys it again.
result_t CreateRegistryStorageFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateQueried<RegistryStorageFactoryImpl, yra::LocatorObjectFactory>(locator, iid, out, locator);
}

}  // namespace storage
