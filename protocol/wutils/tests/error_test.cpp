/*
 * Pins the number and name of each error code, both through ZEPErrorException and through
 * zep_error_name, and checks that the exception carries its code when thrown. The numbers are
 * written out as literals, so renumbering a constant or renaming an entry shows up here.
 */
#include "wutils/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::int32_t code;
  const char* name;
};

// Codes without a name, such as 11 and 31, share one fallback text. 256 and -1 guard against
// narrowing to a byte, which would turn them into 0 and 255, both of which have names.
constexpr NameCase kNames[] = {
    {0, "ZEP_OK"},
    {1, "ZEP_ERROR_INVALID_ARGUMENT"},
    {2, "ZEP_ERROR_INVALID_DATA"},
    {3, "ZEP_ERROR_NO_MEMORY"},
    {4, "ZEP_ERROR_READ"},
    {5, "ZEP_ERROR_WRITE"},
    {6, "ZEP_ERROR_BASE_CREATE"},
    {7, "ZEP_ERROR_BASE_READ"},
    {8, "ZEP_ERROR_BASE_WRITE"},
    {9, "ZEP_ERROR_BASE_SAVE"},
    {10, "ZEP_ERROR_DNS_RESOLVER"},
    {11, "ZEP_ERROR_???"},
    {12, "ZEP_ERROR_CF"},
    {13, "ZEP_ERROR_TRV"},
    {14, "ZEP_ERROR_PDB_COMPILER"},
    {15, "ZEP_ERROR_PDB_INTERPRETER"},
    {16, "ZEP_ERROR_INTERNAL"},
    {17, "ZEP_ERROR_DB_COMPILER"},
    {18, "ZEP_ERROR_LIB_ARCHIVE"},
    {19, "ZEP_ERROR_TRV_INIT"},
    {20, "ZEP_ERROR_FHX_INIT"},
    {21, "ZEP_ERROR_CF_INIT"},
    {22, "ZEP_ERROR_FHX"},
    {23, "ZEP_ERROR_DNS_INIT"},
    {24, "ZEP_ERROR_FILE_DELETE"},
    {25, "ZEP_ERROR_SHARED_LOADER"},
    {26, "ZEP_ERROR_PROFILES_INIT"},
    {27, "ZEP_ERROR_MESSAGE_FORMAT"},
    {28, "ZEP_ERROR_ENGINE_INIT"},
    {29, "ZEP_ERROR_LUA"},
    {30, "ZEP_ERROR_CLOUD"},
    {31, "ZEP_ERROR_???"},
    {254, "ZEP_ERROR_???"},
    {255, "ZEP_ERROR_UNSPECIFIED"},
    {256, "ZEP_ERROR_???"},
    {-1, "ZEP_ERROR_???"},
};

TEST(ZepErrorException, NamesFollowTheCodeTable) {
  for (const auto& c : kNames) {
    EXPECT_STREQ(ZEPErrorException(c.code).name(), c.name) << c.code;
    EXPECT_STREQ(zep_error_name(c.code), c.name) << c.code;
  }
}

TEST(ZepErrorException, ThrownByValueCarriesItsCodeAndIsNoStdException) {
  // A handler for std::exception does not catch this type; callers have to name it.
  static_assert(!std::is_base_of_v<std::exception, ZEPErrorException>);
  try {
    throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  } catch (const ZEPErrorException& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.name(), "ZEP_ERROR_NO_MEMORY");
  }
}

}  // namespace
