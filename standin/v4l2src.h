/* The stand-in camera: `v4l2src`, a bin standing as a live source of raw video. */
#pragma once

#include "devicebin.h"

G_BEGIN_DECLS

#define GST_TYPE_V4L2_SRC (gst_v4l2_src_get_type ())
G_DECLARE_FINAL_TYPE (GstV4l2Src, gst_v4l2_src, GST, V4L2_SRC,
    StandinDeviceBin)

G_END_DECLS
