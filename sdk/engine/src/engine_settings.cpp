/*
 * Holds the engine's options, limits, callback and string lists, and refuses an option or list
 * number outside its range with std::out_of_range. Each list is a vector that keeps the order of
 * insertion, paired with a hash set that finds duplicates quickly. The lists are open to direct
 * change, so AddListItem brings the set back in step before using it.
 */
#include <zepsdk/engine_settings.h>

#include <algorithm>
#include <stdexcept>

namespace zepsdk {

namespace {

std::size_t OptionIndex(std::int32_t option) {
  if (option < 0 || static_cast<std::size_t>(option) >= kOptionCount)
    throw std::out_of_range("EngineSettings: option out of range");
  return static_cast<std::size_t>(option);
}

std::size_t ListIndex(std::int32_t listType) {
  if (listType < 0 || static_cast<std::size_t>(listType) >= kListTypeCount)
    throw std::out_of_range("EngineSettings: list type out of range");
  return static_cast<std::size_t>(listType);
}

}  // namespace

void EngineSettings::SetDefaults() {
  // Everything is switched on first, so the two exceptions have to follow.
  options.fill(1);
  options[kOptionEasternLanguagesFiltration] = 0;
  options[kOptionCyrillicFiltration] = 0;
  scanTimeoutMs = 6000;
  asyncQueueLimit = 0x1000000;
  asyncThreadCount = 16;
  // No cache until the client asks for one: a defined value for a field the
  // defaults would otherwise leave unset.
  cloudCacheSize = 0;
  messageTtlMinutes = 40;
  storageSizeMiB = 100;
  for (auto& list : lists) list.clear();
  for (auto& index : listIndex_) index.clear();
  eventCallback = nullptr;
  eventUserData = nullptr;
}

void EngineSettings::DestroyLists() noexcept {
  // Swapping with an empty container gives the memory back, which clear() need not do.
  for (auto& list : lists) std::vector<std::string>().swap(list);
  for (auto& index : listIndex_) std::unordered_set<std::string>().swap(index);
}

bool EngineSettings::IsOptionEnabled(std::int32_t option) const { return options[OptionIndex(option)] != 0; }

void EngineSettings::SetOption(std::int32_t option, bool on) { options[OptionIndex(option)] = on ? 1 : 0; }

bool EngineSettings::AddListItem(std::int32_t listType, const std::string& item) {
  const std::size_t at = ListIndex(listType);
  auto& list = lists[at];
  auto& index = listIndex_[at];
  // Sizes alone are compared, so a replaced item goes unnoticed. A list that itself holds
  // duplicates is indexed anew on each call.
  if (index.size() != list.size()) {
    index.clear();
    index.insert(list.begin(), list.end());
  }
  if (!index.insert(item).second) return false;
  try {
    list.push_back(item);
  } catch (...) {
    // Without this the set would hold an item the list lacks, and adding it again would be refused
    // as a duplicate.
    index.erase(item);
    throw;
  }
  return true;
}

const std::vector<std::string>& EngineSettings::List(std::int32_t listType) const {
  return lists[ListIndex(listType)];
}

}  // namespace zepsdk
