#pragma once
// Sets the process's LC_CTYPE for one test and puts the old one back.
#include <clocale>
#include <string>

namespace yra_test {

class LocaleGuard {
 public:
  explicit LocaleGuard(const char* name) {
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    old_ = old ? old : "C";
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~LocaleGuard() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

}  // namespace yra_test
