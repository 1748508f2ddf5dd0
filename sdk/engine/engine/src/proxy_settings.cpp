/*
 * Holds one set of proxy settings behind a mutex and hands out copies of it. Text comes in as
 * UTF-8 and is widened before the lock is taken, so input that fails to convert leaves the held
 * settings as they were. Readers get all fields from the same update, since both copying paths go
 * through one locked copy. Passwords being replaced are zeroed first.
 */
#include <zepsdk/proxy_settings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <yra/exception.h>
#include <yra/text.h>

namespace zepsdk {

namespace {

// Zeroes the units of a password through a volatile pointer, so the stores
// are not dropped as dead before the memory is freed.
void WipeUnits(yra::string16_t& text) noexcept {
  volatile char16_t* units = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) units[i] = 0;
}

// Null gives an empty string. With `secret` set, the error message carries "<hidden>" in place of
// the text.
yra::string16_t Widen(const char* text, const char* argument, bool secret) {
  yra::string16_t wide;
  if (text == nullptr) return wide;
  const yra::result_t r = yra::text::Utf8RangeToWide(text, text + std::strlen(text), wide);
  if (yra::Failed(r)) {
    std::string message = std::string(argument) + " is not valid UTF-8: ";
    message += secret ? std::string("<hidden>") : yra::text::ShortenForMessage(text);
    WipeUnits(wide);
    // Out of memory keeps its own code; every other conversion failure becomes an invalid
    // argument.
    throw yra::ResultCodeException(YRA_SOURCE, __LINE__, message, r == yra::kOutOfMemory ? r : yra::kInvalidArgument);
  }
  return wide;
}

}  // namespace

// Afterwards `replacement` holds the old buffer, already zeroed, and frees it in its own time.
void ReplacePassword(yra::string16_t& held, yra::string16_t& replacement) noexcept {
  WipeUnits(held);
  held.swap(replacement);
}

void ProxyCredentials::WipePassword() noexcept { WipeUnits(password); }

void ProxySettings::Set(const char* host, std::uint16_t port, const char* login, const char* password,
                        std::int32_t authType) {
  if (authType != kProxyAuthAuto && authType != kProxyAuthBasic && authType != kProxyAuthNtlm)
    throw yra::text::BadCast();
  yra::string16_t newHost = (host == nullptr || *host == '\0') ? yra::string16_t() : Widen(host, "host", false);
  yra::string16_t newLogin = Widen(login, "login", true);
  yra::string16_t newPassword;
  try {
    newPassword = Widen(password, "password", true);
  } catch (...) {
    WipeUnits(newPassword);
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Swaps cannot fail halfway, and the old strings, declared before the lock, are freed after it
  // is released.
  host_.swap(newHost);
  port_ = port;
  proxyType_ = kProxyTypeConfigured;
  credentials_.login.swap(newLogin);
  // The replaced password is wiped where it lies before its memory goes.
  ReplacePassword(credentials_.password, newPassword);
  authType_ = authType;
  // Set even for an empty host; nothing here clears it again.
  configured_ = true;
}

bool ProxySettings::IsConfigured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

// Must not take the mutex itself: CopyInto locks it, and it is not recursive.
ProxyInfo ProxySettings::Snapshot() const {
  ProxyInfo record;
  CopyInto(record);
  return record;
}

void ProxySettings::CopyInto(ProxyInfo& record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  record.host = host_;
  record.port = port_;
  record.login = credentials_.login;
  // Wiped before the assignment, which may free or only partly overwrite the old buffer.
  record.WipePassword();
  record.password = credentials_.password;
  record.auth_type = authType_;
  record.proxy_type = proxyType_;
}

}  // namespace zepsdk
