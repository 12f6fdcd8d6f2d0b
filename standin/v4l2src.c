/*
 * Builds a bin that stands as a camera source. Class setup hands the parent class the fault
 * variable, the debug category and an open check; each instance then builds its chain, a picture
 * source with a JPEG encoder behind it when the variable asks for MJPEG only. The hang,
 * unregistered and absent faults are judged in the open check instead, which posts an error and
 * returns FALSE.
 */
#include "v4l2src.h"

#include "fault.h"
#include "picturesrc.h"

#define FAULT_VARIABLE "ZELVO_STANDIN_CAMERA"
#define DEFAULT_DEVICE "/dev/video0"

GST_DEBUG_CATEGORY_STATIC (standin_v4l2src_debug);

struct _GstV4l2Src
{
  StandinDeviceBin parent;
};

G_DEFINE_TYPE_WITH_CODE (GstV4l2Src, gst_v4l2_src, STANDIN_TYPE_DEVICE_BIN,
    GST_DEBUG_CATEGORY_INIT (standin_v4l2src_debug, "standinv4l2src", 0,
        "stand-in camera"));

/* One template serves the whole class, so it names both formats; which one an instance gives
   depends on the chain built in init. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("video/x-raw; image/jpeg"));

/* A camera that gives MJPEG only is a different camera: it is fixed when made, so
 * that its pad says so before anything starts. */
static gboolean
is_mjpeg_only (void)
{
  StandinFault fault;

  return standin_fault_from_env (FAULT_VARIABLE, &fault, NULL)
      && fault.kind == STANDIN_FAULT_MJPEG_ONLY;
}

static gboolean
gst_v4l2_src_open (StandinDeviceBin * self, const gchar * device,
    const StandinFault * fault)
{
  if (fault->kind == STANDIN_FAULT_HANG
      || fault->kind == STANDIN_FAULT_UNREGISTERED) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("%s", FAULT_VARIABLE "=hang-after and unregistered are for the "
            "encoder"), (NULL));
    return FALSE;
  }
  if (fault->kind == STANDIN_FAULT_ABSENT) {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
        ("Cannot identify device '%s'.", device),
        ("No such file or directory"));
    return FALSE;
  }
  /* Other kinds pass, mjpeg-only among them: init has already built the chain for it. */
  return TRUE;
}

static void
gst_v4l2_src_class_init (GstV4l2SrcClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  StandinDeviceBinClass *device_class = STANDIN_DEVICE_BIN_CLASS (klass);

  device_class->fault_variable = FAULT_VARIABLE;
  /* The category is initialised while the type is registered, before class init runs, so the
     pointer copied here is already set. */
  device_class->debug = standin_v4l2src_debug;
  device_class->open = gst_v4l2_src_open;
  standin_device_bin_class_install_properties (G_OBJECT_CLASS (klass),
      "Device location", DEFAULT_DEVICE);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Video (video4linux2) Source (stand-in)", "Source/Video",
      "Stands in for the camera box's USB camera", "zelvo");
}

static void
gst_v4l2_src_init (GstV4l2Src * self)
{
  StandinDeviceBin *bin = STANDIN_DEVICE_BIN (self);
  GstElement *last = GST_ELEMENT (standin_device_bin_add_capture (bin,
          STANDIN_TYPE_PICTURE_SRC));

  if (is_mjpeg_only ()) {
    GstElement *mjpeg = gst_element_factory_make ("jpegenc", "mjpeg");

    if (mjpeg != NULL) {
      gst_bin_add (GST_BIN (self), mjpeg);
      gst_element_link (last, mjpeg);
      /* The src pad is made from `last`, so it must move on to the encoder. */
      last = mjpeg;
    } else {
      g_warning ("%s=mjpeg-only needs the jpegenc element", FAULT_VARIABLE);
    }
  }
  standin_device_bin_add_src_pad (bin, last);
}
