// A set-user-id root launcher: runs one fixed shell script as root, started the
// same way whoever calls it and whatever the caller's environment, limits,
// signals, timers or priority, and logs each run before and after.
//
// The build fixes the command: ZELVO_LAUNCHER_NAME (used in messages),
// ZELVO_LAUNCHER_INTERPRETER and ZELVO_LAUNCHER_SCRIPT (behind ZELVO_PREFIX).
#include "zelvo_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace {

const char kName[] = ZELVO_LAUNCHER_NAME;
const char kInterpreter[] = ZELVO_LAUNCHER_INTERPRETER;
const char kScript[] = ZELVO_PREFIX ZELVO_LAUNCHER_SCRIPT;

// Debian's search path for root. Nothing of the caller's environment is passed on.
char kPathVariable[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The shell's statuses for a command it cannot find or cannot run.
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;

// How the run ended, for the system log.
char outcome[2 * PATH_MAX];

// Who asked, as the system log names them.
struct Caller {
  uid_t uid;
  char user[64];
  // In a user namespace of its own the caller's ids and names are its own
  // choice: the log then names none.
  bool namespaced;
} caller;

int refuse(int status, const char *what, const char *why)
{
  std::fprintf(stderr, "%s: not running %s: %s: %s\n", kName, kScript, what, why);
  std::snprintf(outcome, sizeof outcome, "refused: %s: %s", what, why);
  return status;
}

// Sends TEXT to the system log's socket as syslog(3) would (facility authpriv,
// notice), but says whether it went out: false with WHY filled in when not.
bool sendToSystemLog(const char *text, char *why, size_t size)
{
  const char socketPath[] = "/dev/log";
  char line[4 * PATH_MAX];
  const time_t now = std::time(nullptr);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local))
    std::strftime(stamp, sizeof stamp, "%b %e %T ", &local); // the C locale: never set here
  std::snprintf(line, sizeof line, "<%d>%s%s[%ld]: %s", LOG_AUTHPRIV | LOG_NOTICE, stamp, kName,
                static_cast<long>(getpid()), text);
  const size_t bytes = std::strlen(line);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, sizeof socketPath);
  // A datagram socket as journald's and rsyslog's; a stream one, as some
  // daemons offer, takes the line with its terminating zero.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::snprintf(why, size, "a socket: %s", std::strerror(errno));
      return false;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
      const int error = errno;
      close(fd);
      if (error == EPROTOTYPE)
        continue;
      std::snprintf(why, size, "%s: %s", socketPath, std::strerror(error));
      return false;
    }
    const size_t count = type == SOCK_STREAM ? bytes + 1 : bytes;
    ssize_t sent;
    while ((sent = send(fd, line, count, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    const int error = errno;
    close(fd);
    if (sent == static_cast<ssize_t>(count))
      return true;
    std::snprintf(why, size, "%s: %s", socketPath,
                  sent < 0 ? std::strerror(error) : "the line was cut");
    return false;
  }
  std::snprintf(why, size, "%s: %s", socketPath, std::strerror(EPROTOTYPE));
  return false;
}

// One line of the run in the system log, where sudo writes its own: who, which
// script, and WHAT happened. The box must work without a log daemon, so a line
// that cannot be sent stops nothing; the caller is told, once a run.
void logLine(const char *what)
{
  static bool toldTheCaller = false;
  char text[3 * PATH_MAX];
  if (caller.namespaced)
    std::snprintf(text, sizeof text, "uid=? user=? launcher=%s script=%s %s", kName, kScript, what);
  else
    std::snprintf(text, sizeof text, "uid=%lu user=%s launcher=%s script=%s %s",
                  static_cast<unsigned long>(caller.uid), caller.user, kName, kScript, what);
  char why[PATH_MAX + 64];
  if (!sendToSystemLog(text, why, sizeof why) && !toldTheCaller) {
    toldTheCaller = true;
    std::fprintf(stderr, "%s: not in the system log (%s): %s\n", kName, why, text);
  }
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

bool moreNames(const char *cursor)
{
  char unused[PATH_MAX];
  return nextName(&cursor, unused, sizeof unused);
}

bool othersMayReplaceEntries(const struct stat &st)
{
  // In a sticky directory only an entry's owner may rename or remove it.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Only root may have made or changed a symbolic link in such a directory.
bool rootAloneMayChange(const struct stat &st)
{
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file system that an ordinary user may mount where they like (FUSE,
// through fusermount) tells the kernel itself who owns its files and what they
// hold, so no check below could trust it. "fuseblk" has the same magic number.
// Returns why the file behind FD is not to be trusted, or nullptr.
const char *userMountedFileSystem(int fd)
{
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return std::strerror(errno);
  if (fs.f_type == FUSE_SUPER_MAGIC)
    return "on a FUSE file system, which its mounter answers for";
  return nullptr;
}

// Opens the script for reading, the one open that every check is made on and
// that the shell then reads, so that nothing can be swapped in between. The
// walk starts at / and opens one name at a time without following links; a
// symbolic link is followed only where root alone could have made it, every
// directory looked in must let nobody but its owner change its entries, and
// the script must be a regular file of root's, writable by root alone and with
// no second name (an old copy kept by a hard link elsewhere), and nothing on
// the way may lie on a file system that a user mounted. Returns the
// descriptor, or -1 with *STATUS the exit status after saying why.
int openScript(int *status)
{
  int dir = -1;
  struct stat dirStat;
  char dirPath[PATH_MAX]; // the walk's directory, as reached
  char rest[PATH_MAX];    // the names still to look up
  char path[PATH_MAX];
  char name[PATH_MAX];
  auto fail = [&](int code, const char *what, const char *why) {
    if (dir >= 0)
      close(dir);
    *status = refuse(code, what, why);
    return -1;
  };
  auto startAtRoot = [&]() {
    if (dir >= 0)
      close(dir);
    std::strcpy(dirPath, "/");
    dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fstat(dir, &dirStat) != 0)
      return false;
    return true;
  };

  if (!startAtRoot())
    return fail(EXIT_FAILURE, "/", std::strerror(errno));
  if (othersMayReplaceEntries(dirStat))
    return fail(EXIT_FAILURE, "/", "writable by its group or others");
  if (const char *why = userMountedFileSystem(dir))
    return fail(EXIT_FAILURE, "/", why);
  std::snprintf(rest, sizeof rest, "%s", kScript);
  const char *cursor = rest;
  int links = 0;
  while (nextName(&cursor, name, sizeof name)) {
    if (std::strcmp(name, "..") == 0) {
      std::strcpy(path, dirPath);
      char *slash = std::strrchr(path, '/');
      slash[slash == path ? 1 : 0] = '\0';
    } else if (std::snprintf(path, sizeof path, "%s%s%s", dirPath, dirPath[1] ? "/" : "", name) >=
               static_cast<int>(sizeof path)) {
      return fail(EXIT_FAILURE, dirPath, std::strerror(ENAMETOOLONG));
    }
    int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      int error = errno;
      if (fd >= 0)
        close(fd);
      return fail(error == ENOENT || error == ENOTDIR ? kNotFound : EXIT_FAILURE, path,
                  std::strerror(error));
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t length = readlinkat(fd, "", target, sizeof target);
      close(fd);
      if (!rootAloneMayChange(dirStat))
        return fail(EXIT_FAILURE, path, "a symbolic link in a directory others can change");
      if (++links > 40 || length <= 0 || static_cast<size_t>(length) >= sizeof target)
        return fail(EXIT_FAILURE, path, "cannot follow the symbolic link");
      target[length] = '\0';
      char followed[PATH_MAX];
      if (std::snprintf(followed, sizeof followed, "%s/%s", target, cursor) >=
          static_cast<int>(sizeof followed))
        return fail(EXIT_FAILURE, path, std::strerror(ENAMETOOLONG));
      std::memcpy(rest, followed, sizeof rest);
      cursor = rest;
      if (target[0] == '/' && !startAtRoot())
        return fail(EXIT_FAILURE, "/", std::strerror(errno));
      continue;
    }
    if (moreNames(cursor)) {
      if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(kNotFound, path, std::strerror(ENOTDIR));
      }
      if (othersMayReplaceEntries(st)) {
        close(fd);
        return fail(EXIT_FAILURE, path, "writable by its group or others");
      }
      if (const char *why = userMountedFileSystem(fd)) {
        close(fd);
        return fail(EXIT_FAILURE, path, why);
      }
      close(dir);
      dir = fd;
      dirStat = st;
      std::memcpy(dirPath, path, sizeof dirPath);
      continue;
    }
    // The script. dash would read a directory as an empty script and succeed.
    close(fd);
    if (!S_ISREG(st.st_mode))
      return fail(kCannotRun, path, "not a regular file");
    // Opened again for reading, by the same name in the same checked directory:
    // whatever is there now is what gets checked below. Not following a link,
    // and not waiting on a pipe put there in between.
    int script = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (script < 0 || fstat(script, &st) != 0) {
      int error = errno;
      if (script >= 0)
        close(script);
      return fail(error == ENOENT ? kNotFound : EXIT_FAILURE, path, std::strerror(error));
    }
    const char *why = nullptr;
    int code = EXIT_FAILURE;
    if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
      code = kCannotRun;
    } else if (st.st_uid != 0) {
      why = "not owned by root";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = "writable by its group or others";
    } else if (st.st_nlink != 1) {
      why = "has more than one hard link";
    } else {
      why = userMountedFileSystem(script);
    }
    if (why) {
      close(script);
      return fail(code, path, why);
    }
    close(dir);
    return script;
  }
  return fail(EXIT_FAILURE, dirPath, std::strerror(EISDIR));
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

struct Limit {
  int resource;
  const char *what;
  rlim_t value; // soft and hard
  // False where the limit does not hold for root or has no effect, so that a
  // system that caps it below the value does not stop the script.
  bool holdsForRoot;
};

// Root's limits on Debian, whatever the caller set: a caller's lowered limit
// would otherwise make the root script fail half-way, and no root process may
// dump core into the caller's directory.
const Limit kLimits[] = {
    {RLIMIT_CORE, "core file size", 0, true},
    {RLIMIT_NOFILE, "open files", 1024, true},
    {RLIMIT_STACK, "stack size", 8 * 1024 * 1024, true},
    {RLIMIT_CPU, "CPU time", RLIM_INFINITY, true},
    {RLIMIT_FSIZE, "file size", RLIM_INFINITY, true},
    {RLIMIT_DATA, "data size", RLIM_INFINITY, true},
    {RLIMIT_AS, "address space", RLIM_INFINITY, true},
    {RLIMIT_SIGPENDING, "pending signals", RLIM_INFINITY, true},
    {RLIMIT_MSGQUEUE, "message queue size", RLIM_INFINITY, true},
    {RLIMIT_RTTIME, "real-time CPU time", RLIM_INFINITY, true},
    {RLIMIT_NPROC, "processes", RLIM_INFINITY, false},     // root's user is exempt
    {RLIMIT_MEMLOCK, "locked memory", RLIM_INFINITY, false}, // CAP_IPC_LOCK
    {RLIMIT_NICE, "nice priority", RLIM_INFINITY, false},    // CAP_SYS_NICE
    {RLIMIT_RTPRIO, "real-time priority", RLIM_INFINITY, false},
    {RLIMIT_RSS, "resident set", RLIM_INFINITY, false},
    {RLIMIT_LOCKS, "file locks", RLIM_INFINITY, false},
};

// The hard limits of process 1, as /proc/1/limits lists them, one line per
// resource in resource order; false when they cannot be read.
bool initHardLimits(rlim_t *hard, int count)
{
  std::FILE *file = std::fopen("/proc/1/limits", "re");
  if (!file)
    return false;
  char line[256];
  int resource = -1; // the first line is the heading
  while (std::fgets(line, sizeof line, file) && resource < count) {
    if (resource >= 0) {
      char soft[32], value[32];
      // Name, soft and hard limit in columns of 25 and 20 characters.
      if (std::strlen(line) < 26 || std::sscanf(line + 26, "%31s %31s", soft, value) != 2)
        break;
      hard[resource] = std::strcmp(value, "unlimited") == 0 ? RLIM_INFINITY
                                                            : std::strtoull(value, nullptr, 10);
    }
    ++resource;
  }
  std::fclose(file);
  return resource == count;
}

void describeLimit(char *text, size_t size, rlim_t value)
{
  if (value == RLIM_INFINITY)
    std::snprintf(text, size, "unlimited");
  else
    std::snprintf(text, size, "%llu", static_cast<unsigned long long>(value));
}

// Sets every limit to its fixed value. Root without CAP_SYS_RESOURCE (some
// containers) cannot raise a hard limit: a limit meant to be unlimited then
// goes as high as it may, provided the caller did not lower it below what the
// whole system has (the limit of process 1). Returns 0, or the exit status
// after saying why.
int resetLimits()
{
  rlim_t initHard[RLIM_NLIMITS];
  bool haveInit = false, triedInit = false;
  for (const Limit &limit : kLimits) {
    struct rlimit wanted = {limit.value, limit.value};
    if (setrlimit(limit.resource, &wanted) == 0)
      continue;
    int error = errno;
    struct rlimit current;
    getrlimit(limit.resource, &current);
    if (error == EPERM && limit.value == RLIM_INFINITY) {
      if (!triedInit) {
        haveInit = initHardLimits(initHard, RLIM_NLIMITS);
        triedInit = true;
      }
      bool systemCap = haveInit && current.rlim_max >= initHard[limit.resource];
      struct rlimit highest = {current.rlim_max, current.rlim_max};
      if ((!limit.holdsForRoot || systemCap) && setrlimit(limit.resource, &highest) == 0)
        continue;
    }
    char what[64], why[128], from[32], to[32];
    describeLimit(from, sizeof from, current.rlim_max);
    describeLimit(to, sizeof to, limit.value);
    std::snprintf(what, sizeof what, "the %s limit", limit.what);
    std::snprintf(why, sizeof why, "cannot raise it from %s to %s: %s", from, to,
                  std::strerror(error));
    return refuse(EXIT_FAILURE, what, why);
  }
  return 0;
}

// Default scheduling, nice 0, the default I/O priority and every CPU, whatever
// the caller's were: a recorder started at idle priority on one CPU drops
// frames. Returns 0, or the exit status after saying why.
int resetScheduling()
{
  struct sched_param param = {};
  if (sched_setscheduler(0, SCHED_OTHER, &param) != 0)
    return refuse(EXIT_FAILURE, "its scheduling policy", std::strerror(errno));
  if (setpriority(PRIO_PROCESS, 0, 0) != 0)
    return refuse(EXIT_FAILURE, "its nice value", std::strerror(errno));
  // ioprio_set(IOPRIO_WHO_PROCESS, this process, no class): I/O priority follows nice.
  if (syscall(SYS_ioprio_set, 1, 0, 0) != 0)
    return refuse(EXIT_FAILURE, "its I/O priority", std::strerror(errno));
  // The kernel keeps to the CPUs that exist and that the process's cpuset allows.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    CPU_SET(cpu, &all);
  if (sched_setaffinity(0, sizeof all, &all) != 0)
    return refuse(EXIT_FAILURE, "its CPU affinity", std::strerror(errno));
  return 0;
}

// An OOM score adjustment of 0, as a fresh root service has: the caller's
// (up to 1000, the first process to be killed) must not follow root's script.
// Returns 0, or the exit status after saying why.
int resetOomScore()
{
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && write(fd, "0", 1) == 1;
  const int error = errno;
  if (fd >= 0)
    close(fd);
  return done ? 0 : refuse(EXIT_FAILURE, "its OOM score adjustment", std::strerror(error));
}

// Appends TEXT to COMMAND (of SIZE) at *LENGTH, in single quotes when QUOTE, so
// that the shell reads back exactly the text: a test build's prefix may hold
// any character. False when it does not fit.
bool append(char *command, size_t size, size_t *length, const char *text, bool quote)
{
  auto put = [&](const char *s, size_t count) {
    if (*length + count >= size)
      return false;
    std::memcpy(command + *length, s, count);
    *length += count;
    command[*length] = '\0';
    return true;
  };
  if (!quote)
    return put(text, std::strlen(text));
  if (!put("'", 1))
    return false;
  for (const char *c = text; *c; ++c)
    if (!(*c == '\'' ? put("'\\''", 4) : put(c, 1)))
      return false;
  return put("'", 1);
}

// The descriptor on which the shell finds its script. The shell reads it as
// /proc/self/fd/3: its own descriptor, which nothing outside can exchange.
constexpr int kScriptDescriptor = 3;
// Put before the script's first line, so that the shell closes the descriptor
// as soon as it has opened its own: nothing the script starts inherits it.
// Nothing else changes, not even the script's line numbers.
const char kCloseDescriptor[] = "exec 3<&-; ";

// The command line for "/bin/sh": the interpreter reads the script as with `.`
// from its own descriptor kScriptDescriptor, with the script's path as $0 and
// no arguments. exec: a shell that forks even for its last command would, on
// Ctrl-C, end and so let the launcher end before a script that handles Ctrl-C.
bool buildCommand(char *command, size_t size)
{
  char source[64];
  std::snprintf(source, sizeof source, ". /proc/self/fd/%d", kScriptDescriptor);
  size_t length = 0;
  command[0] = '\0';
  return append(command, size, &length, "exec ", false) &&
         append(command, size, &length, kInterpreter, false) &&
         append(command, size, &length, " -c ", false) &&
         append(command, size, &length, source, true) &&
         append(command, size, &length, " ", false) &&
         append(command, size, &length, kScript, true);
}

// A copy of the checked script, behind kCloseDescriptor, in memory that only
// this process and its child hold: what the shell reads is what was checked,
// whatever happens to the file or to any other process afterwards. Returns the
// descriptor (close-on-exec), or -1 with *STATUS the exit status after saying why.
int copyScript(int script, int *status)
{
  const int copy = static_cast<int>(syscall(SYS_memfd_create, "script", MFD_CLOEXEC));
  if (copy < 0) {
    *status = refuse(EXIT_FAILURE, "a copy of the script in memory", std::strerror(errno));
    return -1;
  }
  auto writeAll = [copy](const char *data, size_t count) {
    while (count > 0) {
      const ssize_t written = write(copy, data, count);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      data += written;
      count -= static_cast<size_t>(written);
    }
    return true;
  };
  bool copied = writeAll(kCloseDescriptor, sizeof kCloseDescriptor - 1);
  char buffer[16384];
  for (off_t offset = 0; copied;) {
    const ssize_t got = pread(script, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    copied = writeAll(buffer, static_cast<size_t>(got));
    offset += got;
  }
  if (!copied) {
    *status = refuse(EXIT_FAILURE, kScript, std::strerror(errno));
    close(copy);
    return -1;
  }
  return copy;
}

// What a child reports through its pipe when it cannot start the shell.
struct StartFailure {
  int step; // 0: placing the script's descriptor, 1: running /bin/sh
  int error;
};

[[noreturn]] void childFails(int report, int step)
{
  StartFailure failure = {step, errno};
  ssize_t ignored = write(report, &failure, sizeof failure);
  (void)ignored;
  _exit(kNotFound);
}

// Stops this process as its child was stopped (Ctrl-Z, or a terminal read in
// the background), so that the caller's shell gets its terminal back as from
// any job; once continued, continues the child. The caller's own stop signals
// are ignored here: only the script stopping stops the launcher.
void stopWithChild(pid_t child, int number)
{
  if (number == SIGTSTP || number == SIGTTIN || number == SIGTTOU) {
    // The child's own stop, so that the caller's shell reports the same; it
    // stops here even where the caller blocked it.
    sigset_t only, mask;
    sigemptyset(&only);
    sigaddset(&only, number);
    signal(number, SIG_DFL);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, &mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    signal(number, SIG_IGN);
  } else {
    raise(SIGSTOP);
  }
  kill(child, SIGCONT);
}

// Runs the command through "/bin/sh" as system does and returns its exit
// status, 128 + the signal's number when a signal ended it. The system log
// gets its "running" line before the child starts.
int runCommand(int copy)
{
  char command[2 * PATH_MAX + 128];
  if (!buildCommand(command, sizeof command))
    return refuse(EXIT_FAILURE, "the command line", std::strerror(ENAMETOOLONG));
  char shellName[] = "sh";
  char dashC[] = "-c";
  char *argv[] = {shellName, dashC, command, nullptr};
  char *envp[] = {kPathVariable, nullptr};

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return refuse(EXIT_FAILURE, "a pipe", std::strerror(errno));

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

  logLine("running");
  const pid_t launcher = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Every signal as a fresh process has it: a signal the caller ignored or
    // blocked would otherwise stay so in root's script and all it starts
    // (blocked SIGTERM: a recorder that a service stop cannot end).
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int number = 1; number < NSIG; ++number)
      if (number != SIGKILL && number != SIGSTOP)
        sigaction(number, &byDefault, nullptr); // fails only for the C library's own
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(report[0]);
    // Gone with the launcher, whatever ends it (a cgroup's kill): no root
    // script runs on that nobody waits for and logs. Set, then checked, since
    // the launcher may have ended before.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher)
      _exit(EXIT_FAILURE);
    if (copy == kScriptDescriptor ? fcntl(copy, F_SETFD, 0) != 0
                                  : dup2(copy, kScriptDescriptor) != kScriptDescriptor)
      childFails(report[1], 0);
    execve("/bin/sh", argv, envp);
    childFails(report[1], 1);
  }
  int forkError = errno;
  close(report[1]);
  int status;
  if (pid < 0) {
    status = refuse(EXIT_FAILURE, "fork", std::strerror(forkError));
  } else {
    StartFailure failure;
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    int waitStatus;
    for (;;) {
      if (waitpid(pid, &waitStatus, WUNTRACED) < 0) {
        if (errno == EINTR)
          continue;
        waitStatus = W_EXITCODE(EXIT_FAILURE, 0); // cannot happen: the child is ours
        break;
      }
      if (!WIFSTOPPED(waitStatus))
        break;
      stopWithChild(pid, WSTOPSIG(waitStatus));
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
      status = failure.step == 0
                   ? refuse(EXIT_FAILURE, "the script's descriptor", std::strerror(failure.error))
                   : refuse(kNotFound, "/bin/sh", std::strerror(failure.error));
    } else {
      status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
      std::snprintf(outcome, sizeof outcome, "ran: exit status %d", status);
    }
  }
  close(report[0]);

  sigaction(SIGINT, &callerInt, nullptr);
  sigaction(SIGQUIT, &callerQuit, nullptr);
  sigprocmask(SIG_SETMASK, &callerMask, nullptr);
  return status;
}

// The caller's user id map, when it is not the identity of the system's own
// user namespace ("0 0 4294967295"), as one line in MAP. False where it is,
// or where the kernel has no user namespaces.
bool foreignUidMap(char *map, size_t size)
{
  std::FILE *file = std::fopen("/proc/self/uid_map", "re");
  if (!file)
    return false;
  unsigned long inside, outside, count;
  size_t length = 0;
  int lines = 0;
  bool identity = false;
  map[0] = '\0';
  while (std::fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    identity = ++lines == 1 && inside == 0 && outside == 0 && count == 4294967295ul;
    const int n = std::snprintf(map + length, size - length, "%s%lu %lu %lu", lines > 1 ? ", " : "",
                                inside, outside, count);
    if (n > 0 && length + static_cast<size_t>(n) < size)
      length += static_cast<size_t>(n);
  }
  std::fclose(file);
  return !(identity && lines == 1);
}

// Only the system's own user namespace maps every user id; one that an
// ordinary user makes maps a few, whatever the /proc it mounts says. Needs the
// right to set user ids, and leaves the file system user id at 0.
bool mapsEveryUserId()
{
  const uid_t highest = static_cast<uid_t>(-2);
  setfsuid(highest);
  return static_cast<uid_t>(setfsuid(0)) == highest;
}

// Root outside any user namespace, with real, effective and saved user id 0:
// returns 0, or the exit status after saying why.
int becomeRoot()
{
  char map[128];
  if (foreignUidMap(map, sizeof map)) {
    caller.namespaced = true;
    char why[192];
    std::snprintf(why, sizeof why, "not the system's own (uid_map %s)", map);
    return refuse(EXIT_FAILURE, "its user namespace", why);
  }
  if (setuid(0) != 0) {
    int error = errno;
    std::fprintf(stderr,
                 "%s: cannot become root (%s); it must be installed owned by root with the "
                 "set-user-id bit\n",
                 kName, std::strerror(error));
    std::snprintf(outcome, sizeof outcome, "refused: cannot become root: %s",
                  std::strerror(error));
    return EXIT_FAILURE;
  }
  // Without the right to set user ids, setuid(0) changes the effective one alone.
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || real != 0 || effective != 0 || saved != 0)
    return refuse(EXIT_FAILURE, "its user ids", "not root after setuid(0)");
  if (!mapsEveryUserId()) {
    caller.namespaced = true;
    return refuse(EXIT_FAILURE, "its user namespace",
                  "not the system's own (not every user id is mapped)");
  }
  return 0;
}

int launch()
{
  if (int status = becomeRoot())
    return status;
  // An ignored SIGCHLD, inherited from the caller, would make the command's
  // status impossible to collect.
  signal(SIGCHLD, SIG_DFL);
  // As sudo does: the caller may make the script's files more private, never
  // writable by others.
  umask(umask(0) | 022);
  if (!closeInheritedDescriptors())
    return refuse(EXIT_FAILURE, "the caller's descriptors", std::strerror(errno));
  if (int status = resetLimits())
    return status;
  if (int status = resetScheduling())
    return status;
  if (int status = resetOomScore())
    return status;
  int status;
  int script = openScript(&status);
  if (script < 0)
    return status;
  const int copy = copyScript(script, &status);
  close(script);
  if (copy < 0)
    return status;
  status = runCommand(copy);
  close(copy);
  return status;
}

// Nothing the caller carries in may end the launcher before its script: its
// interval timers are cancelled, and the signals that a timer, a terminal, a
// closed pipe or a limit would send are ignored here (the child gets each at
// its default). Before anything else, so that no timer fires in between.
void shieldFromTheCaller()
{
  const struct itimerval off = {};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
    setitimer(timer, &off, nullptr);
  for (int number : {SIGALRM, SIGVTALRM, SIGPROF, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE,
                     SIGXFSZ, SIGXCPU})
    signal(number, SIG_IGN);
}

} // namespace

int main()
{
  shieldFromTheCaller();
  // Nothing of the caller's environment is read (the time zone of the log's
  // time stamps included), nor passed on.
  clearenv();
  // Who asked, looked up before becoming root.
  caller.uid = getuid();
  const struct passwd *account = getpwuid(caller.uid);
  std::snprintf(caller.user, sizeof caller.user, "%s", account ? account->pw_name : "?");

  const int status = launch();
  logLine(outcome);
  return status;
}
