/*
 * Checks the mapping from SDK trace levels to engine log levels, and the text name given to each
 * engine level, known or not.
 */
#include "zepsdk/antispam/engine_log_level.h"

#include <string>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

TEST(EngineLogLevel, SdkLevelsMapOntoEngineLevelsAtTheirBounds) {
  struct Case {
    std::int32_t sdk;
    std::uint32_t engine;
    const char* name;
  };
  // Rows sit on both sides of every step, so a bound moved by one fails: 200 still gives 1, 201
  // gives 2. Negative levels count as quiet, like 0.
  const Case cases[] = {
      {0, 0, "ZEP_LOG_LEVEL_QUIET"},     {-5, 0, "ZEP_LOG_LEVEL_QUIET"},    {1, 1, "ZEP_LOG_LEVEL_CRIT"},
      {200, 1, "ZEP_LOG_LEVEL_CRIT"},    {201, 2, "ZEP_LOG_LEVEL_ERROR"},   {300, 2, "ZEP_LOG_LEVEL_ERROR"},
      {301, 3, "ZEP_LOG_LEVEL_WARNING"}, {500, 3, "ZEP_LOG_LEVEL_WARNING"}, {501, 4, "ZEP_LOG_LEVEL_NOTICE"},
      {600, 4, "ZEP_LOG_LEVEL_NOTICE"},  {601, 5, "ZEP_LOG_LEVEL_INFO"},    {650, 5, "ZEP_LOG_LEVEL_INFO"},
      {700, 5, "ZEP_LOG_LEVEL_INFO"},    {701, 6, "ZEP_LOG_LEVEL_DEBUG"},   {800, 6, "ZEP_LOG_LEVEL_DEBUG"},
      {801, 7, "ZEP_LOG_LEVEL_FLOOD"},   {1000, 7, "ZEP_LOG_LEVEL_FLOOD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineLogLevel(c.sdk), c.engine) << c.sdk;
    // Wrapped in std::string so that characters are compared, not pointers.
    EXPECT_EQ(std::string(EngineLogLevelName(EngineLogLevel(c.sdk))), c.name) << c.sdk;
  }
}

// 8 is the first value past the table's highest level, 7.
TEST(EngineLogLevel, OtherEngineLevelsHaveTheUnknownName) {
  for (std::uint32_t level : {8u, 100u, 0xFFFFFFFFu})
    EXPECT_EQ(std::string(EngineLogLevelName(level)), "[Unknown engine log level]") << level;
}

}  // namespace
}  // namespace zepsdk
