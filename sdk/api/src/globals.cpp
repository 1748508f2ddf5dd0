// Globals without owned records; each handle table lives in a file of its
// own so that a binary pulls in only the tables it uses.
#include <zepsdk/globals.h>

namespace zepsdk {

namespace {

// Made in this order at load; destroyed in the reverse order at unload.
qm_sdk::RwLock g_apiLock;
EngineTable g_engines;
const std::string g_componentName = "Reputation Filtering";
const std::array<yra::string16_t, kUpdateParameterCount> g_updateParameterNames = {
    u"componentid", u"os",     u"osold", u"lang",          u"app",   u"appname", u"arch",
    u"sysarch",     u"instrset", u"target", u"applicationid", u"build", u"generic", u"updater",
};
const std::locale g_cLocale("C");
const yra::StorageValue g_emptyValue;

}  // namespace

qm_sdk::RwLock& ApiLock() noexcept { return g_apiLock; }
EngineTable& Engines() noexcept { return g_engines; }
const std::string& ReputationFilteringComponentName() noexcept { return g_componentName; }
const std::array<yra::string16_t, kUpdateParameterCount>& UpdateParameterNames() noexcept {
  return g_updateParameterNames;
}
const std::locale& ClassicCLocale() noexcept { return g_cLocale; }
const yra::StorageValue& EmptyStorageValue() noexcept { return g_emptyValue; }

}  // namespace zepsdk
