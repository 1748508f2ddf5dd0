// ProxyInfo: one proxy as handed to the modules, and ProxyInfoList, the
// vector of them that the proxy provider fills.
//
// Contract:
// - Fields in order: host, port, login, password, authentication type (0
//   automatic, 1 basic, 2 NTLM), proxy type (bit mask). Copies share the
//   allocators of their source strings.
// - A password never leaves memory readable: destroying a record (also when
//   the list grows or a copy is undone) and overwriting it by assignment
//   first set every unit of the old password to zero, then free it; the
//   login and the host go after the password.
// - ProxyInfoList::PushBack appends a copy; growth follows yra::vector_t.
// - Errors: std::bad_alloc (and std::length_error from the list).
// - Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/string.h>
#include <yra/vector.h>

struct ProxyInfo {
  yra::string16_t host;
  std::uint16_t port = 0;
  yra::string16_t login;
  yra::string16_t password;
  std::int32_t auth_type = 0;
  std::int32_t proxy_type = 0;

  ProxyInfo() = default;
  ProxyInfo(const ProxyInfo& other) = default;
  ProxyInfo& operator=(const ProxyInfo& other);
  // Wipes the password; the members then go in reverse order: password,
  // login, host.
  ~ProxyInfo();

  // Overwrites the units of the password with zeros (its length stays).
  void WipePassword() noexcept;
};

class ProxyInfoList : public yra::vector_t<ProxyInfo> {
 public:
  using yra::vector_t<ProxyInfo>::vector_t;
  ProxyInfoList() noexcept = default;

  void PushBack(const ProxyInfo& record) { push_back(record); }
};

// Records and lists are handed to other modules: the layout is fixed.
static_assert(sizeof(yra::string16_t) == 48);
static_assert(offsetof(ProxyInfo, host) == 0);
static_assert(offsetof(ProxyInfo, port) == 48);
static_assert(offsetof(ProxyInfo, login) == 56);
static_assert(offsetof(ProxyInfo, password) == 104);
static_assert(offsetof(ProxyInfo, auth_type) == 152);
static_assert(offsetof(ProxyInfo, proxy_type) == 156);
static_assert(sizeof(ProxyInfo) == 160);
static_assert(sizeof(ProxyInfoList) == sizeof(yra::vector_t<ProxyInfo>));
static_assert(sizeof(ProxyInfoList) == 32);
