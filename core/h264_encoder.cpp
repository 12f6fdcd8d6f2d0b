// The H.264 encoder of a capture graph: the first of the build's list that the
// registry holds, set up so that each gives the same stream: 640x480 4:2:0
// byte-stream H.264 at the program's rate and bit rate, main profile where
// the encoder lets us choose, a key frame with its headers at the start of
// every file (each file starts after a restart through READY or NULL, which
// starts every one of these encoders on a new stream).
#include "core.h"
#include "log_lines.h"

// Where the program wants none: a picture of 640x480 at 25 frames per second
// looks good at 2 Mbit/s, and the V4L2 encoder's own 10 Mbit/s would fill a
// card five times as fast.
static const guint defaultBitrate = 2000000;

static const gchar *takenEncoder;

// The box's OpenMAX encoder takes the program's settings and nothing else.
static GstElement *makeOmxEncoder(guint bitrate)
{
  GstElement *encoder = gst_element_factory_make("omxh264enc", nullptr);
  if (encoder != nullptr && bitrate != 0)
    g_object_set(encoder, "target-bitrate", bitrate, "control-rate", 1, nullptr);
  return encoder;
}

// The encoder and the caps filter that fixes its stream, standing in the
// graph as one element.
static GstElement *withStreamCaps(GstElement *encoder, const gchar *capsText)
{
  GstElement *bin = gst_bin_new("h264encoder");
  GstElement *filter = gst_element_factory_make("capsfilter", "h264encoder-caps");
  setCapsFilter(filter, capsText);
  gst_bin_add_many(GST_BIN(bin), encoder, filter, nullptr);
  gst_element_link(encoder, filter);
  g_autoptr(GstPad) sink = gst_element_get_static_pad(encoder, "sink");
  g_autoptr(GstPad) src = gst_element_get_static_pad(filter, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(bin, gst_ghost_pad_new("src", src));
  return bin;
}

// The Pi's V4L2 encoder has no bit-rate property: its settings are the
// driver's controls. Left open, negotiation gives level 1, which the firmware
// refuses for 640x480; level 3 holds 640x480 at 25 frames per second.
static GstElement *makeV4l2Encoder(guint bitrate)
{
  GstElement *encoder = gst_element_factory_make("v4l2h264enc", nullptr);
  if (encoder == nullptr)
    return nullptr;
  // Headers with every key frame, so that a file cut by a power failure
  // still decodes from its last one.
  g_autoptr(GstStructure) controls =
      gst_structure_new("controls", "video_bitrate", G_TYPE_INT, gint(bitrate != 0 ? bitrate : defaultBitrate),
                        "video_bitrate_mode", G_TYPE_INT, 0, "repeat_sequence_header", G_TYPE_INT, 1, nullptr);
  g_object_set(encoder, "extra-controls", controls, nullptr);
  return withStreamCaps(encoder,
                        "video/x-h264,stream-format=byte-stream,alignment=au,profile=main,level=(string)3");
}

// A Pi without a hardware encoder (the Pi 5) encodes in software, as the Pi's
// own camera programs do there: fast enough for one core, no frame held back.
static GstElement *makeX264Encoder(guint bitrate)
{
  GstElement *encoder = gst_element_factory_make("x264enc", nullptr);
  if (encoder == nullptr)
    return nullptr;
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "superfast");
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  // An average bit rate with no buffer limit, as the variable rates of the
  // other encoders aim at it.
  g_object_set(encoder, "bitrate", (bitrate != 0 ? bitrate : defaultBitrate) / 1000, "vbv-buf-capacity", 0,
               "byte-stream", TRUE, nullptr);
  // x264enc picks its profile from downstream: main keeps it to 4:2:0.
  return withStreamCaps(encoder, "video/x-h264,stream-format=byte-stream,alignment=au,profile=main");
}

static GstElement *makeListedEncoder(const gchar *factory, guint bitrate)
{
  if (g_str_equal(factory, "omxh264enc"))
    return makeOmxEncoder(bitrate);
  if (g_str_equal(factory, "v4l2h264enc"))
    return makeV4l2Encoder(bitrate);
  if (g_str_equal(factory, "x264enc"))
    return makeX264Encoder(bitrate);
  GST_ERROR("no settings known for the H.264 encoder \"%s\"", factory);
  return nullptr;
}

GstElement *makeH264Encoder(guint bitrate)
{
  for (const gchar *const *name = h264EncoderList; *name != nullptr; name++) {
    g_autoptr(GstPluginFeature) feature = gst_registry_find_feature(gst_registry_get(), *name, GST_TYPE_ELEMENT_FACTORY);
    if (feature == nullptr)
      continue;
    GstElement *encoder = makeListedEncoder(*name, bitrate);
    if (encoder == nullptr)
      continue;
    takenEncoder = *name;
    GST_INFO("%s%s", ZELVO_LOG_H264_ENCODER, takenEncoder);
    return encoder;
  }
  // One encoder listed: the message of any other missing element.
  if (h264EncoderList[0] != nullptr && h264EncoderList[1] == nullptr)
    return makeElement(h264EncoderList[0], nullptr);
  g_autoptr(GString) names = g_string_new(nullptr);
  for (const gchar *const *name = h264EncoderList; *name != nullptr; name++)
    g_string_append_printf(names, "%s\"%s\"", name == h264EncoderList ? "" : name[1] == nullptr ? " and " : ", ",
                           *name);
  g_printerr("%s: the GStreamer elements %s are not installed; nothing was recorded\n", g_get_prgname(), names->str);
  exitNow(ExitReason::MissingElement);
}

const gchar *h264EncoderName()
{
  return takenEncoder;
}
