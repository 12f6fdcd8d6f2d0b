// The lock a recorder holds on the file it writes, from the file's creation
// until it is finished: whatever looks after the recordings beside the
// recorder (pruning, mending) skips a file it cannot lock.
#include "core.h"
#include "recording_sequence.h"

#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

int createLockedFile(const gchar *path)
{
  // Made nameless, locked, then linked in under its name: a file that is
  // visible in the directory is locked from its first moment, and the link
  // fails with EEXIST when the name is taken.
  g_autofree gchar *directory = g_path_get_dirname(path);
  int fd = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    flock(fd, LOCK_EX);
    giveRecordingSequence(fd, directory);
    g_autofree gchar *self = g_strdup_printf("/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
      return fd;
    const int error = errno;
    close(fd);
    errno = error;
    // Without /proc the file cannot be linked in; anything else is final.
    if (error != ENOENT)
      return -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
  // A file system without nameless files: the lock follows the creation at
  // once.
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    flock(fd, LOCK_EX);
    giveRecordingSequence(fd, directory);
  }
  return fd;
}
