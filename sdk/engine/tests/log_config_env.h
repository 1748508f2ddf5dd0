// Configuration files for the log reader's tests, read through the storage
// library's XML parser registered in the real services library.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <storage/object_factory.h>

#include "services_env.h"

namespace zepsdk::testing {

class LogConfigTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    ASSERT_EQ(storage::RegisterStorageServices(root.Locator()), 0);
    path = (dir / "zeplog.conf").string();
  }
  void TearDown() override {
    if (root.Locator() != nullptr) storage::UnregisterStorageServices(root.Locator());
    ServicesTest::TearDown();
  }
  // Written beside and renamed over the file, so a reconfigurator that reads
  // it meanwhile sees the old or the new text, never a half-written one.
  void WriteConfig(const std::string& body, const std::string& rootName = "LOGGING") {
    const std::string temporary = path + ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << "<?xml version=\"1.0\"?>\n<" << rootName << ">\n" << body << "</" << rootName << ">\n";
    }
    std::filesystem::rename(temporary, path);
  }
  static std::string Keys(const std::string& dirValue, const std::string& level, const std::string& extra = "",
                          const std::string& syslog = "false") {
    return "  <Dir>" + dirValue + "</Dir>\n  <Level>" + level + "</Level>\n  <SizeLimit>0</SizeLimit>\n" +
           "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>" + syslog + "</WriteToSyslog>\n" + extra;
  }
  std::string path;
};

}  // namespace zepsdk::testing
