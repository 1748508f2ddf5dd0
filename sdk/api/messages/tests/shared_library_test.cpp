// The message exports through the real libzepsdk.so: only the C interface
// is visible from here.
#include <zepsdk.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// Defined in message_exports_c.c. Without extern "C" the C++ compiler would look for a mangled
// name and the link would fail.
extern "C" int ZepMessageExportsFromC(void);

namespace {

TEST(ZepsdkMessageExportsTest, FirstHandleAfterLoadIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program again, and the library with it, so the counter is
  // at its start value. The exit code is the only result that comes back from the child.
  const auto firstTwo = [] {
    std::uint64_t a = 0, b = 0;
    const char byte = 'x';
    const bool ok = ZEP_PrepareMessage(&a, &byte, 1) == 0 && ZEP_PrepareMessage(&b, &byte, 1) == 0;
    std::exit(ok && a == 1 && b == 2 ? 0 : 1);
  };
  EXPECT_EXIT(firstTwo(), ::testing::ExitedWithCode(0), "");
}

// On failure the printed value is the number of the C step that went wrong.
TEST(ZepsdkMessageExportsTest, CallableFromC) { EXPECT_EQ(ZepMessageExportsFromC(), 0); }

TEST(ZepsdkMessageExportsTest, OnlyTheExportsAreVisible) {
  // RTLD_DEFAULT searches the program and the libraries loaded with it. The exports have C
  // linkage, so they are found under their plain names.
  for (const char* name : {"ZEP_PrepareMessage", "ZEP_PrepareFile", "ZEP_DestroyMessage", "ZEP_MessageSetIp4Address",
                           "ZEP_MessageSetIp6Address", "ZEP_MessageSetClientName", "ZEP_MessageSetHeloName",
                           "ZEP_MessageSetMailFrom", "ZEP_MessageAddRecipient"})
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  // The table and the message classes stay inside the library.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN6zepsdk12MessageTableEv"), nullptr);
  // A mangled name spells out the namespace and the parameter types, so this string and the one
  // above must follow any change of those declarations. A name that no longer exists gives null as
  // well.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN6zepsdk13ContentMD5HexESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);
}

TEST(ZepsdkMessageExportsTest, CodesOfTheMessageExports) {
  const char byte = 'x';
  std::uint64_t h = 0;
  EXPECT_EQ(ZEP_PrepareMessage(nullptr, &byte, 1), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_PrepareMessage(&h, nullptr, 1), ZEP_E_BAD_PARAMETER);
  // Length 0 with a real pointer gives an empty but live message, which the setter calls below
  // then use.
  ASSERT_EQ(ZEP_PrepareMessage(&h, &byte, 0), ZEP_S_OK);
  const std::uint8_t v4[4] = {192, 0, 2, 1};
  EXPECT_EQ(ZEP_MessageSetIp4Address(h, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_MessageSetIp4Address(h, v4), ZEP_S_OK);
  EXPECT_EQ(ZEP_MessageSetHeloName(h, ""), ZEP_E_BAD_PARAMETER);
  // A number this process has not handed out. The argument is valid here, so the code comes from
  // the handle.
  EXPECT_EQ(ZEP_MessageSetHeloName(h + 1000, "gw"), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_MessageSetHeloName(h, "gw"), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_MessageSetHeloName(h, "gw"), ZEP_E_BAD_PARAMETER);
}

TEST(ZepsdkMessageExportsTest, PrepareFileCodes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zep_lib_prepfile_XXXXXX").string();
  // mkdtemp writes the real name over the six X, so the path is taken from pattern only after this
  // call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "folder");
  const std::string file = (dir / "m.eml").string(), missing = (dir / "missing").string(),
                    folder = (dir / "folder").string(), transcript = (dir / "s.txt").string();
  // The unnamed stream closes at the end of the statement, so the library finds the complete file.
  std::ofstream(file, std::ios::binary) << "Subject: s\r\n\r\nbody";
  std::ofstream(transcript, std::ios::binary) << "EHLO gw\r\n";
  std::uint64_t h = 0;
  EXPECT_EQ(ZEP_PrepareFile(&h, missing.c_str(), nullptr), ZEP_E_FILE_NOT_FOUND);
  EXPECT_EQ(ZEP_PrepareFile(&h, folder.c_str(), nullptr), ZEP_E_BAD_PARAMETER);
  // The transcript exists and passes its own check, so the code comes from the missing message.
  EXPECT_EQ(ZEP_PrepareFile(&h, missing.c_str(), transcript.c_str()), ZEP_E_FILE_NOT_FOUND);
  EXPECT_EQ(ZEP_PrepareFile(&h, file.c_str(), ""), ZEP_E_FILE_NOT_FOUND);
  EXPECT_EQ(ZEP_PrepareFile(&h, file.c_str(), folder.c_str()), ZEP_E_BAD_PARAMETER);
  // One check covers the five refusals above, as h was never reset between them.
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(ZEP_PrepareFile(&h, file.c_str(), nullptr), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
  // h still holds the number destroyed above; the call overwrites it and does not read it as a
  // message.
  ASSERT_EQ(ZEP_PrepareFile(&h, file.c_str(), transcript.c_str()), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyMessage(h), ZEP_S_OK);
  std::filesystem::remove_all(dir);
}

}  // namespace
