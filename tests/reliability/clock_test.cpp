// The wall clock misbehaving, through libfaketime (the monotonic clock that
// drives the timers stays true): every file named in one and the same
// second, and the clock stepped back an hour mid-run, as a Pi without a
// real-time clock does when it learns the time. No file is ever replaced:
// every recording, and a file of an earlier run at a name that comes round
// again, stays as it was.
#include "recorder_table.h"
#include "test_files.h"

#include <csignal>
#include <fstream>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <set>

#ifndef ZELVO_FAKETIME_LIBRARY
#error "ZELVO_FAKETIME_LIBRARY must name libfaketime"
#endif

static const char earlierText[] = "a recording of an earlier run\n";

// The clock libfaketime shows is read from `clockFile` at every call.
static RecorderRun::Options withClockFrom(const std::string &clockFile)
{
  return rotatingWithLog({"LD_PRELOAD=" ZELVO_FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE=" + clockFile,
                          "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1"});
}

static std::string pathAt(const Recorder &r, const char *stamp)
{
  return std::string(r.outputDirectory) + r.filePrefix + stamp + r.extension;
}

struct ClockFile {
  std::string path;
  ClockFile()
  {
    gchar *name = nullptr;
    const int fd = g_file_open_tmp("zelvo-clock-XXXXXX", &name, nullptr);
    close(fd);
    path = name;
    g_free(name);
  }
  ~ClockFile() { g_unlink(path.c_str()); }
  void set(const std::string &faketime) const { std::ofstream(path) << faketime << "\n"; }
};

// What both cases check at the end: the earlier file as it was, every file
// of the run complete and one per bin, every finished path distinct.
static void expectNothingReplaced(const RecorderRun &run, const Recorder &r, const std::string &earlier)
{
  EXPECT_EQ(readFile(run.root() + earlier), earlierText) << earlier << " was replaced";
  std::vector<std::string> files;
  for (const auto &file : run.files(r.outputDirectory))
    if (file != run.root() + earlier)
      files.push_back(file);
  for (const auto &file : files)
    EXPECT_TRUE(isCompleteRecording(file, r.streams));
  expectOneFilePerBin(run, files.size());
}

class Clock : public testing::TestWithParam<const char *> {};

TEST_P(Clock, EveryFileInTheSameSecond)
{
  const Recorder &r = recorder(GetParam());
  ClockFile clock;
  clock.set("2026-03-01 10:00:00"); // frozen
  const std::string earlier = pathAt(r, "2026-03-01_10-00-00");
  RecorderRun::Options options = withClockFrom(clock.path);
  options.beforeStart = [&](const std::string &root) { std::ofstream(root + earlier) << earlierText; };
  RecorderRun run(r.name, options);
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 3)) << run.out() << run.err();
  sleepSeconds(1); // a stop right at a swap is the business of other tests
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();

  expectNothingReplaced(run, r, earlier);
  const std::string stem = earlier.substr(0, earlier.size() - 4);
  for (const auto &path : finishedPaths(run.out()))
    EXPECT_EQ(run.hostPath(path).rfind(run.root() + stem + "_", 0), 0u) << path << " is not a suffixed name";
}

TEST_P(Clock, SteppedBackAnHourMidRun)
{
  const Recorder &r = recorder(GetParam());
  ClockFile clock;
  clock.set("@2026-03-01 11:00:00"); // running from 11:00
  const std::string earlier = pathAt(r, "2026-03-01_10-00-00");
  RecorderRun::Options options = withClockFrom(clock.path);
  options.beforeStart = [&](const std::string &root) { std::ofstream(root + earlier) << earlierText; };
  RecorderRun run(r.name, options);
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 2)) << run.out() << run.err();
  // Back an hour, and held there, so that every later name is taken.
  clock.set("2026-03-01 10:00:00");
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 5)) << run.out() << run.err();
  sleepSeconds(1);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();

  expectNothingReplaced(run, r, earlier);
  EXPECT_NE(run.out().find("2026-03-01_11-00-00"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("2026-03-01_10-00-00_2"), std::string::npos) << run.out();
}

INSTANTIATE_TEST_SUITE_P(Reliability, Clock,
                         testing::ValuesIn(recorderNames()), programCaseName);
