// zelvo-rec-av-c910-2's capture graph: 13 elements in two branches, the raw
// caps built as a structure, a set encoder bit rate, no caps filter behind the
// encoder, the audio queue leaky downstream and without limits.
#include "built_graph.h"
#include "program_expectation.h"

// Holds the graph expected of this recorder as a table, then checks the caps and properties of the
// built elements one by one. Nine video and four audio elements make the 13: h264parse0 follows
// the encoder directly, so the H.264 caps are expected on its own source pad. The 10 is the
// rotation period in seconds.
const ProgramExpectation expected = {
    13,
    {
        {{"v4l2src v4l2src0", "queue queue2", "capsfilter capsfilter0", "videoconvert videoconvert0",
          "videorate videorate0", "clockoverlay clockoverlay0", "omxh264enc omxh264enc-omxh264enc0",
          "h264parse h264parse0", "queue queue0"},
         "videosink",
         "video_%u"},
        {{"alsasrc alsasrc0", "audioconvert audioconvert", "vorbisenc vorbisenc0", "queue queue1"},
         "audiosink",
         "audio_%u"},
    },
    "/home/pi/camera/video/",
    "gstreamer-av-",
    ".mkv",
    10,
    "P button pressed\n",
    " timeout_cb: ",
    std::vector<GstState>(6, GST_STATE_READY),
    {
        {"capsfilter0", "src", {"video/x-raw,", "framerate=(fraction)5/1"}},
        {"h264parse0", "src", {"video/x-h264,", "framerate=(fraction)5/1"}},
        {"queue1", "src", {"audio/x-vorbis"}},
    },
};

class C910Graph : public BuiltGraph {};

TEST_F(C910Graph, SourceSettings)
{
  ASSERT_NO_FATAL_FAILURE(expectBoxMicrophone());
  GstElement *camera = element("v4l2src0");
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(atDefault(camera, "device"));
}

TEST_F(C910Graph, RawCapsAreOneStructureWithAFractionField)
{
  GstElement *filter = element("capsfilter0");
  ASSERT_NE(filter, nullptr);
  GstCaps *caps = nullptr;
  // g_object_get gives the caller its own reference to the caps, which this test has to release.
  g_object_get(filter, "caps", &caps, nullptr);
  ASSERT_NE(caps, nullptr);
  // Caps can list several alternative structures; a size of 1 makes index 0 the whole of them.
  ASSERT_EQ(gst_caps_get_size(caps), 1u);
  const GstStructure *structure = gst_caps_get_structure(caps, 0);
  EXPECT_STREQ(gst_structure_get_name(structure), "video/x-raw");
  EXPECT_EQ(gst_structure_n_fields(structure), 1);
  // The type is checked as well as the value, since a string field reading 5/1 would not be a
  // fraction.
  EXPECT_EQ(gst_structure_get_field_type(structure, "framerate"), GST_TYPE_FRACTION);
  gint num = 0, den = 0;
  EXPECT_TRUE(gst_structure_get_fraction(structure, "framerate", &num, &den));
  EXPECT_EQ(num, 5);
  EXPECT_EQ(den, 1);
  // The filter's reference and the one just taken: the program kept none.
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(caps), 2);
  // Released after the count is read: dropped earlier, this reference would leave 1 instead of 2.
  gst_caps_unref(caps);
  // childNamed is called directly because element() would record a failure for the very absence
  // wanted here.
  EXPECT_EQ(childNamed(pipeline, "capsfilter1"), nullptr) << "the only caps filter is the raw one";
}

TEST_F(C910Graph, EncoderAndQueues)
{
  GstElement *encoder = element("omxh264enc-omxh264enc0");
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(intProperty(encoder, "target-bitrate"), 400000);
  EXPECT_EQ(intProperty(encoder, "control-rate"), 1);

  EXPECT_STREQ(GST_OBJECT_NAME(q2a), "queue1");
  // 2 is downstream: a full queue drops its oldest buffers, not the new ones.
  EXPECT_EQ(intProperty(q2a, "leaky"), 2);
  // Zero turns a limit off, so all three must be zero for the queue to have no bound; a single
  // default left in place could fill it and start the dropping.
  for (const char *limit : {"max-size-buffers", "max-size-time", "max-size-bytes"})
    EXPECT_EQ(intProperty(q2a, limit), 0) << limit;
  for (const char *name : {"queue0", "queue2"})
    for (const char *property : {"leaky", "max-size-buffers", "max-size-time", "max-size-bytes"})
      EXPECT_TRUE(atDefault(element(name), property)) << name << " " << property;
  EXPECT_EQ(stringProperty(element("clockoverlay0"), "time-format"), "%d-%b-%Y / %H:%M:%S");
}
