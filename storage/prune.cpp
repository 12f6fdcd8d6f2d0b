// prune: deletes the oldest recordings, in the order they were made, until
// the file system holds the free space asked for, and any older than the age
// limit. Free space is counted as an unprivileged user sees it, so that a
// recorder running as root never eats the blocks reserved for root.
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The directories given that lie on one file system, pruned as one: the
// oldest recording goes first, whichever directory holds it.
struct FileSystem {
  std::vector<const Directory *> directories;
  std::vector<RecordingFile> files;
};

bool measure(int fd, guint64 &available, guint64 &size)
{
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0)
    return false;
  available = guint64(fs.f_bavail) * fs.f_frsize;
  size = guint64(fs.f_blocks) * fs.f_frsize;
  return true;
}

std::string sizeText(guint64 bytes)
{
  g_autofree gchar *text = g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS);
  return text;
}

// What deleting the file gives back: its blocks (a sparse file's size is no
// measure), and nothing while another name keeps it.
guint64 blocksOf(const struct stat &info)
{
  return info.st_nlink > 1 ? 0 : guint64(info.st_blocks) * 512;
}

int pruneFileSystem(FileSystem &fs, const PruneLimits &limits, bool dryRun)
{
  const int fd = fs.directories[0]->fd;
  guint64 available = 0, size = 0;
  std::string directories;
  for (const Directory *directory : fs.directories)
    directories += (directories.empty() ? "" : " ") + directory->path;
  if (!measure(fd, available, size)) {
    fprintf(stderr, "zelvo-recordings: cannot read the free space of %s: %s\n", directories.c_str(),
            g_strerror(errno));
    return 1;
  }
  const guint64 wanted = std::max(guint64(limits.keepFreePercent / 100 * double(size)), limits.keepFreeBytes);
  const time_t now = time(nullptr);
  // Ages are counted only on a clock that is right.
  const bool ageKnown = limits.maxAgeDays > 0 && clockSynchronised();
  if (limits.maxAgeDays > 0 && !ageKnown)
    printf("prune: the clock is not synchronised: no recording of %s is deleted for its age\n",
           directories.c_str());
  const double oldest = double(now) - limits.maxAgeDays * 86400;
  sortOldestFirst(fs.files, now);

  int status = 0;
  guint deleted = 0;
  guint64 freed = 0;
  for (const RecordingFile &file : fs.files) {
    const bool tooOld = ageKnown && file.madeBy >= 0 && double(file.madeBy) < oldest;
    if (!tooOld && available >= wanted)
      continue;
    const int lock = lockRecording(file);
    if (lock < 0) {
      if (errno == EWOULDBLOCK) {
        printf("kept %s: it is being written\n", file.path().c_str());
      } else if (errno != ESTALE && errno != ENOENT) {
        fprintf(stderr, "zelvo-recordings: cannot delete %s: %s\n", file.path().c_str(), g_strerror(errno));
        status = 1;
      }
      continue;
    }
    // One that cannot go is no reason to keep the others: the next oldest
    // is taken.
    if (!dryRun && unlinkat(file.directory->fd, file.name.c_str(), 0) != 0) {
      fprintf(stderr, "zelvo-recordings: cannot delete %s: %s\n", file.path().c_str(), g_strerror(errno));
      close(lock);
      status = 1;
      continue;
    }
    // The blocks come free once the last descriptor is closed.
    close(lock);
    const guint64 blocks = blocksOf(file.info);
    g_autofree gchar *why = tooOld ? g_strdup_printf("older than %g days", limits.maxAgeDays)
                                   : g_strdup_printf("to keep %s free", sizeText(wanted).c_str());
    printf("%s %s (%s on the disk, %s)\n", dryRun ? "would delete" : "deleted", file.path().c_str(),
           sizeText(blocks).c_str(), why);
    deleted++;
    freed += blocks;
    guint64 ignored;
    if (dryRun || !measure(fd, available, ignored))
      available += blocks;
  }

  printf("prune: %s %u recordings (%s) in %s; %s free of %s, %s asked\n", dryRun ? "would delete" : "deleted",
         deleted, sizeText(freed).c_str(), directories.c_str(), sizeText(available).c_str(),
         sizeText(size).c_str(), sizeText(wanted).c_str());
  if (available < wanted) {
    fprintf(stderr, "zelvo-recordings: only %s free on the file system of %s, %s asked: no recording left to delete\n",
            sizeText(available).c_str(), directories.c_str(), sizeText(wanted).c_str());
    status = 1;
  }
  return status;
}

} // namespace

int pruneDirectories(const std::vector<std::string> &paths, const OpenOptions &options, const PruneLimits &limits,
                     bool dryRun)
{
  int status = 0;
  // Two prunes at once would both delete for the same shortfall: each holds
  // the directories' locks while it runs.
  std::vector<Directory> directories = openDirectories(paths, options, status);
  std::map<dev_t, FileSystem> fileSystems;
  for (const Directory &directory : directories) {
    std::vector<RecordingFile> files;
    guint problems = 0;
    if (!listRecordings(directory, files, problems) || problems > 0)
      status = 1;
    FileSystem &fs = fileSystems[directory.info.st_dev];
    fs.directories.push_back(&directory);
    fs.files.insert(fs.files.end(), files.begin(), files.end());
  }
  for (auto &[device, fs] : fileSystems) {
    if (pruneFileSystem(fs, limits, dryRun) != 0)
      status = 1;
  }
  closeDirectories(directories);
  return status;
}
