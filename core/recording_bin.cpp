// The swappable tail of the pipeline: a Matroska muxer and a file sink that
// write one file, attached to the last queue(s) of the capture graph.
#include "core.h"
#include "log_lines.h"

static const gchar fileLocPattern[] = "deneme%d.mkv";
static gint i = 0; // recording bins made so far; names the next one

// Written on the main thread only, but read atomically like every access to
// the current bin, since streaming threads act on what it holds.
static GstElement *bin;
static GstElement *muxer, *sink;
static GstPad *muxerSinkPadV, *muxerSinkPadA, *muxerSinkPad;

guint recorderBranches(Branch branches[2])
{
  switch (profile.branchForm) {
  case BranchForm::Dual:
    branches[0] = {q2v, "video_%u", "videosink"};
    branches[1] = {q2a, "audio_%u", "audiosink"};
    return 2;
  case BranchForm::VideoOnly:
    branches[0] = {q2, "video_%u", "sink"};
    return 1;
  case BranchForm::AudioOnly:
    branches[0] = {q2, "audio_%u", "sink"};
    return 1;
  }
  return 0;
}

GstElement *currentBin()
{
  return GST_ELEMENT(g_atomic_pointer_get(&bin));
}

static GstPad *addGhostPad(GstElement *recording, const Branch &branch, guint index)
{
  GstPadTemplate *templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(muxer), branch.padTemplate);
  if (templ == nullptr) {
    g_print("Unable to get source pad template from muxing element");
    return nullptr;
  }
  GstPad *request = gst_element_request_pad(muxer, templ, nullptr, nullptr);
  if (request == nullptr)
    return nullptr;
  GstPad *ghost = gst_ghost_pad_new(branch.ghostPad, request);
  gst_element_add_pad(recording, ghost);
  countFrames(ghost, index);
  // The muxer keeps its request pads; the handles stay borrowed.
  gst_object_unref(request);
  return request;
}

static void linkQueue(GstElement *recording, const Branch &branch)
{
  g_autoptr(GstPad) queuePad = gst_element_get_static_pad(branch.queue, "src");
  g_autoptr(GstPad) ghost = gst_element_get_static_pad(recording, branch.ghostPad);
  if (ghost == nullptr || gst_pad_link(queuePad, ghost) != GST_PAD_LINK_OK)
    g_print("QueueBeforeBin cannot be linked to MuxerSinkPad.");
}

void CreateNewBin(RecorderState *record)
{
  g_autofree gchar *binName = g_strdup_printf(fileLocPattern, i);
  i++;

  muxer = makeElement("matroskamux", "MatroskaMuxer");
  const gboolean singleBranch = profile.branchForm != BranchForm::Dual;
  if (singleBranch)
    g_print(" CREATEBIN si.buff %" G_GUINT64_FORMAT " \n", record->buff);

  // One path per bin: the sink's name, which the rotation notice prints, is
  // always the file it writes.
  const gchar *path = claimRecordingFile();
  resetFrameCounts();
  announceOnceSynced(path);
  sink = makeElement("filesink", path);
  // A sink that waited for its first buffer would hold up every state change
  // of the live pipeline.
  g_object_set(sink, "location", path, "async", FALSE, nullptr);
  // What the sink holds back is lost to a power cut whatever is synced: its
  // own 64 KiB would be 14 s of the sound-only recorder. One page is under a
  // second at every recorder's rate (4.5 kB/s for sound alone).
  g_object_set(sink, "buffer-size", guint(4096), nullptr);

  GstElement *recording = gst_bin_new(binName);
  // The sink's end-of-stream must reach the bus even though the pipeline as a
  // whole is not at its end.
  g_object_set(recording, "message-forward", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(recording), muxer, sink, nullptr);
  gst_element_link_many(muxer, sink, nullptr);
  gst_bin_add(GST_BIN(pipeline), recording);
  g_atomic_pointer_set(&bin, recording);
  GST_INFO_OBJECT(recording, ZELVO_LOG_NEW_BIN "%s", path);

  Branch branches[2];
  const guint count = recorderBranches(branches);
  if (singleBranch) {
    muxerSinkPad = addGhostPad(recording, branches[0], 0);
  } else {
    muxerSinkPadV = addGhostPad(recording, branches[0], 0);
    muxerSinkPadA = addGhostPad(recording, branches[1], 1);
  }

  // The bin takes its parent's state, which at start-up and at a rotation
  // is a stopped pipeline: it plays together with the graph, already linked.
  gst_element_sync_state_with_parent(recording);
  for (guint k = 0; k < count; k++)
    linkQueue(recording, branches[k]);
}

void DestroyBin()
{
  GstElement *old = currentBin();
  GST_INFO_OBJECT(old, "dropping recording bin");
  gst_element_set_state(old, GST_STATE_NULL);
  releaseRecordingFile();
  gst_bin_remove(GST_BIN(pipeline), old);
  g_atomic_pointer_set(&bin, nullptr);

  GstState restart = GST_STATE_READY;
  if (profile.restartPolicy == RestartPolicy::ReadyReadyNullCycle) {
    if (si.cycleCount <= 1) {
      si.cycleCount++;
    } else {
      restart = GST_STATE_NULL;
      si.cycleCount = 0;
    }
  }
  // Restarting the whole pipeline releases the threads held at the queues and
  // empties them; NULL also lets the devices go and opens them afresh. It
  // plays again only once the next bin is linked: a graph that negotiated
  // with no bin behind its queues could refuse the muxer's pads.
  GST_INFO_OBJECT(pipeline, ZELVO_LOG_RESTARTING "%s", gst_element_state_get_name(restart));
  gst_element_set_state(pipeline, restart);
}

void playPipeline()
{
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstClock) clock = gst_element_get_clock(pipeline);
  if (clock != nullptr)
    GST_INFO_OBJECT(currentBin(), ZELVO_LOG_PLAYING "%" GST_TIME_FORMAT,
                    GST_TIME_ARGS(gst_clock_get_time(clock) - gst_element_get_base_time(pipeline)));
}
