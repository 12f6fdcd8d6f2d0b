/* The stand-in microphone: `alsasrc`, a bin standing as a live source of sound. */
#pragma once

#include "devicebin.h"

G_BEGIN_DECLS

#define GST_TYPE_ALSA_SRC (gst_alsa_src_get_type ())
G_DECLARE_FINAL_TYPE (GstAlsaSrc, gst_alsa_src, GST, ALSA_SRC,
    StandinDeviceBin)

G_END_DECLS
