// The swappable tail of the pipeline: a Matroska muxer and a file sink that
// write one time-stamped file, attached to the last queue(s) of the capture graph.
#include "core.h"
#include "zelvo_config.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

static const gchar fileLocPattern[] = "deneme%d.mkv";
static gint i = 0; // recording bins made so far; names the next one

static gchar timeStamp[20];
static gchar *file_location;

// Written on the main thread only, but read atomically like every access to
// the current bin, since streaming threads act on what it holds.
static GstElement *bin;
static GstElement *muxer, *sink;
static GstPad *muxerSinkPadV, *muxerSinkPadA, *muxerSinkPad;

// The current bin's file, and how many frames each branch has given it, up
// to what makes a playable track: stream headers are no frame, and the first
// packet of a Vorbis stream decodes to no sound, so one frame is not enough.
static gchar *recordingPath;
static int recordingFd = -1; // holds the file's lock
static const gint framesForATrack = 2;
static gint branchFrames[2];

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

const gchar *currentRecordingPath()
{
  return recordingPath;
}

gboolean branchHasFrame(guint branch)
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

gchar *currentDateTime()
{
  const time_t now = time(nullptr);
  strftime(timeStamp, sizeof timeStamp, "%Y-%m-%d_%H-%M-%S", localtime(&now));
  return g_strdup(timeStamp);
}

const gchar *fileLocation()
{
  g_autofree gchar *stamp = currentDateTime();
  g_free(file_location);
  file_location = g_strconcat(ZELVO_PREFIX, profile.outputDirectory, profile.filePrefix, stamp,
                              profile.fileExtension, nullptr);
  return file_location;
}

// Names come round again: two bins in one second, a clock stepped back at boot
// (a Pi has no real-time clock), the repeated hour when daylight saving ends.
// The file is created here, exclusively and locked, so that no recording is
// ever truncated; a taken name gets "_1", "_2", ... before the extension.
static gchar *claimFreePath(const gchar *path)
{
  const int stemLength = int(strlen(path) - strlen(profile.fileExtension));
  for (guint n = 0;; n++) {
    g_autofree gchar *candidate = n == 0
        ? g_strdup(path)
        : g_strdup_printf("%.*s_%u%s", stemLength, path, n, profile.fileExtension);
    recordingFd = createLockedFile(candidate);
    if (recordingFd >= 0)
      return static_cast<gchar *>(g_steal_pointer(&candidate));
    // Any other failure (a missing directory, no write access) is the file
    // sink's to report when it opens the file.
    if (errno != EEXIST)
      return static_cast<gchar *>(g_steal_pointer(&candidate));
  }
}

static GstPadProbeReturn countFrames_cb(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST
      ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0)
      : GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER))
    return GST_PAD_PROBE_OK;
  // Counted on the branch's streaming thread, read by the others.
  const gint frames = g_atomic_int_add(&branchFrames[GPOINTER_TO_UINT(data)], 1) + 1;
  if (frames == 1)
    GST_DEBUG_OBJECT(pad, "first buffer of this file");
  return frames < framesForATrack ? GST_PAD_PROBE_OK : GST_PAD_PROBE_REMOVE;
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
  gst_pad_add_probe(ghost, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    countFrames_cb, GUINT_TO_POINTER(index), nullptr);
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
  g_free(recordingPath);
  recordingPath = claimFreePath(fileLocation());
  for (gint &frames : branchFrames)
    g_atomic_int_set(&frames, 0);
  sink = makeElement("filesink", recordingPath);
  // A sink that waited for its first buffer would hold up every state change
  // of the live pipeline.
  g_object_set(sink, "location", recordingPath, "async", FALSE, nullptr);

  GstElement *recording = gst_bin_new(binName);
  // The sink's end-of-stream must reach the bus even though the pipeline as a
  // whole is not at its end.
  g_object_set(recording, "message-forward", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(recording), muxer, sink, nullptr);
  gst_element_link_many(muxer, sink, nullptr);
  gst_bin_add(GST_BIN(pipeline), recording);
  g_atomic_pointer_set(&bin, recording);
  GST_INFO_OBJECT(recording, "new recording bin writing %s", recordingPath);

  Branch branches[2];
  const guint count = recorderBranches(branches);
  if (singleBranch) {
    muxerSinkPad = addGhostPad(recording, branches[0], 0);
  } else {
    muxerSinkPadV = addGhostPad(recording, branches[0], 0);
    muxerSinkPadA = addGhostPad(recording, branches[1], 1);
  }

  // The bin takes its parent's state before the queues reach it: at a
  // rotation their pads are still held, so no data meets a stopped bin.
  gst_element_sync_state_with_parent(recording);
  for (guint k = 0; k < count; k++)
    linkQueue(recording, branches[k]);
}

// Frames handed to the muxer are not yet on the disk: a full disk fails the
// very first write.
static gboolean nothingWritten()
{
  struct stat file;
  return recordingFd >= 0 && fstat(recordingFd, &file) == 0 && file.st_size == 0;
}

void removeRecordingIfEmpty()
{
  if (recordingPath == nullptr || (currentRecordingHasFrames() && !nothingWritten()))
    return;
  // A file without a single frame (headers at most) is no recording; players
  // and scripts choke on it.
  GST_INFO("removing %s: it received no frame", recordingPath);
  g_unlink(recordingPath);
}

void releaseRecordingLock()
{
  if (recordingFd >= 0)
    close(recordingFd);
  recordingFd = -1;
}

void DestroyBin()
{
  GstElement *old = currentBin();
  GST_INFO_OBJECT(old, "dropping recording bin");
  gst_element_set_state(old, GST_STATE_NULL);
  removeRecordingIfEmpty();
  releaseRecordingLock();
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
  // empties them; NULL also lets the devices go and opens them afresh.
  GST_INFO_OBJECT(pipeline, "restarting through %s", gst_element_state_get_name(restart));
  gst_element_set_state(pipeline, restart);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}
