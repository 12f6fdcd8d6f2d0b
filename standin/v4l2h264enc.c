#include "v4l2h264enc.h"

#include <gst/video/video.h>
#include <string.h>

#include "fault.h"

#define FAULT_VARIABLE "ZELVO_STANDIN_ENCODER"
/* The Pi's encoder, as its driver registers it. */
#define DEVICE "/dev/video11"
#define DEVICE_NAME "bcm2835-codec-encode"

/* The device's controls: ranges, steps and defaults as its driver reports them. */
#define BITRATE_MIN 25000
#define BITRATE_MAX 25000000
#define BITRATE_STEP 25000
#define BITRATE_DEFAULT 10000000
#define I_FRAME_PERIOD_DEFAULT 60

/* x264's own "no key frame but the first". */
#define X264_KEYINT_INFINITE (1u << 30)
/* The VBV buffer of a constant rate, as the omx stand-in's. */
#define CONSTANT_RATE_VBV_MS 600

typedef enum
{
  BITRATE_MODE_VARIABLE = 0,
  BITRATE_MODE_CONSTANT = 1,
} BitrateMode;

typedef struct
{
  gint bitrate;                 /* bits per second */
  BitrateMode bitrate_mode;
  gint i_frame_period;          /* frames from one I frame to the next; 0: the first only */
  gboolean repeat_sequence_header;      /* SPS and PPS before every I frame, not the first only */
} Controls;

static const Controls default_controls = {
  BITRATE_DEFAULT, BITRATE_MODE_VARIABLE, I_FRAME_PERIOD_DEFAULT, FALSE,
};

/* The levels the device offers, in its menu's order, with H.264's limits of each
 * (macroblocks a frame, macroblocks a second). */
typedef struct
{
  const gchar *name;
  guint max_frame_mbs;
  guint max_mbs_per_second;
} Level;

static const Level levels[] = {
  {"1", 99, 1485}, {"1b", 99, 1485}, {"1.1", 396, 3000}, {"1.2", 396, 6000},
  {"1.3", 396, 11880}, {"2", 396, 11880}, {"2.1", 792, 19800},
  {"2.2", 1620, 20250}, {"3", 1620, 40500}, {"3.1", 3600, 108000},
  {"3.2", 5120, 216000}, {"4", 8192, 245760}, {"4.1", 8192, 245760},
  {"4.2", 8704, 522240},
};

static const gchar *const profiles[] = {
  "baseline", "constrained-baseline", "main", "high",
};

/* The device's own profile and level, what it encodes with when nobody asks. */
#define DEVICE_PROFILE "high"
#define DEVICE_LEVEL (&levels[11])

typedef struct
{
  GstBin parent;
  GstElement *x264;             /* NULL when x264enc is not installed */
  GstElement *h264_caps;        /* what x264 is asked for: byte-stream, profile, level */
  GstPad *sinkpad, *srcpad;

  /* with the object lock */
  GstStructure *extra_controls;
  gboolean open;
  Controls controls;
  gint64 hang_at;               /* hang-after: nothing passes from here on (monotonic µs), or 0 */

  /* the streaming thread's, reset at each start */
  gchar *refusal;               /* why the device refuses this stream's frames, or NULL */
  gboolean headers_out;         /* SPS and PPS went out in this start */
} GstV4l2H264Enc;

typedef struct
{
  GstBinClass parent_class;
} GstV4l2H264EncClass;

enum
{
  PROP_0,
  PROP_DEVICE,
  PROP_DEVICE_NAME,
  PROP_EXTRA_CONTROLS,
};

static GstElementClass *parent_class;

GST_DEBUG_CATEGORY_STATIC (standin_v4l2h264enc_debug);
#define GST_CAT_DEFAULT standin_v4l2h264enc_debug

#define V4L2_H264_ENC(obj) ((GstV4l2H264Enc *) (obj))

/* The device takes these and converts them to 4:2:0 itself before encoding. */
#define SIZES "width = (int) [ 32, 1920, 2 ], height = (int) [ 32, 1920, 2 ], " \
  "framerate = (fraction) [ 0/1, 2147483647/1 ]"
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-raw, format = (string) { I420, YV12, NV12, NV21, "
        "RGB16, YUY2, UYVY, YVYU, VYUY, RGB, BGR, BGRx }, " SIZES));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-h264, stream-format = (string) byte-stream, "
        "alignment = (string) au, "
        "profile = (string) { baseline, constrained-baseline, main, high }, "
        "level = (string) { 1, 1b, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, "
        "4, 4.1, 4.2 }"));

/* ---- the controls ---- */

/* As the kernel rounds an integer control: to the nearest step from the minimum,
 * clamped to the range. */
static gint
round_bitrate (gint64 value)
{
  if (value >= BITRATE_MAX - BITRATE_STEP / 2)
    value = BITRATE_MAX;
  else
    value += BITRATE_STEP / 2;
  value = CLAMP (value, BITRATE_MIN, BITRATE_MAX);
  return (gint) (BITRATE_MIN + (value - BITRATE_MIN) / BITRATE_STEP *
      BITRATE_STEP);
}

/* Control names as v4l2-ctl writes them ("Video Bitrate" is "video_bitrate"). */
static gchar *
normalise_control_name (const gchar * name)
{
  GString *out = g_string_new (NULL);

  for (const gchar * c = name; *c != '\0'; c++) {
    if (!g_ascii_isalnum (*c))
      continue;
    if (out->len > 0 && c > name && !g_ascii_isalnum (c[-1]))
      g_string_append_c (out, '_');
    g_string_append_c (out, g_ascii_tolower (*c));
  }
  return g_string_free (out, FALSE);
}

/* One control as the device takes it: an integer is rounded and clamped, a menu value
 * outside the menu is refused, a boolean is 0 or 1. What the device does not know is
 * only a warning, as with the real element. */
static void
set_control (GstV4l2H264Enc * self, Controls * controls, const gchar * given,
    const GValue * value)
{
  g_autofree gchar *name = normalise_control_name (given);
  gint v;

  if (!g_str_equal (name, "video_bitrate")
      && !g_str_equal (name, "video_bitrate_mode")
      && !g_str_equal (name, "h264_i_frame_period")
      && !g_str_equal (name, "repeat_sequence_header")) {
    GST_WARNING_OBJECT (self,
        "Control '%s' does not exist or has an unsupported type.", given);
    return;
  }
  if (G_VALUE_HOLDS_INT (value))
    v = g_value_get_int (value);
  else if (G_VALUE_HOLDS_BOOLEAN (value))
    v = g_value_get_boolean (value);
  else {
    GST_WARNING_OBJECT (self, "no compatible value expected for control '%s'.",
        given);
    return;
  }

  if (g_str_equal (name, "video_bitrate")) {
    controls->bitrate = round_bitrate (v);
  } else if (g_str_equal (name, "video_bitrate_mode")) {
    if (v != BITRATE_MODE_VARIABLE && v != BITRATE_MODE_CONSTANT) {
      GST_WARNING_OBJECT (self, "Unable to set %s to %d: the device has "
          "0 (variable) and 1 (constant)", given, v);
      return;
    }
    controls->bitrate_mode = v;
  } else if (g_str_equal (name, "h264_i_frame_period")) {
    controls->i_frame_period = MAX (v, 0);
  } else {
    controls->repeat_sequence_header = v != 0;
  }
  GST_DEBUG_OBJECT (self, "control %s set from %d", name, v);
}

typedef struct
{
  GstV4l2H264Enc *self;
  Controls *controls;
} SetControls;

static gboolean
set_control_cb (GQuark field, const GValue * value, gpointer data)
{
  SetControls *set = data;

  set_control (set->self, set->controls, g_quark_to_string (field), value);
  return TRUE;
}

/* What the device's controls mean for x264. While streaming, x264enc takes a new bit
 * rate only; the rest waits for the next start. */
static void
configure_x264 (GstV4l2H264Enc * self, const Controls * controls,
    gboolean streaming)
{
  g_object_set (self->x264, "bitrate", (guint) (controls->bitrate / 1000),
      NULL);
  if (streaming)
    return;
  /* A variable rate is x264's average bit rate without a VBV buffer, a constant one
   * keeps the VBV, as in the omx stand-in. */
  g_object_set (self->x264, "vbv-buf-capacity",
      controls->bitrate_mode == BITRATE_MODE_CONSTANT ? CONSTANT_RATE_VBV_MS : 0,
      "key-int-max", controls->i_frame_period == 0 ? X264_KEYINT_INFINITE
      : (guint) controls->i_frame_period, NULL);
}

/* "extra-controls" onto the controls the device has now, as the real element does on
 * opening and whenever they are set while it is open. */
static void
apply_extra_controls (GstV4l2H264Enc * self, gboolean from_defaults)
{
  g_autoptr (GstStructure) extra = NULL;
  Controls controls;
  gboolean streaming;

  GST_OBJECT_LOCK (self);
  streaming = GST_STATE (self) > GST_STATE_READY;
  if (!self->open) {
    GST_OBJECT_UNLOCK (self);
    return;
  }
  controls = from_defaults ? default_controls : self->controls;
  extra = self->extra_controls ? gst_structure_copy (self->extra_controls)
      : NULL;
  GST_OBJECT_UNLOCK (self);

  if (extra != NULL) {
    SetControls set = { self, &controls };
    gst_structure_foreach (extra, set_control_cb, &set);
  }
  GST_INFO_OBJECT (self, "bit rate %d (%s), I frame period %d, sequence "
      "header %s", controls.bitrate,
      controls.bitrate_mode == BITRATE_MODE_CONSTANT ? "constant" : "variable",
      controls.i_frame_period,
      controls.repeat_sequence_header ? "repeated" : "once");

  GST_OBJECT_LOCK (self);
  self->controls = controls;
  GST_OBJECT_UNLOCK (self);
  configure_x264 (self, &controls, streaming);
}

/* ---- profile, level and the device's refusal ---- */

static const Level *
find_level (const gchar * name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (levels); i++)
    if (g_str_equal (levels[i].name, name))
      return &levels[i];
  return NULL;
}

static const gchar *
find_profile (const gchar * name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (profiles); i++)
    if (g_str_equal (profiles[i], name))
      return profiles[i];
  return NULL;
}

static const gchar *
first_string (const GstStructure * s, const gchar * field)
{
  const GValue *value = gst_structure_get_value (s, field);

  if (value != NULL && GST_VALUE_HOLDS_LIST (value)
      && gst_value_list_get_size (value) > 0)
    value = gst_value_list_get_value (value, 0);
  return value != NULL && G_VALUE_HOLDS_STRING (value)
      ? g_value_get_string (value) : NULL;
}

/* As the real element settles them when the stream's format arrives: of the first
 * structure downstream accepts, the first profile and the first level, in the device's
 * order. Left open, that is level 1, and baseline. */
static gboolean
choose_profile_and_level (GstV4l2H264Enc * self, const gchar ** profile,
    const Level ** level)
{
  g_autoptr (GstCaps) ours = gst_pad_get_pad_template_caps (self->srcpad);
  g_autoptr (GstCaps) allowed = NULL;

  if (!gst_pad_is_linked (self->srcpad)) {
    *profile = DEVICE_PROFILE;
    *level = DEVICE_LEVEL;
    return TRUE;
  }
  allowed = gst_pad_peer_query_caps (self->srcpad, ours);
  for (guint i = 0; i < gst_caps_get_size (allowed); i++) {
    const GstStructure *s = gst_caps_get_structure (allowed, i);
    const gchar *p = first_string (s, "profile");
    const gchar *l = first_string (s, "level");

    if (p != NULL && l != NULL && find_profile (p) && find_level (l)) {
      *profile = find_profile (p);
      *level = find_level (l);
      return TRUE;
    }
  }
  GST_WARNING_OBJECT (self, "No compatible level and profile in caps: %"
      GST_PTR_FORMAT, allowed);
  return FALSE;
}

/* The firmware takes no frame larger or faster than the level allows: it refuses to
 * start, on the first frame. */
static gchar *
level_refusal (const Level * level, GstCaps * raw)
{
  GstVideoInfo info;
  guint64 frame_mbs, mbs_per_second;

  if (!gst_video_info_from_caps (&info, raw))
    return NULL;
  frame_mbs = (guint64) ((GST_VIDEO_INFO_WIDTH (&info) + 15) / 16)
      * ((GST_VIDEO_INFO_HEIGHT (&info) + 15) / 16);
  mbs_per_second = GST_VIDEO_INFO_FPS_D (&info) > 0
      ? frame_mbs * GST_VIDEO_INFO_FPS_N (&info) / GST_VIDEO_INFO_FPS_D (&info)
      : 0;
  if (frame_mbs <= level->max_frame_mbs
      && mbs_per_second <= level->max_mbs_per_second)
    return NULL;
  return g_strdup_printf ("H.264 level %s allows %u macroblocks a frame and %u "
      "a second; %dx%d at %d/%d is %" G_GUINT64_FORMAT " and %" G_GUINT64_FORMAT,
      level->name, level->max_frame_mbs, level->max_mbs_per_second,
      GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info),
      GST_VIDEO_INFO_FPS_N (&info), GST_VIDEO_INFO_FPS_D (&info), frame_mbs,
      mbs_per_second);
}

typedef enum
{
  STREAM_ACCEPTED,              /* x264 is asked for the profile and level settled on */
  STREAM_REFUSED,               /* the device will refuse its first frame */
  STREAM_NOT_NEGOTIATED,        /* downstream takes no profile and level of the device */
} StreamVerdict;

/* The stream's format arrived: the profile and level, and whether the device takes
 * frames of that size and rate at that level. */
static StreamVerdict
negotiate (GstV4l2H264Enc * self, GstCaps * raw)
{
  const gchar *profile = NULL;
  const Level *level = NULL;
  g_autoptr (GstCaps) asked = NULL;

  g_clear_pointer (&self->refusal, g_free);
  if (!choose_profile_and_level (self, &profile, &level))
    return STREAM_NOT_NEGOTIATED;
  GST_DEBUG_OBJECT (self, "profile %s at level %s", profile, level->name);
  asked = gst_caps_new_simple ("video/x-h264",
      "stream-format", G_TYPE_STRING, "byte-stream",
      "alignment", G_TYPE_STRING, "au",
      "profile", G_TYPE_STRING, profile,
      "level", G_TYPE_STRING, level->name, NULL);
  /* Set only when it changes: a caps filter that is set asks upstream to
   * negotiate again, and the same caps would come back here for ever. */
  {
    g_autoptr (GstCaps) current = NULL;

    g_object_get (self->h264_caps, "caps", &current, NULL);
    if (current == NULL || !gst_caps_is_equal (current, asked))
      g_object_set (self->h264_caps, "caps", asked, NULL);
  }
  self->refusal = level_refusal (level, raw);
  if (self->refusal == NULL)
    return STREAM_ACCEPTED;
  GST_INFO_OBJECT (self, "the device will refuse the stream: %s",
      self->refusal);
  return STREAM_REFUSED;
}

/* ---- what passes the pads ---- */

static GstPadProbeReturn
sink_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  GstV4l2H264Enc *self = data;
  GstEvent *event;

  (void) pad;
  if (GST_PAD_PROBE_INFO_TYPE (info) & (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    if (self->refusal == NULL)
      return GST_PAD_PROBE_OK;
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("Encoder on device %s refused to start: Failed enabling i/p port "
            "(not supported).", DEVICE), ("%s", self->refusal));
    gst_mini_object_unref (GST_PAD_PROBE_INFO_DATA (info));
    GST_PAD_PROBE_INFO_DATA (info) = NULL;
    GST_PAD_PROBE_INFO_FLOW_RETURN (info) = GST_FLOW_ERROR;
    return GST_PAD_PROBE_HANDLED;
  }

  event = GST_PAD_PROBE_INFO_EVENT (info);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:{
      GstCaps *raw;

      gst_event_parse_caps (event, &raw);
      switch (negotiate (self, raw)) {
        case STREAM_ACCEPTED:
          return GST_PAD_PROBE_OK;
        case STREAM_REFUSED:
          /* x264 would fail the format with an error of its own, before the
           * device's refusal on the first frame. */
          return GST_PAD_PROBE_DROP;
        case STREAM_NOT_NEGOTIATED:
          break;
      }
      gst_event_unref (event);
      GST_PAD_PROBE_INFO_DATA (info) = NULL;
      GST_PAD_PROBE_INFO_FLOW_RETURN (info) = GST_FLOW_NOT_NEGOTIATED;
      return GST_PAD_PROBE_HANDLED;
    }
    case GST_EVENT_CUSTOM_DOWNSTREAM:
      /* The real element passes no key frame request to the device. */
      if (gst_video_event_is_force_key_unit (event)) {
        GST_DEBUG_OBJECT (self, "force-key-unit not acted on");
        return GST_PAD_PROBE_DROP;
      }
      return GST_PAD_PROBE_OK;
    default:
      return GST_PAD_PROBE_OK;
  }
}

static GstPadProbeReturn
src_event_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  (void) pad;
  if (gst_video_event_is_force_key_unit (GST_PAD_PROBE_INFO_EVENT (info))) {
    GST_DEBUG_OBJECT (data, "force-key-unit not acted on");
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

static gsize
next_start_code (const guint8 * data, gsize size, gsize from)
{
  for (gsize i = from; i + 3 <= size; i++)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
      return i;
  return size;
}

/* The access unit without its SPS and PPS units. */
static GstBuffer *
without_parameter_sets (GstBuffer * buffer)
{
  GstMapInfo map;
  GByteArray *kept;
  GstBuffer *out;
  gsize begin = 0;

  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return buffer;
  kept = g_byte_array_sized_new (map.size);
  while (begin < map.size) {
    gsize code = next_start_code (map.data, map.size, begin);
    gsize nal = code + 3;
    gsize next = next_start_code (map.data, map.size, nal);
    gsize end = next;
    guint type = nal < map.size ? map.data[nal] & 0x1f : 0;

    /* A four-byte start code's first zero belongs to the unit it starts. */
    while (end < map.size && end > nal && map.data[end - 1] == 0)
      end--;
    if (type != 7 && type != 8)
      g_byte_array_append (kept, map.data + begin, end - begin);
    begin = end;
  }
  gst_buffer_unmap (buffer, &map);

  out = gst_buffer_new_wrapped (kept->data, kept->len);
  g_byte_array_free (kept, FALSE);
  gst_buffer_copy_into (out, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_unref (buffer);
  return out;
}

/* A wedged codec lets nothing out from the fault's moment on, not even end-of-stream;
 * without repeat_sequence_header only the first key frame of a start has SPS and PPS. */
static GstPadProbeReturn
src_data_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  GstV4l2H264Enc *self = data;
  GstBuffer *buffer;
  gint64 hang_at;
  gboolean repeat;

  (void) pad;
  GST_OBJECT_LOCK (self);
  hang_at = self->hang_at;
  repeat = self->controls.repeat_sequence_header;
  GST_OBJECT_UNLOCK (self);
  if (standin_fault_hung (hang_at))
    return GST_PAD_PROBE_DROP;
  if (!(GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER))
    return GST_PAD_PROBE_OK;

  buffer = GST_PAD_PROBE_INFO_BUFFER (info);
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT)
      || GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  if (self->headers_out && !repeat)
    GST_PAD_PROBE_INFO_DATA (info) = without_parameter_sets (buffer);
  self->headers_out = TRUE;
  return GST_PAD_PROBE_OK;
}

/* ---- opening and starting ---- */

/* Opening, as the real element does on its way to READY: the device, then its controls. */
static gboolean
open_device (GstV4l2H264Enc * self)
{
  g_autoptr (GError) error = NULL;
  StandinFault fault;

  if (!standin_fault_from_env (FAULT_VARIABLE, &fault, &error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS, ("%s", error->message),
        (NULL));
    return FALSE;
  }
  switch (fault.kind) {
    case STANDIN_FAULT_ABSENT:
      GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
          ("Cannot identify device '%s'.", DEVICE),
          ("system error: No such file or directory"));
      return FALSE;
    case STANDIN_FAULT_NONE:
    case STANDIN_FAULT_HANG:
    case STANDIN_FAULT_UNREGISTERED:   /* made before the variable was set: a device */
      break;
    default:
      GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
          ("%s", FAULT_VARIABLE " takes only absent, hang-after=S and "
              "unregistered"), (NULL));
      return FALSE;
  }
  GST_INFO_OBJECT (self, "opened %s", DEVICE);
  GST_OBJECT_LOCK (self);
  self->open = TRUE;
  GST_OBJECT_UNLOCK (self);
  apply_extra_controls (self, TRUE);
  return TRUE;
}

/* Starting, on the way to PAUSED: a new stream, and the hang-after fault of this start. */
static void
start_stream (GstV4l2H264Enc * self)
{
  StandinFault fault;
  gboolean hang = standin_fault_from_env (FAULT_VARIABLE, &fault, NULL)
      && fault.kind == STANDIN_FAULT_HANG;

  GST_INFO_OBJECT (self, "starting, %s", hang
      ? FAULT_VARIABLE "=hang-after: nothing passes from then on" : "no fault");
  g_clear_pointer (&self->refusal, g_free);
  self->headers_out = FALSE;
  GST_OBJECT_LOCK (self);
  self->hang_at = hang ? standin_fault_hang_deadline (&fault) : 0;
  GST_OBJECT_UNLOCK (self);
}

static GstStateChangeReturn
gst_v4l2_h264_enc_change_state (GstElement * element,
    GstStateChange transition)
{
  GstV4l2H264Enc *self = V4L2_H264_ENC (element);
  GstStateChangeReturn ret;

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (self->x264 == NULL) {
        GST_ELEMENT_ERROR (element, CORE, MISSING_PLUGIN,
            ("The stand-in encoder needs the x264enc element."), (NULL));
        return GST_STATE_CHANGE_FAILURE;
      }
      if (!open_device (self))
        return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      start_stream (self);
      break;
    default:
      break;
  }
  ret = parent_class->change_state (element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    GST_OBJECT_LOCK (self);
    self->open = FALSE;
    GST_OBJECT_UNLOCK (self);
  }
  return ret;
}

/* ---- the element ---- */

static void
gst_v4l2_h264_enc_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstV4l2H264Enc *self = V4L2_H264_ENC (object);

  switch (prop_id) {
    case PROP_EXTRA_CONTROLS:{
      const GstStructure *s = gst_value_get_structure (value);

      GST_OBJECT_LOCK (self);
      g_clear_pointer (&self->extra_controls, gst_structure_free);
      self->extra_controls = s ? gst_structure_copy (s) : NULL;
      GST_OBJECT_UNLOCK (self);
      apply_extra_controls (self, FALSE);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_v4l2_h264_enc_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstV4l2H264Enc *self = V4L2_H264_ENC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_DEVICE:
      g_value_set_string (value, DEVICE);
      break;
    case PROP_DEVICE_NAME:{
      /* The real element opens the device for a moment to read its name. */
      StandinFault fault;
      gboolean absent = standin_fault_from_env (FAULT_VARIABLE, &fault, NULL)
          && fault.kind == STANDIN_FAULT_ABSENT;

      g_value_set_string (value, absent ? NULL : DEVICE_NAME);
      break;
    }
    case PROP_EXTRA_CONTROLS:
      gst_value_set_structure (value, self->extra_controls);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_v4l2_h264_enc_finalize (GObject * object)
{
  GstV4l2H264Enc *self = V4L2_H264_ENC (object);

  g_clear_pointer (&self->extra_controls, gst_structure_free);
  g_clear_pointer (&self->refusal, g_free);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_v4l2_h264_enc_class_init (gpointer g_class, gpointer class_data)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (g_class);
  GstElementClass *element_class = GST_ELEMENT_CLASS (g_class);

  (void) class_data;
  parent_class = g_type_class_peek_parent (g_class);
  GST_DEBUG_CATEGORY_INIT (standin_v4l2h264enc_debug, "standinv4l2h264enc", 0,
      "stand-in V4L2 H.264 encoder");
  gobject_class->set_property = gst_v4l2_h264_enc_set_property;
  gobject_class->get_property = gst_v4l2_h264_enc_get_property;
  gobject_class->finalize = gst_v4l2_h264_enc_finalize;
  element_class->change_state = gst_v4l2_h264_enc_change_state;

  /* A memory-to-memory element's device is its type's: it cannot be set. */
  g_object_class_install_property (gobject_class, PROP_DEVICE,
      g_param_spec_string ("device", "Device", "Device location", DEVICE,
          G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_DEVICE_NAME,
      g_param_spec_string ("device-name", "Device name", "Name of the device",
          NULL, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_EXTRA_CONTROLS,
      g_param_spec_boxed ("extra-controls", "Extra Controls",
          "Extra v4l2 controls (CIDs) for the device", GST_TYPE_STRUCTURE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "V4L2 H.264 Encoder (stand-in)", "Codec/Encoder/Video/Hardware",
      "Stands in for the Pi's V4L2 hardware H.264 encoder", "zelvo");
}

static GstPad *
add_ghost_pad (GstV4l2H264Enc * self, const gchar * name, GstElement * child)
{
  GstPadTemplate *templ =
      gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self), name);
  g_autoptr (GstPad) target =
      child ? gst_element_get_static_pad (child, name) : NULL;
  GstPad *ghost = target
      ? gst_ghost_pad_new_from_template (name, target, templ)
      : gst_ghost_pad_new_no_target_from_template (name, templ);

  gst_element_add_pad (GST_ELEMENT (self), ghost);
  return ghost;
}

static void
gst_v4l2_h264_enc_init (GTypeInstance * instance, gpointer g_class)
{
  GstV4l2H264Enc *self = V4L2_H264_ENC (instance);
  GstElement *formats = NULL;

  (void) g_class;
  self->controls = default_controls;

  /* Named, so that the recorders' own elements keep the automatic names of the box. */
  self->x264 = gst_element_factory_make ("x264enc", "x264");
  if (self->x264 != NULL) {
    g_autoptr (GstCaps) raw = gst_static_pad_template_get_caps (&sink_template);
    g_autoptr (GstCaps) h264 = gst_static_pad_template_get_caps (&src_template);
    g_autoptr (GstCaps) yuv420 = gst_caps_from_string ("video/x-raw, "
        "format = (string) { I420, YV12, NV12 }");
    GstElement *convert = gst_element_factory_make ("videoconvert", "convert");
    GstElement *x264_formats = gst_element_factory_make ("capsfilter",
        "yuv420");

    /* Cheap and without reordering, so that tests measure the recorders, not x264. */
    gst_util_set_object_arg (G_OBJECT (self->x264), "speed-preset",
        "ultrafast");
    gst_util_set_object_arg (G_OBJECT (self->x264), "tune", "zerolatency");
    gst_util_set_object_arg (G_OBJECT (self->x264), "pass", "cbr");
    /* CABAC and 8x8 transforms where the profile asked for has them (x264enc turns
     * them off for baseline), so that the stream is of that profile as the Pi's is. */
    g_object_set (self->x264, "bframes", 0, "byte-stream", TRUE, "cabac", TRUE,
        "dct8x8", TRUE, NULL);

    /* The ghost pad's template does not answer caps queries: this does. */
    formats = gst_element_factory_make ("capsfilter", "raw-formats");
    g_object_set (formats, "caps", raw, NULL);
    g_object_set (x264_formats, "caps", yuv420, NULL);
    self->h264_caps = gst_element_factory_make ("capsfilter", "h264");
    g_object_set (self->h264_caps, "caps", h264, NULL);
    gst_bin_add_many (GST_BIN (self), formats, convert, x264_formats,
        self->x264, self->h264_caps, NULL);
    gst_element_link_many (formats, convert, x264_formats, self->x264,
        self->h264_caps, NULL);
    configure_x264 (self, &self->controls, FALSE);
  }
  self->sinkpad = add_ghost_pad (self, "sink", formats);
  self->srcpad = add_ghost_pad (self, "src", self->h264_caps);
  gst_pad_add_probe (self->sinkpad, GST_PAD_PROBE_TYPE_BUFFER |
      GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      sink_probe, self, NULL);
  gst_pad_add_probe (self->srcpad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
      src_data_probe, self, NULL);
  gst_pad_add_probe (self->srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      src_event_probe, self, NULL);
}

GType
gst_v4l2_h264_enc_get_type (void)
{
  static GType type = 0;

  /* The name GStreamer's v4l2 plug-in gives the type of the first H.264 encoder it
   * finds, which makes the automatic element name "v4l2h264enc0" as on the box. */
  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_type_register_static_simple (GST_TYPE_BIN, "v4l2h264enc",
            sizeof (GstV4l2H264EncClass), gst_v4l2_h264_enc_class_init,
            sizeof (GstV4l2H264Enc), gst_v4l2_h264_enc_init, 0));
  return type;
}
