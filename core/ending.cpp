// How a file and the run end: the phase between one file and the next and on
// the way out, cutting the branches off a recording bin, the time limits on
// every ending, and the exit status with its reason.
#include "core.h"
#include "log_lines.h"

#include <cstdlib>

// Every time limit on the ending of a file or of the run. They nest: a
// stalled branch is ended long before a stop forces its end, and the forced
// end has as long again before the run gives up, still well inside a service
// manager's stop timeout, so the recorder ends by itself rather than being
// killed mid-file.
static const struct {
  guint stallSeconds;
  guint afterErrorSeconds;
  guint forceEndSeconds;
  guint giveUpSeconds;
  gint64 firstFramesMicroseconds;
  guint firstFramesPollMilliseconds;
} timeouts = {
    // A branch that gives nothing this long after a tick is ended by the main
    // thread, and a camera that gives no frame to end the file at is ended
    // all the same: a hung device must not hold the other's data back. What
    // has still not drained as long again later is ended too.
    .stallSeconds = 3,
    // After a capture device failed, the file has this long to finish
    // through the muxer before the run ends anyway.
    .afterErrorSeconds = 3,
    // A stop whose last file is not finished by then ends it from the main
    // thread: a hung device or encoder may keep the end-of-stream from coming.
    .forceEndSeconds = 5,
    // A stop whose last file is still not finished by then ends the run with
    // the failure status.
    .giveUpSeconds = 10,
    // A stop right after a swap waits this long at most for the new file's
    // first frames: the first picture comes a frame or two after the
    // restart, and a file cut before it would hold sound alone.
    .firstFramesMicroseconds = G_USEC_PER_SEC,
    // How often that wait looks at the frame counts: they grow on the
    // streaming threads, which tell the main loop nothing, and half a frame
    // at the fastest rate (25 a second) holds the stop up by no more.
    .firstFramesPollMilliseconds = 20,
};

static Phase phase = Phase::Recording;
static ExitReason exitReason = ExitReason::Stopped;

static const gchar *const phaseNames[] = {
    "recording", "finishing the file", "draining", "swapping bins", "stopping", "finishing after an error",
    "ending",
};
static_assert(G_N_ELEMENTS(phaseNames) == guint(Phase::Ending) + 1, "a name for every phase");

const gchar *phaseName(Phase p)
{
  return phaseNames[guint(p)];
}

Phase currentPhase()
{
  return phase;
}

static void enterPhase(Phase next)
{
  GST_DEBUG("phase: %s -> %s", phaseName(phase), phaseName(next));
  phase = next;
  // The run record's stop flag says what the phase says: from a stop or a
  // failure on, the current file is the run's last.
  si.stopping = next >= Phase::Stopping;
  notifyPhase(next);
}

// The exit status and its reason

static const gchar *const exitReasonTexts[] = {
    "stopped, the last file finished",
    "an element of the pipeline failed",
    "the last file did not finish after the stop",
    "a GStreamer element is not installed",
    "the capture graph cannot be linked",
};
static_assert(G_N_ELEMENTS(exitReasonTexts) == guint(ExitReason::FailedToLink) + 1, "a text for every reason");

static gboolean runFailed()
{
  return exitReason != ExitReason::Stopped;
}

// The first failure is the run's reason; a later one changes nothing.
static void failRun(ExitReason why)
{
  if (!runFailed())
    exitReason = why;
}

int runExitStatus()
{
  return runFailed() ? EXIT_FAILURE : EXIT_SUCCESS;
}

void exitNow(ExitReason why)
{
  failRun(why);
  exit(runExitStatus());
}

static void endRun()
{
  enterPhase(Phase::Ending);
  GST_INFO("ending the run: %s", exitReasonTexts[guint(exitReason)]);
  g_main_loop_quit(si.loop);
}

static gboolean endRunNow(gpointer)
{
  endRun();
  return G_SOURCE_REMOVE;
}

// Cutting the branches off a recording bin

// A branch of the recording bin that is being finished. Shared between the
// main thread and the branch's streaming thread, each holding a reference.
struct BranchEnd {
  guint branch;     // index as recorderBranches gives them
  GstPad *queuePad; // "src" of the last queue, held by a blocking probe
  GstPad *ghostPad; // the ghost pad of the bin that was current at the tick
  gulong probeId;   // that probe (probeId2 on the audio branch); main thread only
  guint rotation;   // the rotation it belongs to
  gint ended;       // set by whichever thread ends the branch first
  gint passed;      // the branch has passed a buffer since the tick
};

// The branches of the file being finished, video (or the only one) first;
// set from the tick to the end of the swap, and from the moment a stop or a
// failure ends the file from the main thread.
static BranchEnd *ending[2];
// Cancelled by the swap, so that it never ends a later rotation's branches.
static guint stallTimer;
// Main thread only, from a tick to its swap: the element each branch starts
// at (the camera first, or the only microphone) and whether it has been told
// to end its stream; the first one's source pad and the probe that waits
// there for its next frame; which rotation is under way.
static GstElement *sources[2];
static gboolean sourceEnded[2];
static GstPad *firstSourcePad;
static gulong sourceProbeId;
static guint rotationNumber;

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

// Ends the bin's stream on the branch's ghost pad, once. Only the branch's
// own streaming thread, while its probe holds the item, cuts the queue off
// the bin: unlinked under a queue that is still pushing, the branch would
// stop the run with a not-linked error. A buffer that slips in after the
// end-of-stream only gets an end-of-stream back, which the restart clears.
static void endBranch(BranchEnd *end, const gchar *line, gboolean unlink)
{
  if (!g_atomic_int_compare_and_exchange(&end->ended, FALSE, TRUE))
    return;
  GST_DEBUG_OBJECT(end->queuePad, "%s", line);
  if (end->ghostPad == nullptr)
    return;
  if (unlink)
    gst_pad_unlink(end->queuePad, end->ghostPad);
  gst_pad_send_event(end->ghostPad, gst_event_new_eos());
}

static gboolean endOtherSources_cb(gpointer data);

// Until the branch has ended, everything passes into the file, the drained
// stream's end-of-stream last, which ends the branch. The probes act on what
// the tick gave them, never on `bin`: once the branch has ended, items are
// held, and a call after the swap only leaves its item held; it goes into
// the new bin once the probe is removed.
static GstPadProbeReturn endAtEndOfStream(GstPadProbeInfo *info, BranchEnd *end, const gchar *line)
{
  if (g_atomic_int_get(&end->ended))
    return GST_PAD_PROBE_OK;
  const gboolean endOfStream = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
                               GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
  if (!endOfStream) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST))
      g_atomic_int_set(&end->passed, TRUE);
    return GST_PAD_PROBE_PASS;
  }
  endBranch(end, line, TRUE);
  // The pictures are through: the sound may end now too.
  if (end->branch == 0)
    g_idle_add_full(G_PRIORITY_HIGH, endOtherSources_cb, GUINT_TO_POINTER(end->rotation), nullptr);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn EOS_probe_cb(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  return endAtEndOfStream(info, static_cast<BranchEnd *>(data), "ending the branch (video or only branch probe)");
}

static GstPadProbeReturn EOS_probe_cbA(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  return endAtEndOfStream(info, static_cast<BranchEnd *>(data), "ending the branch (audio branch probe)");
}

static gboolean queuesBlocked()
{
  return ending[0] != nullptr;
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
    end->rotation = rotationNumber;
    ending[k] = end;
    end->probeId = gst_pad_add_probe(end->queuePad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, callbacks[k],
                                     g_atomic_rc_box_acquire(end), releaseBranchEnd);
    GST_DEBUG_OBJECT(end->queuePad, "blocking probe %lu installed", end->probeId);
  }
}

static void endBranchOffMainThread(GstElement *, gpointer data)
{
  endBranch(static_cast<BranchEnd *>(data), ZELVO_LOG_BRANCH_ENDED_BY_MAIN_THREAD, FALSE);
}

// The muxer holds a branch that has data until every other branch has some:
// an end-of-stream sent into such a branch waits until the stalled one has
// ended. So each branch is ended on a thread of its own, never blocking the
// main loop, and in whatever order they come free.
static void endBranchesFromMainThread(const gchar *why, gboolean onlyStalled)
{
  for (BranchEnd *end : ending) {
    if (end == nullptr || g_atomic_int_get(&end->ended))
      continue;
    if (onlyStalled && g_atomic_int_get(&end->passed))
      continue;
    GST_WARNING_OBJECT(end->queuePad, "%s: ending the branch from the main thread", why);
    gst_element_call_async(pipeline, endBranchOffMainThread, g_atomic_rc_box_acquire(end), releaseBranchEnd);
  }
}

// Ends the current file without waiting for the branches' next items.
static void finishRecordingNow()
{
  if (!queuesBlocked())
    blockBranches(FALSE);
  endBranchesFromMainThread("finishing the file now", FALSE);
}

// A rotation's file: the capture graph is drained into it

gboolean rotationPending()
{
  return phase == Phase::FinishingFile || phase == Phase::Draining;
}

// The element a branch starts at: upstream from its last queue, through the
// first sink pad of each element, to one that has none. Returns its source
// pad, or null.
static GstPad *branchSourcePad(GstElement *queue)
{
  g_autoptr(GstPad) pad = gst_element_get_static_pad(queue, "sink");
  GstPad *sourcePad = nullptr;
  while (pad != nullptr) {
    GstPad *peer = gst_pad_get_peer(pad);
    if (peer == nullptr)
      break;
    g_clear_object(&sourcePad);
    sourcePad = peer;
    g_autoptr(GstElement) element = gst_pad_get_parent_element(peer);
    g_clear_object(&pad);
    if (element == nullptr)
      break;
    GST_OBJECT_LOCK(element);
    if (element->sinkpads != nullptr)
      pad = GST_PAD(gst_object_ref(element->sinkpads->data));
    GST_OBJECT_UNLOCK(element);
  }
  return sourcePad;
}

// A source ends its stream as it does at a stop: what it captured flows on
// through the graph, its end-of-stream behind it.
static void endSourceStream(guint k, const gchar *why)
{
  if (sources[k] == nullptr || sourceEnded[k])
    return;
  sourceEnded[k] = TRUE;
  if (phase == Phase::FinishingFile)
    enterPhase(Phase::Draining);
  GST_INFO_OBJECT(sources[k], "%s: " ZELVO_LOG_SOURCE_ENDED, why);
  gst_element_send_event(sources[k], gst_event_new_eos());
}

static void endSourceStreams(const gchar *why)
{
  for (guint k = 0; k < G_N_ELEMENTS(sources); k++)
    endSourceStream(k, why);
}

static gboolean endFirstSource_cb(gpointer data)
{
  if (rotationPending() && GPOINTER_TO_UINT(data) == rotationNumber)
    endSourceStream(0, "a frame after the tick");
  return G_SOURCE_REMOVE;
}

// The microphone goes on recording while the pictures drain, and ends once
// they are in the file: the sound of that time is not lost to the restart.
static gboolean endOtherSources_cb(gpointer data)
{
  if (rotationPending() && GPOINTER_TO_UINT(data) == rotationNumber) {
    for (guint k = 1; k < G_N_ELEMENTS(sources); k++)
      endSourceStream(k, "the pictures are in the file");
  }
  return G_SOURCE_REMOVE;
}

// On the first source's streaming thread, at each frame after the tick: the
// frame just captured is the file's last; what the source is capturing now
// would be half a frame. The end-of-stream is sent from the main thread,
// which may take the pipeline's locks. A file whose branches have not all
// given it their first frames yet (a slow camera after the restart) waits
// for them.
static GstPadProbeReturn sourceFrame_cb(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
  static gint asked;
  const gint number = GPOINTER_TO_INT(data);
  if (g_atomic_int_get(&asked) == number || !everyBranchHasFrames())
    return GST_PAD_PROBE_OK;
  g_atomic_int_set(&asked, number);
  GST_INFO_OBJECT(pad, ZELVO_LOG_LAST_FRAME);
  g_idle_add_full(G_PRIORITY_HIGH, endFirstSource_cb, data, nullptr);
  return GST_PAD_PROBE_OK;
}

static gboolean endUndrainedBranches(gpointer)
{
  stallTimer = 0;
  endBranchesFromMainThread("not drained", FALSE);
  return G_SOURCE_REMOVE;
}

// No frame to end the file at: the sources are ended all the same; a branch
// that has passed nothing since the tick is ended at once, and whatever has
// still not drained a while later too.
static gboolean endStalledBranches(gpointer)
{
  endSourceStreams("no frame since the tick");
  endBranchesFromMainThread("no data since the tick", TRUE);
  stallTimer = g_timeout_add_seconds(timeouts.stallSeconds, endUndrainedBranches, nullptr);
  return G_SOURCE_REMOVE;
}

void finishFileForRotation()
{
  enterPhase(Phase::FinishingFile);
  rotationNumber++;
  blockBranches(FALSE);
  Branch branches[2];
  const guint count = recorderBranches(branches);
  for (guint k = 0; k < count; k++) {
    g_autoptr(GstPad) pad = branchSourcePad(branches[k].queue);
    sources[k] = pad != nullptr ? gst_pad_get_parent_element(pad) : nullptr;
    sourceEnded[k] = FALSE;
    if (k == 0)
      firstSourcePad = static_cast<GstPad *>(g_steal_pointer(&pad));
  }
  if (firstSourcePad != nullptr)
    sourceProbeId = gst_pad_add_probe(firstSourcePad,
                                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      sourceFrame_cb, GUINT_TO_POINTER(rotationNumber), nullptr);
  stallTimer = g_timeout_add_seconds(timeouts.stallSeconds, endStalledBranches, nullptr);
}

// An end-of-stream that no tick started (a source ending by itself) still
// needs the queues held while the bins are swapped, or they would push into
// an unlinked pad and stop the run.
void holdQueuesForSwap()
{
  if (!queuesBlocked())
    blockBranches(TRUE);
  enterPhase(Phase::Swapping);
}

void RemovePad()
{
  for (BranchEnd *&end : ending) {
    if (end == nullptr)
      continue;
    GST_DEBUG_OBJECT(end->queuePad, "removing probe %lu", end->probeId);
    gst_pad_remove_probe(end->queuePad, end->probeId);
    releaseBranchEnd(end);
    end = nullptr;
  }
  if (sourceProbeId != 0) {
    gst_pad_remove_probe(firstSourcePad, sourceProbeId);
    sourceProbeId = 0;
  }
  g_clear_object(&firstSourcePad);
  for (GstElement *&source : sources)
    g_clear_object(&source);
  if (stallTimer != 0) {
    g_source_remove(stallTimer);
    stallTimer = 0;
  }
  enterPhase(Phase::Recording);
}

void onFileFinished(GstMessage *eos)
{
  GST_INFO("file finished: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(eos)));
  if (si.stopping)
    endRun();
  else
    rotateRecording(eos);
}

// A failure

// A failure ends the run with the failure status. A failure of the capture
// graph (a camera unplugged) first finishes the file through the muxer, so
// that what was recorded stays playable; a failure of the recording bin
// itself (no directory, a full disk), or one before any frame was recorded
// (a device missing at start), leaves nothing to finish.
void onPipelineError(GstMessage *error)
{
  if (runFailed())
    return;
  failRun(ExitReason::PipelineError);

  GstElement *recording = currentBin();
  const gboolean inRecordingBin =
      recording != nullptr && gst_object_has_as_ancestor(GST_MESSAGE_SRC(error), GST_OBJECT(recording));
  if (inRecordingBin || recording == nullptr || !currentRecordingHasFrames()) {
    GST_INFO("nothing to finish: ending now");
    endRun();
    return;
  }
  GST_INFO("capture error: finishing %s before ending", currentRecordingPath());
  enterPhase(Phase::FinishingAfterError);
  finishRecordingNow();
  g_timeout_add_seconds(timeouts.afterErrorSeconds, endRunNow, nullptr);
}

// The stop request: Ctrl-C (and a service stop or a lost terminal) finishes
// the last file through the muxer, then the run ends.

static gint64 stopRequestedAt;

static void endStreams()
{
  gst_element_send_event(pipeline, gst_event_new_eos());
}

static gboolean endStreamsOnceFramed(gpointer)
{
  if (!everyBranchHasFrames() && g_get_monotonic_time() - stopRequestedAt < timeouts.firstFramesMicroseconds)
    return G_SOURCE_CONTINUE;
  GST_INFO("ending the streams of %s", currentRecordingPath());
  endStreams();
  return G_SOURCE_REMOVE;
}

static gboolean forceEnd(gpointer)
{
  GST_WARNING("the last file is not finished %u s after the stop request", timeouts.forceEndSeconds);
  finishRecordingNow();
  return G_SOURCE_REMOVE;
}

static gboolean giveUp(gpointer)
{
  g_printerr("%s: could not finish %s within %u s of the stop request\n", g_get_prgname(),
             currentRecordingPath(), timeouts.giveUpSeconds);
  failRun(ExitReason::StopUnfinished);
  endRun();
  return G_SOURCE_REMOVE;
}

gboolean sigintHandler(gpointer)
{
  g_print("You ctrl-c-ed! Sending EoS\n");
  // The run is already on its way out, with its own time limits: a further
  // request only sends the end-of-stream again.
  if (phase >= Phase::Stopping) {
    endStreams();
    return G_SOURCE_CONTINUE;
  }
  enterPhase(Phase::Stopping);
  stopRequestedAt = g_get_monotonic_time();
  GST_INFO("stop requested while writing %s", currentRecordingPath());
  g_timeout_add_seconds(timeouts.forceEndSeconds, forceEnd, nullptr);
  g_timeout_add_seconds(timeouts.giveUpSeconds, giveUp, nullptr);
  if (endStreamsOnceFramed(nullptr))
    g_timeout_add(timeouts.firstFramesPollMilliseconds, endStreamsOnceFramed, nullptr);
  return G_SOURCE_CONTINUE;
}
