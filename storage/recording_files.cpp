// Which files are recordings, and taking one for a change: only under its
// lock, which the recorder holds while it writes the file. Everything goes
// through the directory's descriptor.
#include "recording_sequence.h"
#include "storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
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

static const char *kindOf(mode_t mode)
{
  if (S_ISLNK(mode))
    return "a symbolic link";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device node";
  return "not a regular file";
}

static void skip(const RecordingFile &file, const std::string &why, guint &problems)
{
  fprintf(stderr, "zelvo-recordings: skipped %s: %s\n", file.path().c_str(), why.c_str());
  problems++;
}

// The one open that never blocks and never follows a link: a FIFO or a
// device swapped in after the listing is opened without waiting, seen for
// what it is and closed.
static int openListed(const RecordingFile &file)
{
  const int fd = openat(file.directory->fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != file.info.st_dev ||
      opened.st_ino != file.info.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

bool listRecordings(const Directory &directory, std::vector<RecordingFile> &files, guint &problems)
{
  // A description of its own: reading it moves no offset the others share.
  const int listFd = openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    fprintf(stderr, "zelvo-recordings: cannot read %s: %s\n", directory.path.c_str(), g_strerror(errno));
    if (listFd >= 0)
      close(listFd);
    return false;
  }
  while (const struct dirent *entry = readdir(dir)) {
    if (!isRecordingName(entry->d_name))
      continue;
    RecordingFile file{&directory, entry->d_name, {}, 0, -1};
    if (fstatat(directory.fd, entry->d_name, &file.info, AT_SYMLINK_NOFOLLOW) != 0)
      continue; // gone since it was listed
    if (!S_ISREG(file.info.st_mode)) {
      skip(file, std::string("it is ") + kindOf(file.info.st_mode) + ", not a recording", problems);
      continue;
    }
    const int fd = openListed(file);
    if (fd < 0) {
      if (errno == ESTALE || errno == ELOOP)
        skip(file, "it was replaced while being read", problems);
      else if (errno != ENOENT)
        skip(file, std::string("cannot read it: ") + g_strerror(errno), problems);
      continue;
    }
    file.sequence = readRecordingSequence(fd);
    close(fd);
    files.push_back(file);
  }
  closedir(dir);
  return true;
}

int lockRecording(const RecordingFile &file)
{
  const int fd = openListed(file);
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
  struct stat now;
  if (fstatat(file.directory->fd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != file.info.st_dev || now.st_ino != file.info.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

