// Numbering the recordings of a directory. The last number given lives on the
// directory itself, so it survives reboots and needs no file beside the
// recordings. One recorder writes a directory at a time (their units conflict);
// two at once could give a number twice, which only leaves those two files'
// order to their times.
#include "core.h"
#include "recording_sequence.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

// The highest number on the directory's files: where counting goes on when
// the directory lost its own (copied without it, or edited by hand), so that
// no new file is numbered below an old one.
static guint64 highestOnFiles(int dirFd)
{
  guint64 highest = 0;
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0)
      close(listFd);
    return 0;
  }
  while (const struct dirent *entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
      continue;
    const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const guint64 value = fd >= 0 ? readRecordingSequence(fd) : 0;
    if (value > highest)
      highest = value;
    if (fd >= 0)
      close(fd);
  }
  closedir(dir);
  return highest;
}

void giveRecordingSequence(int fd, const char *directory)
{
  const int dirFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0)
    return;
  guint64 last = readRecordingSequence(dirFd);
  if (last == 0)
    last = highestOnFiles(dirFd);
  char text[24];
  snprintf(text, sizeof text, "%" G_GUINT64_FORMAT, last + 1);
  // The directory's number first: a file never holds a number the directory
  // could give again.
  if (fsetxattr(dirFd, ZELVO_SEQUENCE_XATTR, text, strlen(text), 0) != 0 ||
      fsetxattr(fd, ZELVO_SEQUENCE_XATTR, text, strlen(text), 0) != 0)
    GST_INFO("%s: recordings not numbered (%s): pruning orders them by time", directory, g_strerror(errno));
  else
    GST_DEBUG("%s: next recording is number %s", directory, text);
  close(dirFd);
}
