/* The stand-in camera box: the camera, microphone and H.264 encoders of the Pi under the
 * element names the recorders use, for machines without that hardware. */
#define PACKAGE "zelvo"
#include <gst/gst.h>

#include "alsasrc.h"
#include "fault.h"
#include "omxh264enc.h"
#include "v4l2h264enc.h"
#include "v4l2src.h"

#define ENCODER_VARIABLE "ZELVO_STANDIN_ENCODER"

/* ZELVO_STANDIN_ENCODER=unregistered is a box without a hardware encoder (a Pi 5):
 * neither encoder is there, and what the recorders find is the real x264enc. */
static gboolean
has_hardware_encoder (void)
{
  StandinFault fault;

  return !standin_fault_from_env (ENCODER_VARIABLE, &fault, NULL)
      || fault.kind != STANDIN_FAULT_UNREGISTERED;
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  /* What this registers depends on the variable: the registry scans the plug-in again
   * whenever its value changes. */
  gst_plugin_add_dependency_simple (plugin, ENCODER_VARIABLE, NULL, NULL,
      GST_PLUGIN_DEPENDENCY_FLAG_NONE);

  if (!gst_element_register (plugin, "v4l2src", GST_RANK_PRIMARY,
          GST_TYPE_V4L2_SRC)
      || !gst_element_register (plugin, "alsasrc", GST_RANK_PRIMARY,
          GST_TYPE_ALSA_SRC))
    return FALSE;
  if (!has_hardware_encoder ())
    return TRUE;
  /* Ranked as GStreamer's v4l2 plug-in ranks its encoders, above x264enc. */
  return gst_element_register (plugin, "omxh264enc", GST_RANK_PRIMARY,
      GST_TYPE_OMX_H264_ENC)
      && gst_element_register (plugin, "v4l2h264enc", GST_RANK_PRIMARY + 1,
      GST_TYPE_V4L2_H264_ENC);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zelvostandin,
    "Stand-ins for the camera box's camera, sound card and H.264 encoders",
    plugin_init, "1.0", GST_LICENSE_UNKNOWN, "zelvo", "zelvo")
