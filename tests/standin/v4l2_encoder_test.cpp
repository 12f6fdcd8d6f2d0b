// The stand-in V4L2 H.264 encoder: the device's controls, its profile and level as
// settled with downstream, its refusal of frames beyond the level, and its stream.
#include "media_check.h"
#include "test_files.h"
#include "test_pipeline.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One encoded access unit as a decoder sees it.
struct AccessUnit {
  bool key = false;             // no DELTA_UNIT flag
  std::vector<int> nalTypes;    // in order
  // -1 means that no SPS was found, which no byte of a stream can be mistaken for.
  int spsProfile = -1, spsLevel = -1;  // profile_idc and level_idc of its SPS, if any

  bool has(int type) const { return std::find(nalTypes.begin(), nalTypes.end(), type) != nalTypes.end(); }
  // 7 is an SPS, 8 a PPS and 5 a slice of an IDR picture. Only their presence is checked here, not
  // their order.
  bool isIdrWithHeaders() const { return key && has(7) && has(8) && has(5); }
};

// Finds the NAL units by their 00 00 01 start codes, so the stream must be in byte-stream format.
// A four-byte start code matches too, from its second byte on. If the buffer cannot be mapped, the
// unit has its key flag and no NAL types.
AccessUnit parseAccessUnit(GstBuffer *buffer)
{
  AccessUnit unit;
  unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return unit;
  // The bound keeps the header byte at i + 3 inside the buffer. Adding to i, rather than
  // subtracting from the unsigned size, keeps it right for buffers shorter than three bytes.
  for (gsize i = 0; i + 3 < map.size; i++) {
    if (map.data[i] != 0 || map.data[i + 1] != 0 || map.data[i + 2] != 1)
      continue;
    // The type is the low five bits of the header byte: 0x67 gives 7, 0x65 gives 5.
    const int type = map.data[i + 3] & 0x1f;
    unit.nalTypes.push_back(type);
    // After the SPS header come profile_idc, a byte of constraint flags and level_idc. The bytes
    // 67 4d 40 1e thus give profile 77 and level 30. An SPS cut off before its level leaves both
    // at -1.
    if (type == 7 && i + 6 < map.size) {
      unit.spsProfile = map.data[i + 4];
      unit.spsLevel = map.data[i + 6];
    }
    // Together with the loop's own step this goes on just behind the header byte.
    i += 3;
  }
  gst_buffer_unmap(buffer, &map);
  return unit;
}

// The access units leaving a pad.
class AccessUnits {
public:
  AccessUnits(GstElement *element, const char *pad)
  {
    GstPad *probed = gst_element_get_static_pad(element, pad);
    EXPECT_NE(probed, nullptr);
    if (probed == nullptr)
      return;
    // The first access unit is only caught if this object is made before the pipeline starts, as
    // the tests do.
    gst_pad_add_probe(probed, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
    gst_object_unref(probed);
  }
  std::vector<AccessUnit> units() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, taken under the lock, which the caller can walk through while the probe goes on
    // appending.
    return units_;
  }

private:
  static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *self = static_cast<AccessUnits *>(data);
    // Parsed before the lock is taken, so that a reader is held up only for the append.
    AccessUnit unit = parseAccessUnit(GST_PAD_PROBE_INFO_BUFFER(info));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->units_.push_back(unit);
    return GST_PAD_PROBE_OK;
  }
  mutable std::mutex mutex_;
  std::vector<AccessUnit> units_;
};

// The encoder is a bin, and the tests look at the elements inside it by their names, "x264" and
// "h264". The pointer is borrowed and holds as long as the bin keeps the element; a missing one
// fails the test and gives null.
GstElement *child(GstElement *bin, const char *name)
{
  GstElement *found = gst_bin_get_by_name(GST_BIN(bin), name);
  EXPECT_NE(found, nullptr) << "no " << name << " inside";
  if (found != nullptr)
    gst_object_unref(found);  // the bin keeps it
  return found;
}

// Replaces the whole "extra-controls" structure, so controls from an earlier call are no longer in
// the property. Text that does not parse is a fatal failure, which callers pass on with
// ASSERT_NO_FATAL_FAILURE.
void setControls(GstElement *encoder, const char *text)
{
  GstStructure *controls = gst_structure_from_string(text, nullptr);
  ASSERT_NE(controls, nullptr) << text;
  g_object_set(encoder, "extra-controls", controls, nullptr);
  gst_structure_free(controls);
}

// In x264enc's units: kbit/s, milliseconds and frames. The zeros remain if the inner element is
// missing.
struct X264Settings {
  guint kbps = 0, vbvMs = 0, keyIntMax = 0;
};

// Reads back what the controls have become on the inner x264 element, so a test can check the
// mapping without encoding a frame.
X264Settings x264Settings(GstElement *encoder)
{
  X264Settings s;
  if (GstElement *x264 = child(encoder, "x264"))
    g_object_get(x264, "bitrate", &s.kbps, "vbv-buf-capacity", &s.vbvMs, "key-int-max", &s.keyIntMax, nullptr);
  return s;
}

constexpr guint keyIntInfinite = 1u << 30;  // x264's "only the first"

TEST(V4l2Encoder, ExtraControlsAsTheDeviceTakesThem)
{
  // A row's expected values include the defaults of the controls it leaves out, so a control that
  // disturbs another shows up. Bit rates go to the nearest step of 25000: 2012499 is 80.49996
  // steps and gives 80 * 25 = 2000, 2012500 is 80.5 steps and gives 81 * 25 = 2025.
  const struct {
    const char *controls;
    guint kbps, vbvMs, keyIntMax;
  } cases[] = {
      {"controls", 10000, 0, 60},  // the device's defaults: 10 Mbit/s, variable, 60
      {"controls,video_bitrate=2000000", 2000, 0, 60},
      {"controls,video_bitrate=2012499", 2000, 0, 60},  // to the nearest 25 kbit/s
      {"controls,video_bitrate=2012500", 2025, 0, 60},
      {"controls,video_bitrate=1", 25, 0, 60},  // clamped at 25 kbit/s
      {"controls,video_bitrate=-400000", 25, 0, 60},
      {"controls,video_bitrate=24990000", 25000, 0, 60},  // and at 25 Mbit/s
      {"controls,video_bitrate=99000000", 25000, 0, 60},
      {"controls,video_bitrate_mode=1", 10000, 600, 60},  // constant: a VBV buffer
      {"controls,video_bitrate_mode=0,video_bitrate=400000", 400, 0, 60},
      {"controls,video_bitrate_mode=2", 10000, 0, 60},  // not on the menu: stays variable
      {"controls,h264_i_frame_period=25", 10000, 0, 25},
      {"controls,h264_i_frame_period=0", 10000, 0, keyIntInfinite},  // the first frame only
      {"controls,h264_i_frame_period=-3", 10000, 0, keyIntInfinite},
      {"controls,video_bitrate=(string)2000000", 10000, 0, 60},  // no integer: ignored
      {"controls,Video-Bitrate=3000000", 3000, 0, 60},  // named as v4l2-ctl names it
      {"controls,video_bitrate=3000000,video_bitrate_mode=1,h264_i_frame_period=12", 3000, 600, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.controls);
    GstElement *encoder = gst_element_factory_make("v4l2h264enc", nullptr);
    ASSERT_NE(encoder, nullptr);
    // No bin owns this element, so its floating reference is taken here and given back at the end
    // of the round.
    gst_object_ref_sink(encoder);
    ASSERT_NO_FATAL_FAILURE(setControls(encoder, c.controls));
    // READY opens the device, and that is when the controls act; no data has to flow for it.
    ASSERT_EQ(gst_element_set_state(encoder, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    const X264Settings s = x264Settings(encoder);
    EXPECT_EQ(s.kbps, c.kbps);
    EXPECT_EQ(s.vbvMs, c.vbvMs);
    EXPECT_EQ(s.keyIntMax, c.keyIntMax);
    // An element has to be back in NULL before its last reference goes.
    gst_element_set_state(encoder, GST_STATE_NULL);
    gst_object_unref(encoder);
  }
}

// As a V4L2 device's: the controls act once it is open and at once while it is,
// and each opening starts from the device's defaults again.
TEST(V4l2Encoder, ControlsActFromOpeningOn)
{
  GstElement *encoder = gst_element_factory_make("v4l2h264enc", nullptr);
  ASSERT_NE(encoder, nullptr);
  gst_object_ref_sink(encoder);
  gchar *name = nullptr;
  g_object_get(encoder, "device", &name, nullptr);
  EXPECT_STREQ(name, "/dev/video11");
  g_free(name);

  ASSERT_NO_FATAL_FAILURE(setControls(encoder, "controls,video_bitrate=2000000,video_bitrate_mode=1"));
  EXPECT_EQ(x264Settings(encoder).kbps, 10000u) << "acted before opening";
  ASSERT_EQ(gst_element_set_state(encoder, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ(x264Settings(encoder).kbps, 2000u);
  ASSERT_NO_FATAL_FAILURE(setControls(encoder, "controls,h264_i_frame_period=30"));
  EXPECT_EQ(x264Settings(encoder).keyIntMax, 30u);
  EXPECT_EQ(x264Settings(encoder).kbps, 2000u) << "the earlier controls stay while open";

  ASSERT_EQ(gst_element_set_state(encoder, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ(gst_element_set_state(encoder, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // The property still holds the second structure, so this opening applies its period of 30 again.
  // Bit rate and mode were only in the structure it replaced, so they fall back to 10000 and no
  // VBV buffer.
  const X264Settings reopened = x264Settings(encoder);
  EXPECT_EQ(reopened.kbps, 10000u) << "a new opening starts from the defaults";
  EXPECT_EQ(reopened.vbvMs, 0u);
  EXPECT_EQ(reopened.keyIntMax, 30u);
  gst_element_set_state(encoder, GST_STATE_NULL);
  gst_object_unref(encoder);
}

// Filled by whichever thread logs, read by the test thread, hence the mutex.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// GStreamer calls this for messages of every category that pass its threshold, from any thread.
// Only the encoder's own warnings are kept; the level is compared for equality, so its errors are
// left out as well.
void collectWarning(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint, GObject *,
                    GstDebugMessage *message, gpointer data)
{
  if (level != GST_LEVEL_WARNING || g_strcmp0(gst_debug_category_get_name(category), "standinv4l2h264enc") != 0)
    return;
  auto *warnings = static_cast<Warnings *>(data);
  std::lock_guard<std::mutex> lock(warnings->mutex);
  warnings->lines.emplace_back(gst_debug_message_get(message));
}

// An unknown control is a warning, as with GStreamer's own element; the others act.
TEST(V4l2Encoder, UnknownControlOnlyWarns)
{
  Warnings warnings;
  gst_debug_add_log_function(collectWarning, &warnings, nullptr);
  TestPipeline p("videotestsrc num-buffers=25 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                 "v4l2h264enc name=encoder ! video/x-h264,level=(string)3 ! fakesink");
  // A message above its category's threshold does not reach the log functions, so the warnings
  // have to be let through before the controls are set and the device opens.
  gst_debug_set_threshold_for_name("standinv4l2h264enc", GST_LEVEL_WARNING);
  ASSERT_NO_FATAL_FAILURE(setControls(p.element("encoder"), "controls,no_such_control=1,video_bitrate=500000"));
  ASSERT_NO_FATAL_FAILURE(p.watch("encoder", "src"));
  ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  MessagePtr done = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
  // Taken out before the assertions below, as a fatal one leaves the test and `warnings` with it.
  gst_debug_remove_log_function(collectWarning);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS) << parseError(done.get()).message;
  EXPECT_EQ(p.log("encoder").pts.size(), 25u);
  // The valid control stood behind the unknown one in the structure, so this shows that the
  // unknown one did not end the processing.
  EXPECT_EQ(x264Settings(p.element("encoder")).kbps, 500u);
  std::lock_guard<std::mutex> lock(warnings.mutex);
  const bool named = std::any_of(warnings.lines.begin(), warnings.lines.end(), [](const std::string &line) {
    return line.find("no_such_control") != std::string::npos;
  });
  EXPECT_TRUE(named) << warnings.lines.size() << " warnings, none naming no_such_control";
}

// Profile and level come from downstream as the real element settles them: the first it
// offers of each, so level 1 when the level is left open. The firmware refuses frames
// larger or faster than the level allows, on the first frame.
TEST(V4l2Encoder, LevelFromDownstreamAndTheFirmwaresRefusal)
{
  const struct {
    const char *downstream;  // caps after the encoder, or "" for none
    // Size and rate decide whether a level fits, counted in macroblocks of 16 by 16. 1280x720 is
    // 80 * 45 = 3600 a frame and 108000 a second at 30/1: too large for level 3, just within 3.1.
    // 160x96 is 60 a frame and 900 a second at 15/1, which fits even level 1.
    const char *size;
    const char *profile, *level;
    bool refused;
  } cases[] = {
      {"", "width=640,height=480,framerate=25/1", "baseline", "1", true},
      {"video/x-h264,profile=main", "width=640,height=480,framerate=25/1", "main", "1", true},
      // 1200 macroblocks a frame fit 2.2, 30000 a second do not
      {"video/x-h264,level=(string)2.2", "width=640,height=480,framerate=25/1", "baseline", "2.2", true},
      {"video/x-h264,level=(string)2.2", "width=640,height=480,framerate=15/1", "baseline", "2.2", false},
      {"video/x-h264,profile=main,level=(string)3", "width=640,height=480,framerate=25/1", "main", "3", false},
      {"video/x-h264,profile=high,level=(string)4", "width=1280,height=720,framerate=30/1", "high", "4", false},
      {"video/x-h264,level=(string)3", "width=1280,height=720,framerate=30/1", "baseline", "3", true},
      // of several, the first in the device's order
      {"video/x-h264,level=(string){4,3.1}", "width=1280,height=720,framerate=30/1", "baseline", "3.1", false},
      {"", "width=160,height=96,framerate=15/1", "baseline", "1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.downstream) + " " + c.size);
    // A row without caps links the encoder straight to fakesink, which restricts neither profile
    // nor level.
    TestPipeline p(std::string("videotestsrc num-buffers=10 ! video/x-raw,") + c.size +
                   " ! v4l2h264enc name=encoder ! " + (*c.downstream ? std::string(c.downstream) + " ! " : "") +
                   "fakesink");
    ASSERT_NO_FATAL_FAILURE(p.watch("encoder", "src"));
    // The result is not checked, since a refused row may already fail here. The message on the bus
    // decides for both kinds of row.
    p.setState(GST_STATE_PLAYING);
    MessagePtr end = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
    ASSERT_NE(end, nullptr);

    // The settled profile and level are read from the caps of the inner "h264" element. A refused
    // stream puts out no buffer, so the pad's log has no caps to compare for those rows.
    GstCaps *asked = nullptr;
    g_object_get(child(p.element("encoder"), "h264"), "caps", &asked, nullptr);
    ASSERT_NE(asked, nullptr);
    const GstStructure *s = gst_caps_get_structure(asked, 0);
    EXPECT_STREQ(gst_structure_get_string(s, "profile"), c.profile);
    EXPECT_STREQ(gst_structure_get_string(s, "level"), c.level);
    gst_caps_unref(asked);

    if (c.refused) {
      ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_ERROR);
      const ErrorInfo error = parseError(end.get());
      EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
      EXPECT_EQ(error.source, "encoder");
      EXPECT_NE(error.message.find("Failed enabling i/p port"), std::string::npos) << error.message;
      EXPECT_EQ(p.log("encoder").pts.size(), 0u) << "frames came out of a refused stream";
    } else {
      ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS) << parseError(end.get()).message;
      const PadLog log = p.log("encoder");
      EXPECT_EQ(log.pts.size(), 10u);
      EXPECT_NE(log.caps.find(std::string("profile=(string)") + c.profile), std::string::npos) << log.caps;
      EXPECT_NE(log.caps.find(std::string("level=(string)") + c.level), std::string::npos) << log.caps;
    }
  }
}

// The camera's pictures at level 3, main profile, into a file: it decodes to its end
// (GStreamer and FFmpeg), 4:2:0, and the stream says main at level 3 from its first
// frame on, an IDR frame with SPS and PPS in front.
TEST(V4l2Encoder, Level3RecordsAFileThatDecodes)
{
  const TemporaryDirectory dir("standin-v4l2enc-XXXXXX");
  const std::string file = dir / "encoded.mkv";
  TestPipeline record("v4l2src ! video/x-raw,width=640,height=480,framerate=25/1 ! videoconvert ! "
                      "v4l2h264enc name=encoder extra-controls=\"controls,video_bitrate=2000000\" ! "
                      "video/x-h264,stream-format=byte-stream,alignment=au,profile=main,level=(string)3 ! "
                      "h264parse ! matroskamux ! filesink location=" + file);
  ASSERT_NO_FATAL_FAILURE(record.watch("encoder", "src"));
  AccessUnits units(record.element("encoder"), "src");
  ASSERT_EQ(record.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(record.waitForBuffers("encoder", 50, 10));
  // The event enters at the source and runs through the muxer, which needs it to complete the
  // file. The bus reports EOS only once the filesink has received it, so the file must not be
  // judged before that message.
  gst_element_send_event(record.pipeline(), gst_event_new_eos());
  MessagePtr end = record.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 5);
  ASSERT_NE(end, nullptr);
  ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS) << parseError(end.get()).message;
  // Stops the streaming and closes the file before it is inspected, and the log read next can no
  // longer grow.
  record.setState(GST_STATE_NULL);

  const PadLog encoded = record.log("encoder");
  EXPECT_NE(encoded.caps.find("profile=(string)main"), std::string::npos) << encoded.caps;
  EXPECT_NE(encoded.caps.find("level=(string)3"), std::string::npos) << encoded.caps;
  EXPECT_NE(encoded.caps.find("stream-format=(string)byte-stream"), std::string::npos) << encoded.caps;
  const std::vector<AccessUnit> stream = units.units();
  ASSERT_FALSE(stream.empty());
  EXPECT_TRUE(stream[0].isIdrWithHeaders());
  // In the SPS main profile is 77, and the level is written as ten times its number, so 3 becomes
  // 30.
  EXPECT_EQ(stream[0].spsProfile, 77) << "main";
  EXPECT_EQ(stream[0].spsLevel, 30);

  const Recording recording = inspectRecording(file);
  EXPECT_TRUE(recording.decodedToEnd) << recording.decodeError;
  EXPECT_EQ(recording.width, 640);
  EXPECT_EQ(recording.height, 480);
  EXPECT_EQ(recording.ffprobeVideoFormat, "Main,yuv420p\n");
  EXPECT_TRUE(recording.ffprobeClean) << recording.ffprobeErrors;
  // ffprobe decodes the file to count its frames. Equality with the buffers that left the encoder
  // shows that parser and muxer lost none, including the last ones before the end.
  EXPECT_EQ(ffprobe("-count_frames -select_streams v -show_entries stream=nb_read_frames", file),
            std::to_string(encoded.pts.size()) + "\n");
}

// Other downstream events, such as segment or stream-start, pass uncounted. The counter is atomic
// because the streaming thread raises it while the test reads it.
GstPadProbeReturn countCaps(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS)
    ++*static_cast<std::atomic<int> *>(data);
  return GST_PAD_PROBE_OK;
}

// Settling profile and level asks upstream to negotiate once, not with every frame
// (clockoverlay, as in the recorders, answers every such request with its caps again).
TEST(V4l2Encoder, NegotiatesOncePerFormat)
{
  TestPipeline p("v4l2src ! video/x-raw,width=640,height=480,framerate=25/1 ! videoconvert ! clockoverlay ! "
                 "v4l2h264enc name=encoder ! video/x-h264,profile=main,level=(string)3 ! fakesink");
  ASSERT_NO_FATAL_FAILURE(p.watch("encoder", "src"));
  std::atomic<int> caps{0};
  GstPad *sink = gst_element_get_static_pad(p.element("encoder"), "sink");
  ASSERT_NE(sink, nullptr);
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, countCaps, &caps, nullptr);
  gst_object_unref(sink);
  ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(p.waitForBuffers("encoder", 5, 5));
  // After five frames the negotiation has to be over. If each frame asked again, the twenty that
  // follow would raise the count well above this value.
  const int settled = caps.load();
  EXPECT_LE(settled, 2) << "the format, and once more when profile and level were settled";
  ASSERT_TRUE(p.waitForBuffers("encoder", 25, 5));
  EXPECT_EQ(caps.load(), settled) << "the format again with later frames";
}

const char *const liveStream =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "v4l2h264enc name=encoder extra-controls=\"controls,h264_i_frame_period=1000\" ! "
    "video/x-h264,level=(string)3 ! fakesink";

// A restart through READY or NULL is a new stream: its first frame is an IDR frame with
// SPS and PPS in front, whatever the I frame period.
TEST(V4l2Encoder, EveryStartBeginsWithAnIdrFrame)
{
  TestPipeline p(liveStream);
  ASSERT_NO_FATAL_FAILURE(p.watch("encoder", "src"));
  AccessUnits units(p.element("encoder"), "src");
  // The three rounds start from NULL, from READY and from NULL again; the last state only ends the
  // test.
  for (GstState down : {GST_STATE_READY, GST_STATE_NULL, GST_STATE_READY}) {
    SCOPED_TRACE(gst_element_state_get_name(down));
    // The record runs on across restarts, so its length while the pipeline is stopped is the index
    // of the next start's first frame.
    const size_t first = units.units().size();
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    // The count comes from the log of one probe and the units from another on the same pad, which
    // may be a buffer behind. Waiting for ten makes sure that stream[first] is there all the same.
    ASSERT_TRUE(p.waitForBuffers("encoder", first + 10, 5));
    const std::vector<AccessUnit> stream = units.units();
    EXPECT_TRUE(stream[first].isIdrWithHeaders());
    for (size_t k = first + 1; k < stream.size(); k++)
      EXPECT_FALSE(stream[k].key) << "a key frame at " << k - first << " into the start";
    ASSERT_EQ(p.setState(down), GST_STATE_CHANGE_SUCCESS);
  }
}

// repeat_sequence_header=0, the device's default, sends SPS and PPS in front of the first
// key frame only; 1 in front of every one.
TEST(V4l2Encoder, RepeatSequenceHeader)
{
  for (int repeat : {0, 1}) {
    SCOPED_TRACE("repeat_sequence_header=" + std::to_string(repeat));
    TestPipeline p("videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                   "v4l2h264enc name=encoder ! video/x-h264,level=(string)3 ! h264parse ! avdec_h264 name=decoder ! "
                   "fakesink");
    ASSERT_NO_FATAL_FAILURE(setControls(p.element("encoder"), ("controls,h264_i_frame_period=10,"
                                                                "repeat_sequence_header=" + std::to_string(repeat)).c_str()));
    ASSERT_NO_FATAL_FAILURE(p.watch("decoder", "src"));
    AccessUnits units(p.element("encoder"), "src");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    MessagePtr done = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS) << parseError(done.get()).message;
    const std::vector<AccessUnit> stream = units.units();
    ASSERT_EQ(stream.size(), 30u);
    for (size_t k = 0; k < stream.size(); k++) {
      // With a period of 10, the 30 frames have their key frames at 0, 10 and 20. SPS and PPS are
      // expected at 0 alone for repeat 0, and at all three for repeat 1.
      EXPECT_EQ(stream[k].key, k % 10 == 0) << k;
      EXPECT_EQ(stream[k].has(5), k % 10 == 0) << k;
      EXPECT_EQ(stream[k].has(7), k == 0 || (repeat && k % 10 == 0)) << k;
      EXPECT_EQ(stream[k].has(8), k == 0 || (repeat && k % 10 == 0)) << k;
    }
    // Also for repeat 0, where the decoder has to manage the later key frames with the headers of
    // the first.
    EXPECT_EQ(p.log("decoder").pts.size(), 30u) << "not every frame decodes";
  }
}

// The real element passes no key frame request to the device, from upstream or from
// downstream; x264enc itself, the control, does act on the same events.
TEST(V4l2Encoder, ForceKeyUnitIsNotActedOn)
{
  // Both encoders get a period of 1000, so a key frame after the first can hardly come from the
  // period. The x264enc row proves that the events arrive; without it, requests lost on the way
  // would look like requests ignored.
  const struct {
    const char *encoder;
    bool acts;
  } cases[] = {
      {"v4l2h264enc name=encoder extra-controls=\"controls,h264_i_frame_period=1000\"", false},
      {"x264enc name=encoder key-int-max=1000 speed-preset=ultrafast tune=zerolatency", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoder);
    TestPipeline p(std::string("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! ") +
                   c.encoder + " ! video/x-h264,level=(string)3 ! fakesink name=sink");
    ASSERT_NO_FATAL_FAILURE(p.watch("encoder", "src"));
    AccessUnits units(p.element("encoder"), "src");
    ASSERT_EQ(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(p.waitForBuffers("encoder", 10, 5));

    // The downstream request is put directly into the encoder's sink pad, as if the element before
    // it had sent it. Without a running time it asks for a key frame as soon as possible.
    GstPad *sink = gst_element_get_static_pad(p.element("encoder"), "sink");
    ASSERT_NE(sink, nullptr);
    gst_pad_send_event(sink, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                                           GST_CLOCK_TIME_NONE, TRUE, 1));
    gst_object_unref(sink);
    // Ten more frames give the encoder time to act on the first request before the second is sent.
    ASSERT_TRUE(p.waitForBuffers("encoder", 20, 5));
    // A bin hands an upstream event to its sinks, so this one travels from fakesink back to the
    // encoder's source pad.
    gst_element_send_event(p.pipeline(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 2));
    ASSERT_TRUE(p.waitForBuffers("encoder", 30, 5));

    const std::vector<AccessUnit> stream = units.units();
    // The first frame is a key frame in any case and is left out. The wait for 30 buffers
    // guarantees that there is one to skip.
    const long keys = std::count_if(stream.begin() + 1, stream.end(), [](const AccessUnit &u) { return u.key; });
    if (c.acts)
      EXPECT_GE(keys, 1) << "the control never saw the requests";
    else
      EXPECT_EQ(keys, 0) << "key frames on request";
  }
}

// Like the Pi's, the encoder takes 4:2:2 and RGB pictures and encodes them as 4:2:0.
TEST(V4l2Encoder, ConvertsItsInputTo420)
{
  // YUY2 and UYVY are 4:2:2, NV21 is 4:2:0 with its chroma interleaved, and the others are RGB in
  // different layouts.
  for (const char *format : {"YUY2", "UYVY", "RGB", "BGRx", "NV21", "RGB16"}) {
    SCOPED_TRACE(format);
    TestPipeline p(std::string("videotestsrc num-buffers=10 ! video/x-raw,format=") + format +
                   ",width=320,height=240,framerate=25/1 ! v4l2h264enc name=encoder ! video/x-h264,level=(string)3 ! "
                   "h264parse ! avdec_h264 name=decoder ! fakesink");
    ASSERT_NO_FATAL_FAILURE(p.watch("decoder", "src"));
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    MessagePtr done = p.popMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 10);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS) << parseError(done.get()).message;
    // The decoder takes its output format from the stream itself, so I420 here shows that 4:2:0
    // was encoded, whatever went in.
    const PadLog decoded = p.log("decoder");
    EXPECT_EQ(decoded.pts.size(), 10u);
    EXPECT_NE(decoded.caps.find("format=(string)I420"), std::string::npos) << decoded.caps;
  }
}

// What the device does not take cannot be linked to it.
TEST(V4l2Encoder, RefusesWhatTheDeviceDoesNotTake)
{
  for (const char *caps : {"video/x-raw,format=Y444", "video/x-raw,format=GRAY8", "video/x-raw,width=2560,height=1440",
                           "video/x-raw,width=321,height=240"}) {
    SCOPED_TRACE(caps);
    // Put together by hand, because TestPipeline reports a description that cannot be linked as a
    // test failure, and here the failed link is what is expected.
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *source = gst_element_factory_make("videotestsrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement *encoder = gst_element_factory_make("v4l2h264enc", nullptr);
    ASSERT_TRUE(source && filter && encoder);
    GstCaps *raw = gst_caps_from_string(caps);
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    gst_bin_add_many(GST_BIN(pipeline), source, filter, encoder, nullptr);
    // The source must be able to deliver the caps, so that a refusal at the next link can only
    // come from the encoder.
    ASSERT_TRUE(gst_element_link(source, filter));
    // Linking compares the caps that both pads can take and fails when they have none in common.
    // The filter narrows its side to the one format or size under test, so no state change or data
    // is needed.
    EXPECT_FALSE(gst_element_link(filter, encoder));
    // The bin took over the three elements when they were added, so this releases them too.
    gst_object_unref(pipeline);
  }
}

}  // namespace
