// The stand-in microphone: which devices open, what it delivers, its clock.
#include "test_pipeline.h"

#include <gst/audio/audio.h>
#include <gtest/gtest.h>

namespace {

// Tests alsasrc by device name and by its bare properties. The device tests put their parameter
// into a pipeline description: an accepted name must reach PLAYING and yield buffers whose times,
// caps and checksums are checked from the pad log, while a refused one must fail the state change
// and leave an error on the bus. The remaining tests need no pipeline and question the element
// directly about its defaults and its clock.
class MicrophoneOpens : public testing::TestWithParam<const char *> {};

// Live sound on the pipeline clock from the box's card and from ALSA's default.
TEST_P(MicrophoneOpens, AndDeliversLiveSound)
{
  // Both settings have to meet the same timing rules, each in a pipeline of its own.
  for (const char *doTimestamp : {"false", "true"}) {
    SCOPED_TRACE(std::string("do-timestamp=") + doTimestamp);
    TestPipeline p(std::string("alsasrc name=mic device=") + GetParam() +
                   " do-timestamp=" + doTimestamp + " provide-clock=false ! audioconvert ! fakesink");
    ASSERT_NO_FATAL_FAILURE(p.watch("mic", "src"));
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(p.waitForBuffers("mic", 10, 5));
    const PadLog log = p.log("mic");

    GstCaps *caps = gst_caps_from_string(log.caps.c_str());
    GstAudioInfo info;
    // The null check comes first because the caps are parsed from text, which can fail; the
    // conversion then fails for caps that do not describe raw audio.
    ASSERT_TRUE(caps != nullptr && gst_audio_info_from_caps(&info, caps)) << log.caps;
    gst_caps_unref(caps);
    EXPECT_GT(GST_AUDIO_INFO_RATE(&info), 0);
    for (size_t i = 0; i < 10; i++) {
      ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(log.pts[i]));
      EXPECT_LE(log.pts[i], log.arrival[i]) << "buffer " << i << " came before its time";
      // With the check above this gives a window: a buffer stamped 200 ms must arrive no earlier
      // than 200 ms and before 1200 ms.
      EXPECT_LT(log.arrival[i], log.pts[i] + GST_SECOND) << "buffer " << i << " is stamped long ago";
      if (i > 0) {
        // Strictly greater, so two buffers with the same time fail as well.
        EXPECT_GT(log.pts[i], log.pts[i - 1]);
      }
    }
    EXPECT_NE(log.checksums[1], log.checksums[2]) << "no tone, only a repeated block";
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, MicrophoneOpens, testing::Values("plughw:1,0", "default"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           // GoogleTest names cannot hold the colon and comma of a device string,
                           // so a fixed word is used.
                           return std::string(info.param) == "default" ? "Default" : "BoxCard";
                         });

class MicrophoneRefuses : public testing::TestWithParam<const char *> {};

// Any other card is missing: the start fails with a resource error naming the device.
TEST_P(MicrophoneRefuses, OtherCards)
{
  TestPipeline p(std::string("alsasrc name=mic device=") + GetParam() + " ! fakesink");
  EXPECT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr message = p.popMessage(GST_MESSAGE_ERROR, 1);
  ASSERT_NE(message, nullptr);
  const ErrorInfo error = parseError(message.get());
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_NE(error.message.find(GetParam()), std::string::npos) << error.message;
  EXPECT_EQ(error.source, "mic") << "the error is the device's own";
}

// "hw:1,0" is refused although "plughw:1,0" opens, so the card and device numbers alone do not
// decide.
INSTANTIATE_TEST_SUITE_P(Devices, MicrophoneRefuses, testing::Values("hw:0,0", "plughw:2,0", "hw:1,0"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           // Makes a valid test name: "plughw:2,0" becomes "plughw_2_0".
                           for (char &ch : name)
                             if (!g_ascii_isalnum(ch))
                               ch = '_';
                           return name;
                         });

TEST(Microphone, DefaultsAreAlsasrcs)
{
  GstElement *mic = gst_element_factory_make("alsasrc", nullptr);
  ASSERT_NE(mic, nullptr);
  gchar *device = nullptr;
  // Both start as the opposite of what is expected, so a read that left them untouched would fail.
  gboolean doTimestamp = TRUE, provideClock = FALSE;
  g_object_get(mic, "device", &device, "do-timestamp", &doTimestamp, "provide-clock", &provideClock, nullptr);
  EXPECT_STREQ(device, "default");
  EXPECT_FALSE(doTimestamp);
  EXPECT_TRUE(provideClock);
  // g_object_get returns a copy of the string, which the caller has to free.
  g_free(device);
  gst_object_unref(gst_object_ref_sink(mic));
}

// "provide-clock" says whether the microphone offers the pipeline a clock.
TEST(Microphone, ProvidesAClockOnlyWhenAsked)
{
  GstElement *mic = gst_element_factory_make("alsasrc", nullptr);
  ASSERT_NE(mic, nullptr);
  gst_object_ref_sink(mic);
  EXPECT_TRUE(GST_OBJECT_FLAG_IS_SET(mic, GST_ELEMENT_FLAG_PROVIDE_CLOCK));
  // A clock that is returned comes with a reference for the caller, dropped below.
  GstClock *clock = gst_element_provide_clock(mic);
  EXPECT_NE(clock, nullptr);
  if (clock != nullptr)
    gst_object_unref(clock);
  // The same element that has just given a clock must now return none, so the property has to act
  // after construction too.
  g_object_set(mic, "provide-clock", FALSE, nullptr);
  EXPECT_EQ(gst_element_provide_clock(mic), nullptr);
  gst_object_unref(mic);
}

}  // namespace
