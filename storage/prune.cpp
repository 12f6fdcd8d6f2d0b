// prune: deletes the oldest recordings, by the time each was finished, until
// the file system holds the free space asked for, and any older than the age
// limit. Free space is counted as an unprivileged user sees it, so that a
// recorder running as root never eats the blocks reserved for root.
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The directories given that lie on one file system, pruned as one: the
// oldest recording goes first, whichever directory holds it.
struct FileSystem {
  std::vector<std::string> directories;
  std::vector<RecordingFile> files;
};

bool measure(const std::string &directory, guint64 &available, guint64 &size)
{
  struct statvfs fs;
  if (statvfs(directory.c_str(), &fs) != 0)
    return false;
  available = guint64(fs.f_bavail) * fs.f_frsize;
  size = guint64(fs.f_blocks) * fs.f_frsize;
  return true;
}

bool olderFirst(const RecordingFile &a, const RecordingFile &b)
{
  if (a.info.st_mtim.tv_sec != b.info.st_mtim.tv_sec)
    return a.info.st_mtim.tv_sec < b.info.st_mtim.tv_sec;
  if (a.info.st_mtim.tv_nsec != b.info.st_mtim.tv_nsec)
    return a.info.st_mtim.tv_nsec < b.info.st_mtim.tv_nsec;
  return a.path < b.path;
}

std::string sizeText(guint64 bytes)
{
  g_autofree gchar *text = g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS);
  return text;
}

int pruneFileSystem(FileSystem &fs, const PruneLimits &limits, bool dryRun)
{
  guint64 available = 0, size = 0;
  if (!measure(fs.directories[0], available, size)) {
    fprintf(stderr, "zelvo-recordings: cannot read the free space of %s: %s\n", fs.directories[0].c_str(),
            g_strerror(errno));
    return 1;
  }
  const guint64 wanted = std::max(guint64(limits.keepFreePercent / 100 * double(size)), limits.keepFreeBytes);
  const double oldest = limits.maxAgeDays > 0 ? double(time(nullptr)) - limits.maxAgeDays * 86400 : -1;
  std::sort(fs.files.begin(), fs.files.end(), olderFirst);

  guint deleted = 0;
  guint64 freed = 0;
  for (const RecordingFile &file : fs.files) {
    const bool tooOld = double(file.info.st_mtim.tv_sec) < oldest;
    if (!tooOld && available >= wanted)
      break;
    const int fd = lockRecording(file.path, file.info);
    if (fd < 0) {
      if (errno == EWOULDBLOCK)
        printf("kept %s: it is being written\n", file.path.c_str());
      continue;
    }
    if (!dryRun && unlink(file.path.c_str()) != 0) {
      fprintf(stderr, "zelvo-recordings: cannot delete %s: %s\n", file.path.c_str(), g_strerror(errno));
      close(fd);
      return 1;
    }
    // The blocks come free once the last descriptor is closed.
    close(fd);
    const guint64 blocks = guint64(file.info.st_blocks) * 512;
    g_autofree gchar *why = tooOld ? g_strdup_printf("older than %g days", limits.maxAgeDays)
                                   : g_strdup_printf("to keep %s free", sizeText(wanted).c_str());
    printf("%s %s (%s, %s)\n", dryRun ? "would delete" : "deleted", file.path.c_str(),
           sizeText(guint64(file.info.st_size)).c_str(), why);
    deleted++;
    freed += blocks;
    guint64 ignored;
    if (dryRun || !measure(fs.directories[0], available, ignored))
      available += blocks;
  }

  std::string directories;
  for (const std::string &directory : fs.directories)
    directories += (directories.empty() ? "" : " ") + directory;
  printf("prune: %s %u recordings (%s) in %s; %s free of %s, %s asked\n", dryRun ? "would delete" : "deleted",
         deleted, sizeText(freed).c_str(), directories.c_str(), sizeText(available).c_str(),
         sizeText(size).c_str(), sizeText(wanted).c_str());
  if (available < wanted) {
    fprintf(stderr, "zelvo-recordings: only %s free on the file system of %s, %s asked: no recording left to delete\n",
            sizeText(available).c_str(), directories.c_str(), sizeText(wanted).c_str());
    return 1;
  }
  return 0;
}

} // namespace

int pruneDirectories(const std::vector<std::string> &directories, const PruneLimits &limits, bool dryRun)
{
  int status = 0;
  // Two prunes at once would both delete for the same shortfall: each holds
  // the directories' locks, taken in one order, while it runs.
  std::map<std::string, int> locks;
  for (const std::string &directory : directories) {
    char *real = realpath(directory.c_str(), nullptr);
    const int fd = real ? open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
      fprintf(stderr, "zelvo-recordings: %s: %s\n", directory.c_str(), g_strerror(errno));
      status = 1;
    } else if (!locks.emplace(real, fd).second) {
      close(fd);
    }
    free(real);
  }
  std::map<dev_t, FileSystem> fileSystems;
  for (const auto &[directory, fd] : locks) {
    flock(fd, LOCK_EX);
    struct stat info;
    std::vector<RecordingFile> files;
    std::string error;
    if (fstat(fd, &info) != 0 || !listRecordings(directory, files, error)) {
      fprintf(stderr, "zelvo-recordings: %s: %s\n", directory.c_str(), error.c_str());
      status = 1;
      continue;
    }
    FileSystem &fs = fileSystems[info.st_dev];
    fs.directories.push_back(directory);
    fs.files.insert(fs.files.end(), files.begin(), files.end());
  }
  for (auto &[device, fs] : fileSystems) {
    if (pruneFileSystem(fs, limits, dryRun) != 0)
      status = 1;
  }
  for (const auto &[directory, fd] : locks)
    close(fd);
  return status;
}
