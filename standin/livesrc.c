/*
 * Produces buffers in numbered slots of equal length, each delivered on the pipeline clock when
 * its slot ends. A start copies the configured fault and resets the slot counter; after that each
 * create call works out the slot's times, skips slots if the reader is late, acts out a due fault,
 * has the subclass fill a buffer, waits and stamps it. The object lock guards what other threads
 * touch, and unlock ends either kind of wait, on the clock or on the condition. The buffer length
 * must be set before the first create, or streaming fails as not negotiated.
 */
#include "livesrc.h"

GST_DEBUG_CATEGORY_STATIC (standin_live_src_debug);
#define GST_CAT_DEFAULT standin_live_src_debug

/* How far a reader may fall behind before buffers are lost, as a device's capture
 * ring holds only so much. */
#define BACKLOG (200 * GST_MSECOND)

typedef struct
{
  /* with the object lock */
  gchar *device;
  /* The plan for the next start; a running stream keeps to its own copy in `active`. */
  StandinFault fault;
  /* Seconds per buffer as a fraction, 1/30 for 30 pictures a second. Zero until a subclass sets
     it, which create and the latency query take as not negotiated. */
  gint length_num;
  gint length_den;
  gboolean unlocked;
  /* The clock wait in progress, or NULL. wait_until owns the reference and clears this under the
     lock before dropping it, so unlock never unschedules a freed id. */
  GstClockID clock_id;
  GCond wake;

  /* streaming thread only, reset at every start */
  StandinFault active;
  /* Running time at which slot 0 begins; GST_CLOCK_TIME_NONE until the first create of a start
     fixes it. */
  GstClockTime first;
  guint64 slot;
  gboolean discont;
} StandinLiveSrcPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_CODE (StandinLiveSrc, standin_live_src,
    GST_TYPE_PUSH_SRC, G_ADD_PRIVATE (StandinLiveSrc)
    GST_DEBUG_CATEGORY_INIT (standin_live_src_debug, "standinlivesrc", 0,
        "stand-in capture source"));

#define PRIV(self) \
  ((StandinLiveSrcPrivate *) standin_live_src_get_instance_private (self))

/* Holds the object lock of `self` until the end of the enclosing block. */
#define OBJECT_LOCKED(self) \
  g_autoptr (GMutexLocker) locker = \
      g_mutex_locker_new (GST_OBJECT_GET_LOCK (self))

void
standin_live_src_configure (StandinLiveSrc * self, const gchar * device,
    const StandinFault * fault)
{
  StandinLiveSrcPrivate *priv = PRIV (self);
  OBJECT_LOCKED (self);

  g_free (priv->device);
  priv->device = g_strdup (device);
  priv->fault = *fault;
}

void
standin_live_src_set_buffer_length (StandinLiveSrc * self, gint num, gint den)
{
  StandinLiveSrcPrivate *priv = PRIV (self);
  OBJECT_LOCKED (self);

  priv->length_num = num;
  priv->length_den = den;
}

void
standin_live_src_install_capture_properties (GObjectClass * bin_class,
    guint first)
{
  g_object_class_install_property (bin_class, first,
      g_param_spec_boolean ("do-timestamp", "Do timestamp",
          "Apply current stream time to buffers", FALSE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (bin_class, first + 1,
      g_param_spec_int ("num-buffers", "num-buffers",
          "Number of buffers to output before sending EOS (-1 = unlimited)",
          -1, G_MAXINT, -1, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

/* Running time at which buffer `slot` of this start begins. */
static GstClockTime
slot_time (StandinLiveSrcPrivate * priv, guint64 slot)
{
  /* Scaled from the slot number rather than summed, so rounding never builds up: at 1/30 s slot 1
     begins at 33333333 ns and slot 3 at exactly 100000000 ns, where adding three rounded lengths
     would give 99999999. */
  return priv->first + gst_util_uint64_scale (slot,
      (guint64) priv->length_num * GST_SECOND, priv->length_den);
}

/* Gives GST_CLOCK_TIME_NONE without a clock, and 0 while the clock is still before the base time,
   since the unsigned subtraction would otherwise wrap to a huge value. */
static GstClockTime
running_time_now (StandinLiveSrc * self)
{
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));
  GstClockTime base_time, now;

  if (clock == NULL)
    return GST_CLOCK_TIME_NONE;
  base_time = gst_element_get_base_time (GST_ELEMENT (self));
  now = gst_clock_get_time (clock);
  return now > base_time ? now - base_time : 0;
}

/* Waits on the pipeline clock; FALSE when unlocked first. */
static gboolean
wait_until (StandinLiveSrc * self, GstClockTime running_time)
{
  StandinLiveSrcPrivate *priv = PRIV (self);
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));
  GstClockID id;
  GstClockReturn ret;
  gboolean unlocked;

  /* With no clock there is nothing to wait for: the buffer goes out at once unless the source is
     unlocked. */
  if (clock == NULL) {
    OBJECT_LOCKED (self);

    return !priv->unlocked;
  }

  id = gst_clock_new_single_shot_id (clock,
      gst_element_get_base_time (GST_ELEMENT (self)) + running_time);
  {
    /* The flag is tested and the id published under one lock. Were they separate, an unlock in
       between would find no id to unschedule and the wait would run its full time. */
    OBJECT_LOCKED (self);

    unlocked = priv->unlocked;
    if (!unlocked)
      priv->clock_id = id;
  }
  if (unlocked) {
    gst_clock_id_unref (id);
    return FALSE;
  }

  /* The wait runs without the object lock, because unlock needs that lock to unschedule it. */
  ret = gst_clock_id_wait (id, NULL);

  {
    OBJECT_LOCKED (self);

    priv->clock_id = NULL;
  }
  gst_clock_id_unref (id);
  /* A time already past counts as success, so a late buffer is still delivered. */
  return ret != GST_CLOCK_UNSCHEDULED;
}

/* A hung device: nothing comes until the base class unlocks us (state change, EOS). */
static void
stall (StandinLiveSrc * self)
{
  StandinLiveSrcPrivate *priv = PRIV (self);

  GST_INFO_OBJECT (self, "stalled");
  {
    OBJECT_LOCKED (self);

    while (!priv->unlocked)
      g_cond_wait (&priv->wake, GST_OBJECT_GET_LOCK (self));
  }
}

static void
report_lost (StandinLiveSrc * self)
{
  StandinLiveSrcPrivate *priv = PRIV (self);
  /* The error is the device's, as on the box: post it from the element standing for it. */
  g_autoptr (GstObject) parent = gst_object_get_parent (GST_OBJECT (self));
  GstElement *owner = parent ? GST_ELEMENT (parent) : GST_ELEMENT (self);
  g_autofree gchar *device = NULL;

  {
    OBJECT_LOCKED (self);

    /* Copied so that the lock is free again before the error is posted, as posting takes object
       locks itself. */
    device = g_strdup (priv->device);
  }

  GST_ELEMENT_ERROR (owner, RESOURCE, READ,
      ("Could not read from device '%s'.", device),
      ("The device went away (no such device)."));
}

static gboolean
standin_live_src_start (GstBaseSrc * src)
{
  StandinLiveSrc *self = STANDIN_LIVE_SRC (src);
  StandinLiveSrcPrivate *priv = PRIV (self);

  {
    OBJECT_LOCKED (self);

    /* A snapshot: configuring the source while it streams changes nothing until the next start. */
    priv->active = priv->fault;
    priv->unlocked = FALSE;
  }
  priv->first = GST_CLOCK_TIME_NONE;
  priv->slot = 0;
  priv->discont = TRUE;
  return TRUE;
}

static gboolean
standin_live_src_unlock (GstBaseSrc * src)
{
  StandinLiveSrc *self = STANDIN_LIVE_SRC (src);
  StandinLiveSrcPrivate *priv = PRIV (self);
  OBJECT_LOCKED (self);

  priv->unlocked = TRUE;
  /* The streaming thread may be in wait_until or in stall, so both are woken: the clock wait by
     unscheduling, the condition by the broadcast below. */
  if (priv->clock_id)
    gst_clock_id_unschedule (priv->clock_id);
  g_cond_broadcast (&priv->wake);
  return TRUE;
}

static gboolean
standin_live_src_unlock_stop (GstBaseSrc * src)
{
  StandinLiveSrc *self = STANDIN_LIVE_SRC (src);
  OBJECT_LOCKED (self);

  /* Without this reset, each wait after a flush would give up at once. */
  PRIV (self)->unlocked = FALSE;
  return TRUE;
}

static GstFlowReturn
standin_live_src_create (GstPushSrc * src, GstBuffer ** out)
{
  StandinLiveSrc *self = STANDIN_LIVE_SRC (src);
  StandinLiveSrcPrivate *priv = PRIV (self);
  GstClockTime now = running_time_now (self);
  GstClockTime start, end;
  GstBuffer *buffer;

  {
    OBJECT_LOCKED (self);

    if (priv->length_num <= 0 || priv->length_den <= 0)
      return GST_FLOW_NOT_NEGOTIATED;
  }

  if (!GST_CLOCK_TIME_IS_VALID (now))
    now = 0;
  /* A slow device's stream starts late: its first buffer begins that much later. */
  if (!GST_CLOCK_TIME_IS_VALID (priv->first))
    priv->first = now + (priv->active.kind == STANDIN_FAULT_START_LATENCY
        ? priv->active.after : 0);

  /* The end decides both lateness and faults, since a buffer is due only when its slot is over. */
  end = slot_time (priv, priv->slot + 1);
  /* At 1/30 s with `first` 0, slot 10 ends at 366.7 ms. If now is 600 ms, past the 566.7 ms limit,
     `missed` becomes 0.6 * 30 = 18: slots 10 to 17 are dropped and slot 18, which begins at 600
     ms, comes next. */
  if (now > end + BACKLOG) {
    guint64 missed = gst_util_uint64_scale (now - priv->first,
        priv->length_den, (guint64) priv->length_num * GST_SECOND);

    GST_DEBUG_OBJECT (self, "reader too slow, lost slots %" G_GUINT64_FORMAT
        " to %" G_GUINT64_FORMAT, priv->slot, missed);
    priv->slot = missed;
    priv->discont = TRUE;
    end = slot_time (priv, priv->slot + 1);
  }
  start = slot_time (priv, priv->slot);

  if (priv->active.kind == STANDIN_FAULT_LOST
      || priv->active.kind == STANDIN_FAULT_STALL) {
    GstClockTime fault_at = priv->first + priv->active.after;

    /* Only buffers that end by the fault's moment get through. With `after` at 1 s and 30 buffers
       a second, slot 29 ends at exactly 1 s and is delivered, while slot 30 meets the fault. */
    if (end > fault_at) {
      if (priv->active.kind == STANDIN_FAULT_STALL) {
        stall (self);
        return GST_FLOW_FLUSHING;
      }
      if (!wait_until (self, fault_at))
        return GST_FLOW_FLUSHING;
      report_lost (self);
      return GST_FLOW_ERROR;
    }
  }

  /* Filled before the wait, so the time this takes falls within the slot instead of delaying
     delivery. */
  buffer = STANDIN_LIVE_SRC_GET_CLASS (self)->capture (self, priv->slot);
  if (buffer == NULL)
    return GST_FLOW_ERROR;

  /* A buffer is captured when its last sample is: deliver it at its end. */
  if (!wait_until (self, end)) {
    gst_buffer_unref (buffer);
    return GST_FLOW_FLUSHING;
  }

  /* With do-timestamp the base class stamps it with the running time of delivery. */
  if (!gst_base_src_get_do_timestamp (GST_BASE_SRC (self)))
    GST_BUFFER_PTS (buffer) = start;
  /* Taken from the two slot times, so each buffer ends exactly where the next begins, even when
     lengths differ by a nanosecond. */
  GST_BUFFER_DURATION (buffer) = end - start;
  GST_BUFFER_OFFSET (buffer) = priv->slot;
  GST_BUFFER_OFFSET_END (buffer) = priv->slot + 1;
  /* What a benchmark needs to tell real pictures from the repeats that fill
   * the time before them, and to place each start on the log's clock. */
  if (priv->slot == 0) {
    g_autoptr (GstObject) parent = gst_object_get_parent (GST_OBJECT (self));

    GST_INFO_OBJECT (self, "%s: first buffer of this start from %"
        GST_TIME_FORMAT ", running time now %" GST_TIME_FORMAT,
        parent ? GST_OBJECT_NAME (parent) : GST_OBJECT_NAME (self),
        GST_TIME_ARGS (start), GST_TIME_ARGS (running_time_now (self)));
  }
  if (priv->discont)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  priv->discont = FALSE;
  /* Advanced only on success: a create cut short by a flush leaves the slot number and the
     discontinuity mark for the next call. */
  priv->slot++;

  *out = buffer;
  return GST_FLOW_OK;
}

static gboolean
standin_live_src_query (GstBaseSrc * src, GstQuery * query)
{
  StandinLiveSrc *self = STANDIN_LIVE_SRC (src);
  StandinLiveSrcPrivate *priv = PRIV (self);
  GstClockTime length;

  if (GST_QUERY_TYPE (query) != GST_QUERY_LATENCY)
    return GST_BASE_SRC_CLASS (standin_live_src_parent_class)->query (src,
        query);

  {
    OBJECT_LOCKED (self);

    if (priv->length_num <= 0 || priv->length_den <= 0)
      return FALSE;
    length = gst_util_uint64_scale (GST_SECOND, priv->length_num,
        priv->length_den);
  }

  /* A buffer arrives one length after its first sample, which is the minimum; the backlog on top
     is the maximum. At 1/30 s that is about 33 ms and 233 ms. */
  gst_query_set_latency (query, TRUE, length, length + BACKLOG);
  return TRUE;
}

static void
standin_live_src_finalize (GObject * object)
{
  StandinLiveSrcPrivate *priv = PRIV (STANDIN_LIVE_SRC (object));

  g_free (priv->device);
  g_cond_clear (&priv->wake);
  G_OBJECT_CLASS (standin_live_src_parent_class)->finalize (object);
}

static void
standin_live_src_class_init (StandinLiveSrcClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);
  GstPushSrcClass *pushsrc_class = GST_PUSH_SRC_CLASS (klass);

  gobject_class->finalize = standin_live_src_finalize;
  basesrc_class->start = standin_live_src_start;
  basesrc_class->unlock = standin_live_src_unlock;
  basesrc_class->unlock_stop = standin_live_src_unlock_stop;
  basesrc_class->query = standin_live_src_query;
  pushsrc_class->create = standin_live_src_create;
}

static void
standin_live_src_init (StandinLiveSrc * self)
{
  StandinLiveSrcPrivate *priv = PRIV (self);

  g_cond_init (&priv->wake);
  priv->first = GST_CLOCK_TIME_NONE;
  /* A live source makes no buffers in PAUSED, so the first slot is timed from when the pipeline
     plays. */
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_TIME);
}
