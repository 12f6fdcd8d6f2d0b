// The output file on disk: its time-stamped name, claiming a name no other
// recording holds, the lock held while it is written, and removing a file
// that got nothing.
#include "core.h"
#include "log_lines.h"
#include "zelvo_config.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

static gchar timeStamp[20];
static gchar *file_location;
// The file the current recording bin writes.
static gchar *recordingPath;
static int recordingFd = -1; // holds the file's lock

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
    if (recordingFd >= 0) {
      syncWhileWritten(recordingFd, candidate);
      return static_cast<gchar *>(g_steal_pointer(&candidate));
    }
    // Any other failure (a missing directory, no write access) is the file
    // sink's to report when it opens the file.
    if (errno != EEXIST)
      return static_cast<gchar *>(g_steal_pointer(&candidate));
  }
}

const gchar *claimRecordingFile()
{
  g_free(recordingPath);
  recordingPath = claimFreePath(fileLocation());
  return recordingPath;
}

const gchar *currentRecordingPath()
{
  return recordingPath;
}

// Frames handed to the muxer are not yet on the disk: a full disk fails the
// very first write.
static gboolean nothingWritten()
{
  struct stat file;
  return recordingFd >= 0 && fstat(recordingFd, &file) == 0 && file.st_size == 0;
}

void releaseRecordingFile()
{
  // A file without a single frame (headers at most) is no recording; players
  // and scripts choke on it.
  const gboolean empty = recordingPath != nullptr && (!currentRecordingHasFrames() || nothingWritten());
  if (empty) {
    GST_INFO("removing %s: " ZELVO_LOG_NO_FRAME, recordingPath);
    g_unlink(recordingPath);
  }
  // The sync thread's copy of the descriptor keeps the lock until the file
  // is on the card.
  if (recordingFd >= 0) {
    syncFinishedFile(empty);
    close(recordingFd);
  }
  recordingFd = -1;
}
