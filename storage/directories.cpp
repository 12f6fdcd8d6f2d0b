// Opening the directories given: one name at a time, as the launchers walk to
// root's script, so that what is opened is the directory that was named and
// not one that a symbolic link swapped in leads to. From then on its
// descriptor is all that is used.
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Another zelvo-recordings at work in a directory is waited for this long: a
// prune takes seconds; more means it is stuck, and this run must not be.
const int lockWaitSeconds = 20;

// Whether nobody but root and this process's user could have put a symbolic
// link in this directory.
bool onlyUsMayChange(const struct stat &dir)
{
  return (dir.st_uid == 0 || dir.st_uid == geteuid()) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The next name of `rest`, dropping it from there; empty names and "." are
// skipped.
bool nextName(std::string &rest, std::string &name)
{
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (!name.empty() && name != ".")
      return true;
  }
  return false;
}

bool moreNames(std::string rest)
{
  std::string name;
  return nextName(rest, name);
}

// Returns the directory's descriptor, or -1 with the reason in `error`.
int openWalking(const std::string &path, std::string &error)
{
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat dirInfo;
  if (dir < 0 || fstat(dir, &dirInfo) != 0) {
    error = g_strerror(errno);
    return -1;
  }
  std::string rest = path, name = ".";
  int links = 0;
  bool named = nextName(rest, name);
  while (true) {
    if (!named || !moreNames(rest)) {
      // The last name is never followed, whoever made the link.
      const int fd = openat(dir, named ? name.c_str() : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int failure = errno;
      close(dir);
      if (fd < 0)
        error = failure == ELOOP ? "it is a symbolic link, not a directory" : g_strerror(failure);
      return fd;
    }
    const int fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
      error = std::string(name) + ": " + g_strerror(errno);
      if (fd >= 0)
        close(fd);
      close(dir);
      return -1;
    }
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlinkat(fd, "", target, sizeof target - 1);
      close(fd);
      if (!onlyUsMayChange(dirInfo) || ++links > 40 || length <= 0) {
        error = name + " is a symbolic link in a directory others can change";
        close(dir);
        return -1;
      }
      target[length] = '\0';
      rest = std::string(target) + "/" + rest;
      if (target[0] == '/') {
        close(dir);
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fstat(dir, &dirInfo) != 0) {
          error = g_strerror(errno);
          return -1;
        }
      }
    } else if (!S_ISDIR(info.st_mode)) {
      close(fd);
      close(dir);
      error = name + ": " + g_strerror(ENOTDIR);
      return -1;
    } else {
      close(dir);
      dir = fd;
      dirInfo = info;
    }
    named = nextName(rest, name);
  }
}

std::string userName(uid_t uid)
{
  const struct passwd *user = getpwuid(uid);
  return user ? std::string("user ") + user->pw_name : "uid " + std::to_string(uid);
}

// As root, a directory another user can change is one where that user can
// put anything under a recording's name, between any two steps of a run.
std::string othersWhoMayWrite(const struct stat &dir)
{
  if (dir.st_uid != 0 && dir.st_uid != geteuid())
    return userName(dir.st_uid) + " owns it";
  if (dir.st_mode & (S_IWGRP | S_IWOTH))
    return "its group or others may write it";
  return "";
}

bool lockWithin(int fd, DirectoryLock kind, int seconds)
{
  const int operation = (kind == DirectoryLock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
  while (flock(fd, operation) != 0) {
    if (errno != EWOULDBLOCK || g_get_monotonic_time() >= deadline)
      return false;
    g_usleep(50 * 1000);
  }
  return true;
}

} // namespace

std::vector<Directory> openDirectories(const std::vector<std::string> &paths, const OpenOptions &options,
                                       int &status)
{
  std::vector<Directory> directories;
  for (const std::string &path : paths) {
    Directory directory;
    directory.path = path;
    std::string error;
    directory.fd = path.empty() ? -1 : openWalking(path, error);
    if (directory.fd < 0 || fstat(directory.fd, &directory.info) != 0) {
      fprintf(stderr, "zelvo-recordings: skipped %s: %s\n", path.c_str(), error.empty() ? "no name" : error.c_str());
      status = 1;
      if (directory.fd >= 0)
        close(directory.fd);
      continue;
    }
    const auto same = std::find_if(directories.begin(), directories.end(), [&](const Directory &d) {
      return d.info.st_dev == directory.info.st_dev && d.info.st_ino == directory.info.st_ino;
    });
    if (same != directories.end()) {
      close(directory.fd);
      continue;
    }
    const std::string others = othersWhoMayWrite(directory.info);
    if (geteuid() == 0 && !options.othersMayWrite && !others.empty()) {
      fprintf(stderr,
              "zelvo-recordings: refused %s: %s, and this runs as root (run it as that user, or give "
              "--others-may-write)\n",
              path.c_str(), others.c_str());
      status = 1;
      close(directory.fd);
      continue;
    }
    directories.push_back(directory);
  }
  // Locked in one order, so that two runs never each hold what the other
  // waits for; kept in the order given.
  std::vector<size_t> order(directories.size());
  for (size_t k = 0; k < order.size(); k++)
    order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const struct stat &x = directories[a].info, &y = directories[b].info;
    return x.st_dev != y.st_dev ? x.st_dev < y.st_dev : x.st_ino < y.st_ino;
  });
  std::vector<bool> held(directories.size(), false);
  for (size_t k : order) {
    const Directory &directory = directories[k];
    if (lockWithin(directory.fd, options.lock, lockWaitSeconds)) {
      held[k] = true;
      continue;
    }
    if (errno == EWOULDBLOCK)
      fprintf(stderr, "zelvo-recordings: skipped %s: another zelvo-recordings has held it for %d s; left for the "
                      "next run\n",
              directory.path.c_str(), lockWaitSeconds);
    else
      fprintf(stderr, "zelvo-recordings: skipped %s: cannot lock it: %s\n", directory.path.c_str(), g_strerror(errno));
    close(directory.fd);
    status = 1;
  }
  std::vector<Directory> locked;
  for (size_t k = 0; k < directories.size(); k++) {
    if (held[k])
      locked.push_back(directories[k]);
  }
  return locked;
}

void closeDirectories(std::vector<Directory> &directories)
{
  for (Directory &directory : directories)
    close(directory.fd);
  directories.clear();
}
