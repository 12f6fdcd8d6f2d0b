// repair: a recording cut by a crash or a power cut (its muxer never wrote the
// segment's size and duration) is muxed again into a new file beside it,
// checked frame by frame, synced, and only then renamed over the cut one.
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct Tally {
  guint repaired = 0, removed = 0, left = 0, inUse = 0;
};

enum class Outcome { Repaired, Removed, Left };

// The mended copy: hidden, and a name no recorder makes.
std::string copyPathFor(const std::string &path)
{
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  g_autofree gchar *name = g_path_get_basename(path.c_str());
  return std::string(dir) + "/." + name + ".repair";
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

Outcome removeFrameless(const std::string &path, bool dryRun)
{
  if (!dryRun && unlink(path.c_str()) != 0)
    return leave(path, std::string("cannot remove it: ") + g_strerror(errno));
  printf("%s %s: it holds no frame\n", dryRun ? "would remove" : "removed", path.c_str());
  return Outcome::Removed;
}

// The copy takes the cut file's place only once it is on the disk, with the
// cut file's owner, mode and modification time (pruning goes by that time).
bool commitCopy(int copyFd, const std::string &copy, const std::string &path, const struct stat &cut,
                std::string &error)
{
  const struct timespec times[2] = {cut.st_atim, cut.st_mtim};
  if (fchown(copyFd, cut.st_uid, cut.st_gid) != 0 && errno != EPERM) {
    error = std::string("cannot give the copy the file's owner: ") + g_strerror(errno);
    return false;
  }
  if (fchmod(copyFd, cut.st_mode & 07777) != 0 || futimens(copyFd, times) != 0 || fsync(copyFd) != 0 ||
      rename(copy.c_str(), path.c_str()) != 0) {
    error = std::string("cannot put the copy in place: ") + g_strerror(errno);
    return false;
  }
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

Outcome repairCut(const std::string &path, const struct stat &cut, bool dryRun)
{
  if (cut.st_size == 0)
    return removeFrameless(path, dryRun);
  if (dryRun) {
    const ReadResult read = readRecording(path, -1);
    if (!read.error.empty())
      return leave(path, "it cannot be read: " + read.error);
    if (totalFrames(read.tracks) == 0)
      return removeFrameless(path, true);
    printf("would repair %s: %s\n", path.c_str(), describeTracks(read.tracks).c_str());
    return Outcome::Repaired;
  }

  // Any copy already there is what a repair cut short left: the cut file's
  // lock, which this process holds, is taken by whoever repairs it.
  const std::string copy = copyPathFor(path);
  unlink(copy.c_str());
  const int copyFd = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (copyFd < 0)
    return leave(path, "cannot make the copy " + copy + ": " + g_strerror(errno));
  flock(copyFd, LOCK_EX);

  std::string error;
  Outcome outcome = Outcome::Left;
  const ReadResult original = readRecording(path, copyFd);
  if (!original.error.empty()) {
    error = "it cannot be read: " + original.error;
  } else if (totalFrames(original.tracks) == 0) {
    outcome = Outcome::Removed;
  } else {
    const ReadResult copied = readRecording(copy, -1);
    if (matroskaState(copyFd) != MatroskaState::Finished || !copied.error.empty())
      error = "the mended copy is not a finished file" + (copied.error.empty() ? "" : ": " + copied.error);
    else if (!sameTracks(original.tracks, copied.tracks))
      error = "the mended copy would lose frames (" + describeTracks(original.tracks) + " in the file, " +
              describeTracks(copied.tracks) + " in the copy)";
    else if (commitCopy(copyFd, copy, path, cut, error))
      outcome = Outcome::Repaired;
  }
  if (outcome != Outcome::Repaired)
    unlink(copy.c_str());
  close(copyFd);

  if (outcome == Outcome::Removed)
    return removeFrameless(path, false);
  if (outcome == Outcome::Left)
    return leave(path, error);
  printf("repaired %s: %s\n", path.c_str(), describeTracks(original.tracks).c_str());
  return outcome;
}

// A copy whose repair was cut short: nobody holds its lock.
void removeLeftoverCopies(const std::string &directory, bool dryRun)
{
  GDir *dir = g_dir_open(directory.c_str(), 0, nullptr);
  if (dir == nullptr)
    return;
  while (const gchar *name = g_dir_read_name(dir)) {
    if (name[0] != '.' || !g_str_has_suffix(name, ".repair"))
      continue;
    g_autofree gchar *recording = g_strndup(name + 1, strlen(name) - strlen(".repair") - 1);
    const std::string path = directory + "/" + name;
    struct stat info;
    if (!isRecordingName(recording) || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    const int fd = lockRecording(path, info);
    if (fd < 0)
      continue;
    if (dryRun || unlink(path.c_str()) == 0)
      printf("%s %s: a repair cut short left it\n", dryRun ? "would remove" : "removed", path.c_str());
    close(fd);
  }
  g_dir_close(dir);
}

} // namespace

int repairDirectories(const std::vector<std::string> &directories, bool dryRun)
{
  int status = 0;
  Tally tally;
  for (const std::string &directory : directories) {
    std::vector<RecordingFile> files;
    std::string error;
    if (!listRecordings(directory, files, error)) {
      fprintf(stderr, "zelvo-recordings: %s\n", error.c_str());
      status = 1;
      continue;
    }
    removeLeftoverCopies(directory, dryRun);
    std::sort(files.begin(), files.end(),
              [](const RecordingFile &a, const RecordingFile &b) { return a.path < b.path; });
    for (const RecordingFile &file : files) {
      const int fd = lockRecording(file.path, file.info);
      if (fd < 0) {
        // Locked: a recorder is writing it, or another zelvo-recordings has it.
        if (errno == EWOULDBLOCK)
          tally.inUse++;
        continue;
      }
      // A power cut can leave a file whose blocks never reached the disk: it
      // reads as zeros, and holds no frame.
      if (matroskaState(fd) == MatroskaState::NotMatroska && intactLength(fd) == 0) {
        if (removeFrameless(file.path, dryRun) == Outcome::Removed)
          tally.removed++;
        else
          tally.left++;
      } else if (matroskaState(fd) == MatroskaState::NotMatroska) {
        leave(file.path, "it is not a Matroska file");
        tally.left++;
      } else if (matroskaState(fd) == MatroskaState::Unfinished) {
        switch (repairCut(file.path, file.info, dryRun)) {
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
  if (tally.left > 0)
    status = 1;
  printf("repair: %u %srepaired, %u %sremoved, %u left as they were, %u in use\n", tally.repaired,
         dryRun ? "to be " : "", tally.removed, dryRun ? "to be " : "", tally.left, tally.inUse);
  return status;
}
