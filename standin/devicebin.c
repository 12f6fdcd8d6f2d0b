/*
 * Carries what the device elements share: the device name, the fault plan and the capture element
 * inside the bin. A subclass installs the properties in its class init, then in its instance init
 * adds the capture and after it the source pad. On each change from NULL to READY the bin reads
 * the fault from the environment, asks the subclass's open function to accept it and configures
 * the capture, and then lets GstBin change the state of the children. A failure at either of the
 * first two steps stops the change.
 */
#include "devicebin.h"

/* The bin owns the capture and this pointer borrows it, which is why finalize frees the device
   string alone. */
typedef struct
{
  StandinLiveSrc *capture;
  gchar *device;                /* with the object lock */
} StandinDeviceBinPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (StandinDeviceBin, standin_device_bin,
    GST_TYPE_BIN);

#define PRIV(self) \
  ((StandinDeviceBinPrivate *) standin_device_bin_get_instance_private (self))

/* Returns a copy that the caller frees, or NULL when no device is set. Copying under the lock
   keeps the string usable even if another thread sets the property meanwhile. */
static gchar *
dup_device (StandinDeviceBin * self)
{
  gchar *device;

  GST_OBJECT_LOCK (self);
  device = g_strdup (PRIV (self)->device);
  GST_OBJECT_UNLOCK (self);
  return device;
}

/* Indexed by fault kind for the log line in open_device, so a new kind needs its name here too. */
static const gchar *const fault_names[] = {
  [STANDIN_FAULT_NONE] = "none",
  [STANDIN_FAULT_ABSENT] = "absent",
  [STANDIN_FAULT_LOST] = "lost-after",
  [STANDIN_FAULT_STALL] = "stall-after",
  [STANDIN_FAULT_MJPEG_ONLY] = "mjpeg-only",
  [STANDIN_FAULT_HANG] = "hang-after",
  [STANDIN_FAULT_START_LATENCY] = "start-latency",
  [STANDIN_FAULT_UNREGISTERED] = "unregistered",
};

/* Opening, as the real source does on its way to READY: the fault plan of this start. */
static gboolean
open_device (StandinDeviceBin * self)
{
  StandinDeviceBinClass *klass = STANDIN_DEVICE_BIN_GET_CLASS (self);
  g_autofree gchar *device = dup_device (self);
  g_autoptr (GError) error = NULL;
  StandinFault fault;

  if (!standin_fault_from_env (klass->fault_variable, &fault, &error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS, ("%s", error->message),
        (NULL));
    return FALSE;
  }
  GST_CAT_INFO_OBJECT (klass->debug, self, "opening %s, %s=%s %"
      GST_TIME_FORMAT, device ? device : "(none)", klass->fault_variable,
      fault_names[fault.kind], GST_TIME_ARGS (fault.after));
  /* No error is posted here, because the open function has to post its own before it returns
     FALSE. */
  if (!klass->open (self, device, &fault))
    return FALSE;
  /* Reached once the subclass has accepted the fault, so the capture is not configured with a plan
     that its device refuses. */
  standin_live_src_configure (PRIV (self)->capture, device, &fault);
  return TRUE;
}

static GstStateChangeReturn
standin_device_bin_change_state (GstElement * element,
    GstStateChange transition)
{
  StandinDeviceBin *self = STANDIN_DEVICE_BIN (element);

  /* Opening must precede the parent's call, which takes the capture to READY and so would start it
     with the settings of the previous opening. Going back from PAUSED to READY does not read the
     fault again; passing through NULL does. */
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !open_device (self))
    return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS (standin_device_bin_parent_class)->change_state
      (element, transition);
}

static void
standin_device_bin_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  StandinDeviceBin *self = STANDIN_DEVICE_BIN (object);
  StandinDeviceBinPrivate *priv = PRIV (self);

  switch (prop_id) {
    case STANDIN_DEVICE_BIN_PROP_DEVICE:
      GST_OBJECT_LOCK (self);
      g_free (priv->device);
      priv->device = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case STANDIN_DEVICE_BIN_PROP_DO_TIMESTAMP:
    case STANDIN_DEVICE_BIN_PROP_NUM_BUFFERS:
      /* Forwarded by name rather than by id, since the capture numbers its properties itself. No
         copy is kept in the bin, so reading the property asks the capture as well. */
      g_object_set_property (G_OBJECT (priv->capture), pspec->name, value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
standin_device_bin_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  StandinDeviceBin *self = STANDIN_DEVICE_BIN (object);

  switch (prop_id) {
    case STANDIN_DEVICE_BIN_PROP_DEVICE:
      /* The value takes over the copy, so it is not freed here. */
      g_value_take_string (value, dup_device (self));
      break;
    case STANDIN_DEVICE_BIN_PROP_DO_TIMESTAMP:
    case STANDIN_DEVICE_BIN_PROP_NUM_BUFFERS:
      g_object_get_property (G_OBJECT (PRIV (self)->capture), pspec->name,
          value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
standin_device_bin_finalize (GObject * object)
{
  g_free (PRIV (STANDIN_DEVICE_BIN (object))->device);
  G_OBJECT_CLASS (standin_device_bin_parent_class)->finalize (object);
}

void
standin_device_bin_class_install_properties (GObjectClass * klass,
    const gchar * device_blurb, const gchar * default_device)
{
  /* GObject does not hand a class's property accessors down: a subclass with no
   * properties of its own uses the base's. */
  if (klass->set_property == NULL)
    klass->set_property = standin_device_bin_set_property;
  if (klass->get_property == NULL)
    klass->get_property = standin_device_bin_get_property;
  g_object_class_install_property (klass, STANDIN_DEVICE_BIN_PROP_DEVICE,
      g_param_spec_string ("device", "Device", device_blurb, default_device,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  standin_live_src_install_capture_properties (klass,
      STANDIN_DEVICE_BIN_PROP_DO_TIMESTAMP);
}

StandinLiveSrc *
standin_device_bin_add_capture (StandinDeviceBin * self, GType capture_type)
{
  StandinDeviceBinPrivate *priv = PRIV (self);
  /* Looked up in the class of the instance, where the subclass has installed "device" with its own
     default. This cannot move to the base's instance init, because during that call the instance
     still has the base class, which has no such property. */
  GParamSpec *device = g_object_class_find_property (G_OBJECT_GET_CLASS (self),
      "device");

  priv->device =
      g_value_dup_string (g_param_spec_get_default_value (device));
  /* Named: unnamed children would use up the automatic names (capsfilter0, ...)
   * that the recorders' own elements get on the box. */
  priv->capture = g_object_new (capture_type, "name", "capture", NULL);
  /* The bin takes over the floating reference of the new element. */
  gst_bin_add (GST_BIN (self), GST_ELEMENT (priv->capture));
  return priv->capture;
}

void
standin_device_bin_add_src_pad (StandinDeviceBin * self, GstElement * last)
{
  g_autoptr (GstPad) target = gst_element_get_static_pad (last, "src");

  /* The subclass's class must already hold a pad template called "src", as the ghost pad is made
     from it. */
  gst_element_add_pad (GST_ELEMENT (self),
      gst_ghost_pad_new_from_template ("src", target,
          gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (self),
              "src")));
}

static void
standin_device_bin_class_init (StandinDeviceBinClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = standin_device_bin_set_property;
  gobject_class->get_property = standin_device_bin_get_property;
  gobject_class->finalize = standin_device_bin_finalize;
  element_class->change_state = standin_device_bin_change_state;
}

static void
standin_device_bin_init (StandinDeviceBin * self)
{
  /* Stand in the pipeline as the source, so that an end-of-stream sent to the
   * pipeline comes here and on to the capture inside. */
  gst_bin_set_suppressed_flags (GST_BIN (self),
      GST_ELEMENT_FLAG_SOURCE | GST_ELEMENT_FLAG_SINK);
  /* With both flags suppressed, GstBin no longer derives them from its children, so this setting
     survives the adding of the capture, which comes later in the subclass's init. */
  GST_OBJECT_FLAG_SET (self, GST_ELEMENT_FLAG_SOURCE);
}
