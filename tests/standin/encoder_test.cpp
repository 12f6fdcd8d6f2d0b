// The stand-in H.264 encoder: the OpenMAX encoder's properties over a real x264 stream.
#include "test_files.h"
#include "test_pipeline.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace {

// Exercises omxh264enc in two ways: rate properties are set and read back on a bare element, and
// real streams are run through it in pipelines. The stream tests log the encoder's src pad, wait
// for end-of-stream or an error, then judge the logged buffers, caps or bytes. The recording test
// writes a file that a second pipeline decodes, so the first has to finish before the second
// starts. Tests share no elements or files.
TEST(Encoder, ReadsBackTheRateSettings)
{
  GstElement *encoder = gst_element_factory_make("omxh264enc", nullptr);
  ASSERT_NE(encoder, nullptr);
  // The factory hands back a floating reference. Sinking it makes the test the owner, so the unref
  // at the end releases the element.
  gst_object_ref_sink(encoder);
  guint bitrate = 0;
  gint mode = 0;
  g_object_get(encoder, "target-bitrate", &bitrate, "control-rate", &mode, nullptr);
  EXPECT_EQ(bitrate, 0xffffffffu) << "the component's default";
  // The variable is a gint, so all bits set reads as -1; the cast lets it be compared with the
  // unsigned constant.
  EXPECT_EQ(guint(mode), 0xffffffffu) << "the component's default";

  g_object_set(encoder, "target-bitrate", 400000u, "control-rate", 1, nullptr);
  g_object_get(encoder, "target-bitrate", &bitrate, "control-rate", &mode, nullptr);
  EXPECT_EQ(bitrate, 400000u);
  EXPECT_EQ(mode, 1);

  const struct {
    const char *nick;
    int value;
  } modes[] = {{"disable", 0}, {"variable", 1}, {"constant", 2}, {"variable-skip-frames", 3}, {"constant-skip-frames", 4}};
  for (const auto &m : modes) {
    // Sets the property from text, as a pipeline description does, so each nick is shown to map to
    // its number.
    gst_util_set_object_arg(G_OBJECT(encoder), "control-rate", m.nick);
    g_object_get(encoder, "control-rate", &mode, nullptr);
    EXPECT_EQ(mode, m.value) << m.nick;
  }
  gst_object_unref(encoder);
}

// The parameter is the control-rate number, with -1 for the component's default.
class EncoderOutput : public testing::TestWithParam<int> {};

// Byte-stream H.264 from the camera, through h264parse and matroskamux into a file,
// decodes to its end, every frame of it.
TEST_P(EncoderOutput, DecodesToTheEnd)
{
  const TemporaryDirectory dir("standin-encoder-XXXXXX");
  const std::string file = dir / "encoded.mkv";
  {
    TestPipeline record("v4l2src ! video/x-raw,framerate=25/1 ! videoconvert ! omxh264enc name=encoder "
                        "target-bitrate=400000 control-rate=" + std::to_string(GetParam()) +
                        " ! video/x-h264,stream-format=byte-stream ! h264parse ! matroskamux ! "
                        "filesink location=" + file);
    ASSERT_NO_FATAL_FAILURE(record.watch("encoder", "src"));
    ASSERT_EQ(record.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(record.waitForBuffers("encoder", 20, 5));
    // The muxer completes the file on end-of-stream, and the pipeline posts its EOS message only
    // after the sink has received it.
    gst_element_send_event(record.pipeline(), gst_event_new_eos());
    MessagePtr end = record.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 5);
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS) << parseError(end.get()).message;
    // Taken after EOS, so the log counts every buffer the encoder put out, not just the 20 waited
    // for.
    const PadLog encoded = record.log("encoder");
    EXPECT_NE(encoded.caps.find("stream-format=(string)byte-stream"), std::string::npos) << encoded.caps;
    record.setState(GST_STATE_NULL);

    TestPipeline decode("filesrc location=" + file + " ! matroskademux ! h264parse ! avdec_h264 name=decoder ! fakesink");
    ASSERT_NO_FATAL_FAILURE(decode.watch("decoder", "src"));
    ASSERT_EQ(decode.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    MessagePtr done = decode.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS) << parseError(done.get()).message;
    // One decoded picture is expected for each encoded buffer: 23 buffers recorded must give 23
    // pictures, so a lost or undecodable frame shows here.
    EXPECT_EQ(decode.log("decoder").pts.size(), encoded.pts.size());
  }
}

std::string controlRateName(const testing::TestParamInfo<int> &info)
{
  static const char *const names[] = {"Disable", "Variable", "Constant", "VariableSkipFrames", "ConstantSkipFrames"};
  // The negative value is caught first because it cannot index the table; 3, for example, gives
  // "VariableSkipFrames".
  return info.param < 0 ? "ComponentDefault" : names[info.param];
}

INSTANTIATE_TEST_SUITE_P(ControlRate, EncoderOutput, testing::Values(0, 1, 2, 3, 4, -1), controlRateName);

// "target-bitrate" is bits per second: noise, which no encoder can squeeze, comes out
// near the asked rate when the rate is controlled, and far above it when not.
TEST(Encoder, TargetBitrateIsBitsPerSecond)
{
  // Returns the encoded size in bytes. GoogleTest's ASSERT macros return void and cannot stand in
  // a lambda that returns a double, hence the EXPECTs and the explicit failure check; the 0.0
  // returned then also fails the caller's lower bound.
  auto encodedBytes = [](guint bitrate, const char *mode) {
    TestPipeline p("videotestsrc pattern=snow num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                   "omxh264enc name=encoder target-bitrate=" + std::to_string(bitrate) + " control-rate=" + mode +
                   " ! fakesink");
    p.watch("encoder", "src");
    if (testing::Test::HasFatalFailure())
      return 0.0;
    EXPECT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    MessagePtr done = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 20);
    EXPECT_TRUE(done != nullptr && GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_EOS);
    return double(p.log("encoder").bytes());
  };
  const double seconds = 2.0;  // 50 frames at 25/1
  for (guint bitrate : {100000u, 400000u, 2000000u}) {
    for (const char *mode : {"variable", "constant"}) {
      // Bits to bytes: 400000 bit/s over 2 s is 100000 bytes, so any size between 50000 and 250000
      // passes.
      const double expected = bitrate * seconds / 8;
      const double got = encodedBytes(bitrate, mode);
      EXPECT_GT(got, expected * 0.5) << bitrate << " " << mode;
      EXPECT_LT(got, expected * 2.5) << bitrate << " " << mode;
    }
  }
  // The floor here is 500000 bytes, twice the most that a controlled mode may produce at the same
  // setting.
  EXPECT_GT(encodedBytes(400000, "disable"), 400000 * seconds / 8 * 5) << "disabled rate control still rates";
}

}  // namespace
