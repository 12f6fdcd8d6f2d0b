// What the recorder does with the messages on its pipeline's bus.
#include "core.h"

#include <cstdlib>

// How long a file may take to finish after a capture device failed.
static const guint finishAfterErrorSeconds = 3;

static gboolean quitLoop(gpointer data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

// A failure ends the run with the failure status. A failure of the capture
// graph (a camera unplugged) first finishes the file through the muxer, so
// that what was recorded stays playable; a failure of the recording bin
// itself (no directory, a full disk), or one before any frame was recorded
// (a device missing at start), leaves nothing to finish.
static void onError(GstMessage *message, GMainLoop *loop)
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  gst_object_default_error(GST_MESSAGE_SRC(message), error, debug);

  static gboolean failing = FALSE;
  if (failing)
    return;
  failing = TRUE;
  exitStatus = EXIT_FAILURE;

  GstElement *recording = currentBin();
  const gboolean inRecordingBin =
      recording != nullptr && gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(recording));
  if (inRecordingBin || recording == nullptr || !currentRecordingHasFrames()) {
    GST_INFO("nothing to finish: ending now");
    g_main_loop_quit(loop);
    return;
  }
  GST_INFO("capture error: finishing %s before ending", currentRecordingPath());
  si.stopping = TRUE;
  finishRecordingNow();
  g_timeout_add_seconds(finishAfterErrorSeconds, quitLoop, loop);
}

static void onForwarded(GstMessage *message, GMainLoop *loop)
{
  const GstStructure *structure = gst_message_get_structure(message);
  if (!gst_structure_has_name(structure, "GstBinForwarded"))
    return;
  GstMessage *inner = nullptr;
  gst_structure_get(structure, "message", GST_TYPE_MESSAGE, &inner, nullptr);
  if (inner == nullptr)
    return;
  // Only the current bin's end counts; a dropped bin has nothing left to say.
  if (GST_MESSAGE_TYPE(inner) == GST_MESSAGE_EOS && GST_MESSAGE_SRC(message) == GST_OBJECT(currentBin())) {
    GST_INFO("file finished: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(inner)));
    if (si.stopping)
      g_main_loop_quit(loop);
    else
      rotateRecording(inner);
  }
  gst_message_unref(inner);
}

gboolean bus_cb(GstBus *, GstMessage *message, gpointer data)
{
  auto *loop = static_cast<GMainLoop *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    onError(message, loop);
    break;
  case GST_MESSAGE_EOS:
    g_print("EOS message is got");
    break;
  case GST_MESSAGE_ELEMENT:
    onForwarded(message, loop);
    break;
  case GST_MESSAGE_SEGMENT_DONE:
    g_print("GST_MESSAGE_SEGMENT_DONE message is got");
    break;
  default:
    break;
  }
  return TRUE;
}
