// Output naming: the time stamp and the path of each file.
#include "core.h"
#include "zelvo_config.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

TEST(Naming, TimeStampIsNineteenCharactersOfLocalTime)
{
  g_autofree gchar *stamp = currentDateTime();
  EXPECT_TRUE(std::regex_match(stamp, std::regex("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d"))) << stamp;
}

TEST(Naming, PathIsPrefixDirectoryFilePrefixStampAndExtension)
{
  const std::string path = fileLocation();
  const std::string start = std::string(ZELVO_PREFIX) + "/home/pi/camera/video/gstreamer-av-";
  ASSERT_EQ(path.compare(0, start.size(), start), 0) << path;
  EXPECT_TRUE(std::regex_match(path.substr(start.size()),
                               std::regex("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.mkv")))
      << path;
  // Whatever the prefix, the path is never cut to a buffer's size.
  EXPECT_EQ(path.size(), std::string(ZELVO_PREFIX).size() + 58);
}
