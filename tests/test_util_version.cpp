// Tests of the version header and ZRK_UTIL_version: both carry the project version that the
// build was configured with (ZRK_UTIL_PROJECT_VERSION, from CMake's project()).
#include <gtest/gtest.h>

#include <string>

#include "zrk_util.h"

namespace {

TEST(Version, HeaderAndLibraryCarryTheProjectVersion) {
  const std::string from_macros = std::to_string(ZRK_UTIL_VERSION_MAJOR) + "." +
                                  std::to_string(ZRK_UTIL_VERSION_MINOR) + "." +
                                  std::to_string(ZRK_UTIL_VERSION_PATCH);
  EXPECT_EQ(from_macros, ZRK_UTIL_PROJECT_VERSION);
  EXPECT_STREQ(ZRK_UTIL_VERSION_STRING, ZRK_UTIL_PROJECT_VERSION);
  ASSERT_NE(ZRK_UTIL_version(), nullptr);
  EXPECT_STREQ(ZRK_UTIL_version(), ZRK_UTIL_PROJECT_VERSION);
}

}  // namespace
