// Test side of misbehaving_module.cpp: keeps the module loaded and picks how
// its entry point answers. Binding code that loads the same name gets the
// same loaded module.
#pragma once

#include <gtest/gtest.h>

#include <platform/dynlib.h>

namespace test {

class MisbehavingModule {
 public:
  // The name as binding code is given it (".dll" is appended there).
  static constexpr const char* kName = "services_misbehaving";

  enum Mode : int {
    kNoFactory = 0,
    kSuccessWithoutFactory,
    kFactoryRefuses,
    kFactoryGivesNothing,
  };

  MisbehavingModule() {
    module_ = platform::LoadModule(std::string(kName) + ".dll", reinterpret_cast<const void*>(&Anchor));
    EXPECT_NE(module_, nullptr) << platform::LastModuleErrorText();
    if (module_ != nullptr)
      set_mode_ = reinterpret_cast<void (*)(int)>(platform::FindSymbol(module_, "services_test_set_mode"));
    EXPECT_NE(set_mode_, nullptr);
  }
  ~MisbehavingModule() {
    if (module_ != nullptr) platform::FreeModule(module_);
  }
  MisbehavingModule(const MisbehavingModule&) = delete;
  MisbehavingModule& operator=(const MisbehavingModule&) = delete;

  void SetMode(int mode) {
    if (set_mode_ != nullptr) set_mode_(mode);
  }

 private:
  static void Anchor() {}

  platform::ModuleHandle module_ = nullptr;
  void (*set_mode_)(int) = nullptr;
};

}  // namespace test
