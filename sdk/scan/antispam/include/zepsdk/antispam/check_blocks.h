// The blocks one check hands to the anti-spam engine: the eight engine lists,
// the parameter block with its option pairs, the envelope block and the
// message block; and the map of the engine's verdict to a check status.
//
// Contract
// - kEngineLists gives, per position of the parameter block's list array,
//   the settings list, the database slot that creates it and whether items
//   carry the weight 100: 0 BLACK_DNS, 1 BLACK_SUR (DNS lists, weighted),
//   2 BLACK_IP, 3 WHITE_IP (IP lists), 4 BLACK_EMAIL, 5 WHITE_EMAIL (e-mail
//   lists), 6 BLACK_PHRASE, 7 WHITE_PHRASE (phrase lists, weighted).
// - ListConstructor::Build creates one list (flags 0) and adds the items in
//   settings order. A refused creation raises yra::CheckResultFailedException
//   with the engine's code and no text; a refused item the same with the
//   text "Error adding item '" + item + "' to list".
// - BuildCheckOptions appends the seven option pairs in their fixed order:
//   1000 DMARC, 20 OBSCENE, 16..19 EASTERN_LANGUAGES, 29 CYRILLIC.
// - BuildCheckParameters zero-fills the 104-byte block and writes the fixed
//   values, the option bytes, the time-out (three times), the pair range
//   (begin, end, end of storage; null allocator) and the list array.
// - BuildEngineEnvelope zero-fills the 88-byte block: IPv4 length 4, IPv6
//   length 16, bytes most significant first; any other tag length 0. The
//   string and recipient pointers point into `envelope` and `recipients`
//   (null array and count 0 without recipients); valid while both live
//   unchanged.
// - BuildMessageBlock: null pointer for empty content, the length clipped to
//   0xFFFFFFFF, then 1.
// - EngineVerdictToCheckStatus: 0..6 to NOT_SPAM, SPAM, PROBABLE,
//   AUTO_RESPONDER, BLACKLISTED, TRUSTED_SOURCE, MASS_MAIL; anything else to
//   ERROR.
// - Threading: pure over their arguments; the list objects may be shared by
//   concurrent checks once built (the engine contract allows it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <yra/ref_ptr.h>
#include <zep_engine/engine_api.h>
#include <zepsdk/engine_settings.h>
#include <zepsdk/message_envelope.h>

namespace zepsdk {

using ListCreateSlot = yra::result_t (zep_engine::IZEPDatabase::*)(std::uint32_t, zep_engine::IZEPList**);

struct EngineListSpec {
  ListType settingsList;
  ListCreateSlot create;
  bool weighted;
};

constexpr std::uint32_t kListItemWeight = 100;
extern const std::array<EngineListSpec, zep_engine::kListCount> kEngineLists;

class ListConstructor {
 public:
  static void Build(yra::ref_ptr<zep_engine::IZEPList>& out, const std::vector<std::string>& items,
                    zep_engine::IZEPDatabase* database, ListCreateSlot create, bool weighted);
  static void AddItem(zep_engine::IZEPList* list, const std::string& item);
  static void AddItem(zep_engine::IZEPList* list, const std::string& item, std::uint32_t weight);
};

// The eight list objects of one check and the array the parameter block
// points at.
struct EngineLists {
  std::array<yra::ref_ptr<zep_engine::IZEPList>, zep_engine::kListCount> objects;
  std::array<zep_engine::IZEPList*, zep_engine::kListCount> pointers{};
};

// Builds all eight lists in table order from `database`.
void BuildEngineLists(const EngineSettings& settings, zep_engine::IZEPDatabase* database, EngineLists& lists);

// Engine option ids of the pairs.
constexpr std::uint32_t kEngineOptionDmarc = 1000;
constexpr std::uint32_t kEngineOptionObscene = 20;
constexpr std::uint32_t kEngineOptionEastern[] = {16, 17, 18, 19};
constexpr std::uint32_t kEngineOptionCyrillic = 29;

void BuildCheckOptions(const EngineSettings& settings, std::vector<zep_engine::CheckOption>& options);

void BuildCheckParameters(const EngineSettings& settings, const std::vector<zep_engine::CheckOption>& options,
                          zep_engine::IZEPList* const* lists, zep_engine::CheckParameters& parameters);

void BuildEngineEnvelope(const MessageEnvelope& envelope, zep_engine::EngineEnvelope& block,
                         std::vector<const char*>& recipients);

zep_engine::MessageBlock BuildMessageBlock(std::string_view content) noexcept;

std::uint32_t EngineVerdictToCheckStatus(std::uint32_t verdict) noexcept;

}  // namespace zepsdk
