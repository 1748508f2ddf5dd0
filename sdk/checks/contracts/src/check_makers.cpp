#include <zepsdk/checks/check_makers.h>

#include <string>

namespace zepsdk {

CheckMakers& InstalledCheckMakers() noexcept {
  // Never freed: a call still running while the host ends in order uses it.
  static CheckMakers& makers = *new CheckMakers;
  return makers;
}

yra::ResultCodeException MissingCheckMaker(const char* option, const char* what) {
  return yra::ResultCodeException("check_makers", __LINE__,
                                  std::string("option ") + option + " is on, but " + what +
                                      " is not part of this library",
                                  yra::kNotSupported);
}

}  // namespace zepsdk
