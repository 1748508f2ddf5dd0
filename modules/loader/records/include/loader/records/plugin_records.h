// The engine plug-in records: which libraries make up the engine, under which
// file names, in which working folder.
//
// Contract:
// - Three choices of the codec (each holds at most one alternative, tagged):
//   ZepDllInfoFull {1 p_dllInfo: sequence of items; 2 p_workingDir: octet
//   string}; ZepDllInfoItem {1 p_squeezeName, 2 p_unsqueezeName: octet
//   strings; 3 p_libraryId: ZepDllInfoId; 4..7 the loader's major, minor,
//   fix and build version: uint32}; ZepDllInfoId {1 p_filtrationId,
//   2 p_trvId, 3 p_fhxId, 4 p_dnsResolverId, 5 p_loaderId, 8 p_cpConvertId,
//   9 p_votrelId, 16 p_engineId: bool, true right after Select}.
// - The stored list is PluginInfoList (a SequenceOF of ZepDllInfoFull),
//   encoded and decoded with the codec's binary form; decoding is resumable
//   and an unknown tag is skipped by its length and kept as the type.
// - FindDllInfo: the item list of the first p_dllInfo entry holding a
//   p_libraryId of the wanted kind (the bool is not looked at) is copied into
//   `out`; false, and `out` untouched, when none matches.
// - Running out of memory throws ZEPErrorException(3), which is not a
//   standard exception: module boundaries catch it on its own.
// Threading: one thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/choice.h"
#include "nbx/sequence.h"
#include "nbx/string.h"

namespace nbx {

class ZepDllInfoId final : public Choice {
 public:
  enum Tag : std::int32_t {
    kFiltration = 1,
    kTrv = 2,
    kFhx = 3,
    kDnsResolver = 4,
    kLoader = 5,
    kCpConvert = 8,
    kVotrel = 9,
    kEngine = 16,
  };
  explicit ZepDllInfoId(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}
  bool* p_filtrationId() const { return Get<bool>(kFiltration); }
  bool* p_trvId() const { return Get<bool>(kTrv); }
  bool* p_fhxId() const { return Get<bool>(kFhx); }
  bool* p_dnsResolverId() const { return Get<bool>(kDnsResolver); }
  bool* p_loaderId() const { return Get<bool>(kLoader); }
  bool* p_cpConvertId() const { return Get<bool>(kCpConvert); }
  bool* p_votrelId() const { return Get<bool>(kVotrel); }
  bool* p_engineId() const { return Get<bool>(kEngine); }
  static const ChoiceSchema& Schema();
};

class ZepDllInfoItem final : public Choice {
 public:
  enum Tag : std::int32_t {
    kSqueezeName = 1,
    kUnsqueezeName = 2,
    kLibraryId = 3,
    kLoaderMajorVersion = 4,
    kLoaderMinorVersion = 5,
    kLoaderCrFixVersion = 6,
    kLoaderBuildVersion = 7,
  };
  explicit ZepDllInfoItem(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}
  OctetString* p_squeezeName() const { return Get<OctetString>(kSqueezeName); }
  OctetString* p_unsqueezeName() const { return Get<OctetString>(kUnsqueezeName); }
  ZepDllInfoId* p_libraryId() const { return Get<ZepDllInfoId>(kLibraryId); }
  std::uint32_t* p_loaderMajorVersion() const { return Get<std::uint32_t>(kLoaderMajorVersion); }
  std::uint32_t* p_loaderMinorVersion() const { return Get<std::uint32_t>(kLoaderMinorVersion); }
  std::uint32_t* p_loaderCrFixVersion() const { return Get<std::uint32_t>(kLoaderCrFixVersion); }
  std::uint32_t* p_loaderBuildVersion() const { return Get<std::uint32_t>(kLoaderBuildVersion); }
  static const ChoiceSchema& Schema();
};

using ZepDllInfoItems = SequenceOF<ZepDllInfoItem>;

class ZepDllInfoFull final : public Choice {
 public:
  enum Tag : std::int32_t {
    kDllInfo = 1,
    kWorkingDir = 2,
  };
  explicit ZepDllInfoFull(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}
  ZepDllInfoItems* p_dllInfo() const { return Get<ZepDllInfoItems>(kDllInfo); }
  OctetString* p_workingDir() const { return Get<OctetString>(kWorkingDir); }
  static const ChoiceSchema& Schema();
};

using PluginInfoList = SequenceOF<ZepDllInfoFull>;

}  // namespace nbx

namespace zep_engine::loader {

bool FindDllInfo(const nbx::PluginInfoList& infos, nbx::ZepDllInfoItems& out, std::int32_t kind);
// FindDllInfo for kind 5 (p_loaderId).
bool FindLoaderDllInfo(const nbx::PluginInfoList& infos, nbx::ZepDllInfoItems& out);

}  // namespace zep_engine::loader
