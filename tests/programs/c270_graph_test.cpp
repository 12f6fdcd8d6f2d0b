// zelvo-rec-av-c270's capture graph: 14 elements in two branches, the raw and
// the H.264 caps parsed from text, the audio queue leaky upstream.
#include "built_graph.h"
#include "program_expectation.h"

// Holds the graph expected of this recorder as a table, then checks single properties on the built
// elements. Each branch is listed from its source to its last queue, queue0 for video and queue1
// for audio, followed by its pad names; ten video and four audio elements make the 14. The fixture
// builds a new graph for every test, so no setting carries over from one to the next.
const ProgramExpectation expected = {
    14,
    {
        {{"v4l2src v4l2src0", "queue queue2", "capsfilter capsfilter0", "videoconvert videoconvert0",
          "videorate videorate0", "clockoverlay clockoverlay0", "omxh264enc omxh264enc-omxh264enc0",
          "capsfilter capsfilter1", "h264parse h264parse0", "queue queue0"},
         "videosink",
         "video_%u"},
        {{"alsasrc alsasrc0", "audioconvert audioconvert", "vorbisenc vorbisenc0", "queue queue1"},
         "audiosink",
         "audio_%u"},
    },
    "/home/pi/camera/video/",
    "gstreamer-av-",
    ".mkv",
    3600,
    "P button pressed\n",
    " timeout_cb: ",
    std::vector<GstState>(6, GST_STATE_READY),
    {
        {"capsfilter0", "src", {"video/x-raw,", "framerate=(fraction)5/1"}},
        {"capsfilter1", "src", {"video/x-h264,", "stream-format=(string)byte-stream", "framerate=(fraction)5/1"}},
        {"queue1", "src", {"audio/x-vorbis"}},
    },
};

class C270Graph : public BuiltGraph {};

TEST_F(C270Graph, SourceSettings)
{
  ASSERT_NO_FATAL_FAILURE(expectBoxMicrophone());
  GstElement *camera = element("v4l2src0");
  // A missing name is a non-fatal failure in element(), which then returns null; this fatal check
  // stops the test before the pointer is used.
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(atDefault(camera, "device"));
}

TEST_F(C270Graph, CapsFiltersHoldTheirOwnCaps)
{
  EXPECT_EQ(filterCaps(element("capsfilter0")), "video/x-raw, framerate=(fraction)5/1");
  EXPECT_EQ(filterCaps(element("capsfilter1")),
            "video/x-h264, stream-format=(string)byte-stream, framerate=(fraction)5/1");
  // The program released its references once the filters had theirs.
  EXPECT_EQ(filterCapsOtherRefs(element("capsfilter0")), 1);
  EXPECT_EQ(filterCapsOtherRefs(element("capsfilter1")), 1);
}

TEST_F(C270Graph, QueuesOverlayAndEncoder)
{
  EXPECT_EQ(intProperty(q2a, "leaky"), 1) << "upstream: new sound is dropped while the bin is swapped";
  EXPECT_STREQ(GST_OBJECT_NAME(q2a), "queue1");
  // With its limits at the defaults this queue can fill up, and leaky takes effect just then.
  for (const char *limit : {"max-size-buffers", "max-size-time", "max-size-bytes"})
    EXPECT_TRUE(atDefault(q2a, limit)) << limit;
  // Both are in the video branch; by default a full queue blocks the thread feeding it and drops
  // no frames.
  for (const char *name : {"queue0", "queue2"})
    for (const char *property : {"leaky", "max-size-buffers", "max-size-time", "max-size-bytes"})
      EXPECT_TRUE(atDefault(element(name), property)) << name << " " << property;
  // A strftime pattern: day, short month name and year, a slash, then 24-hour time, such as
  // 14:05:09.
  EXPECT_EQ(stringProperty(element("clockoverlay0"), "time-format"), "%d-%b-%Y / %H:%M:%S");
  for (const char *property : {"target-bitrate", "control-rate"})
    EXPECT_TRUE(atDefault(element("omxh264enc-omxh264enc0"), property)) << property;
}
