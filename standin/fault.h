/* The faults a stand-in device can be told to show, read from the environment. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef enum {
  STANDIN_FAULT_NONE,
  STANDIN_FAULT_ABSENT,      /* the device cannot be opened */
  STANDIN_FAULT_LOST,        /* read error `after` into each start, as an unplugged device */
  STANDIN_FAULT_STALL,       /* nothing more `after` into each start, no error, as a hung device */
  STANDIN_FAULT_MJPEG_ONLY,  /* a camera that offers MJPEG only (camera only) */
  STANDIN_FAULT_HANG,        /* nothing passes `after` into each start, not even
                              * end-of-stream, as a wedged codec (encoder only) */
  STANDIN_FAULT_START_LATENCY, /* the first buffer of each start begins `after`
                                * late, as a USB camera's stream start */
  STANDIN_FAULT_UNREGISTERED, /* the box has no hardware encoder, as a Pi 5: the plug-in
                               * registers no encoder (encoder only) */
} StandinFaultKind;

typedef struct {
  StandinFaultKind kind;
  GstClockTime after;
} StandinFault;

/* Reads `variable` ("absent", "lost-after=S", "stall-after=S", "mjpeg-only",
 * "hang-after=S", "start-latency=S", "unregistered"; unset or
 * empty is no fault). FALSE with `error` set when the text means nothing. */
gboolean standin_fault_from_env (const gchar * variable, StandinFault * fault,
    GError ** error);

/* For an encoder's start: with a hang-after fault, the monotonic time (µs)
 * from which nothing passes; 0 for any other fault. */
gint64 standin_fault_hang_deadline (const StandinFault * fault);
/* Whether that time, 0 or not, has come. */
gboolean standin_fault_hung (gint64 deadline);

G_END_DECLS
