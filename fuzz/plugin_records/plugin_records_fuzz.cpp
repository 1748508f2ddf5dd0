// Plug-in records from outside bytes: decoded whole and in two pieces, the
// two reads must agree (same count, same encoding afterwards); a complete
// list is also looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "loader/records/plugin_records.h"
#include "wutils/error.h"

namespace {

std::int64_t Append(const void* data, std::size_t length, void* user) {
  if (user != nullptr) static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZEPAllocator* a = zep_default_allocator();
  try {
    nbx::PluginInfoList whole(a);
    const nbx::DecodeResult r = whole.Read(data, size);
    nbx::PluginInfoList split(a);
    const std::size_t cut = size / 2;
    nbx::DecodeResult first = split.Read(data, cut);
    nbx::DecodeResult second = first;
    if (first.status == 1) {
      second = split.Read(data + first.count, size - first.count);
      second.count += first.count;
    }
    if (r.status == 0 && (second.status != 0 || second.count != r.count)) std::abort();
    if (r.status == 0) {
      nbx::ZepDllInfoItems items(a);
      zep_engine::loader::FindLoaderDllInfo(whole, items);
      std::string again;
      if (whole.Write(&Append, &again).status != 0) std::abort();
      std::string other;
      if (split.Write(&Append, &other).status != 0 || other != again) std::abort();
    }
  } catch (const ZEPErrorException&) {
    // Only running out of memory may throw.
  }
  return 0;
}
