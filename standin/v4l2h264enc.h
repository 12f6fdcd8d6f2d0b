/* The stand-in V4L2 H.264 encoder: `v4l2h264enc`, as GStreamer's v4l2 plug-in presents the
 * Pi's memory-to-memory encoder /dev/video11; a bin around x264enc taking the device's
 * controls through "extra-controls". */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

GType gst_v4l2_h264_enc_get_type (void);
#define GST_TYPE_V4L2_H264_ENC (gst_v4l2_h264_enc_get_type ())

G_END_DECLS
