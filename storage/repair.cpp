// repair: a recording cut by a crash or a power cut (its muxer never wrote the
// segment's size and duration) is muxed again into a new file beside it,
// checked frame by frame, synced, and only then renamed over the cut one.
#include "recording_sequence.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct Tally {
  guint repaired = 0, removed = 0, left = 0, inUse = 0;
};

enum class Outcome { Repaired, Removed, Left };

// The mended copy: hidden, and a name no recorder makes.
std::string copyNameFor(const std::string &name)
{
  return "." + name + ".repair";
}

bool sameTracks(const std::vector<Track> &a, const std::vector<Track> &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k].media != b[k].media || a[k].frames != b[k].frames)
      return false;
  }
  return true;
}

Outcome leave(const std::string &path, const std::string &why)
{
  fprintf(stderr, "zelvo-recordings: left %s as it is: %s\n", path.c_str(), why.c_str());
  return Outcome::Left;
}

Outcome removeFrameless(const RecordingFile &file, bool dryRun)
{
  if (!dryRun && unlinkat(file.directory->fd, file.name.c_str(), 0) != 0)
    return leave(file.path(), std::string("cannot remove it: ") + g_strerror(errno));
  printf("%s %s: it holds no frame\n", dryRun ? "would remove" : "removed", file.path().c_str());
  return Outcome::Removed;
}

std::string sizeText(guint64 bytes)
{
  g_autofree gchar *text = g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS);
  return text;
}

// Whether the file system has room for a copy of the file: the copy is
// about as large.
bool roomForCopy(const RecordingFile &file, std::string &error)
{
  struct statvfs fs;
  if (fstatvfs(file.directory->fd, &fs) != 0)
    return true; // the copy's own writes will tell
  const guint64 available = guint64(fs.f_bavail) * fs.f_frsize;
  if (available >= guint64(file.info.st_size))
    return true;
  error = "no space for the mended copy (" + sizeText(guint64(file.info.st_size)) + " needed, " +
          sizeText(available) + " free)";
  return false;
}

// Whether the copy's name is still the file this process made.
bool isOurCopy(int dirFd, const std::string &copy, int copyFd)
{
  struct stat named, opened;
  return fstatat(dirFd, copy.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(copyFd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The copy takes the cut file's place only once it is on the disk, with the
// cut file's owner, mode, modification time and number (pruning goes by
// those).
bool commitCopy(int copyFd, const std::string &copy, const RecordingFile &file, std::string &error)
{
  const struct stat &cut = file.info;
  const int dirFd = file.directory->fd;
  const struct timespec times[2] = {cut.st_atim, cut.st_mtim};
  if (fchown(copyFd, cut.st_uid, cut.st_gid) != 0 && errno != EPERM) {
    error = std::string("cannot give the copy the file's owner: ") + g_strerror(errno);
    return false;
  }
  if (file.sequence != 0) {
    const std::string number = std::to_string(file.sequence);
    if (fsetxattr(copyFd, ZELVO_SEQUENCE_XATTR, number.c_str(), number.size(), 0) != 0) {
      error = std::string("cannot give the copy the file's number: ") + g_strerror(errno);
      return false;
    }
  }
  if (fchmod(copyFd, cut.st_mode & 07777) != 0 || futimens(copyFd, times) != 0 || fsync(copyFd) != 0) {
    error = std::string("cannot put the copy in place: ") + g_strerror(errno);
    return false;
  }
  if (!isOurCopy(dirFd, copy, copyFd)) {
    error = "the copy's name was taken by something else meanwhile";
    return false;
  }
  if (renameat(dirFd, copy.c_str(), dirFd, file.name.c_str()) != 0) {
    error = std::string("cannot put the copy in place: ") + g_strerror(errno);
    return false;
  }
  fsync(dirFd);
  return true;
}

// The copy, made in the directory under its hidden name and nowhere else:
// whatever holds that name now (what a repair cut short left, or a link
// someone put there) goes first, and the creation never follows a link.
int makeCopy(const RecordingFile &file, const std::string &copy, std::string &error)
{
  const int dirFd = file.directory->fd;
  if (unlinkat(dirFd, copy.c_str(), 0) != 0 && errno != ENOENT) {
    error = "cannot remove what holds the copy's name " + copy + ": " + g_strerror(errno);
    return -1;
  }
  const int copyFd = openat(dirFd, copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (copyFd < 0) {
    error = "cannot make the copy " + copy + ": " + g_strerror(errno);
    return -1;
  }
  flock(copyFd, LOCK_EX);
  return copyFd;
}

Outcome repairCut(const RecordingFile &file, int fd, bool dryRun)
{
  if (file.info.st_size == 0)
    return removeFrameless(file, dryRun);
  if (dryRun) {
    const ReadResult read = readRecording(fd, -1);
    if (!read.error.empty())
      return leave(file.path(), "it cannot be read: " + read.error);
    if (totalFrames(read.tracks) == 0)
      return removeFrameless(file, true);
    printf("would repair %s: %s\n", file.path().c_str(), describeTracks(read.tracks).c_str());
    return Outcome::Repaired;
  }

  std::string error;
  if (!roomForCopy(file, error))
    return leave(file.path(), error);
  const std::string copy = copyNameFor(file.name);
  const int copyFd = makeCopy(file, copy, error);
  if (copyFd < 0)
    return leave(file.path(), error);

  Outcome outcome = Outcome::Left;
  const ReadResult original = readRecording(fd, copyFd);
  if (original.noSpace) {
    error = "no space for the mended copy";
  } else if (!original.error.empty()) {
    error = "it cannot be read: " + original.error;
  } else if (totalFrames(original.tracks) == 0) {
    outcome = Outcome::Removed;
  } else {
    const ReadResult copied = readRecording(copyFd, -1);
    if (matroskaState(copyFd) != MatroskaState::Finished || !copied.error.empty())
      error = "the mended copy is not a finished file" + (copied.error.empty() ? "" : ": " + copied.error);
    else if (!sameTracks(original.tracks, copied.tracks))
      error = "the mended copy would lose frames (" + describeTracks(original.tracks) + " in the file, " +
              describeTracks(copied.tracks) + " in the copy)";
    else if (commitCopy(copyFd, copy, file, error))
      outcome = Outcome::Repaired;
  }
  if (outcome != Outcome::Repaired && isOurCopy(file.directory->fd, copy, copyFd))
    unlinkat(file.directory->fd, copy.c_str(), 0);
  close(copyFd);

  if (outcome == Outcome::Removed)
    return removeFrameless(file, false);
  if (outcome == Outcome::Left)
    return leave(file.path(), error);
  printf("repaired %s: %s\n", file.path().c_str(), describeTracks(original.tracks).c_str());
  return outcome;
}

// A copy whose repair was cut short: nobody holds its lock.
void removeLeftoverCopies(const Directory &directory, bool dryRun)
{
  const int listFd = openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0)
      close(listFd);
    return;
  }
  while (const struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (name[0] != '.' || !g_str_has_suffix(name, ".repair"))
      continue;
    g_autofree gchar *recording = g_strndup(name + 1, strlen(name) - strlen(".repair") - 1);
    RecordingFile copy{&directory, name, {}, 0, -1};
    if (!isRecordingName(recording) || fstatat(directory.fd, name, &copy.info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(copy.info.st_mode))
      continue;
    const int fd = lockRecording(copy);
    if (fd < 0)
      continue;
    if (dryRun || unlinkat(directory.fd, name, 0) == 0)
      printf("%s %s: a repair cut short left it\n", dryRun ? "would remove" : "removed", copy.path().c_str());
    close(fd);
  }
  closedir(dir);
}

} // namespace

int repairDirectories(const std::vector<std::string> &paths, const OpenOptions &options, bool dryRun)
{
  int status = 0;
  Tally tally;
  // Shared: two repairs at once split the files between them by the files'
  // own locks; a prune waits for them.
  std::vector<Directory> directories = openDirectories(paths, options, status);
  for (const Directory &directory : directories) {
    std::vector<RecordingFile> files;
    guint problems = 0;
    if (!listRecordings(directory, files, problems)) {
      status = 1;
      continue;
    }
    // What could not be looked at is left as it is.
    tally.left += problems;
    removeLeftoverCopies(directory, dryRun);
    std::sort(files.begin(), files.end(),
              [](const RecordingFile &a, const RecordingFile &b) { return a.name < b.name; });
    for (const RecordingFile &file : files) {
      const int fd = lockRecording(file);
      if (fd < 0) {
        // Locked: a recorder is writing it, or another zelvo-recordings has it.
        if (errno == EWOULDBLOCK)
          tally.inUse++;
        continue;
      }
      const MatroskaState state = matroskaState(fd);
      // A power cut can leave a file whose blocks never reached the disk: it
      // reads as zeros, and holds no frame.
      if (state == MatroskaState::NotMatroska && intactLength(fd) == 0) {
        if (removeFrameless(file, dryRun) == Outcome::Removed)
          tally.removed++;
        else
          tally.left++;
      } else if (state == MatroskaState::NotMatroska) {
        leave(file.path(), "it is not a Matroska file");
        tally.left++;
      } else if (state == MatroskaState::Unfinished) {
        switch (repairCut(file, fd, dryRun)) {
        case Outcome::Repaired:
          tally.repaired++;
          break;
        case Outcome::Removed:
          tally.removed++;
          break;
        case Outcome::Left:
          tally.left++;
          break;
        }
      }
      close(fd);
    }
  }
  closeDirectories(directories);
  if (tally.left > 0)
    status = 1;
  printf("repair: %u %srepaired, %u %sremoved, %u left as they were, %u in use\n", tally.repaired,
         dryRun ? "to be " : "", tally.removed, dryRun ? "to be " : "", tally.left, tally.inUse);
  return status;
}
