// What the recorder does with the messages on its pipeline's bus.
#include "core.h"

static void onError(GstMessage *message)
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  gst_object_default_error(GST_MESSAGE_SRC(message), error, debug);
  onPipelineError(message);
}

static void onForwarded(GstMessage *message)
{
  const GstStructure *structure = gst_message_get_structure(message);
  if (!gst_structure_has_name(structure, "GstBinForwarded"))
    return;
  GstMessage *inner = nullptr;
  gst_structure_get(structure, "message", GST_TYPE_MESSAGE, &inner, nullptr);
  if (inner == nullptr)
    return;
  // Only the current bin's end counts; a dropped bin has nothing left to say.
  if (GST_MESSAGE_TYPE(inner) == GST_MESSAGE_EOS && GST_MESSAGE_SRC(message) == GST_OBJECT(currentBin()))
    onFileFinished(inner);
  gst_message_unref(inner);
}

// The loop it is given is the run record's, which is what the ending quits.
gboolean bus_cb(GstBus *, GstMessage *message, gpointer)
{
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    onError(message);
    break;
  case GST_MESSAGE_EOS:
    g_print("EOS message is got");
    break;
  case GST_MESSAGE_ELEMENT:
    onForwarded(message);
    break;
  case GST_MESSAGE_SEGMENT_DONE:
    g_print("GST_MESSAGE_SEGMENT_DONE message is got");
    break;
  default:
    break;
  }
  return TRUE;
}
