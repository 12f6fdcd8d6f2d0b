/* The stand-in camera box: the camera, microphone and H.264 encoder of the Pi under the
 * element names the recorders use, for machines without that hardware. */
#define PACKAGE "zelvo"
#include <gst/gst.h>

#include "alsasrc.h"
#include "omxh264enc.h"
#include "v4l2src.h"

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, "v4l2src", GST_RANK_PRIMARY,
      GST_TYPE_V4L2_SRC)
      && gst_element_register (plugin, "alsasrc", GST_RANK_PRIMARY,
      GST_TYPE_ALSA_SRC)
      && gst_element_register (plugin, "omxh264enc", GST_RANK_PRIMARY,
      GST_TYPE_OMX_H264_ENC);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zelvostandin,
    "Stand-ins for the camera box's camera, sound card and H.264 encoder",
    plugin_init, "1.0", GST_LICENSE_UNKNOWN, "zelvo", "zelvo")
