// The stand-ins as elements: type and automatic names as on the box, standing as
// sources, and leaving the automatic names of everything else alone.
#include "test_pipeline.h"

#include <gtest/gtest.h>

namespace {

GstElement *make(const char *factory)
{
  GstElement *element = gst_element_factory_make(factory, nullptr);
  EXPECT_NE(element, nullptr) << factory;
  return element;
}

TEST(Names, TypeAndAutomaticNamesAreTheBoxs)
{
  // GStreamer builds the automatic name from the type name, without a leading "Gst" and in lower
  // case, plus the number: "GstV4l2Src" gives "v4l2src0".
  const struct {
    const char *factory, *type, *first, *second;
  } cases[] = {
      {"v4l2src", "GstV4l2Src", "v4l2src0", "v4l2src1"},
      {"alsasrc", "GstAlsaSrc", "alsasrc0", "alsasrc1"},
      {"omxh264enc", "GstOMXH264Enc-omxh264enc", "omxh264enc-omxh264enc0", "omxh264enc-omxh264enc1"},
      {"v4l2h264enc", "v4l2h264enc", "v4l2h264enc0", "v4l2h264enc1"},
  };
  for (const auto &c : cases) {
    // The two are made in the order written, so the first takes the lower number.
    GstElement *first = make(c.factory), *second = make(c.factory);
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(first), c.type);
    EXPECT_STREQ(GST_ELEMENT_NAME(first), c.first);
    EXPECT_STREQ(GST_ELEMENT_NAME(second), c.second);
    gst_object_unref(gst_object_ref_sink(first));
    gst_object_unref(gst_object_ref_sink(second));
  }
}

// The recorders' own elements are numbered by type: the stand-ins, made and run first,
// must not have used up any of those numbers.
TEST(Names, StandinsLeaveOtherCountersAlone)
{
  ScopedEnv mjpeg("ZELVO_STANDIN_CAMERA", "mjpeg-only");  // the camera with the most inside
  GstElement *pipeline = gst_pipeline_new("pipeline");
  GstElement *camera = make("v4l2src"), *mic = make("alsasrc"), *encoder = make("omxh264enc");
  GstElement *v4l2Encoder = make("v4l2h264enc");
  // The helper elements get names of their own, so they take no automatic number.
  GstElement *camSink = gst_element_factory_make("fakesink", "camera-sink");
  GstElement *micSink = gst_element_factory_make("fakesink", "mic-sink");
  GstElement *test = gst_element_factory_make("videotestsrc", "test");
  GstElement *encSink = gst_element_factory_make("fakesink", "encoder-sink");
  GstElement *test2 = gst_element_factory_make("videotestsrc", "test2");
  GstElement *v4l2Sink = gst_element_factory_make("fakesink", "v4l2-encoder-sink");
  ASSERT_TRUE(camera && mic && encoder && v4l2Encoder && camSink && micSink && test && encSink && test2 && v4l2Sink);
  g_object_set(mic, "device", "plughw:1,0", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), camera, camSink, mic, micSink, test, encoder, encSink, test2, v4l2Encoder,
                   v4l2Sink, nullptr);
  ASSERT_TRUE(gst_element_link(camera, camSink));
  ASSERT_TRUE(gst_element_link(mic, micSink));
  ASSERT_TRUE(gst_element_link_many(test, encoder, encSink, nullptr));
  // The name matters here: capsfilter is among the types checked below, and an unnamed one would
  // use up "capsfilter0".
  GstElement *level = gst_element_factory_make("capsfilter", "level");
  ASSERT_NE(level, nullptr);
  GstCaps *caps = gst_caps_from_string("video/x-h264,level=(string)3");
  g_object_set(level, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Elements can be linked only when they share a parent, so the filter joins the pipeline before
  // the link.
  gst_bin_add(GST_BIN(pipeline), level);
  ASSERT_TRUE(gst_element_link_many(test2, v4l2Encoder, level, v4l2Sink, nullptr));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // The state change may go on in the background; this waits up to 5 s for it to finish.
  EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  // Lets data flow for a while, so that elements made only during streaming are counted too.
  g_usleep(G_USEC_PER_SEC / 2);
  // Elements must be in NULL before their last reference goes; the pipeline owns the others and
  // releases them with it.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  for (const char *factory : {"queue", "capsfilter", "videoconvert", "videorate", "clockoverlay", "h264parse",
                              "audioconvert", "vorbisenc", "x264enc", "jpegenc", "matroskamux", "filesink"}) {
    GstElement *element = make(factory);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(std::string(GST_ELEMENT_NAME(element)), std::string(factory) + "0");
    gst_object_unref(gst_object_ref_sink(element));
  }
}

class StandsAsSource : public testing::TestWithParam<const char *> {};

// A bin with a ghost "src" pad, marked as a source, so that the pipeline counts it
// among its sources and sends it an end-of-stream.
TEST_P(StandsAsSource, BinWithGhostSrcPad)
{
  GstElement *pipeline = gst_pipeline_new("pipeline");
  GstElement *device = make(GetParam());
  ASSERT_NE(device, nullptr);
  // The bin takes over the floating reference, so releasing the pipeline at the end releases the
  // device as well.
  gst_bin_add(GST_BIN(pipeline), device);
  EXPECT_TRUE(GST_IS_BIN(device));
  EXPECT_TRUE(GST_OBJECT_FLAG_IS_SET(device, GST_ELEMENT_FLAG_SOURCE));
  GstPad *src = gst_element_get_static_pad(device, "src");
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(GST_IS_GHOST_PAD(src));
  gst_object_unref(src);

  bool found = false;
  // This asks the pipeline itself, beyond the flag on the element, which devices it treats as
  // sources.
  GstIterator *sources = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
    found = found || g_value_get_object(&item) == device;
    // Drops the reference held by the value and leaves it ready for the next item.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sources);
  EXPECT_TRUE(found) << "the pipeline does not count it among its sources";
  gst_object_unref(pipeline);
}

// Only the two capture devices are listed; the encoders take input and are not sources.
INSTANTIATE_TEST_SUITE_P(Devices, StandsAsSource, testing::Values("v4l2src", "alsasrc"));

}  // namespace
