// Globals without owned records; each handle table lives in a file of its
// own so that a binary pulls in only the tables it uses.
#include <zepsdk/globals.h>

namespace zepsdk {

// Each made at its first use and never freed: a call that another thread of
// the host still makes while the host ends in order (a return from main,
// exit()) finds it whole, whatever exit's teardown has destroyed.
qm_sdk::RwLock& ApiLock() noexcept {
  static qm_sdk::RwLock& lock = *new qm_sdk::RwLock;
  return lock;
}
EngineTable& Engines() noexcept {
  static EngineTable& engines = *new EngineTable;
  return engines;
}
const std::string& ReputationFilteringComponentName() noexcept {
  static const std::string& name = *new const std::string("Reputation Filtering");
  return name;
}
const std::array<yra::string16_t, kUpdateParameterCount>& UpdateParameterNames() noexcept {
  static const auto& names = *new const std::array<yra::string16_t, kUpdateParameterCount>{
      u"componentid", u"os",     u"osold", u"lang",          u"app",   u"appname", u"arch",
      u"sysarch",     u"instrset", u"target", u"applicationid", u"build", u"generic", u"updater",
  };
  return names;
}
const std::locale& ClassicCLocale() noexcept {
  static const std::locale& locale = *new const std::locale("C");
  return locale;
}
const yra::StorageValue& EmptyStorageValue() noexcept {
  static const yra::StorageValue& value = *new const yra::StorageValue();
  return value;
}

}  // namespace zepsdk
