// Texts the outside modules hand the environment provider to expand: any
// UTF-16 units, unpaired surrogates and stray "%" signs included.
#include <cstdint>
#include <cstring>
#include <string>

#include <zepsdk/environment_provider.h>

namespace {

zepsdk::IEnvironmentProvider& TheProvider() {
  // No locator: the provider then writes no trace lines.
  static zepsdk::IEnvironmentProvider* provider =
      zepsdk::CreateEnvironmentProvider(nullptr, "/var/lib/zep/upd").detach();
  return *provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string input(size / 2, u'\0');
  if (!input.empty()) std::memcpy(input.data(), data, input.size() * 2);
  // The text ends at its first NUL, as the interface reads it.
  yra::string16_t output = u"unchanged";
  TheProvider().Expand(input.c_str(), &output);
  // The output may also be the input's own string.
  yra::string16_t same(input.c_str());
  TheProvider().Expand(same.c_str(), &same);
  return 0;
}
