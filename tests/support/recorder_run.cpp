/*
 * Starts a recorder in a child process whose view of ZELVO_PREFIX is a temporary directory, then
 * lets the test drive and watch it. The constructor prepares the directories, forks, and in the
 * child sets up mounts, standard streams and environment before exec. Output goes to files in the
 * run directory, which the wait functions read again and again until a text appears. Input goes
 * through a pipe held by the parent. wait reaps the child and stores its status; the destructor
 * kills a child not yet reaped, then removes the directory.
 */
#include "recorder_run.h"

#include "recorder_list.h"
#include "test_files.h"
#include "zelvo_config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if !defined(ZELVO_TEST_BUILD_DIR) || !defined(ZELVO_TEST_SOURCE_DIR)
#error "ZELVO_TEST_BUILD_DIR and ZELVO_TEST_SOURCE_DIR must name the build and source directories"
#endif

int countOf(const std::string &haystack, const std::string &needle)
{
  int count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
  // search would never move on.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
    count++;
  return count;
}

[[noreturn]] static void childFail(const char *what)
{
  dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
  // _exit skips the exit handlers and unwritten stdio buffers that the fork copied from the test
  // process. The test sees 121 as the exit status.
  _exit(121);
}

RecorderRun::RecorderRun(const std::string &program, const Options &options)
{
  gchar *dir = g_dir_make_tmp("zelvo-run-XXXXXX", nullptr);
  if (dir == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  runDir = dir;
  g_free(dir);
  rootDir = runDir + "/root";
  g_mkdir_with_parents(rootDir.c_str(), 0755);
  if (options.makeOutputDirectories) {
    for (const char *sub : outputDirectories)
      g_mkdir_with_parents((rootDir + sub).c_str(), 0755);
  }
  // The mount point must exist before the child can bind onto it.
  g_mkdir_with_parents(ZELVO_PREFIX, 0755);
  // Called after the output directories are made and before the fork, so it can still add to them
  // or change them.
  if (options.beforeStart)
    options.beforeStart(rootDir);

  // busterEncoders wins over fastRotation: with both set, the program comes from /omx/fast/bin/.
  const std::string binary =
      std::string(ZELVO_TEST_BUILD_DIR) +
      (options.busterEncoders ? "/omx/fast/bin/" : options.fastRotation ? "/fast/bin/" : "/bin/") + program;
  const std::string outPath = runDir + "/stdout", errPath = runDir + "/stderr";

  const std::string withStandins = std::string(ZELVO_TEST_SOURCE_DIR) + "/scripts/with-standins";

  int pipeFds[2] = {-1, -1}, outputFds[2] = {-1, -1};
  // Without close-on-exec the recorder would inherit the write end of its own input pipe and never
  // see end of file after closeInput. The copies made by dup2 do not carry the flag, so they
  // survive the exec.
  if (options.input == Input::Pipe && pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.outputClosed && pipe2(outputFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    // Own process group, so that a terminal's Ctrl-C to the test reaches only the test.
    setpgid(0, 0);
    if (unshare(CLONE_NEWNS) != 0)
      childFail("unshare (the end-to-end tests need root)");
    // A new namespace can still share mount events with the host, so this must come before the
    // bind mount to keep it from showing there.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      childFail("mount private");
    if (mount(rootDir.c_str(), ZELVO_PREFIX, nullptr, MS_BIND, nullptr) != 0)
      childFail("bind mount");
    switch (options.input) {
    case Input::Pipe:
      dup2(pipeFds[0], 0);
      break;
    case Input::DevNull:
      dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
      break;
    case Input::Closed:
      close(0);
      break;
    }
    // The child drops its read end here and the parent drops the other below, so a write to
    // standard output meets a pipe without a reader.
    if (options.outputClosed) {
      close(outputFds[0]);
      dup2(outputFds[1], 1);
    } else {
      dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
    }
    dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    // A recorder under test talks to no service manager that runs the tests.
    for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
      unsetenv(name);
    // Set after TZ and LC_ALL, so a test can override them. putenv keeps the pointer it is given,
    // hence the copy.
    for (const std::string &assignment : options.environment)
      putenv(strdup(assignment.c_str()));
    if (!options.withoutPlugins.empty())
      setenv("ZELVO_STANDINS_WITHOUT", options.withoutPlugins.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    // with-standins ends by exec'ing the recorder, which keeps this pid.
    execl(withStandins.c_str(), withStandins.c_str(), ZELVO_TEST_BUILD_DIR, binary.c_str(),
          static_cast<char *>(nullptr));
    // Reached only when execl failed, with errno still telling why.
    childFail(withStandins.c_str());
  }
  // While the parent held a read end, the recorder's writes would go into the pipe buffer and
  // succeed.
  if (options.outputClosed) {
    close(outputFds[0]);
    close(outputFds[1]);
  }
  if (options.input == Input::Pipe) {
    close(pipeFds[0]);
    inputFd = pipeFds[1];
  }
}

RecorderRun::~RecorderRun()
{
  // The child must be gone before its directory is removed, or it could still write there. Once
  // reaped, its pid may belong to another process and must not be killed.
  if (!reaped && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (inputFd >= 0)
    close(inputFd);
  if (getenv("ZELVO_TEST_KEEP") == nullptr) {
    if (!removeTree(runDir))
      fprintf(stderr, "could not remove %s\n", runDir.c_str());
  } else {
    fprintf(stderr, "kept %s\n", runDir.c_str());
  }
}

// Ignoring SIGPIPE turns a write to an ended recorder into an exception instead of the death of
// the test. The setting stays for the whole process and would pass through exec, which is why the
// child restores the default.
void RecorderRun::type(const std::string &bytes)
{
  ::signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes: if 4 of 10 go through, the next round starts at
    // byte 4.
    const ssize_t n = write(inputFd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      throw std::runtime_error("cannot write to the recorder's standard input");
    done += size_t(n);
  }
}

void RecorderRun::closeInput()
{
  if (inputFd >= 0)
    close(inputFd);
  // Marks the pipe as closed, so that a second call or the destructor does not close a reused
  // descriptor number.
  inputFd = -1;
}

void RecorderRun::signal(int signalNumber)
{
  // Reaches the recorder's process alone, not its process group.
  kill(child, signalNumber);
}

static bool waitFor(const std::function<std::string()> &read, const std::string &text, double seconds, int count)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Counts from the start of the output, not from the last call: waiting for a second occurrence
    // takes a count of 2.
    if (countOf(read(), text) >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches text that came during the final sleep, and gives a wait of 0 seconds its
  // single check.
  return countOf(read(), text) >= count;
}

bool RecorderRun::waitForOutput(const std::string &text, double seconds, int count)
{
  return waitFor([this] { return out(); }, text, seconds, count);
}

bool RecorderRun::waitForLog(const std::string &text, double seconds, int count)
{
  return waitFor([this] { return err(); }, text, seconds, count);
}

void sleepSeconds(double seconds)
{
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double mainThreadCpuSeconds(pid_t pid)
{
  // The main thread's task has the process's own id.
  const std::string id = std::to_string(pid);
  std::ifstream stat("/proc/" + id + "/task/" + id + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may itself hold blanks and brackets, so the last bracket ends it. In "7 (a b)
  // S 1" the text two places on starts at "S", which is field 3.
  const size_t close = line.rfind(')');
  if (close == std::string::npos)
    return -1;
  // Fields after the command name, counted from 3 as in proc(5): utime is 14, stime 15.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && fields >> field; k++) {
    if (k == 14)
      utime = std::stoull(field);
    if (k == 15)
      stime = std::stoull(field);
  }
  // Clock ticks to seconds: 150 + 50 ticks at 100 a second make 2.0.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int RecorderRun::wait(double seconds)
{
  // A child can be reaped only once, so later calls return the stored status.
  if (reaped)
    return status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int raw = 0;
  while (true) {
    const pid_t done = waitpid(child, &raw, WNOHANG);
    if (done == child)
      break;
    // Checked after waitpid, so even a wait of 0 seconds notices a recorder that has already
    // ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &raw, 0);
      reaped = true;
      return status = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped = true;
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status;
}

std::string RecorderRun::out() const
{
  return readFile(runDir + "/stdout");
}

std::string RecorderRun::err() const
{
  return readFile(runDir + "/stderr");
}

std::string RecorderRun::hostPath(const std::string &recorderPath) const
{
  const std::string prefix = ZELVO_PREFIX;
  // A path outside the prefix comes back unchanged.
  if (recorderPath.compare(0, prefix.size(), prefix) != 0)
    return recorderPath;
  return rootDir + recorderPath.substr(prefix.size());
}

std::vector<std::string> RecorderRun::files(const std::string &directory) const
{
  std::vector<std::string> found;
  const std::string hostDir = rootDir + directory;
  GDir *dir = g_dir_open(hostDir.c_str(), 0, nullptr);
  // A missing directory looks the same as an empty one.
  if (dir == nullptr)
    return found;
  while (const gchar *name = g_dir_read_name(dir))
    found.push_back(hostDir + (hostDir.back() == '/' ? "" : "/") + name);
  g_dir_close(dir);
  // Directory entries come in no fixed order, so sorting keeps results repeatable.
  std::sort(found.begin(), found.end());
  return found;
}
