// Runs a recorder the way a user does, on the stand-in camera box, and hands
// back what it printed and what it wrote.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class RecorderRun {
public:
  enum class Input { Pipe, DevNull, Closed };
  struct Options {
    bool fastRotation = false;            // the test variant with a short period
    bool busterEncoders = false;          // that variant as buster's build has it: omxh264enc alone
    std::vector<std::string> environment; // extra NAME=VALUE, e.g. stand-in faults
    bool makeOutputDirectories = true;    // the install makes them on the box
    Input input = Input::Pipe;
    bool outputClosed = false;            // standard output a pipe nobody reads
    std::string withoutPlugins;           // plug-ins the stand-in box leaves out
    // Runs before the recorder starts, with the host directory of the prefix.
    std::function<void(const std::string &root)> beforeStart;
  };

  // Starts the program on the stand-in camera box, in a private mount
  // namespace where the build's prefix is an empty directory of this run's
  // own: runs in parallel never meet.
  explicit RecorderRun(const std::string &program, const Options &options);
  explicit RecorderRun(const std::string &program) : RecorderRun(program, Options()) {}
  ~RecorderRun();
  RecorderRun(const RecorderRun &) = delete;
  RecorderRun &operator=(const RecorderRun &) = delete;

  void type(const std::string &bytes);
  void closeInput();
  void signal(int signalNumber);
  // True once standard output holds `text` (count times), false after `seconds`.
  bool waitForOutput(const std::string &text, double seconds, int count = 1);
  // The same for standard error, where the debug log goes.
  bool waitForLog(const std::string &text, double seconds, int count = 1);
  // The exit status, 128 + N for a death by signal N, or -1 if the run is
  // still going after `seconds` (it is then killed).
  int wait(double seconds);

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return child; }
  // Where a path the recorder printed lies for this test.
  std::string hostPath(const std::string &recorderPath) const;
  // The files in an output directory such as "/home/pi/camera/video/", sorted.
  std::vector<std::string> files(const std::string &directory) const;
  // The host directory standing for the build's prefix.
  const std::string &root() const { return rootDir; }

private:
  std::string runDir, rootDir;
  pid_t child = -1;
  int inputFd = -1;
  int status = -1;
  bool reaped = false;
};

// The H.264 encoder the test build's recorders take on the stand-in camera box.
inline constexpr char standinBoxEncoder[] = "v4l2h264enc";

// How many times `needle` occurs in `haystack`.
int countOf(const std::string &haystack, const std::string &needle);

void sleepSeconds(double seconds);
// CPU time (user and system) that a running process's main thread has used so
// far: the thread of the main loop, where a busy watch would spin, apart from
// the streaming threads whose share depends on the machine.
double mainThreadCpuSeconds(pid_t pid);
