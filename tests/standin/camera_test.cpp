// The stand-in camera: what it delivers for what the capture graphs fix downstream.
#include "test_pipeline.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

namespace {

struct CameraCase {
  const char *name;
  const char *downstream;  // between the camera and the sink
  const char *format;
  int width, height, fpsN, fpsD;
};

class CameraDelivers : public testing::TestWithParam<CameraCase> {};

// Live frames in the fixed format, stamped one frame apart on the pipeline clock, each
// delivered no earlier than its time, and the picture moves.
TEST_P(CameraDelivers, TheFixedFormatLiveAndMoving)
{
  const CameraCase &c = GetParam();
  TestPipeline p(std::string("v4l2src name=camera ! ") + c.downstream + " ! fakesink");
  ASSERT_NO_FATAL_FAILURE(p.watch("camera", "src"));
  const gint64 started = g_get_monotonic_time();
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(p.waitForBuffers("camera", 4, 5));
  const double waited = double(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
  const PadLog log = p.log("camera");

  GstCaps *caps = gst_caps_from_string(log.caps.c_str());
  ASSERT_NE(caps, nullptr) << log.caps;
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, caps)) << log.caps;
  gst_caps_unref(caps);
  EXPECT_STREQ(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), c.format);
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.width);
  EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), c.height);
  EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), c.fpsN);
  EXPECT_EQ(GST_VIDEO_INFO_FPS_D(&info), c.fpsD);

  const GstClockTime frame = frameDuration(c.fpsN, c.fpsD);
  for (size_t i = 0; i < 4; i++) {
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(log.pts[i]));
    EXPECT_GE(log.arrival[i], log.pts[i]) << "frame " << i << " came before its time";
    EXPECT_LT(log.arrival[i], log.pts[i] + GST_SECOND) << "frame " << i << " is stamped long ago";
    if (i > 0) {
      EXPECT_NEAR(double(log.pts[i] - log.pts[i - 1]), double(frame), 1.0) << "frame " << i;
      EXPECT_NE(log.checksums[i], log.checksums[i - 1]) << "the picture stands still";
    }
  }
  // Live, not running free: four frames take at least three frame times.
  EXPECT_GE(waited, 3 * double(frame) / GST_SECOND * 0.95);
}

INSTANTIATE_TEST_SUITE_P(
    Downstream, CameraDelivers,
    testing::Values(
        // the video-only recorder's raw caps
        CameraCase{"Yv12At25", "queue ! video/x-raw,format=YV12,width=640,height=480,framerate=25/1 ! videoconvert ! videorate",
                   "YV12", 640, 480, 25, 1},
        // the audio-and-video recorders fix only the rate: the USB camera's own choice
        CameraCase{"OnlyRateFixed", "queue ! video/x-raw,framerate=5/1 ! videoconvert ! videorate", "YUY2", 640, 480, 5, 1},
        CameraCase{"NothingFixed", "queue", "YUY2", 640, 480, 30, 1},
        CameraCase{"Nv12At720p", "video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", "NV12", 1280, 720, 30, 1},
        CameraCase{"I420Small", "video/x-raw,format=I420,width=320,height=240,framerate=10/1", "I420", 320, 240, 10, 1}),
    [](const testing::TestParamInfo<CameraCase> &info) { return std::string(info.param.name); });

// A camera that cannot give what is fixed fails when it starts, through the bus, as
// the recorders expect of a real one.
TEST(Camera, CapsItCannotMeetFailOnTheBus)
{
  TestPipeline p("v4l2src ! video/x-raw,width=1920,height=1080 ! fakesink");
  p.setState(GST_STATE_PLAYING);
  MessagePtr error = p.popMessage(GST_MESSAGE_ERROR, 5);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(parseError(error.get()).domain, GST_STREAM_ERROR);
}

TEST(Camera, DefaultsAreV4l2srcs)
{
  GstElement *camera = gst_element_factory_make("v4l2src", nullptr);
  ASSERT_NE(camera, nullptr);
  gchar *device = nullptr;
  gboolean doTimestamp = TRUE;
  int numBuffers = 0;
  g_object_get(camera, "device", &device, "do-timestamp", &doTimestamp, "num-buffers", &numBuffers, nullptr);
  EXPECT_STREQ(device, "/dev/video0");
  EXPECT_FALSE(doTimestamp);
  EXPECT_EQ(numBuffers, -1) << "unlimited";
  g_free(device);
  gst_object_unref(gst_object_ref_sink(camera));
}

// With do-timestamp a frame is stamped when it is delivered, after the whole of it
// was captured, not when its capture began.
TEST(Camera, DoTimestampStampsFramesAtDelivery)
{
  TestPipeline p("v4l2src name=camera do-timestamp=true ! video/x-raw,framerate=5/1 ! fakesink");
  p.watch("camera", "src");
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(p.waitForBuffers("camera", 3, 5));
  const PadLog log = p.log("camera");
  const GstClockTime frame = frameDuration(5, 1);
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(log.pts[i]));
    EXPECT_GE(log.pts[i], (i + 1) * frame) << "frame " << i << " carries the start of its capture";
    EXPECT_LE(log.pts[i], log.arrival[i]) << "frame " << i;
  }
}

}  // namespace
