// The IP-reputation binding as the in-process engine and the IP-reputation
// export see it. The binding itself (IpReputation, in the ip_reputation
// component) implements IpReputationChecker.
//
// Contract
// - Check(address, result): asks the reputation engine about one IP address
//   (narrow text) with the settings' scan time-out and writes the verdict
//   into `result` (method "IP reputation"; SPAM with rating 100 and the
//   header "spam ip-address", NOT_SPAM with rating 0, or ERROR with an
//   error code). A failure of the reputation engine leaves as
//   yra::CheckResultFailedException with the mapped result code.
// - Threading: several checks at once; the owner destroys the checker after
//   every check has returned.
#pragma once

#include <string>

#include <zepsdk/check_result.h>

namespace zepsdk {

class IpReputationChecker {
 public:
  virtual ~IpReputationChecker() = default;
  virtual void Check(const std::string& address, CheckResult& result) = 0;
};

}  // namespace zepsdk
