// The recorders as the end-to-end tests see them (the rows come from
// recorders.cmake), and what the tests read of a running recorder.
#pragma once

#include "recorder_run.h"
#include "recording_assertions.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct Recorder {
  const char *name;
  const char *outputDirectory; // under the prefix
  Streams streams;
  const char *keyNotice;
  bool usesCamera, usesMicrophone;
  const char *filePrefix, *extension; // of its file names, around the date
};

extern const std::vector<Recorder> recorders;
// Every recorder's name, for the cases each recorder runs.
std::vector<const char *> recorderNames();
// Test-name part for a case parameterised by a program's name:
// "zelvo-rec-av-c910-2" gives "av_c910_2".
std::string programCaseName(const testing::TestParamInfo<const char *> &info);
const Recorder &recorder(const std::string &name);

// Options of a run with the 2 s rotation and the core's debug log on
// standard error.
RecorderRun::Options rotatingWithLog(std::vector<std::string> environment = {});

// What /proc says of a running process (mainThreadCpuSeconds is in recorder_run.h).
int openDescriptors(pid_t pid);
int threadCount(pid_t pid);
long residentKiB(pid_t pid);

// Every file the run left in its output directory is a complete recording;
// none is empty. Returns the files.
std::vector<std::string> expectAllComplete(const RecorderRun &run, const Recorder &r);

// The paths printed in "EOS from element PATH" notices, in order.
std::vector<std::string> finishedPaths(const std::string &out);

// The stop notice came, and no rotation after it: the file being closed was
// the last. Asserts: call it through ASSERT_NO_FATAL_FAILURE.
void expectNoRotationAfterStop(const std::string &out);

// Every finished path distinct, one recording bin per rotation and the last
// (as the debug log names them), and one of the `files` per bin but for a
// last bin that got no frame and was removed, as the log says.
void expectOneFilePerBin(const RecorderRun &run, size_t files);
