/* Base of the stand-in devices (v4l2src, alsasrc): a bin standing in the pipeline as the
 * device's source, with the capture inside it, its "device" and the capture's
 * "do-timestamp" and "num-buffers" as its own, and the fault plan of each start read
 * from the environment when it opens. Subclasses say which device names and faults
 * they accept. */
#pragma once

#include <gst/gst.h>

#include "fault.h"
#include "livesrc.h"

G_BEGIN_DECLS

#define STANDIN_TYPE_DEVICE_BIN (standin_device_bin_get_type ())
G_DECLARE_DERIVABLE_TYPE (StandinDeviceBin, standin_device_bin, STANDIN,
    DEVICE_BIN, GstBin)

struct _StandinDeviceBinClass
{
  GstBinClass parent_class;

  /* The environment variable of this device's faults, e.g. "ZELVO_STANDIN_CAMERA". */
  const gchar *fault_variable;
  /* The subclass's own debug category: what the bin logs is logged there. */
  GstDebugCategory *debug;

  /* On the way to READY, with the fault read for this start: FALSE (with an element
   * error posted) when the device cannot be opened with it. */
  gboolean (*open) (StandinDeviceBin * self, const gchar * device,
      const StandinFault * fault);
};

/* Property ids of the base; a subclass numbers its own from STANDIN_DEVICE_BIN_PROP_LAST. */
enum
{
  STANDIN_DEVICE_BIN_PROP_0,
  STANDIN_DEVICE_BIN_PROP_DEVICE,
  STANDIN_DEVICE_BIN_PROP_DO_TIMESTAMP,
  STANDIN_DEVICE_BIN_PROP_NUM_BUFFERS,
  STANDIN_DEVICE_BIN_PROP_LAST,
};

/* From a subclass's class_init, after it set its own property accessors (if any,
 * which hand the base's ids on to the base class's): "device" with the subclass's
 * description and default, and the capture's properties. */
void standin_device_bin_class_install_properties (GObjectClass * klass,
    const gchar * device_blurb, const gchar * default_device);

/* From a subclass's instance init: makes the capture, of `capture_type`, inside the
 * bin and sets "device" to its default. */
StandinLiveSrc *standin_device_bin_add_capture (StandinDeviceBin * self,
    GType capture_type);

/* From a subclass's instance init, last: the bin's "src" pad, a ghost of `last`'s. */
void standin_device_bin_add_src_pad (StandinDeviceBin * self,
    GstElement * last);

G_END_DECLS
