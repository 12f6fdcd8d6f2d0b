// The stop request: Ctrl-C (and a service stop or a lost terminal) finishes
// the last file through the muxer, then the run ends.
#include "core.h"

#include <cstdlib>

// A stop always ends: a hung device or encoder may keep the last
// end-of-stream from coming, and a service manager would then kill the
// recorder mid-file.
static const guint forceEndSeconds = 5;
static const guint giveUpSeconds = 10;

// A stop right after a swap waits, a moment at most, for the new file's
// first frames: the first picture comes a frame or two after the restart,
// and a file cut before it would hold sound alone.
static const gint64 firstFramesWaitMicroseconds = G_USEC_PER_SEC;
static gint64 stopRequestedAt;

static void endStreams()
{
  gst_element_send_event(pipeline, gst_event_new_eos());
}

static gboolean endStreamsOnceFramed(gpointer)
{
  if (!everyBranchHasFrames() && g_get_monotonic_time() - stopRequestedAt < firstFramesWaitMicroseconds)
    return G_SOURCE_CONTINUE;
  GST_INFO("ending the streams of %s", currentRecordingPath());
  endStreams();
  return G_SOURCE_REMOVE;
}

static gboolean forceEnd(gpointer)
{
  GST_WARNING("the last file is not finished %u s after the stop request", forceEndSeconds);
  finishRecordingNow();
  return G_SOURCE_REMOVE;
}

static gboolean giveUp(gpointer)
{
  g_printerr("%s: could not finish %s within %u s of the stop request\n", g_get_prgname(),
             currentRecordingPath(), giveUpSeconds);
  exitStatus = EXIT_FAILURE;
  g_main_loop_quit(si.loop);
  return G_SOURCE_REMOVE;
}

gboolean sigintHandler(gpointer)
{
  static gboolean requested = FALSE;
  g_print("You ctrl-c-ed! Sending EoS\n");
  si.stopping = TRUE;
  if (requested) {
    endStreams();
    return G_SOURCE_CONTINUE;
  }
  requested = TRUE;
  stopRequestedAt = g_get_monotonic_time();
  GST_INFO("stop requested while writing %s", currentRecordingPath());
  g_timeout_add_seconds(forceEndSeconds, forceEnd, nullptr);
  g_timeout_add_seconds(giveUpSeconds, giveUp, nullptr);
  if (endStreamsOnceFramed(nullptr))
    g_timeout_add(20, endStreamsOnceFramed, nullptr);
  return G_SOURCE_CONTINUE;
}
