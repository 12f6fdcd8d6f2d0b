/*
 * Defines a microphone element as a thin subclass of the device bin, which does the opening, the
 * logging and the forwarding of capture properties. Instance init puts a tone source in the bin
 * and exposes its pad as "src". When the bin goes from NULL to READY, the base reads the fault
 * named by ZELVO_STANDIN_MIC and calls the open function here, which accepts or refuses the device
 * name and the fault. The one property kept here decides whether the element offers the pipeline a
 * clock.
 */
#include "alsasrc.h"

#include "fault.h"
#include "tonesrc.h"

#define FAULT_VARIABLE "ZELVO_STANDIN_MIC"
#define DEFAULT_DEVICE "default"

/* The box's sound card, and ALSA's default device that leads to it. */
static const gchar *const present_devices[] = { "plughw:1,0", "default", NULL };

GST_DEBUG_CATEGORY_STATIC (standin_alsasrc_debug);

struct _GstAlsaSrc
{
  StandinDeviceBin parent;
  gboolean provide_clock;       /* with the object lock */
};

G_DEFINE_TYPE_WITH_CODE (GstAlsaSrc, gst_alsa_src, STANDIN_TYPE_DEVICE_BIN,
    GST_DEBUG_CATEGORY_INIT (standin_alsasrc_debug, "standinalsasrc", 0,
        "stand-in microphone"));

/* Numbering goes on where the base stops, so this id is 4, after device 1, do-timestamp 2 and
   num-buffers 3. An overlap would send a base property to the wrong accessor. */
enum
{
  PROP_PROVIDE_CLOCK = STANDIN_DEVICE_BIN_PROP_LAST,
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw"));

static gboolean
gst_alsa_src_open (StandinDeviceBin * self, const gchar * device,
    const StandinFault * fault)
{
  /* These kinds are refused as a settings error, so a mistyped test plan is not taken for a
     missing sound card. The kinds not tested in this function, such as a loss or a stall, pass,
     and the base hands them to the capture. */
  if (fault->kind == STANDIN_FAULT_MJPEG_ONLY
      || fault->kind == STANDIN_FAULT_HANG
      || fault->kind == STANDIN_FAULT_UNREGISTERED) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("%s", FAULT_VARIABLE " takes no camera or encoder fault"), (NULL));
    return FALSE;
  }
  /* The NULL test must come before the lookup, which needs a string. Names are compared whole:
     "plughw:1,0" opens, while "hw:1,0" fails just as an absent card does. */
  if (fault->kind == STANDIN_FAULT_ABSENT || device == NULL
      || !g_strv_contains (present_devices, device)) {
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ,
        ("Could not open audio device '%s' for recording.",
            device ? device : "(none)"),
        ("Recording open error on device '%s': No such file or directory",
            device ? device : "(none)"));
    return FALSE;
  }
  return TRUE;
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
  /* The caller owns the reference returned. With provide-clock off, as the recorders set it, NULL
     makes the pipeline take its clock elsewhere. */
  return provide ? gst_system_clock_obtain () : NULL;
}

static void
gst_alsa_src_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstAlsaSrc *self = GST_ALSA_SRC (object);

  /* Ids below 4 belong to the base, whose accessor is reached through the parent class because
     GObject does not inherit it. */
  if (prop_id != PROP_PROVIDE_CLOCK) {
    G_OBJECT_CLASS (gst_alsa_src_parent_class)->set_property (object, prop_id,
        value, pspec);
    return;
  }
  GST_OBJECT_LOCK (self);
  self->provide_clock = g_value_get_boolean (value);
  GST_OBJECT_UNLOCK (self);
}

static void
gst_alsa_src_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstAlsaSrc *self = GST_ALSA_SRC (object);

  if (prop_id != PROP_PROVIDE_CLOCK) {
    G_OBJECT_CLASS (gst_alsa_src_parent_class)->get_property (object, prop_id,
        value, pspec);
    return;
  }
  GST_OBJECT_LOCK (self);
  g_value_set_boolean (value, self->provide_clock);
  GST_OBJECT_UNLOCK (self);
}

static void
gst_alsa_src_class_init (GstAlsaSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  StandinDeviceBinClass *device_class = STANDIN_DEVICE_BIN_CLASS (klass);

  gobject_class->set_property = gst_alsa_src_set_property;
  gobject_class->get_property = gst_alsa_src_get_property;
  element_class->provide_clock = gst_alsa_src_provide_clock;
  device_class->fault_variable = FAULT_VARIABLE;
  /* The type registration code has already initialised the category by the time class init runs,
     so the pointer copied here is valid. */
  device_class->debug = standin_alsasrc_debug;
  device_class->open = gst_alsa_src_open;

  standin_device_bin_class_install_properties (gobject_class,
      "ALSA device, as defined in an asound configuration file",
      DEFAULT_DEVICE);
  g_object_class_install_property (gobject_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean ("provide-clock", "Provide Clock",
          "Provide a clock to be used as the global pipeline clock", TRUE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Audio source (ALSA) (stand-in)", "Source/Audio",
      "Stands in for the camera box's sound card", "zelvo");
}

static void
gst_alsa_src_init (GstAlsaSrc * self)
{
  StandinDeviceBin *bin = STANDIN_DEVICE_BIN (self);

  /* The property is not a construct one, so its declared default is not applied by GObject and has
     to be repeated here. */
  self->provide_clock = TRUE;
  GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
  standin_device_bin_add_src_pad (bin,
      GST_ELEMENT (standin_device_bin_add_capture (bin, STANDIN_TYPE_TONE_SRC)));
}
