// Key lines on standard input: a line starting with P or p prints the notice.
#include "core.h"

// Standard input is read as bytes, a chunk at a time, so that no byte
// sequence can wedge the channel and no endless line can fill the memory.
gboolean handle_keyboard(GIOChannel *source, GIOCondition, gpointer)
{
  static gboolean atLineStart = TRUE;
  gchar chunk[4096];
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_chars(source, chunk, sizeof chunk, &length, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    // A closed or unreadable input stays readable for ever: watching it on
    // would spin the main loop.
    GST_INFO("standard input ended: no more key lines");
    return G_SOURCE_REMOVE;
  }
  for (gsize k = 0; k < length; k++) {
    if (atLineStart && g_ascii_tolower(chunk[k]) == 'p')
      g_print("%s", profile.keyNotice);
    atLineStart = chunk[k] == '\n';
  }
  return G_SOURCE_CONTINUE;
}
