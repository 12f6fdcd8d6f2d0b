// Ctrl-C at moments spread over the rotation period of every recorder (the
// 2 s variants), so that stops fall in steady recording, just after a tick
// and during a swap: the run always ends with status 0 and leaves only
// complete files, the one being closed at the stop being the last.
#include "recorder_table.h"

#include <csignal>
#include <cstdio>
#include <glib.h>
#include <gtest/gtest.h>
#include <ostream>
#include <set>

struct StopAt {
  const Recorder *recorder;
  double seconds;    // after the start, or after the rotation notice
  int afterRotation; // 0: from the start; N: after the Nth "EOS from element"
};

static void PrintTo(const StopAt &at, std::ostream *os)
{
  *os << at.recorder->name << ", " << at.seconds << " s after "
      << (at.afterRotation > 0 ? "rotation " + std::to_string(at.afterRotation) : std::string("the start"));
}

class StopAnytime : public testing::TestWithParam<StopAt> {};

TEST_P(StopAnytime, EndsWithZeroAndOnlyCompleteFiles)
{
  const StopAt &at = GetParam();
  const Recorder &r = *at.recorder;
  RecorderRun run(r.name, rotatingWithLog());
  if (at.afterRotation > 0) {
    ASSERT_TRUE(run.waitForOutput("EOS from element", 20, at.afterRotation)) << run.out() << run.err();
  }
  sleepSeconds(at.seconds);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.out() << run.err();

  ASSERT_NO_FATAL_FAILURE(expectNoRotationAfterStop(run.out()));

  const auto files = expectAllComplete(run, r);
  for (const auto &path : finishedPaths(run.out()))
    EXPECT_TRUE(g_file_test(run.hostPath(path).c_str(), G_FILE_TEST_EXISTS)) << path << " is gone";
  expectOneFilePerBin(run, files.size());
  EXPECT_FALSE(files.empty());
}

static std::vector<StopAt> stopMoments()
{
  // Steps of 0.43 s fall on every phase of the 2 s period.
  std::vector<StopAt> moments;
  for (int k = 0; k < 12; k++)
    moments.push_back({&recorders[size_t(k) % recorders.size()], 1.0 + 0.43 * k, 0});
  // Right after a swap the new file has had no time to get a frame of every
  // branch.
  for (const Recorder &r : recorders) {
    moments.push_back({&r, 0, 1});
    moments.push_back({&r, 0.15, 2});
  }
  return moments;
}

INSTANTIATE_TEST_SUITE_P(Reliability, StopAnytime, testing::ValuesIn(stopMoments()),
                         [](const testing::TestParamInfo<StopAt> &info) {
                           std::string name = std::string(info.param.recorder->name + 10) + "_at_" +
                                              std::to_string(int(info.param.seconds * 100)) + "cs";
                           if (info.param.afterRotation > 0)
                             name += "_after_swap_" + std::to_string(info.param.afterRotation);
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });
