// Rotation: every period the current file is finished through the muxer and
// recording goes on in a new one, while the capture graph stays in place.
#include "core.h"

// A branch of the recording bin that is being finished. Shared between the
// main thread and the branch's streaming thread, each holding a reference.
struct BranchEnd {
  guint branch;     // index as recorderBranches gives them
  GstPad *queuePad; // "src" of the last queue, held by a blocking probe
  GstPad *ghostPad; // the ghost pad of the bin that was current at the tick
  gint ended;       // set by whichever thread ends the branch first
};

static gulong probeId, probeId2;
static gulong *const probeIds[2] = {&probeId, &probeId2};
static BranchEnd *ending[2];
static guint stallTimer;

// How long a branch may deliver nothing after a tick before the main thread
// ends it: a hung microphone must not hold the camera's pictures back.
static const guint stallSeconds = 3;

// g_clear_object: the box's GStreamer 1.14 has no gst_clear_object.
static void clearBranchEnd(gpointer data)
{
  auto *end = static_cast<BranchEnd *>(data);
  g_clear_object(&end->queuePad);
  g_clear_object(&end->ghostPad);
}

static void releaseBranchEnd(gpointer data)
{
  g_atomic_rc_box_release_full(data, clearBranchEnd);
}

// Cuts the branch off its bin and ends the bin's stream on that pad, once.
static void endBranch(BranchEnd *end, const gchar *by)
{
  if (!g_atomic_int_compare_and_exchange(&end->ended, FALSE, TRUE))
    return;
  GST_DEBUG_OBJECT(end->queuePad, "ending the branch (%s)", by);
  if (end->ghostPad == nullptr)
    return;
  gst_pad_unlink(end->queuePad, end->ghostPad);
  gst_pad_send_event(end->ghostPad, gst_event_new_eos());
}

// The probes act on what the tick gave them, never on `bin`: a call after the
// swap only leaves its item held, and the item goes into the new bin once the
// probe is removed. A branch that has not given this file a frame yet (its
// first picture comes a frame or two after a restart) lets items through
// until it has: a file never ends with a track that holds nothing.
static GstPadProbeReturn endAtItem(GstPadProbeInfo *info, BranchEnd *end, const gchar *by)
{
  const gboolean endOfStream = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
                               GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
  if (!g_atomic_int_get(&end->ended) && !endOfStream && !branchHasFrame(end->branch))
    return GST_PAD_PROBE_PASS;
  endBranch(end, by);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn EOS_probe_cb(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  return endAtItem(info, static_cast<BranchEnd *>(data), "video or only branch probe");
}

static GstPadProbeReturn EOS_probe_cbA(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  return endAtItem(info, static_cast<BranchEnd *>(data), "audio branch probe");
}

gboolean rotationPending()
{
  return probeId != 0;
}

// Blocks every last queue; with alreadyEnded the probes only hold the data
// while the bins are swapped.
static void blockBranches(gboolean alreadyEnded)
{
  static const GstPadProbeCallback callbacks[2] = {EOS_probe_cb, EOS_probe_cbA};
  Branch branches[2];
  const guint count = recorderBranches(branches);
  GstElement *recording = currentBin();
  for (guint k = 0; k < count; k++) {
    auto *end = g_atomic_rc_box_new0(BranchEnd);
    end->branch = k;
    end->queuePad = gst_element_get_static_pad(branches[k].queue, "src");
    end->ghostPad = recording ? gst_element_get_static_pad(recording, branches[k].ghostPad) : nullptr;
    end->ended = alreadyEnded;
    ending[k] = end;
    *probeIds[k] = gst_pad_add_probe(end->queuePad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, callbacks[k],
                                     g_atomic_rc_box_acquire(end), releaseBranchEnd);
    GST_DEBUG_OBJECT(end->queuePad, "blocking probe %lu installed", *probeIds[k]);
  }
}

static void endBranchOffMainThread(GstElement *, gpointer data)
{
  endBranch(static_cast<BranchEnd *>(data), "main thread");
}

// The muxer holds a branch that has data until every other branch has some:
// an end-of-stream sent into such a branch waits until the stalled one has
// ended. So each branch is ended on a thread of its own, never blocking the
// main loop, and in whatever order they come free.
static void endBranchesFromMainThread(const gchar *why)
{
  for (BranchEnd *end : ending) {
    if (end != nullptr && !g_atomic_int_get(&end->ended)) {
      GST_WARNING_OBJECT(end->queuePad, "%s: ending the branch from the main thread", why);
      gst_element_call_async(pipeline, endBranchOffMainThread, g_atomic_rc_box_acquire(end), releaseBranchEnd);
    }
  }
}

static gboolean endStalledBranches(gpointer)
{
  stallTimer = 0;
  endBranchesFromMainThread("no data since the tick");
  return G_SOURCE_REMOVE;
}

void finishRecordingNow()
{
  if (!rotationPending())
    blockBranches(FALSE);
  endBranchesFromMainThread("finishing the file now");
}

gboolean timeout_cb(gpointer)
{
  g_print("%s", profile.timerNotice);
  // Once a stop is requested the file being closed is the last: a tick must
  // neither start a rotation nor take the request back.
  if (si.stopping) {
    GST_INFO("tick during a stop: no rotation");
    return TRUE;
  }
  // One rotation at a time: its probes are removed by its own swap.
  if (rotationPending()) {
    GST_INFO("tick while a rotation is pending: nothing installed");
    return TRUE;
  }
  GST_INFO("tick: finishing %s", currentRecordingPath());
  blockBranches(FALSE);
  stallTimer = g_timeout_add_seconds(stallSeconds, endStalledBranches, nullptr);
  return TRUE;
}

void RemovePad()
{
  for (guint k = 0; k < G_N_ELEMENTS(ending); k++) {
    if (ending[k] == nullptr)
      continue;
    GST_DEBUG_OBJECT(ending[k]->queuePad, "removing probe %lu", *probeIds[k]);
    gst_pad_remove_probe(ending[k]->queuePad, *probeIds[k]);
    *probeIds[k] = 0;
    releaseBranchEnd(ending[k]);
    ending[k] = nullptr;
  }
  if (stallTimer != 0) {
    g_source_remove(stallTimer);
    stallTimer = 0;
  }
}

void rotateRecording(GstMessage *eos)
{
  g_print("EOS from element %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(eos)));
  // An end-of-stream that no tick started (a source ending by itself) still
  // needs the queues held while the bins are swapped, or they would push into
  // an unlinked pad and stop the run.
  if (!rotationPending())
    blockBranches(TRUE);
  DestroyBin();
  CreateNewBin(&si);
  RemovePad();
  GST_INFO("rotation done: now writing %s", currentRecordingPath());
}
