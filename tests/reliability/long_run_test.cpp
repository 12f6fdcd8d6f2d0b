// Twenty rotations in a row: every file complete, every name distinct and
// in order, and no descriptor or thread left behind by a rotation (a leak
// of one per rotation shows as seventeen here; the margins are wide).
#include "recorder_table.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>

class LongRun : public testing::TestWithParam<const char *> {};

TEST_P(LongRun, TwentyRotationsLeaveNothingBehind)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun run(r.name, rotatingWithLog());
  ASSERT_TRUE(run.waitForOutput("EOS from element", 30, 3)) << run.out() << run.err();
  sleepSeconds(0.5);
  const int descriptorsBefore = openDescriptors(run.pid());
  const int threadsBefore = threadCount(run.pid());
  ASSERT_GT(descriptorsBefore, 0);
  ASSERT_GT(threadsBefore, 0);

  ASSERT_TRUE(run.waitForOutput("EOS from element", 90, 20)) << run.out() << run.err();
  sleepSeconds(0.5);
  const int descriptorsAfter = openDescriptors(run.pid());
  const int threadsAfter = threadCount(run.pid());
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();

  EXPECT_LE(descriptorsAfter, descriptorsBefore + 3) << "descriptors after 3 and 20 rotations";
  EXPECT_LE(threadsAfter, threadsBefore + 3) << "threads after 3 and 20 rotations";

  const auto finished = finishedPaths(run.out());
  EXPECT_GE(finished.size(), 20u);
  EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()).size(), finished.size());
  const auto files = expectAllComplete(run, r);
  ASSERT_GE(files.size(), finished.size());
  for (size_t k = 0; k < finished.size(); k++)
    EXPECT_EQ(run.hostPath(finished[k]), files[k]) << "files in the order they were finished";
}

INSTANTIATE_TEST_SUITE_P(Reliability, LongRun, testing::Values("zelvo-rec-av-c910-2", "zelvo-rec-video"),
                         programCaseName);
