/*
 * Turns the settings, the envelope and the message into the blocks that the engine's Check takes,
 * and its verdict back into a check status. Lists and options are built before the parameter
 * block, which stores pointers to both. The blocks copy no strings, lists or message bytes, so the
 * caller keeps the sources alive and unchanged until Check has returned. A list the engine will
 * not create, or an item it refuses, ends the build with an exception.
 */
#include "zepsdk/antispam/check_blocks.h"

#include <cstring>

#include <yra/exception.h>
#include <zepsdk/check_result.h>

namespace zepsdk {

using zep_engine::IZEPDatabase;

// A row's index is also its place in the pointer array handed to the engine, so reordering rows
// changes which list the engine finds at each place. The last field tells whether items are added
// with a weight.
const std::array<EngineListSpec, zep_engine::kListCount> kEngineLists = {{
    {kListBlackDns, &IZEPDatabase::CreateDnsList, true},
    {kListBlackSur, &IZEPDatabase::CreateDnsList, true},
    {kListBlackIp, &IZEPDatabase::CreateIpList, false},
    {kListWhiteIp, &IZEPDatabase::CreateIpList, false},
    {kListBlackEmail, &IZEPDatabase::CreateEmailList, false},
    {kListWhiteEmail, &IZEPDatabase::CreateEmailList, false},
    {kListBlackPhrase, &IZEPDatabase::CreatePhraseList, true},
    {kListWhitePhrase, &IZEPDatabase::CreatePhraseList, true},
}};

namespace {

// The engine's own code travels in the exception, and the text names the item, so a bad entry can
// be found in the settings.
void ThrowItemRefused(yra::result_t code, const std::string& item) {
  throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, std::string_view("Error adding item '" + item + "' to list"),
                                        code);
}

}  // namespace

void ListConstructor::AddItem(zep_engine::IZEPList* list, const std::string& item) {
  const yra::result_t r = list->AddItem(item.c_str());
  if (yra::Failed(r)) ThrowItemRefused(r, item);
}

void ListConstructor::AddItem(zep_engine::IZEPList* list, const std::string& item, std::uint32_t weight) {
  const yra::result_t r = list->AddItem(item.c_str(), weight);
  if (yra::Failed(r)) ThrowItemRefused(r, item);
}

// Stops at the first refused item; the list made so far stays in `out`, which still owns it.
void ListConstructor::Build(yra::ref_ptr<zep_engine::IZEPList>& out, const std::vector<std::string>& items,
                            IZEPDatabase* database, ListCreateSlot create, bool weighted) {
  YRA_CHECK_RESULT((database->*create)(0, out.put()));
  for (const std::string& item : items) {
    if (weighted)
      AddItem(out.get(), item, kListItemWeight);
    else
      AddItem(out.get(), item);
  }
}

void BuildEngineLists(const EngineSettings& settings, IZEPDatabase* database, EngineLists& lists) {
  for (std::size_t i = 0; i < kEngineLists.size(); ++i) {
    const EngineListSpec& spec = kEngineLists[i];
    ListConstructor::Build(lists.objects[i], settings.List(spec.settingsList), database, spec.create, spec.weighted);
    // Borrowed from `objects`, which holds the reference: the pointers last only as long as that
    // does.
    lists.pointers[i] = lists.objects[i].get();
  }
}

// Appends without clearing, so the vector should arrive empty. An option that is off is still
// passed, with value 0.
void BuildCheckOptions(const EngineSettings& settings, std::vector<zep_engine::CheckOption>& options) {
  auto on = [&](std::int32_t option) -> std::uint32_t { return settings.IsOptionEnabled(option) ? 1u : 0u; };
  options.push_back({kEngineOptionDmarc, on(kOptionDmarc)});
  options.push_back({kEngineOptionObscene, on(kOptionObsceneFiltration)});
  for (std::uint32_t id : kEngineOptionEastern) options.push_back({id, on(kOptionEasternLanguagesFiltration)});
  options.push_back({kEngineOptionCyrillic, on(kOptionCyrillicFiltration)});
}

// Call it once `options` is complete: a later push_back could move the storage or leave the stored
// end short.
void BuildCheckParameters(const EngineSettings& settings, const std::vector<zep_engine::CheckOption>& options,
                          zep_engine::IZEPList* const* lists, zep_engine::CheckParameters& p) {
  std::memset(&p, 0, sizeof p);
  auto on = [&](std::int32_t option) -> std::uint8_t { return settings.IsOptionEnabled(option) ? 1 : 0; };
  const std::uint32_t timeout = settings.scanTimeoutMs;
  p.flags[0x00] = 1;
  p.flags[0x01] = on(kOptionGraphicalAnalysis);
  p.flags[0x02] = 1;
  p.flags[0x03] = on(kOptionDmarc);
  p.flags[0x04] = on(kOptionDnsHeuristic);
  for (std::size_t i = 0x05; i <= 0x08; ++i) p.flags[i] = on(kOptionLists);
  // Copied as stored, while the other switches go through IsOptionEnabled and become 0 or 1.
  p.flags[0x09] = settings.options[kOptionVanto];
  p.flags[0x0A] = p.flags[0x0B] = on(kOptionHeuristic);
  for (std::size_t i = 0x0C; i <= 0x0E; ++i) p.flags[i] = on(kOptionAttachmentAnalysis);
  p.flags[0x0F] = 0;
  p.timeout1 = timeout;
  p.value14 = 10;
  p.value18 = 0;
  p.value1c = 54945;
  p.value20 = 6;
  p.value24 = 0;
  p.value28 = 281;
  p.value2c = 1;
  p.cloud = on(kOptionCloud);
  p.value31 = 1;
  p.timeout2 = timeout;
  p.timeout3 = timeout;
  p.value3c = 0;
  // Start, end of the used part and end of the capacity, the three positions that describe a
  // vector's storage.
  p.optionsBegin = options.data();
  p.optionsEnd = options.data() + options.size();
  p.optionsLimit = options.data() + options.capacity();
  p.optionsAllocator = nullptr;
  p.lists = lists;
}

// `recipients` is the caller's, because the block points into its array after this returns.
void BuildEngineEnvelope(const MessageEnvelope& envelope, zep_engine::EngineEnvelope& block,
                         std::vector<const char*>& recipients) {
  // An address of neither kind keeps length 0 and zero bytes.
  std::memset(&block, 0, sizeof block);
  const IpAddress& address = envelope.senderAddress;
  if (address.tag == IpAddress::kV4) {
    block.addressLength = 4;
    const auto v4 = static_cast<std::uint32_t>(address.low);
    // Highest byte first: 0xC0000201 gives 192, 0, 2, 1.
    for (int i = 0; i < 4; ++i) block.address[i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
  } else if (address.tag == IpAddress::kV6) {
    block.addressLength = 16;
    // Each half goes highest byte first, shifted by 56 down to 0: `high` fills bytes 0 to 7, `low`
    // 8 to 15.
    for (int i = 0; i < 8; ++i) {
      block.address[i] = static_cast<std::uint8_t>(address.high >> (56 - 8 * i));
      block.address[8 + i] = static_cast<std::uint8_t>(address.low >> (56 - 8 * i));
    }
  }
  block.clientName = envelope.clientName.c_str();
  block.heloName = envelope.heloName.c_str();
  block.mailFrom = envelope.mailFrom.c_str();
  recipients.clear();
  recipients.reserve(envelope.recipients.size());
  for (const std::string& r : envelope.recipients) recipients.push_back(r.c_str());
  block.recipients = recipients.empty() ? nullptr : recipients.data();
  block.recipientCount = static_cast<std::uint32_t>(recipients.size());
}

zep_engine::MessageBlock BuildMessageBlock(std::string_view content) noexcept {
  zep_engine::MessageBlock block{};
  block.content = content.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(content.data());
  // The length field has 32 bits: content of 4294967296 bytes is given as 4294967295, where a
  // plain cast would give 0.
  block.length = content.size() > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(content.size());
  block.one = 1;
  return block;
}

std::uint32_t EngineVerdictToCheckStatus(std::uint32_t verdict) noexcept {
  switch (verdict) {
    case zep_engine::kVerdictNotSpam: return kStatusNotSpam;
    case zep_engine::kVerdictSpam: return kStatusSpam;
    case zep_engine::kVerdictProbable: return kStatusProbable;
    case zep_engine::kVerdictAutoResponder: return kStatusAutoResponder;
    case zep_engine::kVerdictBlacklisted: return kStatusBlacklisted;
    case zep_engine::kVerdictTrusted: return kStatusTrustedSource;
    case zep_engine::kVerdictMassMail: return kStatusMassMail;
    // A verdict not listed here becomes an error, so it cannot pass for a clean message.
    default: return kStatusError;
  }
}

}  // namespace zepsdk
