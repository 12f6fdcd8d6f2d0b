// A set-user-id root launcher: runs one fixed shell script as root, started the
// same way whoever calls it and whatever the caller's environment.
//
// The build fixes the command: ZELVO_LAUNCHER_NAME (used in messages),
// ZELVO_LAUNCHER_INTERPRETER and ZELVO_LAUNCHER_SCRIPT (behind ZELVO_PREFIX).
#include "zelvo_config.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kName[] = ZELVO_LAUNCHER_NAME;
const char kInterpreter[] = ZELVO_LAUNCHER_INTERPRETER;
const char kScript[] = ZELVO_PREFIX ZELVO_LAUNCHER_SCRIPT;

// Debian's search path for root. Nothing of the caller's environment is passed on.
char kPathVariable[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The shell's statuses for a command it cannot find or cannot run.
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;

int refuse(int status, const char *path, const char *why)
{
  std::fprintf(stderr, "%s: not running %s: %s: %s\n", kName, kScript, path, why);
  return status;
}

// Copies the next name of a path at *CURSOR into NAME and moves past it;
// false when no name is left. Empty names and "." are skipped.
bool nextName(const char **cursor, char *name, size_t size)
{
  const char *c = *cursor;
  for (;;) {
    while (*c == '/')
      ++c;
    if (*c == '\0') {
      *cursor = c;
      return false;
    }
    size_t length = std::strcspn(c, "/");
    if (length == 1 && c[0] == '.') {
      c += 1;
      continue;
    }
    if (length >= size)
      length = size - 1; // cannot happen: callers' buffers hold a whole path
    std::memcpy(name, c, length);
    name[length] = '\0';
    *cursor = c + length;
    return true;
  }
}

bool othersMayReplaceEntries(const struct stat &st)
{
  // In a sticky directory only an entry's owner may rename or remove it.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Whoever can change the script or a directory on the way to it could run
// anything as root: the script must be root's and writable by root alone, and
// every directory looked in, symbolic links followed as the kernel does, must
// let nobody but its owner change its entries. Returns 0 when the script may
// run, otherwise the exit status after saying why.
int checkScript()
{
  struct stat st;
  if (lstat("/", &st) != 0)
    return refuse(EXIT_FAILURE, "/", std::strerror(errno));
  if (othersMayReplaceEntries(st))
    return refuse(EXIT_FAILURE, "/", "writable by its group or others");

  char dir[PATH_MAX] = "/"; // where the walk is, every directory on the way checked
  char rest[PATH_MAX];      // the names still to look up
  char path[PATH_MAX];
  char name[PATH_MAX];
  std::snprintf(rest, sizeof rest, "%s", kScript);
  const char *cursor = rest;
  int links = 0;
  while (nextName(&cursor, name, sizeof name)) {
    if (std::strcmp(name, "..") == 0) {
      char *slash = std::strrchr(dir, '/');
      slash[slash == dir ? 1 : 0] = '\0';
      continue;
    }
    if (std::snprintf(path, sizeof path, "%s%s%s", dir, dir[1] ? "/" : "", name) >=
        static_cast<int>(sizeof path))
      return refuse(EXIT_FAILURE, dir, std::strerror(ENAMETOOLONG));
    if (lstat(path, &st) != 0) {
      int error = errno;
      return refuse(error == ENOENT || error == ENOTDIR ? kNotFound : EXIT_FAILURE, path,
                    std::strerror(error));
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = readlink(path, target, sizeof target);
      if (++links > 40 || length < 0 || static_cast<size_t>(length) >= sizeof target)
        return refuse(EXIT_FAILURE, path, "cannot follow the symbolic link");
      target[length] = '\0';
      char followed[PATH_MAX];
      if (std::snprintf(followed, sizeof followed, "%s/%s", target, cursor) >=
          static_cast<int>(sizeof followed))
        return refuse(EXIT_FAILURE, path, std::strerror(ENAMETOOLONG));
      std::memcpy(rest, followed, sizeof rest);
      cursor = rest;
      if (target[0] == '/')
        std::strcpy(dir, "/");
      continue;
    }
    const char *peek = cursor;
    char unused[PATH_MAX];
    if (!nextName(&peek, unused, sizeof unused)) {
      // dash reads a directory as an empty script and reports success.
      if (!S_ISREG(st.st_mode))
        return refuse(kCannotRun, path, "not a regular file");
      if (st.st_uid != 0)
        return refuse(EXIT_FAILURE, path, "not owned by root");
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(EXIT_FAILURE, path, "writable by its group or others");
      return 0;
    }
    if (!S_ISDIR(st.st_mode))
      return refuse(kNotFound, path, std::strerror(ENOTDIR));
    if (othersMayReplaceEntries(st))
      return refuse(EXIT_FAILURE, path, "writable by its group or others");
    std::memcpy(dir, path, sizeof dir);
  }
  return refuse(EXIT_FAILURE, dir, std::strerror(EISDIR));
}

// Writes into COMMAND the command line for the shell, the script quoted so that
// the shell reads back exactly its path: a test build's prefix may hold any
// character. False when it does not fit.
bool buildCommand(char *command, size_t size)
{
  size_t length = 0;
  auto append = [&](const char *text, size_t count) {
    if (length + count >= size)
      return false;
    std::memcpy(command + length, text, count);
    length += count;
    command[length] = '\0';
    return true;
  };
  // exec: a shell that forks even for its last command would, on Ctrl-C, end
  // and so let the launcher end before a script that handles Ctrl-C.
  if (!append("exec ", 5) || !append(kInterpreter, std::strlen(kInterpreter)) || !append(" '", 2))
    return false;
  for (const char *c = kScript; *c; ++c)
    if (!(*c == '\'' ? append("'\\''", 4) : append(c, 1)))
      return false;
  return append("'", 1);
}

// The caller's open descriptors must not reach a root shell.
bool closeInheritedDescriptors()
{
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
    return true;
#endif
  // Without close_range: close what /proc lists, one at a time, since each
  // close changes the list being read.
  for (;;) {
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
      return false;
    int found = -1;
    while (struct dirent *entry = readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (fd > STDERR_FILENO && fd != dirfd(fds)) {
        found = fd;
        break;
      }
    }
    closedir(fds);
    if (found < 0)
      return true;
    close(found);
  }
}

// Runs the command through "/bin/sh" as system does and returns its exit
// status, 128 + the signal's number when a signal ended it.
int runCommand()
{
  char command[2 * PATH_MAX + 64];
  if (!buildCommand(command, sizeof command)) {
    std::fprintf(stderr, "%s: the command line is too long\n", kName);
    return EXIT_FAILURE;
  }
  char shellName[] = "sh";
  char dashC[] = "-c";
  char *argv[] = {shellName, dashC, command, nullptr};
  char *envp[] = {kPathVariable, nullptr};

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction callerInt, callerQuit;
  sigaction(SIGINT, &ignore, &callerInt);
  sigaction(SIGQUIT, &ignore, &callerQuit);
  sigset_t childSignal, callerMask;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, &callerMask);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &callerMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int error = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  if (error != 0) {
    std::fprintf(stderr, "%s: cannot run /bin/sh: %s\n", kName, std::strerror(error));
    status = kNotFound;
  } else {
    int waitStatus;
    while (waitpid(pid, &waitStatus, 0) < 0) {
      if (errno != EINTR) {
        std::fprintf(stderr, "%s: lost the command: %s\n", kName, std::strerror(errno));
        return EXIT_FAILURE;
      }
    }
    status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  }

  sigaction(SIGINT, &callerInt, nullptr);
  sigaction(SIGQUIT, &callerQuit, nullptr);
  sigprocmask(SIG_SETMASK, &callerMask, nullptr);
  return status;
}

} // namespace

int main()
{
  if (setuid(0) != 0) {
    std::fprintf(stderr,
                 "%s: cannot become root (%s); it must be installed owned by root with the "
                 "set-user-id bit\n",
                 kName, std::strerror(errno));
    return EXIT_FAILURE;
  }
  // An ignored SIGCHLD, inherited from the caller, would make the command's
  // status impossible to collect.
  signal(SIGCHLD, SIG_DFL);
  // As sudo does: the caller may make the script's files more private, never
  // writable by others.
  umask(umask(0) | 022);
  if (!closeInheritedDescriptors()) {
    std::fprintf(stderr, "%s: cannot close inherited descriptors: %s\n", kName,
                 std::strerror(errno));
    return EXIT_FAILURE;
  }
  if (int status = checkScript())
    return status;
  return runCommand();
}
