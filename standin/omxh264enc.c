/*
 * Encodes by wrapping x264enc between two caps filters in a bin, with ghost pads at both ends.
 * Writes to the two rate properties are stored under the object lock and then translated into
 * x264enc's own settings. On the way from READY to PAUSED the bin reads its fault from the
 * environment and sets a deadline, which a probe on the last inner pad checks for everything going
 * downstream. If x264enc is not installed the bin can still be created and has both pads, but it
 * fails on its way to READY.
 */
#include "omxh264enc.h"

#include "fault.h"

/* OpenMAX IL's rate-control modes, numbered as the box's encoder numbers them. */
typedef enum
{
  CONTROL_RATE_DISABLE = 0,
  CONTROL_RATE_VARIABLE = 1,
  CONTROL_RATE_CONSTANT = 2,
  CONTROL_RATE_VARIABLE_SKIP_FRAMES = 3,
  CONTROL_RATE_CONSTANT_SKIP_FRAMES = 4,
  /* All bits set, which is -1 as a signed int, the type in which GObject carries enum values. */
  CONTROL_RATE_DEFAULT = (gint) 0xffffffff,
} ControlRate;

#define TARGET_BITRATE_DEFAULT 0xffffffffu      /* the component's own */
/* The rate in kbit/s given to x264enc while the target is left at the component's default. */
#define X264_DEFAULT_KBPS 2048

typedef struct
{
  /* Must stay first: the casts between this struct and GstBin, GstElement or GObject rely on it. */
  GstBin parent;
  /* Set once in init and then owned by the bin as its child. It never changes afterwards, so it is
     read without the lock. */
  GstElement *x264;             /* NULL when x264enc is not installed */
  /* with the object lock */
  gint64 hang_at;               /* hang-after: nothing passes from here on (monotonic µs), or 0 */
  guint target_bitrate;
  ControlRate control_rate;
} GstOMXH264Enc;

typedef struct
{
  GstBinClass parent_class;
} GstOMXH264EncClass;

enum
{
  PROP_0,
  PROP_CONTROL_RATE,
  PROP_TARGET_BITRATE,
};

/* Filled in by class_init; change_state chains up through it. */
static GstElementClass *parent_class;

GST_DEBUG_CATEGORY_STATIC (standin_omxh264enc_debug);
#define GST_CAT_DEFAULT standin_omxh264enc_debug

/* The box's encoder reads 4:2:0 pictures only: anything else is converted upstream. */
#define SINK_CAPS "video/x-raw, format = (string) { I420, NV12 }"

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (SINK_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-h264, stream-format = (string) byte-stream, "
        "alignment = (string) au"));

/* A plain cast without a type check, so it must only be given instances of this type. */
#define OMX_H264_ENC(obj) ((GstOMXH264Enc *) (obj))

static GType
control_rate_get_type (void)
{
  static GType type = 0;
  /* Static because GLib keeps a pointer to this table instead of copying it. */
  static const GEnumValue values[] = {
    {CONTROL_RATE_DISABLE, "Disable", "disable"},
    {CONTROL_RATE_VARIABLE, "Variable", "variable"},
    {CONTROL_RATE_CONSTANT, "Constant", "constant"},
    {CONTROL_RATE_VARIABLE_SKIP_FRAMES, "Variable Skip Frames",
        "variable-skip-frames"},
    {CONTROL_RATE_CONSTANT_SKIP_FRAMES, "Constant Skip Frames",
        "constant-skip-frames"},
    {CONTROL_RATE_DEFAULT, "Component Default", "default"},
    {0, NULL, NULL},
  };

  /* Lets exactly one thread register the type; registering the same name twice would fail. */
  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("GstOMXVideoEncControlRate", values));
  return type;
}

/* x264 has no frame skipping: the skip modes rate like their plain forms. A variable
 * rate is x264's average bit rate without a VBV buffer, a constant one keeps the VBV. */
static void
apply_rate_control (GstOMXH264Enc * self)
{
  guint bitrate;
  ControlRate mode;
  guint kbps;

  /* The properties keep their stored values even with no encoder to apply them to. */
  if (self->x264 == NULL)
    return;
  /* Both values are read together under the lock, which is released before the child is
     configured. */
  GST_OBJECT_LOCK (self);
  bitrate = self->target_bitrate;
  mode = self->control_rate;
  GST_OBJECT_UNLOCK (self);

  /* Rounds bits to the nearest kilobit: 1500499 gives 1500 and 1500500 gives 1501. A target of 400
     would round to 0, so the clamp raises it to 1. */
  kbps = bitrate == TARGET_BITRATE_DEFAULT ? X264_DEFAULT_KBPS
      : CLAMP ((bitrate + 500) / 1000, 1u, 2048000u);
  g_object_set (self->x264, "bitrate", kbps, NULL);

  switch (mode) {
    case CONTROL_RATE_DISABLE:
      /* A constant quantizer: quality is fixed and the bit rate set above no longer steers the
         encoder. */
      gst_util_set_object_arg (G_OBJECT (self->x264), "pass", "quant");
      break;
    case CONTROL_RATE_CONSTANT:
    case CONTROL_RATE_CONSTANT_SKIP_FRAMES:
      gst_util_set_object_arg (G_OBJECT (self->x264), "pass", "cbr");
      /* The capacity is in milliseconds of stream at the target rate, so 600 lets the rate swing
         within a little over half a second. */
      g_object_set (self->x264, "vbv-buf-capacity", 600, NULL);
      break;
    /* Takes the two variable modes and the component's default. The pass is still "cbr", x264enc's
       mode driven by bit rate; a capacity of 0 switches the VBV off, which leaves a plain average. */
    default:
      gst_util_set_object_arg (G_OBJECT (self->x264), "pass", "cbr");
      g_object_set (self->x264, "vbv-buf-capacity", 0, NULL);
      break;
  }
}

#define FAULT_VARIABLE "ZELVO_STANDIN_ENCODER"

/* A wedged codec: from the fault's moment on, nothing leaves the encoder, not
 * even end-of-stream. */
static GstPadProbeReturn
hang_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  GstOMXH264Enc *self = data;
  gint64 hang_at;

  (void) pad;
  (void) info;
  /* The probe runs on a streaming thread while start_encoder may write the deadline from the
     thread changing the state. */
  GST_OBJECT_LOCK (self);
  hang_at = self->hang_at;
  GST_OBJECT_UNLOCK (self);
  /* Dropping still reports success to the pushing element, so upstream keeps feeding and sees no
     error. */
  return standin_fault_hung (hang_at) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

/* Starting, as the real encoder does on its way to PAUSED: the fault plan of this start. */
static gboolean
start_encoder (GstOMXH264Enc * self)
{
  g_autoptr (GError) error = NULL;
  StandinFault fault;

  /* An encoder made before "unregistered" was set is there all the same. */
  if (!standin_fault_from_env (FAULT_VARIABLE, &fault, &error)
      || (fault.kind != STANDIN_FAULT_NONE && fault.kind != STANDIN_FAULT_HANG
          && fault.kind != STANDIN_FAULT_UNREGISTERED)) {
    /* There are two ways here: the text could not be read, and `error` says why, or it names a
       fault that does not apply to an encoder, such as mjpeg-only, and `error` is NULL. */
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("%s", error ? error->message
            : FAULT_VARIABLE " takes only hang-after=S and unregistered"),
        (NULL));
    return FALSE;
  }
  GST_INFO_OBJECT (self, "starting, %s", fault.kind == STANDIN_FAULT_HANG
      ? FAULT_VARIABLE "=hang-after: nothing passes from then on" : "no fault");
  GST_OBJECT_LOCK (self);
  /* Worked out anew on each start, so a restarted encoder gets the full delay again and a deadline
     from an earlier start is overwritten. */
  self->hang_at = standin_fault_hang_deadline (&fault);
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

static GstStateChangeReturn
gst_omx_h264_enc_change_state (GstElement * element, GstStateChange transition)
{
  /* Checked before chaining up, so the missing element is reported before any child changes state. */
  if (transition == GST_STATE_CHANGE_NULL_TO_READY
      && OMX_H264_ENC (element)->x264 == NULL) {
    GST_ELEMENT_ERROR (element, CORE, MISSING_PLUGIN,
        ("The stand-in encoder needs the x264enc element."), (NULL));
    return GST_STATE_CHANGE_FAILURE;
  }
  /* Runs before the parent moves the children to PAUSED, so the deadline is in place for this
     start when data begins to flow. */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED
      && !start_encoder (OMX_H264_ENC (element)))
    return GST_STATE_CHANGE_FAILURE;
  return parent_class->change_state (element, transition);
}

static void
gst_omx_h264_enc_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstOMXH264Enc *self = OMX_H264_ENC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_CONTROL_RATE:
      self->control_rate = g_value_get_enum (value);
      break;
    case PROP_TARGET_BITRATE:
      self->target_bitrate = g_value_get_uint (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
  /* Called only after the unlock, because it takes the same lock, which is not recursive. Either
     property applies both settings again. */
  apply_rate_control (self);
}

/* Returns what was set, not what x264enc uses: a target of 1500499 reads back unchanged although
   the encoder was given 1500 kbit/s. */
static void
gst_omx_h264_enc_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstOMXH264Enc *self = OMX_H264_ENC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_CONTROL_RATE:
      g_value_set_enum (value, self->control_rate);
      break;
    case PROP_TARGET_BITRATE:
      g_value_set_uint (value, self->target_bitrate);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_omx_h264_enc_class_init (gpointer g_class, gpointer class_data)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (g_class);
  GstElementClass *element_class = GST_ELEMENT_CLASS (g_class);

  (void) class_data;
  parent_class = g_type_class_peek_parent (g_class);
  GST_DEBUG_CATEGORY_INIT (standin_omxh264enc_debug, "standinomxh264enc", 0,
      "stand-in H.264 encoder");
  gobject_class->set_property = gst_omx_h264_enc_set_property;
  gobject_class->get_property = gst_omx_h264_enc_get_property;
  element_class->change_state = gst_omx_h264_enc_change_state;

  /* These properties are not construct properties, so GObject does not write their defaults at
     creation; init sets the same values by hand and must be kept in step. */
  g_object_class_install_property (gobject_class, PROP_CONTROL_RATE,
      g_param_spec_enum ("control-rate", "Control Rate",
          "Bitrate control method", control_rate_get_type (),
          CONTROL_RATE_DEFAULT, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_TARGET_BITRATE,
      g_param_spec_uint ("target-bitrate", "Target Bitrate",
          "Target bitrate in bits per second (0xffffffff=component default)",
          0, G_MAXUINT, TARGET_BITRATE_DEFAULT,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "OpenMAX H.264 Video Encoder (stand-in)", "Codec/Encoder/Video",
      "Stands in for the camera box's hardware H.264 encoder", "zelvo");
}

/* Uses `name` three times: for the child's pad, the pad template and the new ghost pad. Without a
   child the ghost has no target, so the element still shows both pads and can be looked up and
   linked. */
static void
add_ghost_pad (GstOMXH264Enc * self, const gchar * name, GstElement * child)
{
  g_autoptr (GstPad) target =
      child ? gst_element_get_static_pad (child, name) : NULL;
  GstPad *ghost = target
      ? gst_ghost_pad_new_from_template (name, target,
      gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self), name))
      : gst_ghost_pad_new_no_target_from_template (name,
      gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self), name));

  gst_element_add_pad (GST_ELEMENT (self), ghost);
}

static void
gst_omx_h264_enc_init (GTypeInstance * instance, gpointer g_class)
{
  GstOMXH264Enc *self = OMX_H264_ENC (instance);
  GstElement *formats = NULL, *byte_stream = NULL;

  (void) g_class;
  self->target_bitrate = TARGET_BITRATE_DEFAULT;
  self->control_rate = CONTROL_RATE_DEFAULT;

  /* Named, so that the recorders' own elements keep the automatic names of the box. */
  self->x264 = gst_element_factory_make ("x264enc", "x264");
  /* When this is skipped, `formats` and `byte_stream` stay NULL and the ghost pads below get no
     target. */
  if (self->x264 != NULL) {
    g_autoptr (GstCaps) caps = gst_static_pad_template_get_caps (&src_template);
    g_autoptr (GstCaps) raw = gst_static_pad_template_get_caps (&sink_template);

    /* Cheap and without reordering, so that tests measure the recorders, not x264. */
    gst_util_set_object_arg (G_OBJECT (self->x264), "speed-preset",
        "ultrafast");
    gst_util_set_object_arg (G_OBJECT (self->x264), "tune", "zerolatency");
    g_object_set (self->x264, "bframes", 0, "byte-stream", TRUE, NULL);

    /* x264enc takes 4:2:2 and 4:4:4 too, which the box's encoder never sees. */
    formats = gst_element_factory_make ("capsfilter", "raw-formats");
    g_object_set (formats, "caps", raw, NULL);
    /* x264enc takes the stream format from downstream, which may prefer avc. */
    byte_stream = gst_element_factory_make ("capsfilter", "byte-stream");
    g_object_set (byte_stream, "caps", caps, NULL);
    /* The elements are added first because linking expects them to share a parent. */
    gst_bin_add_many (GST_BIN (self), formats, self->x264, byte_stream, NULL);
    gst_element_link_many (formats, self->x264, byte_stream, NULL);
    /* Brings x264enc in line with the defaults set above: 2048 kbit/s and no VBV. */
    apply_rate_control (self);
    {
      g_autoptr (GstPad) out = gst_element_get_static_pad (byte_stream, "src");
      /* This mask covers events as well as buffers, which is how end-of-stream can be held back
         too. The pad belongs to a child of the bin, so the probe takes no reference on `self`. */
      gst_pad_add_probe (out, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, hang_probe,
          self, NULL);
    }
  }
  add_ghost_pad (self, "sink", formats);
  add_ghost_pad (self, "src", byte_stream);
}

GType
gst_omx_h264_enc_get_type (void)
{
  static GType type = 0;

  /* The name the OpenMAX plug-in gives its type, which makes the automatic
   * element name "omxh264enc-omxh264enc0" as on the box. */
  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_type_register_static_simple (GST_TYPE_BIN,
            "GstOMXH264Enc-omxh264enc", sizeof (GstOMXH264EncClass),
            gst_omx_h264_enc_class_init, sizeof (GstOMXH264Enc),
            gst_omx_h264_enc_init, 0));
  return type;
}
