// The faults the stand-ins are told through ZELVO_STANDIN_CAMERA, ZELVO_STANDIN_MIC and ZELVO_STANDIN_ENCODER.
#include "test_pipeline.h"

#include <gtest/gtest.h>

namespace {

struct Device {
  const char *name;
  const char *variable;
  const char *pipeline;     // the device named "device", then a sink
  const char *deviceName;   // what error messages must name
};

const Device camera{"Camera", "ZELVO_STANDIN_CAMERA", "v4l2src name=device ! video/x-raw,framerate=25/1 ! fakesink",
                    "/dev/video0"};
const Device microphone{"Microphone", "ZELVO_STANDIN_MIC",
                        "alsasrc name=device device=plughw:1,0 do-timestamp=true provide-clock=false ! fakesink",
                        "plughw:1,0"};

std::string deviceName(const testing::TestParamInfo<Device> &info)
{
  return info.param.name;
}

class Fault : public testing::TestWithParam<Device> {};

TEST_P(Fault, AbsentFailsToStartNamingTheDevice)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "absent");
  TestPipeline p(d.pipeline);
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 1);
  ASSERT_NE(message, nullptr);
  const ErrorInfo error = parseError(message.get());
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_TRUE(error.code == GST_RESOURCE_ERROR_NOT_FOUND || error.code == GST_RESOURCE_ERROR_OPEN_READ) << error.code;
  EXPECT_NE(error.message.find(d.deviceName), std::string::npos) << error.message;
  EXPECT_EQ(error.source, "device") << "the error is the device's own";
}

// A read error some time into each start, as an unplugged USB device gives; a restart
// is a new start, with the time counted again.
TEST_P(Fault, LostAfterGivesAReadErrorAtEachStart)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "lost-after=0.5");
  TestPipeline p(d.pipeline);
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    const size_t before = p.log("device").pts.size();
    const gint64 started = g_get_monotonic_time();
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 5);
    const double after = double(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
    ASSERT_NE(message, nullptr);
    const ErrorInfo error = parseError(message.get());
    EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(error.code, GST_RESOURCE_ERROR_READ);
    EXPECT_NE(error.message.find(d.deviceName), std::string::npos) << error.message;
    EXPECT_EQ(error.source, "device") << "the error is the device's own";
    EXPECT_GE(after, 0.45);

    const PadLog log = p.log("device");
    ASSERT_GT(log.pts.size(), before) << "nothing came before the loss";
    EXPECT_LE(log.pts.back() - log.pts[before], 500 * GST_MSECOND);
    ASSERT_EQ(p.setState(GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    p.dropMessages();
  }
}

// A hung device: nothing more after a while, no error.
void expectStalled(TestPipeline &p)
{
  ASSERT_TRUE(p.waitForBuffers("device", 1, 3));
  g_usleep(G_USEC_PER_SEC);  // the stall comes 0.5 s into the start
  const PadLog stalled = p.log("device");
  g_usleep(G_USEC_PER_SEC / 2);
  EXPECT_EQ(p.log("device").pts.size(), stalled.pts.size()) << "buffers after the stall";
  EXPECT_LE(stalled.pts.back() - stalled.pts.front(), 500 * GST_MSECOND);
  EXPECT_EQ(p.popMessage(GST_MESSAGE_ERROR, 0), nullptr) << "a stall is no error";
}

TEST_P(Fault, StalledAnswersEndOfStream)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "stall-after=0.5");
  TestPipeline p(d.pipeline);
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(expectStalled(p));

  gst_element_send_event(p.pipeline(), gst_event_new_eos());
  MessagePtr end = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 2);
  ASSERT_NE(end, nullptr) << "end-of-stream did not get through the stall";
  EXPECT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);
  EXPECT_TRUE(p.log("device").eos);
}

// A stalled device still goes down at once, and the next start delivers again, up to
// the stall of that start.
TEST_P(Fault, StalledStopsAtOnceAndRestarts)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "stall-after=0.5");
  TestPipeline p(d.pipeline);
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  for (GstState down : {GST_STATE_READY, GST_STATE_NULL}) {
    SCOPED_TRACE(gst_element_state_get_name(down));
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    const size_t before = p.log("device").pts.size();
    ASSERT_TRUE(p.waitForBuffers("device", before + 1, 3)) << "the restart delivers nothing";
    g_usleep(G_USEC_PER_SEC);
    const gint64 asked = g_get_monotonic_time();
    EXPECT_EQ(gst_element_set_state(p.pipeline(), down), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(g_get_monotonic_time() - asked, G_USEC_PER_SEC) << "slow to stop";
  }
}

// A slow stream start, as many USB cameras have: the first buffer of every
// start, through READY or NULL, begins that late and the stream runs on from
// there without a hole.
TEST_P(Fault, StartLatencyDelaysTheFirstBufferOfEachStart)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "start-latency=0.4");
  TestPipeline p(d.pipeline);
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  for (GstState down : {GST_STATE_READY, GST_STATE_NULL}) {
    SCOPED_TRACE(gst_element_state_get_name(down));
    const size_t before = p.log("device").pts.size();
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(p.waitForBuffers("device", before + 5, 3));
    const PadLog log = p.log("device");
    EXPECT_GE(log.arrival[before], 400 * GST_MSECOND) << "the first buffer came before the stream started";
    EXPECT_GE(log.pts[before], 400 * GST_MSECOND) << "the first buffer's time is not the stream's start";
    for (size_t k = before + 1; k < before + 5; k++)
      EXPECT_LT(log.pts[k] - log.pts[k - 1], 100 * GST_MSECOND) << "a hole after the start, buffer " << k;
    ASSERT_EQ(p.setState(down), GST_STATE_CHANGE_SUCCESS);
  }
}

TEST_P(Fault, UnknownFaultFailsTheStart)
{
  const Device &d = GetParam();
  ScopedEnv fault(d.variable, "lost-after=soon");
  TestPipeline p(d.pipeline);
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 1);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(parseError(message.get()).message.find(d.variable), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Devices, Fault, testing::Values(camera, microphone), deviceName);

TEST(MicrophoneFault, MjpegOnlyIsNoMicrophoneFault)
{
  ScopedEnv fault("ZELVO_STANDIN_MIC", "mjpeg-only");
  TestPipeline p(microphone.pipeline);
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
}

// The recorders link camera, queue and a raw caps filter while everything is in NULL;
// with a camera that offers only MJPEG that link fails.
TEST(CameraFault, MjpegOnlyFailsTheRawLink)
{
  for (bool mjpeg : {false, true}) {
    SCOPED_TRACE(mjpeg ? "mjpeg-only" : "no fault");
    ScopedEnv fault("ZELVO_STANDIN_CAMERA", mjpeg ? "mjpeg-only" : "");
    GstElement *pipeline = gst_pipeline_new("pipeline");
    GstElement *src = gst_element_factory_make("v4l2src", nullptr);
    GstElement *q1 = gst_element_factory_make("queue", nullptr);
    GstElement *raw = gst_element_factory_make("capsfilter", nullptr);
    ASSERT_TRUE(src && q1 && raw);
    GstCaps *caps = gst_caps_from_string("video/x-raw,framerate=5/1");
    g_object_set(raw, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, q1, raw, nullptr);

    GstPad *pad = gst_element_get_static_pad(src, "src");
    GstCaps *offered = gst_pad_query_caps(pad, nullptr);
    gst_object_unref(pad);
    ASSERT_FALSE(gst_caps_is_empty(offered));
    bool onlyJpeg = true;
    for (guint i = 0; i < gst_caps_get_size(offered); i++)
      onlyJpeg = onlyJpeg && gst_structure_has_name(gst_caps_get_structure(offered, i), "image/jpeg");
    EXPECT_EQ(onlyJpeg, mjpeg);
    gst_caps_unref(offered);

    EXPECT_EQ(gst_element_link_many(src, q1, raw, nullptr), !mjpeg);
    gst_object_unref(pipeline);
  }
}

// Such a camera is a working MJPEG camera for whoever takes MJPEG.
TEST(CameraFault, MjpegOnlyDeliversJpeg)
{
  ScopedEnv fault("ZELVO_STANDIN_CAMERA", "mjpeg-only");
  TestPipeline p("v4l2src name=device ! fakesink");
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(p.waitForBuffers("device", 2, 5));
  EXPECT_EQ(p.log("device").caps.rfind("image/jpeg", 0), 0u) << p.log("device").caps;
}

}  // namespace

namespace {

struct Encoder {
  const char *name;
  const char *pipeline;  // the encoder named "device", fed by a live source
};

const Encoder omxEncoder{"Omx", "videotestsrc is-live=true ! video/x-raw,framerate=25/1 ! omxh264enc name=device ! fakesink"};
const Encoder v4l2Encoder{"V4l2", "videotestsrc is-live=true ! video/x-raw,framerate=25/1 ! v4l2h264enc name=device ! "
                                  "video/x-h264,level=(string)3 ! fakesink"};

std::string encoderName(const testing::TestParamInfo<Encoder> &info)
{
  return info.param.name;
}

class EncoderFault : public testing::TestWithParam<Encoder> {};

// A wedged encoder: after the fault's time nothing leaves it, not even
// end-of-stream, and the next start encodes again.
TEST_P(EncoderFault, HangAfterPassesNothingMore)
{
  ScopedEnv fault("ZELVO_STANDIN_ENCODER", "hang-after=0.5");
  TestPipeline p(GetParam().pipeline);
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    const size_t before = p.log("device").pts.size();
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(p.waitForBuffers("device", before + 5, 2)) << "encodes until the hang";
    g_usleep(700000);
    const size_t hung = p.log("device").pts.size();
    g_usleep(500000);
    EXPECT_EQ(p.log("device").pts.size(), hung) << "nothing passes once hung";
    gst_element_send_event(p.pipeline(), gst_event_new_eos());
    EXPECT_EQ(p.popMessage(GST_MESSAGE_EOS, 1), nullptr) << "end-of-stream does not get through";
    EXPECT_FALSE(p.log("device").eos);
    ASSERT_EQ(p.setState(GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  }
}

TEST_P(EncoderFault, DeviceFaultsAreNoEncoderFault)
{
  ScopedEnv fault("ZELVO_STANDIN_ENCODER", "stall-after=1");
  TestPipeline p(GetParam().pipeline);
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 1);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(parseError(message.get()).message.find("ZELVO_STANDIN_ENCODER"), std::string::npos);
}

// "unregistered" is read when the plug-in is loaded: an encoder made before encodes
// as ever.
TEST_P(EncoderFault, UnregisteredIsNoFaultOfAnEncoderThatExists)
{
  TestPipeline p(GetParam().pipeline);
  ScopedEnv fault("ZELVO_STANDIN_ENCODER", "unregistered");
  ASSERT_NO_FATAL_FAILURE(p.watch("device", "src"));
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE(p.waitForBuffers("device", 5, 2));
  EXPECT_EQ(p.popMessage(GST_MESSAGE_ERROR, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderFault, testing::Values(omxEncoder, v4l2Encoder), encoderName);

// The V4L2 encoder is a device node that can be missing, as when its driver is not loaded.
TEST(V4l2EncoderFault, AbsentFailsToOpenNamingTheDevice)
{
  ScopedEnv fault("ZELVO_STANDIN_ENCODER", "absent");
  TestPipeline p(v4l2Encoder.pipeline);
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 1);
  ASSERT_NE(message, nullptr);
  const ErrorInfo error = parseError(message.get());
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, GST_RESOURCE_ERROR_NOT_FOUND);
  EXPECT_NE(error.message.find("/dev/video11"), std::string::npos) << error.message;
  EXPECT_EQ(error.source, "device") << "the error is the encoder's own";
}

}  // namespace
