// The number a recorder gives each file it makes, in the order it made them:
// what prunes the oldest first whatever the clock said at the time. Shared by
// the recorders and zelvo-recordings.
#pragma once

#include <glib.h>
#include <sys/xattr.h>

// On each recording, and on its directory the last number given there, as
// decimal text.
#define ZELVO_SEQUENCE_XATTR "user.zelvo.sequence"

// The number on the file or directory open at `fd`; 0 when it has none (the
// first number given is 1) or what it holds is not a number.
static inline guint64 readRecordingSequence(int fd)
{
  char text[24];
  const ssize_t length = fgetxattr(fd, ZELVO_SEQUENCE_XATTR, text, sizeof text - 1);
  if (length <= 0)
    return 0;
  text[length] = '\0';
  gchar *end = nullptr;
  const guint64 value = g_ascii_strtoull(text, &end, 10);
  return end != text && *end == '\0' ? value : 0;
}

// Gives the file open at `fd`, about to be linked into `directory`, the next
// number of that directory. Does nothing where the file system keeps no
// extended attributes: that file is then ordered by its time.
void giveRecordingSequence(int fd, const char *directory);
