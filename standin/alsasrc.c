#include "alsasrc.h"

#include "fault.h"
#include "tonesrc.h"

#define FAULT_VARIABLE "ZELVO_STANDIN_MIC"
#define DEFAULT_DEVICE "default"

/* The box's sound card, and ALSA's default device that leads to it. */
static const gchar *const present_devices[] = { "plughw:1,0", "default", NULL };

struct _GstAlsaSrc
{
  GstBin parent;
  StandinLiveSrc *capture;
  /* with the object lock */
  gchar *device;
  gboolean provide_clock;
};

G_DEFINE_TYPE (GstAlsaSrc, gst_alsa_src, GST_TYPE_BIN);

enum
{
  PROP_0,
  PROP_DEVICE,
  PROP_PROVIDE_CLOCK,
  PROP_DO_TIMESTAMP,
  PROP_NUM_BUFFERS,
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw"));

static gchar *
dup_device (GstAlsaSrc * self)
{
  gchar *device;

  GST_OBJECT_LOCK (self);
  device = g_strdup (self->device);
  GST_OBJECT_UNLOCK (self);
  return device;
}

/* Opening, as the real source does on its way to READY: the fault plan of this start. */
static gboolean
open_device (GstAlsaSrc * self)
{
  g_autofree gchar *device = dup_device (self);
  g_autoptr (GError) error = NULL;
  StandinFault fault;

  if (!standin_fault_from_env (FAULT_VARIABLE, &fault, &error)
      || fault.kind == STANDIN_FAULT_MJPEG_ONLY || fault.kind == STANDIN_FAULT_HANG) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("%s", error ? error->message : FAULT_VARIABLE " takes no camera or encoder fault"),
        (NULL));
    return FALSE;
  }
  if (fault.kind == STANDIN_FAULT_ABSENT || device == NULL
      || !g_strv_contains (present_devices, device)) {
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ,
        ("Could not open audio device '%s' for recording.",
            device ? device : "(none)"),
        ("Recording open error on device '%s': No such file or directory",
            device ? device : "(none)"));
    return FALSE;
  }
  standin_live_src_configure (self->capture, device, &fault);
  return TRUE;
}

static GstStateChangeReturn
gst_alsa_src_change_state (GstElement * element, GstStateChange transition)
{
  GstAlsaSrc *self = GST_ALSA_SRC (element);

  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !open_device (self))
    return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS (gst_alsa_src_parent_class)->change_state (element,
      transition);
}

/* A stand-in card has no crystal of its own: its clock is the system clock. */
static GstClock *
gst_alsa_src_provide_clock (GstElement * element)
{
  GstAlsaSrc *self = GST_ALSA_SRC (element);
  gboolean provide;

  GST_OBJECT_LOCK (self);
  provide = self->provide_clock;
  GST_OBJECT_UNLOCK (self);
  return provide ? gst_system_clock_obtain () : NULL;
}

static void
gst_alsa_src_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstAlsaSrc *self = GST_ALSA_SRC (object);

  switch (prop_id) {
    case PROP_DEVICE:
      GST_OBJECT_LOCK (self);
      g_free (self->device);
      self->device = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_DO_TIMESTAMP:
    case PROP_NUM_BUFFERS:
      g_object_set_property (G_OBJECT (self->capture), pspec->name, value);
      break;
    case PROP_PROVIDE_CLOCK:
      GST_OBJECT_LOCK (self);
      self->provide_clock = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_alsa_src_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstAlsaSrc *self = GST_ALSA_SRC (object);

  switch (prop_id) {
    case PROP_DEVICE:
      g_value_take_string (value, dup_device (self));
      break;
    case PROP_DO_TIMESTAMP:
    case PROP_NUM_BUFFERS:
      g_object_get_property (G_OBJECT (self->capture), pspec->name, value);
      break;
    case PROP_PROVIDE_CLOCK:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->provide_clock);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_alsa_src_finalize (GObject * object)
{
  g_free (GST_ALSA_SRC (object)->device);
  G_OBJECT_CLASS (gst_alsa_src_parent_class)->finalize (object);
}

static void
gst_alsa_src_class_init (GstAlsaSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = gst_alsa_src_set_property;
  gobject_class->get_property = gst_alsa_src_get_property;
  gobject_class->finalize = gst_alsa_src_finalize;
  element_class->change_state = gst_alsa_src_change_state;
  element_class->provide_clock = gst_alsa_src_provide_clock;

  g_object_class_install_property (gobject_class, PROP_DEVICE,
      g_param_spec_string ("device", "Device", "ALSA device, as defined in an asound configuration file",
          DEFAULT_DEVICE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean ("provide-clock", "Provide Clock",
          "Provide a clock to be used as the global pipeline clock", TRUE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  standin_live_src_install_capture_properties (gobject_class,
      PROP_DO_TIMESTAMP);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Audio source (ALSA) (stand-in)", "Source/Audio",
      "Stands in for the camera box's sound card", "zelvo");
}

static void
gst_alsa_src_init (GstAlsaSrc * self)
{
  g_autoptr (GstPad) target = NULL;

  self->device = g_strdup (DEFAULT_DEVICE);
  self->provide_clock = TRUE;

  /* Stand in the pipeline as the source, so that an end-of-stream sent to the
   * pipeline comes here and on to the capture inside. */
  gst_bin_set_suppressed_flags (GST_BIN (self),
      GST_ELEMENT_FLAG_SOURCE | GST_ELEMENT_FLAG_SINK);
  GST_OBJECT_FLAG_SET (self,
      GST_ELEMENT_FLAG_SOURCE | GST_ELEMENT_FLAG_PROVIDE_CLOCK);

  /* Named, so that the recorders' own elements keep the automatic names of the box. */
  self->capture = g_object_new (STANDIN_TYPE_TONE_SRC, "name", "capture", NULL);
  gst_bin_add (GST_BIN (self), GST_ELEMENT (self->capture));

  target = gst_element_get_static_pad (GST_ELEMENT (self->capture), "src");
  gst_element_add_pad (GST_ELEMENT (self),
      gst_ghost_pad_new_from_template ("src", target,
          gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self),
              "src")));
}
