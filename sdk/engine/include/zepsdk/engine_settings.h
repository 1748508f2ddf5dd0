// EngineSettings: the scan configuration of one engine (option switches,
// time-out, asynchronous-scan limits, cloud cache, reputation-filtering
// limits, the eight white and black lists, the user event callback).
//
// Contract
// - A new record holds the defaults (SetDefaults): options 0..11, 13 and 14
//   on, 12 and 15 off; time-out 6000 ms; queue limit 0x1000000; 16
//   asynchronous threads; cloud cache 0 bytes (no cache until set); message
//   TTL 40 minutes; storage 100 MiB; eight empty lists; no callback.
// - AddListItem keeps the order of addition and refuses duplicates (exact
//   byte comparison): false when the item was there already.
// - Option and list ids outside their ranges are the caller's to refuse; the
//   accessors here throw std::out_of_range for them.
// - Not synchronised: the engine's setters change it under the API lock held
//   exclusively, and it is frozen once in-process mode has started.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zepsdk {

constexpr std::size_t kOptionCount = 16;
constexpr std::size_t kListTypeCount = 8;

enum EngineOption : std::int32_t {
  kOptionHeuristic = 0,
  kOptionDmarc = 1,
  kOptionDnsHeuristic = 2,
  kOptionLists = 3,
  kOptionAntiPhishing = 4,
  kOptionIpReputation = 5,
  kOptionCloud = 6,
  kOptionVanto = 7,
  kOptionReputationFiltering = 8,
  kOptionGraphicalAnalysis = 9,
  kOptionAttachmentAnalysis = 10,
  kOptionObsceneFiltration = 11,
  kOptionEasternLanguagesFiltration = 12,
  kOptionProvideStatistics = 13,
  kOptionAntiSpam = 14,
  kOptionCyrillicFiltration = 15,
};

enum ListType : std::int32_t {
  kListWhitePhrase = 0,
  kListBlackPhrase = 1,
  kListWhiteIp = 2,
  kListBlackIp = 3,
  kListWhiteEmail = 4,
  kListBlackEmail = 5,
  kListBlackSur = 6,
  kListBlackDns = 7,
};

// The user's event function: engine handle, event handle, user data.
using EventCallback = void (*)(std::uint64_t engine, std::uint64_t event, void* userData);

struct EngineSettings {
  std::array<std::uint8_t, kOptionCount> options{};
  std::uint32_t scanTimeoutMs = 0;
  std::uint32_t asyncQueueLimit = 0;
  std::uint32_t asyncThreadCount = 0;
  std::uint64_t cloudCacheSize = 0;
  std::uint32_t messageTtlMinutes = 0;
  std::uint32_t storageSizeMiB = 0;
  std::array<std::vector<std::string>, kListTypeCount> lists;
  EventCallback eventCallback = nullptr;
  void* eventUserData = nullptr;

  EngineSettings() { SetDefaults(); }

  void SetDefaults();
  void DestroyLists() noexcept;

  bool IsOptionEnabled(std::int32_t option) const;
  void SetOption(std::int32_t option, bool on);
  bool AddListItem(std::int32_t listType, const std::string& item);
  const std::vector<std::string>& List(std::int32_t listType) const;

 private:
  // Lookup of the items already in each list, so that adding to a list of
  // many thousand addresses stays linear. Rebuilt from the list whenever the
  // two have drifted apart (the lists are open to direct edits).
  std::array<std::unordered_set<std::string>, kListTypeCount> listIndex_;
};

}  // namespace zepsdk
