// The update road reads its plug-in list from a squeezed file; the first
// record holds the encoded list.
#include "loader/sqz/plugin_info.h"

#include "loader/sqz/sqz.h"

namespace zep_engine::loader {

std::int32_t ReadSqueezedPluginInfo(ZEPAllocator* allocator, const char16_t* update_folder, nbx::Atom& list) {
  zep_sqz::FileList records(allocator);
  if (zep_sqz::read_update_plugin_list(allocator, update_folder, records) != 0 || records.empty()) return 3;
  const zep_sqz::ByteArray& data = records[0]->data;
  static const unsigned char kNothing = 0;
  list.ResetReadState();
  const nbx::DecodeResult r = list.Read(data.empty() ? &kNothing : data.begin(), data.count());
  return r.status == 0 ? 0 : 3;
}

}  // namespace zep_engine::loader
