/* Base of the stand-in capture sources: a live source paced on the pipeline clock that
 * shows the faults it is given. Subclasses only say how long a buffer is and fill it. */
#pragma once

#include <gst/base/gstpushsrc.h>

#include "fault.h"

G_BEGIN_DECLS

#define STANDIN_TYPE_LIVE_SRC (standin_live_src_get_type ())
G_DECLARE_DERIVABLE_TYPE (StandinLiveSrc, standin_live_src, STANDIN, LIVE_SRC,
    GstPushSrc)

struct _StandinLiveSrcClass
{
  GstPushSrcClass parent_class;

  /* The content of buffer number `slot` of this start (size and data only). */
  GstBuffer *(*capture) (StandinLiveSrc * self, guint64 slot);
};

/* The device name used in error messages and the fault to show from the next start on. */
void standin_live_src_configure (StandinLiveSrc * self, const gchar * device,
    const StandinFault * fault);

/* Called by subclasses once negotiated: one buffer lasts num/den seconds. */
void standin_live_src_set_buffer_length (StandinLiveSrc * self, gint num,
    gint den);

/* The capture's "do-timestamp" and "num-buffers", which the bin standing for the
 * device shows as its own, as ids `first` and `first` + 1 of the bin's class. The
 * bin passes them on by name. */
void standin_live_src_install_capture_properties (GObjectClass * bin_class,
    guint first);

G_END_DECLS
