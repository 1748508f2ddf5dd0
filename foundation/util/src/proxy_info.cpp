#include "yra/proxy_info.h"

#include <algorithm>

void ProxyInfo::WipePassword() noexcept {
  // Volatile stores: the compiler must not drop them although the block is
  // about to be freed.
  volatile char16_t* units = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) units[i] = 0;
}

ProxyInfo& ProxyInfo::operator=(const ProxyInfo& other) {
  if (this != &other) {
    yra::string16_t new_host(other.host);
    yra::string16_t new_login(other.login);
    yra::string16_t new_password(other.password);
    WipePassword();
    host.swap(new_host);
    login.swap(new_login);
    password.swap(new_password);
    // The old password now sits in new_password, already zeroed.
  }
  port = other.port;
  auth_type = other.auth_type;
  proxy_type = other.proxy_type;
  return *this;
}

ProxyInfo::~ProxyInfo() { WipePassword(); }
