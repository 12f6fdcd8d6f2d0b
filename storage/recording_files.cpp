// Which files are recordings, and taking one for a change: only under its
// lock, which the recorder holds while it writes the file.
#include "storage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// "YYYY-MM-DD_hh-mm-ss": digits where the pattern has 'd'.
static const char stampShape[] = "dddd-dd-dd_dd-dd-dd";

static bool matchesStamp(const char *text)
{
  for (size_t k = 0; k < sizeof stampShape - 1; k++) {
    const bool digit = g_ascii_isdigit(text[k]);
    if (stampShape[k] == 'd' ? !digit : text[k] != stampShape[k])
      return false;
  }
  return true;
}

bool isRecordingName(const char *name)
{
  const bool av = g_str_has_prefix(name, "gstreamer-av-");
  const char *rest = av ? name + strlen("gstreamer-av-") : name;
  if (strlen(rest) < sizeof stampShape - 1 || !matchesStamp(rest))
    return false;
  rest += sizeof stampShape - 1;
  // The recorder's "_1", "_2", ... for a name that was taken.
  if (rest[0] == '_' && rest[1] >= '1' && rest[1] <= '9') {
    rest += 2;
    while (g_ascii_isdigit(*rest))
      rest++;
  }
  return strcmp(rest, ".mkv") == 0 || (!av && strcmp(rest, ".mka") == 0);
}

bool listRecordings(const std::string &directory, std::vector<RecordingFile> &files, std::string &error)
{
  g_autoptr(GError) failure = nullptr;
  GDir *dir = g_dir_open(directory.c_str(), 0, &failure);
  if (dir == nullptr) {
    error = failure->message;
    return false;
  }
  while (const gchar *name = g_dir_read_name(dir)) {
    if (!isRecordingName(name))
      continue;
    RecordingFile file;
    file.path = directory + "/" + name;
    // A symbolic link is no recording, whatever its name.
    if (lstat(file.path.c_str(), &file.info) == 0 && S_ISREG(file.info.st_mode))
      files.push_back(file);
  }
  g_dir_close(dir);
  return true;
}

int lockRecording(const std::string &path, const struct stat &listed)
{
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // The lock is on what was opened; the name must still be that file
  // (another zelvo-recordings may have deleted or replaced it meanwhile).
  struct stat opened, now;
  if (fstat(fd, &opened) != 0 || lstat(path.c_str(), &now) != 0 || opened.st_dev != listed.st_dev ||
      opened.st_ino != listed.st_ino || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}
