// The plug-in record schemas and the lookup of one library's description.
#include "loader/records/plugin_records.h"

namespace nbx {

// Tags have gaps (5 is followed by 8, and 9 by 16), so an alternative is known by its tag and not
// by its position in the table. Both tables are static because callers keep a reference to the
// schema.
const ChoiceSchema& ZepDllInfoId::Schema() {
  static constexpr AltDesc kAlts[] = {
      Alt<bool>(kFiltration, "p_filtrationId"), Alt<bool>(kTrv, "p_trvId"),
      Alt<bool>(kFhx, "p_fhxId"),               Alt<bool>(kDnsResolver, "p_dnsResolverId"),
      Alt<bool>(kLoader, "p_loaderId"),         Alt<bool>(kCpConvert, "p_cpConvertId"),
      Alt<bool>(kVotrel, "p_votrelId"),         Alt<bool>(kEngine, "p_engineId"),
  };
  static constexpr ChoiceSchema kSchema{"ZepDllInfoId", kAlts};
  return kSchema;
}

// The third alternative is a choice itself, so its value is a whole nested record: a loader id is
// written as 03 03 05 01 01, which is item tag 3, length 3, then id tag 5, length 1 and the value
// true.
const ChoiceSchema& ZepDllInfoItem::Schema() {
  static constexpr AltDesc kAlts[] = {
      Alt<OctetString>(kSqueezeName, "p_squeezeName"),
      Alt<OctetString>(kUnsqueezeName, "p_unsqueezeName"),
      Alt<ZepDllInfoId>(kLibraryId, "p_libraryId"),
      Alt<std::uint32_t>(kLoaderMajorVersion, "p_loaderMajorVersion"),
      Alt<std::uint32_t>(kLoaderMinorVersion, "p_loaderMinorVersion"),
      Alt<std::uint32_t>(kLoaderCrFixVersion, "p_loaderCrFixVersion"),
      Alt<std::uint32_t>(kLoaderBuildVersion, "p_loaderBuildVersion"),
  };
  static constexpr ChoiceSchema kSchema{"ZepDllInfoItem", kAlts};
  return kSchema;
}

const ChoiceSchema& ZepDllInfoFull::Schema() {
  static constexpr AltDesc kAlts[] = {
      Alt<ZepDllInfoItems>(kDllInfo, "p_dllInfo"),
      Alt<OctetString>(kWorkingDir, "p_workingDir"),
  };
  static constexpr ChoiceSchema kSchema{"ZepDllInfoFull", kAlts};
  return kSchema;
}

}  // namespace nbx

namespace zep_engine::loader {

bool FindDllInfo(const nbx::PluginInfoList& infos, nbx::ZepDllInfoItems& out, std::int32_t kind) {
  for (const nbx::ZepDllInfoFull& entry : infos.items()) {
    const nbx::ZepDllInfoItems* items = entry.p_dllInfo();
    // A working-folder entry has no item list.
    if (items == nullptr) continue;
    for (const nbx::ZepDllInfoItem& item : items->items()) {
      const nbx::ZepDllInfoId* id = item.p_libraryId();
      // The id may stand anywhere among the items, so each is tried until one matches.
      if (id != nullptr && id->GetType() == kind) {
        // The whole list is copied, with the items before the matching one, and replaces what out
        // held.
        out = *items;
        return true;
      }
    }
  }
  return false;
}

bool FindLoaderDllInfo(const nbx::PluginInfoList& infos, nbx::ZepDllInfoItems& out) {
  return FindDllInfo(infos, out, nbx::ZepDllInfoId::kLoader);
}

}  // namespace zep_engine::loader
