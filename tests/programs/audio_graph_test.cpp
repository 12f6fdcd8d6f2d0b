// zelvo-rec-audio's capture graph: four elements in one branch, the encoder
// made before the converter, the last queue left at its defaults.
#include "built_graph.h"
#include "program_expectation.h"

const ProgramExpectation expected = {
    4,
    {
        {{"alsasrc alsasrc0", "audioconvert audioconvert", "vorbisenc vorbisenc0", "queue queue0"},
         "sink",
         "audio_%u"},
    },
    "/home/pi/camera/audio/",
    "",
    ".mka",
    3600,
    "P button pressed-----------------\n",
    "Timeout: ",
    std::vector<GstState>(6, GST_STATE_READY),
    {
        {"queue0", "src", {"audio/x-vorbis"}},
    },
};

class AudioGraph : public BuiltGraph {};

TEST_F(AudioGraph, SettingsAndDefaults)
{
  ASSERT_NO_FATAL_FAILURE(expectBoxMicrophone());
  EXPECT_STREQ(GST_OBJECT_NAME(q2), "queue0");
  for (const char *property : {"leaky", "max-size-buffers", "max-size-time", "max-size-bytes"})
    EXPECT_TRUE(atDefault(q2, property)) << property;
  for (const char *property : {"quality", "bitrate", "managed"})
    EXPECT_TRUE(atDefault(element("vorbisenc0"), property)) << property;
}

// The recording bin is still named as a Matroska video file.
TEST_F(AudioGraph, BinNamedMkvWritesMka)
{
  CreateNewBin(&si);
  EXPECT_STREQ(GST_OBJECT_NAME(currentBin()), "deneme0.mkv");
  EXPECT_TRUE(g_str_has_suffix(currentRecordingPath(), ".mka")) << currentRecordingPath();
}
