/*
 * Turns plain entry descriptions into the binary form of the plug-in list. The static makers fill
 * just the fields that their kind of spec needs, and EncodePluginInfo walks the specs in order,
 * builds matching codec records on the default allocator and writes them through Append into a
 * byte vector. The tag of an item spec decides which of its other fields is read. A non-zero
 * result from an assignment or an append ends the call with an exception, so a partial list is not
 * returned.
 */
#include "loader/records/plugin_info_builder.h"

#include <utility>

#include "loader/records/plugin_records.h"
#include "wutils/error.h"

namespace zep_engine::loader {

PluginItemSpec PluginItemSpec::Kind(std::int32_t kind) {
  PluginItemSpec s;
  s.tag = nbx::ZepDllInfoItem::kLibraryId;
  s.kind = kind;
  return s;
}
PluginItemSpec PluginItemSpec::SqueezeName(std::string name) {
  PluginItemSpec s;
  s.tag = nbx::ZepDllInfoItem::kSqueezeName;
  s.text = std::move(name);
  return s;
}
PluginItemSpec PluginItemSpec::UnsqueezeName(std::string name) {
  PluginItemSpec s;
  s.tag = nbx::ZepDllInfoItem::kUnsqueezeName;
  s.text = std::move(name);
  return s;
}
// The tag is stored as given, so it has to be one of the four version tags; under a name or kind
// tag the number would not be read.
PluginItemSpec PluginItemSpec::Version(std::int32_t tag, std::uint32_t value) {
  PluginItemSpec s;
  s.tag = tag;
  s.number = value;
  return s;
}
PluginEntrySpec PluginEntrySpec::WorkingDir(std::string folder) {
  PluginEntrySpec e;
  e.workingDir = true;
  e.folder = std::move(folder);
  return e;
}
PluginEntrySpec PluginEntrySpec::Library(std::vector<PluginItemSpec> items) {
  PluginEntrySpec e;
  e.items = std::move(items);
  return e;
}

namespace {

// Sink for the codec's writer: user is the target vector, and with a null user the bytes are only
// counted.
std::int64_t Append(const void* data, std::size_t length, void* user) {
  if (user != nullptr) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + length);
  }
  return static_cast<std::int64_t>(length);
}

void Check(std::int32_t rc) {
  if (rc != 0) throw ZEPErrorException(rc);
}

}  // namespace

std::vector<std::uint8_t> EncodePluginInfo(const std::vector<PluginEntrySpec>& entries) {
  ZEPAllocator* a = zep_default_allocator();
  nbx::PluginInfoList list(a);
  for (const PluginEntrySpec& spec : entries) {
    nbx::ZepDllInfoFull entry(a);
    if (spec.workingDir) {
      entry.Select(nbx::ZepDllInfoFull::kWorkingDir);
      Check(entry.p_workingDir()->Assign(spec.folder.data(), spec.folder.size()));
    } else {
      entry.Select(nbx::ZepDllInfoFull::kDllInfo);
      for (const PluginItemSpec& s : spec.items) {
        nbx::ZepDllInfoItem item(a);
        item.Select(s.tag);
        // Each accessor gives null unless its own alternative is selected, so for a known tag just
        // one of these seven tests passes and picks the field to copy.
        if (nbx::OctetString* text = item.p_squeezeName()) Check(text->Assign(s.text.data(), s.text.size()));
        if (nbx::OctetString* text = item.p_unsqueezeName()) Check(text->Assign(s.text.data(), s.text.size()));
        if (nbx::ZepDllInfoId* id = item.p_libraryId()) id->Select(s.kind);
        if (std::uint32_t* v = item.p_loaderMajorVersion()) *v = s.number;
        if (std::uint32_t* v = item.p_loaderMinorVersion()) *v = s.number;
        if (std::uint32_t* v = item.p_loaderCrFixVersion()) *v = s.number;
        if (std::uint32_t* v = item.p_loaderBuildVersion()) *v = s.number;
        Check(entry.p_dllInfo()->push_back(item));
      }
    }
    Check(list.push_back(entry));
  }
  std::vector<std::uint8_t> out;
  const nbx::EncodeResult r = list.Write(&Append, &out);
  if (r.status != 0) throw ZEPErrorException(ZEP_ERROR_INVALID_DATA);
  return out;
}

}  // namespace zep_engine::loader
