#include "v4l2src.h"

#include "fault.h"
#include "picturesrc.h"

#define FAULT_VARIABLE "ZELVO_STANDIN_CAMERA"
#define DEFAULT_DEVICE "/dev/video0"

struct _GstV4l2Src
{
  GstBin parent;
  StandinLiveSrc *capture;
  gchar *device;                /* with the object lock */
};

G_DEFINE_TYPE (GstV4l2Src, gst_v4l2_src, GST_TYPE_BIN);

enum
{
  PROP_0,
  PROP_DEVICE,
  PROP_DO_TIMESTAMP,
  PROP_NUM_BUFFERS,
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-raw; image/jpeg"));

static gchar *
dup_device (GstV4l2Src * self)
{
  gchar *device;

  GST_OBJECT_LOCK (self);
  device = g_strdup (self->device);
  GST_OBJECT_UNLOCK (self);
  return device;
}

/* A camera that gives MJPEG only is a different camera: it is fixed when made, so
 * that its pad says so before anything starts. */
static gboolean
is_mjpeg_only (void)
{
  StandinFault fault;

  return standin_fault_from_env (FAULT_VARIABLE, &fault, NULL)
      && fault.kind == STANDIN_FAULT_MJPEG_ONLY;
}

/* Opening, as the real source does on its way to READY: the fault plan of this start. */
static gboolean
open_device (GstV4l2Src * self)
{
  g_autofree gchar *device = dup_device (self);
  g_autoptr (GError) error = NULL;
  StandinFault fault;

  if (!standin_fault_from_env (FAULT_VARIABLE, &fault, &error)
      || fault.kind == STANDIN_FAULT_HANG) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("%s", error ? error->message : FAULT_VARIABLE "=hang-after is for the encoder"),
        (NULL));
    return FALSE;
  }
  if (fault.kind == STANDIN_FAULT_ABSENT) {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
        ("Cannot identify device '%s'.", device),
        ("No such file or directory"));
    return FALSE;
  }
  standin_live_src_configure (self->capture, device, &fault);
  return TRUE;
}

static GstStateChangeReturn
gst_v4l2_src_change_state (GstElement * element, GstStateChange transition)
{
  GstV4l2Src *self = GST_V4L2_SRC (element);

  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !open_device (self))
    return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS (gst_v4l2_src_parent_class)->change_state (element,
      transition);
}

static void
gst_v4l2_src_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstV4l2Src *self = GST_V4L2_SRC (object);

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
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_v4l2_src_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstV4l2Src *self = GST_V4L2_SRC (object);

  switch (prop_id) {
    case PROP_DEVICE:
      g_value_take_string (value, dup_device (self));
      break;
    case PROP_DO_TIMESTAMP:
    case PROP_NUM_BUFFERS:
      g_object_get_property (G_OBJECT (self->capture), pspec->name, value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_v4l2_src_finalize (GObject * object)
{
  g_free (GST_V4L2_SRC (object)->device);
  G_OBJECT_CLASS (gst_v4l2_src_parent_class)->finalize (object);
}

static void
gst_v4l2_src_class_init (GstV4l2SrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = gst_v4l2_src_set_property;
  gobject_class->get_property = gst_v4l2_src_get_property;
  gobject_class->finalize = gst_v4l2_src_finalize;
  element_class->change_state = gst_v4l2_src_change_state;

  g_object_class_install_property (gobject_class, PROP_DEVICE,
      g_param_spec_string ("device", "Device", "Device location",
          DEFAULT_DEVICE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  standin_live_src_install_capture_properties (gobject_class,
      PROP_DO_TIMESTAMP);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Video (video4linux2) Source (stand-in)", "Source/Video",
      "Stands in for the camera box's USB camera", "zelvo");
}

static void
gst_v4l2_src_init (GstV4l2Src * self)
{
  GstElement *last;
  g_autoptr (GstPad) target = NULL;

  self->device = g_strdup (DEFAULT_DEVICE);

  /* Stand in the pipeline as the source, so that an end-of-stream sent to the
   * pipeline comes here and on to the capture inside. */
  gst_bin_set_suppressed_flags (GST_BIN (self),
      GST_ELEMENT_FLAG_SOURCE | GST_ELEMENT_FLAG_SINK);
  GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_SOURCE);

  /* Children get names of their own: unnamed ones would use up the automatic
   * names (capsfilter0, ...) that the recorders' own elements get on the box. */
  self->capture = g_object_new (STANDIN_TYPE_PICTURE_SRC, "name", "capture",
      NULL);
  gst_bin_add (GST_BIN (self), GST_ELEMENT (self->capture));
  last = GST_ELEMENT (self->capture);

  if (is_mjpeg_only ()) {
    GstElement *mjpeg = gst_element_factory_make ("jpegenc", "mjpeg");

    if (mjpeg != NULL) {
      gst_bin_add (GST_BIN (self), mjpeg);
      gst_element_link (last, mjpeg);
      last = mjpeg;
    } else {
      g_warning ("%s=mjpeg-only needs the jpegenc element", FAULT_VARIABLE);
    }
  }

  target = gst_element_get_static_pad (last, "src");
  gst_element_add_pad (GST_ELEMENT (self),
      gst_ghost_pad_new_from_template ("src", target,
          gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self),
              "src")));
}
