// The settings registry kept in memory, optionally saved to one file.
#include <platform/registry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <platform/file.h>
#include <platform/outside_file.h>

namespace platform::registry {
namespace {

// Keeps trees of named keys and typed values in memory, one per predefined root and view, and
// hands out numeric handles to keys. The free functions at the end forward to one process-wide
// object, whose public methods take its mutex before they touch shared state. A typical call turns
// a handle into a key, checks the handle's rights, then reads or changes the tree. String data is
// held as UTF-16 bytes and names as UTF-8, so narrow callers are converted on the way in and out.
// Changes rewrite the backing file if one is set; SetBackingFile drops the current trees first, so
// it belongs before other use.
constexpr std::size_t kRootCount = 7;
constexpr std::size_t kViewCount = 2;  // 0: 64-bit, 1: 32-bit
constexpr std::uint32_t kInvalidData = 13;
// Bounds the recursion of ReadKey, so a deeply nested file is refused instead of exhausting the
// stack. Roots are depth 0, and a key at depth 513 fails the load.
constexpr std::size_t kMaxDepth = 512;
// Far beyond any settings tree the system keeps.
constexpr std::uint64_t kLargestBackingFile = 256u << 20;
// The array has no terminating zero, so sizeof gives exactly the 8 bytes that Save writes and Load
// compares.
constexpr char kFileMagic[8] = {'Z', 'R', 'E', 'G', '0', '0', '1', '\n'};

struct Value {
  std::string name;
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// Children are owned through shared pointers while the link upwards is a plain pointer, which
// avoids an ownership cycle. A root has a null parent, and Resolve relies on that to know where to
// stop climbing.
struct Key {
  std::string name;
  Key* parent = nullptr;
  std::vector<std::shared_ptr<Key>> children;  // case-insensitive name order
  std::vector<Value> values;                   // order of first setting
  // Set when the key leaves its tree. Handles still share ownership of the object, so this flag is
  // how they learn to answer kKeyDeleted.
  bool deleted = false;
};

// What an open handle number maps to: the key, the rights granted at opening without the view
// bits, and the view whose tree the key lives in.
struct Handle {
  std::shared_ptr<Key> key;
  std::uint32_t access = 0;
  std::size_t view = 0;
};

// Folds ASCII letters only; bytes of multi-byte UTF-8 sequences pass unchanged, so names that
// differ in the case of a non-ASCII letter are different names.
unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Orders by folded bytes, and a name that is a prefix of another comes first. Folding goes to
// lower case, which puts '_' (0x5F) before letters: "Foo_" sorts before "FooA". Find and Insert
// must share this order or the binary search misses keys.
int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool IsStringType(std::uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

// UTF-8 bytes (zero bytes included) to UTF-16 units as little-endian bytes;
// a malformed sequence becomes U+FFFD.
std::vector<std::uint8_t> Utf8ToUtf16Bytes(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> out;
  // Two output bytes per input byte is the upper limit: ASCII makes one unit from one byte, and a
  // four-byte sequence makes two units from four.
  out.reserve(n * 2);
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    std::uint32_t cp = 0xFFFD;
    // A broken sequence consumes one byte only, so decoding resumes at the very next byte. A
    // truncated E2 82 at the end of the input therefore gives two U+FFFD, one for each byte.
    std::size_t len = 1;
    std::size_t need = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      need = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      need = 3;
      cp = b & 0x07;
    } else {
      cp = 0xFFFD;
    }
    if (need > 0) {
      // The last continuation byte sits at i + need and must lie inside the input before the loop
      // reads it.
      bool ok = i + need < n;
      if (ok) {
        for (std::size_t k = 1; k <= need; ++k) {
          if ((p[i + k] & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          cp = (cp << 6) | (p[i + k] & 0x3F);
        }
      }
      if (ok) {
        len = need + 1;
        // The smallest code point that needs this length, used to reject overlong forms. C0 80
        // decodes to 0, which is below 0x80, so the whole two-byte sequence becomes a single
        // U+FFFD.
        const std::uint32_t minimum = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      } else {
        cp = 0xFFFD;
      }
    }
    // Code points above the 16-bit range become a surrogate pair. For U+1F600 the remainder is
    // 0xF600, its top ten bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

// Picks the shortest encoding for the code point. U+20AC falls in the three-byte range and becomes
// E2 82 AC. Surrogates are not checked here; the caller replaces them first.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 units to UTF-8 (pairs joined; a lone surrogate becomes U+FFFD).
std::string Utf16UnitsToUtf8(const char16_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = p[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      // Reverses the split into a pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment of i skips the low half, which would otherwise be read again as a lone
      // surrogate.
      u = 0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::string Utf16BytesToUtf8(const std::vector<std::uint8_t>& bytes) {
  // Halving the size drops an odd last byte, which raw data stored through the wide call can have.
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return Utf16UnitsToUtf8(units.data(), units.size());
}

std::string WideName(const char16_t* name) {
  // A null name becomes the empty name, just as the narrow entry points treat it, so both reach
  // the same value.
  if (name == nullptr) return std::string();
  std::size_t n = 0;
  while (name[n] != 0) ++n;
  return Utf16UnitsToUtf8(name, n);
}

std::vector<std::string> SplitPath(const char* path) {
  std::vector<std::string> parts;
  if (path == nullptr) return parts;
  std::string current;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(*p);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

class Registry {
 public:
  Registry() { ClearTrees(); }

  // Walks the path one part at a time from the base key and registers a new handle for the key it
  // ends on. An empty path opens a second handle to the base key. On an error *out is left
  // untouched.
  std::uint32_t Open(HKEY parent, const char* path, std::uint32_t access, HKEY* out, bool create,
                     std::uint32_t* disposition) {
    if (out == nullptr) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(create ? Call::kCreateKey : Call::kOpenKey)) return e;
    Handle base;
    if (const std::uint32_t e = Resolve(parent, access, &base)) return e;
    // The right to create is checked against the parent handle before the walk, so it is needed
    // even if every part of the path already exists. An empty path creates nothing and is let
    // through.
    if (create && !(base.access & kKeyCreateSubKey)) {
      if (!SplitPath(path).empty()) return kAccessDenied;
    }
    std::shared_ptr<Key> key = base.key;
    bool created = false;
    for (const std::string& part : SplitPath(path)) {
      auto it = Find(*key, part);
      if (it == key->children.end()) {
        if (!create) return kFileNotFound;
        auto child = std::make_shared<Key>();
        child->name = part;
        child->parent = key.get();
        // Insert may reallocate the child vector, so the iterator is taken from its result; the
        // old one would be invalid.
        it = Insert(*key, child);
        created = true;
      }
      key = *it;
    }
    // One missing part is enough to report a new key: creating A\B where A exists adds only B and
    // still gives kCreatedNewKey.
    if (disposition) *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
    // Numbers advance in steps of four from 0x1000: 0x1000, 0x1004, 0x1008. The counter is not
    // wound back on close or reset, so a stale number is not soon handed out for another key.
    const HKEY id = next_++ * 4 + 0x1000;
    // The view bits are removed from the rights and kept as the view instead. Later calls through
    // this handle then stay in that view unless they ask for the other one.
    handles_[id] = Handle{key, access & ~(kKeyWow64_32Key | kKeyWow64_64Key), base.view};
    *out = id;
    if (created) Save();
    return kOk;
  }

  std::uint32_t Close(HKEY key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Predefined roots have no entry in the handle table, so closing one succeeds and changes
    // nothing.
    if (IsRoot(key)) return kOk;
    return handles_.erase(key) ? kOk : kInvalidHandle;
  }

  std::uint32_t DeleteKey(HKEY parent, const char* path, std::uint32_t access) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kDeleteKey)) return e;
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) return kInvalidParameter;
    Handle base;
    if (const std::uint32_t e = Resolve(parent, access, &base)) return e;
    std::shared_ptr<Key> key = base.key;
    for (const std::string& part : parts) {
      auto it = Find(*key, part);
      if (it == key->children.end()) return kFileNotFound;
      key = *it;
    }
    // Only a key without subkeys can go, so a tree must be removed from its leaves upwards. Values
    // do not block the deletion and vanish with the key.
    if (!key->children.empty()) return kAccessDenied;
    // The path has at least one part here, so the key found is below a root and has a parent. The
    // local shared pointer keeps the key alive while its entry is erased, since its name is still
    // used for the search.
    Key* owner = key->parent;
    key->deleted = true;
    owner->children.erase(Find(*owner, key->name));
    Save();
    return kOk;
  }

  std::uint32_t DeleteValue(HKEY key, const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kDeleteValue)) return e;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeySetValue, &h)) return e;
    auto it = FindValue(*h.key, name ? name : "");
    if (it == h.key->values.end()) return kFileNotFound;
    h.key->values.erase(it);
    Save();
    return kOk;
  }

  // The index is a position in the current name order. Deleting a child moves later ones down by
  // one, so a caller that deletes while enumerating should repeat the same index or count
  // downwards.
  std::uint32_t EnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kEnumKey)) return e;
    if (name == nullptr || length == nullptr) return kInvalidParameter;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeyEnumerateSubKeys, &h)) return e;
    if (index >= h.key->children.size()) return kNoMoreItems;
    return CopyName(h.key->children[index]->name, name, length);
  }

  std::uint32_t EnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* length,
                          std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kEnumValue)) return e;
    if (name == nullptr || length == nullptr) return kInvalidParameter;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeyQueryValue, &h)) return e;
    if (index >= h.key->values.size()) return kNoMoreItems;
    const Value& v = h.key->values[index];
    // The name is written before the data, so a data buffer that is too small returns kMoreData
    // with the name and its length already filled in.
    if (const std::uint32_t e = CopyName(v.name, name, length)) return e;
    return CopyData(v, false, type, data, size);
  }

  std::uint32_t QueryInfo(HKEY key, std::uint32_t* subKeys, std::uint32_t* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kQueryInfoKey)) return e;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeyQueryValue, &h)) return e;
    if (subKeys) *subKeys = static_cast<std::uint32_t>(h.key->children.size());
    if (values) *values = static_cast<std::uint32_t>(h.key->values.size());
    return kOk;
  }

  // Stores or replaces a value. A replaced value keeps its position and the spelling of its first
  // name, because the lookup ignores case and only type and data are overwritten.
  std::uint32_t Set(HKEY key, const std::string& name, std::uint32_t type, const std::uint8_t* data,
                    std::uint32_t size, bool wide) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kSetValue)) return e;
    // Null data with size zero is accepted and stores an empty value.
    if (data == nullptr && size != 0) return kInvalidParameter;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeySetValue, &h)) return e;
    std::vector<std::uint8_t> bytes;
    // Narrow string data is widened for storage, including any zero terminators counted in size.
    // Wide strings and other types are stored byte for byte.
    if (IsStringType(type) && !wide) {
      bytes = Utf8ToUtf16Bytes(data, size);
    } else if (size != 0) {
      bytes.assign(data, data + size);
    }
    auto it = FindValue(*h.key, name);
    if (it == h.key->values.end()) {
      h.key->values.push_back(Value{name, type, std::move(bytes)});
    } else {
      it->type = type;
      it->data = std::move(bytes);
    }
    Save();
    return kOk;
  }

  std::uint32_t Query(HKEY key, const std::string& name, std::uint32_t* type, std::uint8_t* data,
                      std::uint32_t* size, bool wide) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const std::uint32_t e = Injected(Call::kQueryValue)) return e;
    if (data != nullptr && size == nullptr) return kInvalidParameter;
    Handle h;
    if (const std::uint32_t e = Use(key, kKeyQueryValue, &h)) return e;
    auto it = FindValue(*h.key, name);
    if (it == h.key->values.end()) return kFileNotFound;
    return CopyData(*it, wide, type, data, size);
  }

  std::uint32_t SetBackingFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old file is forgotten before anything can fail, so an error leaves an empty registry
    // that saves nowhere and the previous file is not overwritten.
    file_.clear();
    ClearTrees();
    if (path.empty()) return kOk;
    // A file that cannot be read is no saved registry yet; one that is not a
    // regular file (a FIFO would hold the caller) or is beyond any registry's
    // size is no registry at all.
    OutsideFileOptions options;
    options.max_size = kLargestBackingFile;
    std::vector<std::uint8_t> bytes;
    const Error read = ReadOutsideFile(path, options, &bytes);
    if (read == EINVAL || read == EISDIR || read == EFBIG) return kInvalidData;
    if (read == 0 && !Load(bytes)) {
      // Load fills the live trees as it reads, so a failure halfway leaves partial content that
      // must be thrown away.
      ClearTrees();
      return kInvalidData;
    }
    // Set only after a good load, so a file refused as invalid is never overwritten. If the file
    // could not be read because it is absent, the next change creates it.
    file_ = path;
    return kOk;
  }

  // The error is returned by each later use of that call until it is replaced; injecting 0
  // switches it off.
  void Inject(Call call, std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    injected_[static_cast<std::size_t>(call)] = error;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.clear();
    injected_.fill(0);
    file_.clear();
    ClearTrees();
  }

 private:
  static bool IsRoot(HKEY key) { return key >= kHkeyClassesRoot && key <= kHkeyDynData; }

  void ClearTrees() {
    for (auto& views : roots_) {
      for (auto& root : views) root = std::make_shared<Key>();
    }
  }

  // Zero means no injected error, which lets callers test the result directly as a condition.
  std::uint32_t Injected(Call call) const { return injected_[static_cast<std::size_t>(call)]; }

  // Binary search that relies on the children being sorted; returns end() if there is no exact
  // match, ignoring case.
  static std::vector<std::shared_ptr<Key>>::iterator Find(Key& key, std::string_view name) {
    auto it = std::lower_bound(key.children.begin(), key.children.end(), name,
                               [](const std::shared_ptr<Key>& k, std::string_view n) {
                                 return CompareNoCase(k->name, n) < 0;
                               });
    if (it != key.children.end() && CompareNoCase((*it)->name, name) == 0) return it;
    return key.children.end();
  }

  // Puts the child at its sorted place. It does not look for duplicates, so callers must have had
  // a failed Find first.
  static std::vector<std::shared_ptr<Key>>::iterator Insert(Key& key, const std::shared_ptr<Key>& child) {
    auto it = std::lower_bound(key.children.begin(), key.children.end(), child->name,
                               [](const std::shared_ptr<Key>& k, const std::string& n) {
                                 return CompareNoCase(k->name, n) < 0;
                               });
    return key.children.insert(it, child);
  }

  static std::vector<Value>::iterator FindValue(Key& key, std::string_view name) {
    return std::find_if(key.values.begin(), key.values.end(),
                        [name](const Value& v) { return CompareNoCase(v.name, name) == 0; });
  }

  // The key a handle stands for, in the view the access mask asks for.
  std::uint32_t Resolve(HKEY key, std::uint32_t access, Handle* out) {
    std::size_t view = 0;
    if (access & kKeyWow64_32Key) view = 1;
    if (IsRoot(key)) {
      *out = Handle{roots_[key - kHkeyClassesRoot][view], kKeyAllAccess, view};
      return kOk;
    }
    auto it = handles_.find(key);
    if (it == handles_.end()) return kInvalidHandle;
    Handle h = it->second;
    if (h.key->deleted) return kKeyDeleted;
    const bool explicitView = (access & (kKeyWow64_32Key | kKeyWow64_64Key)) != 0;
    // The trees of the two views are separate, so the path is rebuilt by name. For a key A\B the
    // climb collects B, A; read backwards, that looks up A and then B under the same root of the
    // other view. Nothing is created here, and a missing part gives kFileNotFound.
    if (explicitView && view != h.view) {
      // The same path in the other view's tree.
      std::vector<const Key*> chain;
      const Key* top = h.key.get();
      for (; top->parent != nullptr; top = top->parent) chain.push_back(top);
      std::size_t rootIndex = kRootCount;
      for (std::size_t r = 0; r < kRootCount; ++r) {
        if (roots_[r][h.view].get() == top) rootIndex = r;
      }
      if (rootIndex == kRootCount) return kInvalidHandle;
      std::shared_ptr<Key> k = roots_[rootIndex][view];
      for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        auto child = Find(*k, (*c)->name);
        if (child == k->children.end()) return kFileNotFound;
        k = *child;
      }
      h.key = k;
      h.view = view;
    }
    *out = h;
    return kOk;
  }

  // Handle lookup for calls that work on the key itself, with the required right checked. Roots
  // grant every right and, as no view flag is passed, mean their 64-bit tree.
  std::uint32_t Use(HKEY key, std::uint32_t right, Handle* out) {
    if (IsRoot(key)) return Resolve(key, 0, out);
    auto it = handles_.find(key);
    if (it == handles_.end()) return kInvalidHandle;
    if (it->second.key->deleted) return kKeyDeleted;
    if ((it->second.access & right) != right) return kAccessDenied;
    *out = it->second;
    return kOk;
  }

  // On entry *length is the buffer size with room for the terminator, on success the length
  // without it. "Run" needs 4 and reports 3. If the buffer is too small, *length stays as it was.
  static std::uint32_t CopyName(const std::string& text, char* name, std::uint32_t* length) {
    if (text.size() + 1 > *length) return kMoreData;
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = 0;
    *length = static_cast<std::uint32_t>(text.size());
    return kOk;
  }

  // Delivers type, data and size, turning stored UTF-16 into UTF-8 for narrow callers. Sizes refer
  // to the converted form: "A" with its terminator is 4 bytes wide and 2 bytes narrow.
  static std::uint32_t CopyData(const Value& v, bool wide, std::uint32_t* type, std::uint8_t* data,
                                std::uint32_t* size) {
    std::string narrow;
    const std::uint8_t* bytes = v.data.data();
    std::size_t count = v.data.size();
    if (IsStringType(v.type) && !wide) {
      narrow = Utf16BytesToUtf8(v.data);
      bytes = reinterpret_cast<const std::uint8_t*>(narrow.data());
      count = narrow.size();
    }
    if (type) *type = v.type;
    if (size == nullptr) return kOk;
    // A null buffer is a question for the size. A buffer that is too small also gets the needed
    // size, with kMoreData and no partial copy, so the caller can allocate and try again.
    if (data == nullptr) {
      *size = static_cast<std::uint32_t>(count);
      return kOk;
    }
    if (*size < count) {
      *size = static_cast<std::uint32_t>(count);
      return kMoreData;
    }
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (count) std::memcpy(data, bytes, count);
    *size = static_cast<std::uint32_t>(count);
    return kOk;
  }

  // --- the backing file ---------------------------------------------------

  static void PutWord(std::vector<std::uint8_t>& out, std::uint32_t w) {
    // Writes the low byte first whatever the machine's own byte order, matching Reader::Word.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  static void PutText(std::vector<std::uint8_t>& out, const std::string& s) {
    PutWord(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // Writes name, values, then children, depth first, each list led by its count. ReadKey must take
  // the fields in exactly this order.
  static void PutKey(std::vector<std::uint8_t>& out, const Key& key) {
    PutText(out, key.name);
    PutWord(out, static_cast<std::uint32_t>(key.values.size()));
    for (const Value& v : key.values) {
      PutText(out, v.name);
      PutWord(out, v.type);
      PutWord(out, static_cast<std::uint32_t>(v.data.size()));
      out.insert(out.end(), v.data.begin(), v.data.end());
    }
    PutWord(out, static_cast<std::uint32_t>(key.children.size()));
    for (const auto& child : key.children) PutKey(out, *child);
  }

  // A cursor over the loaded bytes. pos never passes the end, so the size minus pos cannot wrap,
  // and comparing that remainder avoids an overflow that pos + n could have.
  struct Reader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t pos = 0;
    bool Word(std::uint32_t* w) {
      if (bytes.size() - pos < 4) return false;
      *w = 0;
      for (int i = 0; i < 4; ++i) *w |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
      pos += 4;
      return true;
    }
    bool Bytes(std::uint32_t n, std::string* s) {
      if (bytes.size() - pos < n) return false;
      s->assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
      pos += n;
      return true;
    }
  };

  static bool ReadKey(Reader& r, Key& key, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    std::uint32_t n = 0;
    if (!r.Word(&n) || !r.Bytes(n, &key.name)) return false;
    std::uint32_t values = 0;
    if (!r.Word(&values)) return false;
    // The count comes from the file and is not used to reserve memory; a count that is too large
    // simply runs out of bytes and fails.
    for (std::uint32_t i = 0; i < values; ++i) {
      Value v;
      std::string data;
      if (!r.Word(&n) || !r.Bytes(n, &v.name) || !r.Word(&v.type) || !r.Word(&n) || !r.Bytes(n, &data)) return false;
      v.data.assign(data.begin(), data.end());
      // Two values whose names differ only in case would hide one another from lookups, so such a
      // file is refused.
      if (FindValue(key, v.name) != key.values.end()) return false;
      key.values.push_back(std::move(v));
    }
    std::uint32_t children = 0;
    if (!r.Word(&children)) return false;
    for (std::uint32_t i = 0; i < children; ++i) {
      auto child = std::make_shared<Key>();
      child->parent = &key;
      if (!ReadKey(r, *child, depth + 1)) return false;
      // Such names could never be reached, because SplitPath drops empty parts and splits at every
      // backslash. Roots are read directly by Load and may have an empty name.
      if (child->name.empty() || child->name.find('\\') != std::string::npos) return false;
      if (Find(key, child->name) != key.children.end()) return false;
      // The child is inserted only after it has been read, since its sorted place depends on its
      // name. The file's own order of children therefore does not matter.
      Insert(key, child);
    }
    return true;
  }

  bool Load(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < sizeof(kFileMagic) || std::memcmp(bytes.data(), kFileMagic, sizeof(kFileMagic)) != 0) {
      return false;
    }
    Reader r{bytes, sizeof(kFileMagic)};
    // Trees carry no label, so they are told apart by position alone: 7 roots with 2 views each
    // make 14 trees, in the order Save writes them.
    for (auto& views : roots_) {
      for (auto& root : views) {
        if (!ReadKey(r, *root, 0)) return false;
      }
    }
    // Leftover bytes after the last tree also make the file invalid.
    return r.pos == bytes.size();
  }

  // Writes the whole registry again after each change, while the caller holds the mutex. Without a
  // backing file it does nothing.
  void Save() {
    if (file_.empty()) return;
    std::vector<std::uint8_t> out(kFileMagic, kFileMagic + sizeof(kFileMagic));
    for (const auto& views : roots_) {
      for (const auto& root : views) PutKey(out, *root);
    }
    // A failed save keeps the registry in memory; the file keeps its last
    // whole state, never a half-written one.
    (void)WriteFileAtomically(file_, out.data(), out.size(), 0600);
  }

  // Guards all members below. It is not recursive: public methods lock it and must not call one
  // another, while the private helpers expect it to be held already.
  std::mutex mutex_;
  std::array<std::array<std::shared_ptr<Key>, kViewCount>, kRootCount> roots_;
  std::map<HKEY, Handle> handles_;
  std::array<std::uint32_t, static_cast<std::size_t>(Call::kCount)> injected_{};
  std::string file_;
  HKEY next_ = 0;
};

Registry& TheRegistry() {
  // The object is never destroyed, so code that runs during static destruction can still use it.
  // Initialisation of the local static is thread-safe.
  static Registry* registry = new Registry();  // lives to the end of the process
  return *registry;
}

}  // namespace

std::uint32_t OpenKey(HKEY parent, const char* path, std::uint32_t access, HKEY* out) {
  return TheRegistry().Open(parent, path, access, out, false, nullptr);
}
std::uint32_t CreateKey(HKEY parent, const char* path, std::uint32_t access, HKEY* out, std::uint32_t* disposition) {
  return TheRegistry().Open(parent, path, access, out, true, disposition);
}
std::uint32_t CloseKey(HKEY key) { return TheRegistry().Close(key); }
std::uint32_t DeleteKey(HKEY key, const char* path, std::uint32_t access) {
  return TheRegistry().DeleteKey(key, path, access);
}
std::uint32_t DeleteValue(HKEY key, const char* name) { return TheRegistry().DeleteValue(key, name); }
std::uint32_t EnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameLength) {
  return TheRegistry().EnumKey(key, index, name, nameLength);
}
std::uint32_t EnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameLength, std::uint32_t* type,
                        std::uint8_t* data, std::uint32_t* dataSize) {
  return TheRegistry().EnumValue(key, index, name, nameLength, type, data, dataSize);
}
std::uint32_t QueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* values) {
  return TheRegistry().QueryInfo(key, subKeys, values);
}
std::uint32_t SetValue(HKEY key, const char* name, std::uint32_t type, const std::uint8_t* data, std::uint32_t size) {
  return TheRegistry().Set(key, name ? name : "", type, data, size, false);
}
// The size is in bytes, not in UTF-16 units. The name is converted to UTF-8, so a value set here
// is also found by the narrow calls.
std::uint32_t SetValueW(HKEY key, const char16_t* name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size) {
  return TheRegistry().Set(key, WideName(name), type, data, size, true);
}
std::uint32_t QueryValue(HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  return TheRegistry().Query(key, name ? name : "", type, data, size, false);
}
std::uint32_t QueryValueW(HKEY key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                          std::uint32_t* size) {
  return TheRegistry().Query(key, WideName(name), type, data, size, true);
}
std::uint32_t SetBackingFile(const std::string& path) { return TheRegistry().SetBackingFile(path); }
void InjectError(Call call, std::uint32_t error) { TheRegistry().Inject(call, error); }
// Also invalidates open handles, clears injected errors and detaches the backing file without
// changing it on disk.
void ResetForTests() { TheRegistry().Reset(); }

}  // namespace platform::registry
