// ProxySettings: the proxy the user gave with ZEP_SetProxySettings, as the
// engine keeps it for the proxy provider.
//
// Contract
// - A new record has no proxy: empty host, login and password, port 0,
//   authentication type 0 (automatic), proxy type 0 (none) and the
//   configured mark off. These values are defined so that a copy made
//   before the first Set (PromptProxyAuth copies them) reads no garbage.
// - Set(host, port, login, password, authType) checks first and changes
//   nothing when a check fails: an authentication type outside 0..2 raises
//   yra::text::BadCast ("bad cast"); a text that is not valid UTF-8 raises
//   yra::ResultCodeException 0x80000046 naming the argument (the login and
//   password never appear in the message: "<hidden>"). On success host,
//   port, login and password (null texts give empty strings), proxy type 1,
//   the type and the configured mark are stored at once.
// - The password never stays readable in freed memory: the one replaced by
//   Set and the one held at destruction are overwritten with zeros first.
// - Threading: every operation takes the record's own mutex, so the modules
//   that read it outside the API lock (the update and cloud clients) see
//   either the old or the new proxy, never a mix.
#pragma once

#include <cstdint>
#include <mutex>

#include <yra/proxy_info.h>
#include <yra/string.h>

namespace zepsdk {

enum ProxyAuthType : std::int32_t {
  kProxyAuthAuto = 0,
  kProxyAuthBasic = 1,
  kProxyAuthNtlm = 2,
};

// The only proxy type the user can configure.
constexpr std::int32_t kProxyTypeConfigured = 1;

// Puts `replacement` in place of the password `held`: the held units are
// overwritten with zeros first, then the two are exchanged, so
// `replacement` comes back holding the old password's storage, all zeros.
void ReplacePassword(yra::string16_t& held, yra::string16_t& replacement) noexcept;

// Login and password; the password is wiped before it is freed.
struct ProxyCredentials {
  yra::string16_t login;
  yra::string16_t password;

  ProxyCredentials() = default;
  ProxyCredentials(const ProxyCredentials&) = delete;
  ProxyCredentials& operator=(const ProxyCredentials&) = delete;
  ~ProxyCredentials() { WipePassword(); }
  void WipePassword() noexcept;
};

class ProxySettings {
 public:
  ProxySettings() = default;
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;
  ~ProxySettings() = default;

  void Set(const char* host, std::uint16_t port, const char* login, const char* password, std::int32_t authType);

  bool IsConfigured() const;
  // A copy of host, port, login, password, authentication and proxy type.
  ProxyInfo Snapshot() const;
  // Copies the current values into `record` (never into a record that is the
  // settings' own, which has none to copy into).
  void CopyInto(ProxyInfo& record) const;

 private:
  mutable std::mutex mutex_;
  yra::string16_t host_;
  std::uint16_t port_ = 0;
  ProxyCredentials credentials_;
  std::int32_t authType_ = kProxyAuthAuto;
  std::int32_t proxyType_ = 0;
  bool configured_ = false;
};

}  // namespace zepsdk
