// How many frames each branch has given the current file, up to what makes a
// playable track: stream headers are no frame, and the first packet of a
// Vorbis stream decodes to no sound, so one frame is not enough.
#include "core.h"
#include "log_lines.h"

static const gint framesForATrack = 2;
// Counted on each branch's streaming thread, read on the others.
static gint branchFrames[2];
// Whether each branch gave a frame since the service manager's watchdog last
// asked, over every file; counted only while a watchdog asks.
static gint countingSinceAsked;
static gint framedSinceAsked[2];

static GstPadProbeReturn countFrames_cb(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST
      ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0)
      : GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  const guint branch = GPOINTER_TO_UINT(data);
  const gint frames = g_atomic_int_add(&branchFrames[branch], 1) + 1;
  if (frames == 1)
    GST_DEBUG_OBJECT(pad, ZELVO_LOG_FIRST_BUFFER);
  if (g_atomic_int_get(&countingSinceAsked)) {
    g_atomic_int_set(&framedSinceAsked[branch], TRUE);
    return GST_PAD_PROBE_OK;
  }
  // Once the track counts, the probe is no cost to the data any more.
  return frames < framesForATrack ? GST_PAD_PROBE_OK : GST_PAD_PROBE_REMOVE;
}

void resetFrameCounts()
{
  for (gint &frames : branchFrames)
    g_atomic_int_set(&frames, 0);
}

void countFrames(GstPad *ghostPad, guint branch)
{
  gst_pad_add_probe(ghostPad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    countFrames_cb, GUINT_TO_POINTER(branch), nullptr);
}

static gboolean branchHasFrame(guint branch)
{
  return g_atomic_int_get(&branchFrames[branch]) >= framesForATrack;
}

gboolean currentRecordingHasFrames()
{
  return branchHasFrame(0) || branchHasFrame(1);
}

gboolean everyBranchHasFrames()
{
  Branch branches[2];
  const guint count = recorderBranches(branches);
  for (guint k = 0; k < count; k++) {
    if (!branchHasFrame(k))
      return FALSE;
  }
  return TRUE;
}

void countFramesSinceAsked()
{
  g_atomic_int_set(&countingSinceAsked, TRUE);
}

gboolean everyBranchFramedSinceAsked()
{
  Branch branches[2];
  const guint count = recorderBranches(branches);
  gboolean every = TRUE;
  for (guint k = 0; k < count; k++) {
    // Taken back for the next question whatever the answer.
    if (!g_atomic_int_compare_and_exchange(&framedSinceAsked[k], TRUE, FALSE))
      every = FALSE;
  }
  return every;
}
