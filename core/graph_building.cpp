// What the capture graphs build with, and the two start-up failures that stop
// a recorder before its pipeline starts.
#include "core.h"

#include <cstdio>

GstElement *makeElement(const gchar *factory, const gchar *name)
{
  GstElement *element = gst_element_factory_make(factory, name);
  if (element == nullptr) {
    g_printerr("%s: the GStreamer element \"%s\" is not installed; "
               "nothing was recorded\n", g_get_prgname(), factory);
    exitNow(ExitReason::MissingElement);
  }
  return element;
}

void setCapsFilter(GstElement *filter, const gchar *capsText)
{
  GstCaps *caps = gst_caps_from_string(capsText);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// GLib aborts after an error-level message once its handler returns, so the
// handler prints the message as GLib would and ends the process itself.
static void exitOnError(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
  const GLogField fields[] = {{"MESSAGE", message, -1}};
  g_autofree gchar *line = g_log_writer_format_fields(
      GLogLevelFlags(level & ~G_LOG_FLAG_FATAL), fields, G_N_ELEMENTS(fields), FALSE);
  fprintf(stderr, "%s\n", line);
  exitNow(ExitReason::FailedToLink);
}

void stopFailedToLink()
{
  g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), exitOnError, nullptr);
  g_log(nullptr, G_LOG_LEVEL_ERROR, "Failed to link elements");
  exitNow(ExitReason::FailedToLink); // not reached: the handler exits
}
