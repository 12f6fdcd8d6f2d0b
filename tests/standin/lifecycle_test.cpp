// Stopping, restarting and ending the stand-ins, as the recorders do at every file change.
#include "test_pipeline.h"

#include <gtest/gtest.h>

namespace {

const char *const threeDevices =
    "v4l2src name=camera ! video/x-raw,framerate=5/1 ! queue ! videoconvert ! omxh264enc target-bitrate=400000 control-rate=1 "
    "! h264parse name=video ! fakesink "
    "alsasrc name=audio device=plughw:1,0 do-timestamp=true provide-clock=false ! audioconvert ! fakesink";

// Every start delivers again, on both branches, with time starting again from zero.
TEST(Lifecycle, ThreeDevicesRestartThroughReadyAndNull)
{
  TestPipeline p(threeDevices);
  ASSERT_NO_FATAL_FAILURE(p.watch("camera", "src"));
  ASSERT_NO_FATAL_FAILURE(p.watch("video", "src"));
  ASSERT_NO_FATAL_FAILURE(p.watch("audio", "src"));
  const GstState steps[] = {GST_STATE_PLAYING, GST_STATE_READY, GST_STATE_PLAYING, GST_STATE_NULL, GST_STATE_PLAYING};
  for (GstState state : steps) {
    SCOPED_TRACE(gst_element_state_get_name(state));
    const size_t camera = p.log("camera").pts.size(), video = p.log("video").pts.size(),
                 audio = p.log("audio").pts.size();
    ASSERT_EQ(p.setState(state), GST_STATE_CHANGE_SUCCESS);
    if (state != GST_STATE_PLAYING)
      continue;
    ASSERT_TRUE(p.waitForBuffers("video", video + 2, 5)) << "no video after the restart";
    ASSERT_TRUE(p.waitForBuffers("audio", audio + 2, 5)) << "no sound after the restart";
    EXPECT_LT(p.log("camera").pts[camera], 2 * GST_SECOND);
    EXPECT_LT(p.log("audio").pts[audio], 2 * GST_SECOND);
  }
  EXPECT_EQ(p.popMessage(GST_MESSAGE_ERROR, 0), nullptr);
}

// Quick flips between READY and PLAYING, with no time to start up in between.
TEST(Lifecycle, QuickRestartsLeaveThemWorking)
{
  TestPipeline p(threeDevices);
  ASSERT_NO_FATAL_FAILURE(p.watch("video", "src"));
  ASSERT_NO_FATAL_FAILURE(p.watch("audio", "src"));
  for (int i = 0; i < 10; i++) {
    ASSERT_NE(gst_element_set_state(p.pipeline(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(p.setState(i % 2 ? GST_STATE_NULL : GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(p.waitForBuffers("video", p.log("video").pts.size() + 2, 5));
  EXPECT_TRUE(p.waitForBuffers("audio", p.log("audio").pts.size() + 2, 5));
  EXPECT_EQ(p.popMessage(GST_MESSAGE_ERROR, 0), nullptr);
}

// An end-of-stream sent to the pipeline reaches the stand-in sources, which end their
// streams; through the encoder too.
TEST(Lifecycle, EndOfStreamToThePipelineEndsTheStreams)
{
  TestPipeline p(threeDevices);
  ASSERT_NO_FATAL_FAILURE(p.watch("video", "src"));
  ASSERT_NO_FATAL_FAILURE(p.watch("audio", "src"));
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(p.waitForBuffers("video", 2, 5));
  gst_element_send_event(p.pipeline(), gst_event_new_eos());
  MessagePtr end = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 3);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);
  EXPECT_TRUE(p.log("video").eos);
  EXPECT_TRUE(p.log("audio").eos);
}

struct CountedCase {
  const char *name;
  const char *source;      // takes num-buffers
  const char *downstream;  // up to the sink
};

class NumBuffers : public testing::TestWithParam<CountedCase> {};

// As any GStreamer source: "num-buffers" ends the stream after that many buffers,
// counted again from every start.
TEST_P(NumBuffers, EndTheStreamAfterThatManyAtEveryStart)
{
  TestPipeline p(std::string(GetParam().source) + " num-buffers=4 ! " + GetParam().downstream + " ! fakesink name=sink");
  p.watch("sink", "sink");
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    MessagePtr end = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS) << parseError(end.get()).message;
    const PadLog log = p.log("sink");
    EXPECT_EQ(log.pts.size(), size_t(4 * start));
    EXPECT_TRUE(log.eos);
    ASSERT_EQ(p.setState(GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, NumBuffers,
    testing::Values(CountedCase{"Camera", "v4l2src", "video/x-raw,framerate=30/1"},
                    CountedCase{"Microphone", "alsasrc device=plughw:1,0 provide-clock=false", "audioconvert"}),
    [](const testing::TestParamInfo<CountedCase> &info) { return std::string(info.param.name); });

}  // namespace
