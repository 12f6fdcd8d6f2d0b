// The H.264 encoder a camera recorder's graph gets, for each list a build may
// have and each registry a box may have: which encoder is taken, how it is
// set, where it sits, what it gives once playing; and the error when the
// registry holds none of the list. Each test program links one recorder and
// one list; only the rows of that list run.
#include "core.h"
#include "graph_walk.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The bit rate the program asks for (0: none of its own), and what the
// encoders that take a figure get from it: that, or the core's 2 Mbit/s.
const guint programBitrate = ZELVO_TEST_PROGRAM_BITRATE;
const guint expectedBitrate = programBitrate != 0 ? programBitrate : 2000000;

struct EncoderCase {
  const char *name;
  const char *list;                      // the build's list, ';' between names
  std::vector<const char *> notInstalled; // taken out of the registry first
  const char *taken;                     // the factory taken, or null: the start fails
  const char *error;                     // what the failed start says
};

std::string linkedList()
{
  std::string list;
  for (const gchar *const *name = h264EncoderList; *name != nullptr; name++)
    list += std::string(list.empty() ? "" : ";") + *name;
  return list;
}

// As on a box that lacks the plug-in or the device: the registry never heard of it.
void removeFromRegistry(const char *factory)
{
  GstRegistry *registry = gst_registry_get();
  g_autoptr(GstPluginFeature) listed = gst_registry_lookup_feature(registry, factory);
  ASSERT_NE(listed, nullptr) << factory << " must be in the stand-in box's registry to be taken out";
  // Loaded first: a plug-in loaded later would register it again.
  GstPluginFeature *loaded = gst_plugin_feature_load(listed);
  ASSERT_NE(loaded, nullptr) << factory;
  gst_registry_remove_feature(registry, loaded);
  gst_object_unref(loaded);
}

// The nick of an enumeration property's value ("superfast").
std::string enumNick(gpointer object, const char *property)
{
  GParamSpec *param = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  if (param == nullptr || !G_IS_PARAM_SPEC_ENUM(param))
    return "";
  const GEnumValue *value = g_enum_get_value(G_PARAM_SPEC_ENUM(param)->enum_class, gint(intProperty(object, property)));
  return value != nullptr ? value->value_nick : "";
}

GstElement *childOfFactory(GstElement *bin, const char *factory)
{
  for (GstElement *child : childrenOf(bin)) {
    GstElementFactory *f = gst_element_get_factory(child);
    if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), factory))
      return child;
  }
  return nullptr;
}

class EncoderChoice : public testing::TestWithParam<EncoderCase> {
protected:
  void SetUp() override
  {
    GST_DEBUG_CATEGORY_INIT(zelvo_debug, "zelvo", 0, "camera box recorder");
    for (const char *factory : GetParam().notInstalled)
      ASSERT_NO_FATAL_FAILURE(removeFromRegistry(factory));
  }
  void TearDown() override
  {
    if (pipeline != nullptr)
      gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_clear_object(&pipeline);
  }
  void build()
  {
    pipeline = gst_pipeline_new("pipeline");
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
    buildCaptureGraph();
  }
  // The element the graph holds where its encoder goes: between the overlay
  // and what the program puts after the encoder.
  GstElement *encoderInGraph()
  {
    const std::string peer = peerOf(childNamed(pipeline, "clockoverlay0"), "src");
    const std::string name = peer.substr(0, peer.find(':'));
    return childNamed(pipeline, name.c_str());
  }
};

TEST_P(EncoderChoice, TakesTheFirstListedThatTheRegistryHolds)
{
  const EncoderCase &c = GetParam();
  if (c.taken == nullptr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build(), testing::ExitedWithCode(1), c.error);
    return;
  }
  build();
  EXPECT_STREQ(h264EncoderName(), c.taken);
  GstElement *inGraph = encoderInGraph();
  ASSERT_NE(inGraph, nullptr);
  GstElement *encoder = g_str_equal(c.taken, "omxh264enc") ? inGraph : childOfFactory(inGraph, c.taken);
  ASSERT_NE(encoder, nullptr) << "no " << c.taken << " in " << GST_OBJECT_NAME(inGraph);
  EXPECT_NE(peerOf(inGraph, "src"), "") << "the encoder feeds the rest of the graph";

  if (g_str_equal(c.taken, "omxh264enc")) {
    // The box's buster graph: the bare element, set only where the program sets a bit rate.
    EXPECT_STREQ(GST_OBJECT_NAME(encoder), "omxh264enc-omxh264enc0");
    if (programBitrate == 0) {
      EXPECT_TRUE(atDefault(encoder, "target-bitrate"));
      EXPECT_TRUE(atDefault(encoder, "control-rate"));
    } else {
      EXPECT_EQ(intProperty(encoder, "target-bitrate"), programBitrate);
      EXPECT_EQ(intProperty(encoder, "control-rate"), 1);
    }
    return;
  }
  const std::string caps = filterCaps(childNamed(inGraph, "h264encoder-caps"));
  for (const char *field : {"stream-format=(string)byte-stream", "alignment=(string)au", "profile=(string)main"})
    EXPECT_NE(caps.find(field), std::string::npos) << caps;
  if (g_str_equal(c.taken, "v4l2h264enc")) {
    EXPECT_NE(caps.find("level=(string)3"), std::string::npos) << caps;
    GstStructure *controls = nullptr;
    g_object_get(encoder, "extra-controls", &controls, nullptr);
    ASSERT_NE(controls, nullptr);
    gint bitrate = 0, mode = -1, headers = 0;
    EXPECT_TRUE(gst_structure_get_int(controls, "video_bitrate", &bitrate));
    EXPECT_TRUE(gst_structure_get_int(controls, "video_bitrate_mode", &mode));
    EXPECT_TRUE(gst_structure_get_int(controls, "repeat_sequence_header", &headers));
    EXPECT_EQ(guint(bitrate), expectedBitrate);
    EXPECT_EQ(mode, 0) << "variable bit rate";
    EXPECT_EQ(headers, 1);
    gst_structure_free(controls);
  } else {
    EXPECT_EQ(intProperty(encoder, "bitrate"), expectedBitrate / 1000);
    EXPECT_EQ(enumNick(encoder, "speed-preset"), "superfast");
    GFlagsClass *tunes = G_FLAGS_CLASS(g_type_class_ref(G_PARAM_SPEC_VALUE_TYPE(
        g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "tune"))));
    const GFlagsValue *zerolatency = g_flags_get_value_by_nick(tunes, "zerolatency");
    ASSERT_NE(zerolatency, nullptr);
    EXPECT_EQ(intProperty(encoder, "tune"), zerolatency->value) << "no frame held back";
    g_type_class_unref(tunes);
    EXPECT_TRUE(boolProperty(encoder, "byte-stream"));
    EXPECT_EQ(intProperty(encoder, "vbv-buf-capacity"), 0);
  }

  // Once playing, the stream is what the muxer expects of every encoder.
  CreateNewBin(&si);
  playPipeline();
  const std::string out = negotiatedCaps(inGraph, "src", 10);
  for (const char *field : {"video/x-h264", "stream-format=(string)byte-stream", "profile=(string)main",
                            "width=(int)640", "height=(int)480"})
    EXPECT_NE(out.find(field), std::string::npos) << out;
  if (g_str_equal(c.taken, "v4l2h264enc")) {
    EXPECT_NE(out.find("level=(string)3"), std::string::npos) << out;
  }
  const std::string in = negotiatedCaps(inGraph, "sink", 1);
  EXPECT_NE(in.find("video/x-raw"), std::string::npos) << in;
}

const char bothMissing[] = "the GStreamer elements \"v4l2h264enc\" and \"x264enc\" are not installed; "
                           "nothing was recorded";
const char omxMissing[] = "the GStreamer element \"omxh264enc\" is not installed; nothing was recorded";

const EncoderCase encoderCases[] = {
    {"OmxOnTheBox", "omxh264enc", {}, "omxh264enc", nullptr},
    {"OmxMissing", "omxh264enc", {"omxh264enc"}, nullptr, omxMissing},
    {"V4l2AndX264", "v4l2h264enc;x264enc", {}, "v4l2h264enc", nullptr},
    {"X264Only", "v4l2h264enc;x264enc", {"v4l2h264enc"}, "x264enc", nullptr},
    {"NoneButOmx", "v4l2h264enc;x264enc", {"v4l2h264enc", "x264enc"}, nullptr, bothMissing},
};

std::vector<EncoderCase> casesOfTheLinkedList()
{
  std::vector<EncoderCase> cases;
  for (const EncoderCase &c : encoderCases) {
    if (linkedList() == c.list)
      cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Registry, EncoderChoice, testing::ValuesIn(casesOfTheLinkedList()),
                         [](const testing::TestParamInfo<EncoderCase> &info) { return std::string(info.param.name); });

} // namespace
