#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

[[noreturn]] static void childFail(const char *what)
{
  dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
  _exit(121);
}

void useDevLog(const std::string &log)
{
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    childFail("private mount namespace");
  const int machine = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (machine < 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    childFail("tmpfs on /dev");
  const std::string from = "/proc/self/fd/" + std::to_string(machine) + "/";
  for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts", "shm"}) {
    struct stat st;
    if (fstatat(machine, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
      continue;
    const std::string place = std::string("/dev/") + name;
    const int made = S_ISDIR(st.st_mode) ? mkdir(place.c_str(), 0755)
                                         : close(open(place.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (made != 0 || mount((from + name).c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      childFail(place.c_str());
  }
  for (const auto &[name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                     std::pair{"stdout", "/proc/self/fd/1"},
                                     std::pair{"stderr", "/proc/self/fd/2"}})
    if (symlink(target, (std::string("/dev/") + name).c_str()) != 0)
      childFail(name);
  close(machine);
  const int placeholder = open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (placeholder < 0 || close(placeholder) != 0 ||
      mount(log.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
    childFail("/dev/log");
}

static std::vector<char *> pointers(const std::vector<std::string> &strings)
{
  std::vector<char *> result;
  for (const std::string &s : strings)
    result.push_back(const_cast<char *>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

Process::Process(const ProcessOptions &options, const std::string &workDir)
{
  static int serial = 0;
  const std::string stem = workDir + "/process-" + std::to_string(++serial);
  outPath = stem + ".out";
  errPath = stem + ".err";
  const std::string inPath = stem + ".in";
  std::ofstream(inPath, std::ios::binary) << options.input;

  std::vector<char *> argv = pointers(options.argv);
  std::vector<char *> envp = pointers(options.environment);
  group = options.ownProcessGroup;
  child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    if (group)
      setpgid(0, 0);
    // A test that goes wrong must not leave core files about.
    const struct rlimit noCore = {0, options.mayDumpCore ? RLIM_INFINITY : 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0)
      childFail("setrlimit");
    if (!options.devLog.empty())
      useDevLog(options.devLog);
    const int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0)
      childFail("open");
    // Only what dup2 places survives exec: the originals are close-on-exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    int unread[2];
    if (options.errorToClosedPipe && (pipe(unread) != 0 || dup2(unread[1], 2) != 2 ||
                                      close(unread[0]) != 0 || close(unread[1]) != 0))
      childFail("a closed pipe");
    if (!options.markerFile.empty()) {
      const int marker = open(options.markerFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (marker < 0)
        childFail(options.markerFile.c_str());
      for (int fd : options.markerDescriptors)
        dup2(marker, fd);
    }
    umask(options.umask);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.realTimer > 0) {
      struct itimerval timer = {};
      timer.it_value.tv_sec = static_cast<time_t>(options.realTimer);
      timer.it_value.tv_usec = static_cast<suseconds_t>((options.realTimer - timer.it_value.tv_sec) * 1e6);
      if (setitimer(ITIMER_REAL, &timer, nullptr) != 0)
        childFail("setitimer");
    }
    execve(argv[0], argv.data(), envp.data());
    childFail(argv[0]);
  }
}

Process::~Process()
{
  if (!reaped)
    wait(0);
}

void Process::signal(int signalNumber)
{
  if (!reaped)
    kill(group ? -child : child, signalNumber);
}

int Process::wait(double seconds)
{
  if (reaped)
    return status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int waitStatus = 0;
  for (;;) {
    const pid_t done = waitpid(child, &waitStatus, WNOHANG);
    if (done == child)
      break;
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(group ? -child : child, SIGKILL);
      waitpid(child, &waitStatus, 0);
      reaped = true;
      status = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped = true;
  status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  return status;
}

std::string Process::out() const
{
  return readFile(outPath);
}
std::string Process::err() const
{
  return readFile(errPath);
}

Result runProcess(const ProcessOptions &options, const std::string &workDir, double seconds)
{
  Process process(options, workDir);
  const int status = process.wait(seconds);
  return {status, process.out(), process.err()};
}
