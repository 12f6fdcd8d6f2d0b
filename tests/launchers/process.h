// Runs a command without a shell, as the launchers' callers do, and hands back
// its exit status and what it printed.
#pragma once

#include "test_files.h" // readFile

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> environment{"LC_ALL=C", "TZ=UTC", "PATH=/usr/bin:/bin"};
  mode_t umask = 022;
  std::string input;                  // standard input, then end of file
  std::string markerFile;             // opened at each of markerDescriptors
  std::vector<int> markerDescriptors; // left open across exec
  bool ownProcessGroup = false;       // so that a signal can go to the whole group
  bool mayDumpCore = false;           // core limit 0 but raisable, else 0 for good
  bool errorToClosedPipe = false;     // standard error a pipe nobody reads any more
  double realTimer = 0;               // seconds on an ITIMER_REAL set just before exec, which keeps it
  // When set: run in a mount namespace of its own whose /dev holds the usual
  // devices and this socket (or another file) as /dev/log.
  std::string devLog;
};

class Process {
public:
  // Output goes to files in workDir, which must exist.
  Process(const ProcessOptions &options, const std::string &workDir);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // To the child's process group (ownProcessGroup), else to the child.
  void signal(int signalNumber);
  // The exit status, 128 + N after a death by signal N, or -1 when it is still
  // running after `seconds` (it is then killed).
  int wait(double seconds);
  std::string out() const;
  std::string err() const;

private:
  pid_t child = -1;
  bool group = false;
  bool reaped = false;
  int status = -1;
  std::string outPath, errPath;
};

struct Result {
  int status;
  std::string out, err;
};

// In a child process: a mount namespace of its own whose /dev holds the
// machine's usual devices and `log` as /dev/log, whether or not the machine has
// a log daemon. Ends the child, saying why, where that cannot be done.
void useDevLog(const std::string &log);

// Runs to its end (at most `seconds`).
Result runProcess(const ProcessOptions &options, const std::string &workDir, double seconds = 20);

