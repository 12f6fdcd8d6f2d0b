/*
 * Turns the rows of recorderRows into the table that tests look recorders up in, and holds checks
 * shared between tests. Some functions read a live process through /proc and give -1 when the
 * figure is not to be had. The expect functions compare a run's printed notices, its debug log and
 * its files with each other. They report through GoogleTest, so they belong inside a running test.
 */
#include "recorder_table.h"

#include "log_lines.h"
#include "recorder_list.h"

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static std::vector<Recorder> fromRows()
{
  std::vector<Recorder> table;
  for (const RecorderRow &row : recorderRows) {
    // The microphone is tested first, so a row without one counts as VideoOnly whatever it says of
    // the camera.
    const Streams streams = !row.usesMicrophone ? Streams::VideoOnly
                            : !row.usesCamera   ? Streams::AudioOnly
                                                : Streams::VideoAndAudio;
    table.push_back({row.name, row.outputDirectory, streams, row.keyNotice, row.usesCamera, row.usesMicrophone,
                     row.filePrefix, row.extension});
  }
  return table;
}

const std::vector<Recorder> recorders = fromRows();

// Reads the rows and not recorders, so the result does not depend on that vector having been built
// yet.
std::vector<const char *> recorderNames()
{
  std::vector<const char *> names;
  for (const RecorderRow &row : recorderRows)
    names.push_back(row.name);
  return names;
}

std::string programCaseName(const testing::TestParamInfo<const char *> &info)
{
  // Skips the common prefix, which each name must have. GoogleTest takes no dashes in case names,
  // so "zelvo-rec-a-b" becomes "a_b".
  std::string name = info.param + strlen("zelvo-rec-");
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

const Recorder &recorder(const std::string &name)
{
  for (const Recorder &r : recorders)
    if (name == r.name)
      return r;
  throw std::invalid_argument("no recorder " + name);
}

RecorderRun::Options rotatingWithLog(std::vector<std::string> environment)
{
  RecorderRun::Options options;
  options.fastRotation = true;
  options.environment = std::move(environment);
  // Added last, so these win over the same names from the caller. Colour codes would break up the
  // text that tests search the log for.
  options.environment.push_back("GST_DEBUG=zelvo:5");
  options.environment.push_back("GST_DEBUG_NO_COLOR=1");
  return options;
}

int openDescriptors(pid_t pid)
{
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr)
    return -1;
  int count = 0;
  // Leaves out "." and "..". For the caller's own pid the count includes the descriptor opendir
  // holds.
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      count++;
  closedir(dir);
  return count;
}

static long statusField(pid_t pid, const std::string &name)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The colon is part of the match, so a longer field name does not fit. stol skips the blanks and
  // stops at the unit: "VmRSS: 2048 kB" gives 2048.
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

int threadCount(pid_t pid)
{
  return int(statusField(pid, "Threads"));
}

long residentKiB(pid_t pid)
{
  return statusField(pid, "VmRSS");
}

std::vector<std::string> expectAllComplete(const RecorderRun &run, const Recorder &r)
{
  const auto files = run.files(r.outputDirectory);
  // With no files nothing is checked, so the caller must look at the size of the returned list.
  for (const auto &file : files) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_GT(st.st_size, 0) << file << " is empty";
    EXPECT_TRUE(isCompleteRecording(file, r.streams));
  }
  return files;
}

std::vector<std::string> finishedPaths(const std::string &out)
{
  // The newline is required, so a path still being written is not taken.
  static const std::regex notice("EOS from element (\\S+)\n");
  std::vector<std::string> paths;
  for (std::sregex_iterator m(out.begin(), out.end(), notice), end; m != end; ++m)
    paths.push_back((*m)[1]);
  return paths;
}

void expectNoRotationAfterStop(const std::string &out)
{
  const size_t stop = out.find("You ctrl-c-ed! Sending EoS\n");
  // Must end the function: a search from npos finds nothing, and the next check would pass without
  // meaning.
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_EQ(out.find("EOS from element", stop), std::string::npos) << "a rotation after the stop:\n" << out;
}

void expectOneFilePerBin(const RecorderRun &run, size_t files)
{
  const auto finished = finishedPaths(run.out());
  EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()).size(), finished.size())
      << "a path finished twice:\n" << run.out();
  const size_t bins = size_t(countOf(run.err(), ZELVO_LOG_NEW_BIN));
  const size_t removed = size_t(countOf(run.err(), ZELVO_LOG_NO_FRAME));
  // One bin may lack a notice, the one open at the stop: 3 notices go with 4 bins. If one of those
  // bins was removed for want of a frame, 3 files must remain.
  EXPECT_EQ(bins, finished.size() + 1) << run.out();
  EXPECT_EQ(files + removed, bins) << run.err();
}
