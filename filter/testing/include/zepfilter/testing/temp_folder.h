// A fresh temporary folder per test, removed with everything in it: the
// project's shared test folder, named for the filter.
#pragma once

#include <zep_testing/temp_folder.h>

namespace zepfilter::testing {

class TempFolder : public zep_testing::TempFolder {
 public:
  TempFolder() : zep_testing::TempFolder("zep-filter") {}
};

}  // namespace zepfilter::testing
