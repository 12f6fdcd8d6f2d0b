// zelvo-rec-video's capture graph: ten unnamed elements in one branch, q2
// made before q1, YV12 640x480 at 25/1 fixed at the camera.
#include "built_graph.h"
#include "program_expectation.h"

#include <cstdlib>

const ProgramExpectation expected = {
    10,
    {
        {{"v4l2src v4l2src0", "queue queue1", "capsfilter capsfilter0", "videoconvert videoconvert0",
          "videorate videorate0", "clockoverlay clockoverlay0", "omxh264enc omxh264enc-omxh264enc0",
          "capsfilter capsfilter1", "h264parse h264parse0", "queue queue0"},
         "sink",
         "video_%u"},
    },
    "/home/www/scripts/",
    "",
    ".mkv",
    8,
    "P button pressed-----------------\n",
    "Timeout: ",
    {GST_STATE_READY, GST_STATE_READY, GST_STATE_NULL, GST_STATE_READY, GST_STATE_READY, GST_STATE_NULL},
    {
        {"capsfilter0",
         "src",
         {"video/x-raw,", "format=(string)YV12", "width=(int)640", "height=(int)480", "framerate=(fraction)25/1"}},
        {"capsfilter1", "src", {"video/x-h264,", "stream-format=(string)byte-stream", "framerate=(fraction)25/1"}},
    },
};

class VideoGraph : public BuiltGraph {};

TEST_F(VideoGraph, CapsFiltersHoldTheirOwnCaps)
{
  EXPECT_EQ(filterCaps(element("capsfilter0")),
            "video/x-raw, format=(string)YV12, width=(int)640, height=(int)480, framerate=(fraction)25/1");
  EXPECT_EQ(filterCaps(element("capsfilter1")),
            "video/x-h264, stream-format=(string)byte-stream, framerate=(fraction)25/1");
  EXPECT_EQ(filterCapsOtherRefs(element("capsfilter0")), 1);
  EXPECT_EQ(filterCapsOtherRefs(element("capsfilter1")), 1);
}

TEST_F(VideoGraph, EverythingElseAtItsDefaults)
{
  EXPECT_STREQ(GST_OBJECT_NAME(q2), "queue0");
  for (const char *name : {"queue0", "queue1"})
    for (const char *property : {"leaky", "max-size-buffers", "max-size-time", "max-size-bytes"})
      EXPECT_TRUE(atDefault(element(name), property)) << name << " " << property;
  EXPECT_TRUE(atDefault(element("v4l2src0"), "device"));
  for (const char *property : {"target-bitrate", "control-rate"})
    EXPECT_TRUE(atDefault(element("omxh264enc-omxh264enc0"), property)) << property;
  EXPECT_EQ(stringProperty(element("clockoverlay0"), "time-format"), "%d-%b-%Y / %H:%M:%S");
}

// The third restart of a cycle takes the pipeline through NULL, where a
// pipeline flushes its bus unless told not to: an error the camera posted
// just before must still end the run.
static bool gaveUp = false;

static gboolean cameraErrorThenRestartThroughNull(gpointer)
{
  GstElement *camera = childNamed(pipeline, "v4l2src0");
  g_autoptr(GError) error =
      g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Could not read from resource.");
  gst_element_post_message(camera, gst_message_new_error(GST_OBJECT(camera), error, "posted just before NULL"));
  si.cycleCount = 2; // the swap that comes next is the third of its cycle
  DestroyBin();
  CreateNewBin(&si);
  playPipeline();
  return G_SOURCE_REMOVE;
}

static gboolean giveUp(gpointer)
{
  gaveUp = true;
  g_main_loop_quit(si.loop);
  return G_SOURCE_REMOVE;
}

TEST(VideoRun, ErrorPostedJustBeforeTheRestartThroughNullEndsTheRun)
{
  g_timeout_add(1000, cameraErrorThenRestartThroughNull, nullptr);
  g_timeout_add_seconds(10, giveUp, nullptr);
  char name[] = "zelvo-rec-video";
  char *argv[] = {name, nullptr};
  const int status = runRecorder(1, argv, 60);
  EXPECT_FALSE(gaveUp) << "the error was lost on the way through NULL";
  EXPECT_EQ(status, EXIT_FAILURE);
}
