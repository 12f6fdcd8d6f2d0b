/* The stand-in H.264 encoder: `omxh264enc`, a bin around x264enc with the OpenMAX
 * encoder's rate properties. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType gst_omx_h264_enc_get_type (void);
#define GST_TYPE_OMX_H264_ENC (gst_omx_h264_enc_get_type ())

G_END_DECLS
