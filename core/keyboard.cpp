// Key lines on standard input: a line starting with P or p prints the notice.
#include "core.h"

#include <cstring>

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
  // Only the byte after a line end counts, so the rest is skipped to the next one.
  for (const gchar *at = chunk, *end = chunk + length; at < end;) {
    if (atLineStart && g_ascii_tolower(*at) == 'p')
      g_print("%s", profile.keyNotice);
    const auto *lineEnd = static_cast<const gchar *>(memchr(at, '\n', gsize(end - at)));
    atLineStart = lineEnd != nullptr;
    at = lineEnd != nullptr ? lineEnd + 1 : end;
  }
  return G_SOURCE_CONTINUE;
}
