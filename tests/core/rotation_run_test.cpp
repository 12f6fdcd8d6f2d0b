// Segment rotation end to end, with the 2-second variant of zelvo-rec-av-c270:
// every period a file is finished and recording goes on in a new one, and a
// stop at any moment of a rotation leaves only complete files.
#include "log_lines.h"
#include "recorder_table.h"

#include <chrono>
#include <csignal>
#include <glib.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

static const char program[] = "zelvo-rec-av-c270";
static const char videoDir[] = "/home/pi/camera/video/";

TEST(Rotation, OneCompleteFilePerPeriod)
{
  RecorderRun run(program, rotatingWithLog());
  ASSERT_TRUE(run.waitForOutput("EOS from element", 15, 3)) << run.out() << run.err();
  sleepSeconds(1); // the last file gets pictures of its own
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();

  // Each tick's notice and the rotation's notice share a line, naming the
  // file just finished, which is on disk; the pipeline's own end-of-stream
  // notice may come in between.
  const std::string out = run.out();
  const std::regex rotation(" timeout_cb: EOS from element (\\S+\\.mkv)\n");
  std::vector<std::string> finished;
  for (std::sregex_iterator m(out.begin(), out.end(), rotation), end; m != end; ++m)
    finished.push_back((*m)[1]);
  ASSERT_GE(finished.size(), 3u) << out;
  for (const auto &path : finished)
    EXPECT_TRUE(g_file_test(run.hostPath(path).c_str(), G_FILE_TEST_EXISTS)) << path;
  EXPECT_NE(out.find("You ctrl-c-ed! Sending EoS\n"), std::string::npos);

  const auto files = run.files(videoDir);
  ASSERT_EQ(files.size(), finished.size() + 1) << "one file per rotation and the last one";
  for (size_t k = 0; k < finished.size(); k++)
    EXPECT_EQ(run.hostPath(finished[k]), files[k]) << "finished in the order of their names";
  for (const auto &file : files)
    EXPECT_TRUE(isCompleteRecording(file, Streams::VideoAndAudio));

  // Bins are numbered from deneme0.mkv, one per file.
  for (size_t k = 0; k < files.size(); k++) {
    const std::string bin = "<deneme" + std::to_string(k) + ".mkv> " ZELVO_LOG_NEW_BIN;
    EXPECT_NE(run.err().find(bin), std::string::npos) << bin;
  }
}

// A hung microphone must not hold the camera's pictures back: its branch is
// ended from the main thread and every rotation still finishes its file.
TEST(Rotation, StalledMicrophoneStillRotates)
{
  RecorderRun run(program, rotatingWithLog({"ZELVO_STANDIN_MIC=stall-after=0.5"}));
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 2)) << run.out() << run.err();
  // Ctrl-C while the microphone is stalled still ends the run.
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  // Two finished by rotations; the last one too, unless the stop came before
  // its first frame, when it is removed.
  EXPECT_GE(expectAllComplete(run, recorder(program)).size(), 2u);
}

// The moments of a rotation at which a stop may fall. Stalled stand-ins make
// the short moments last: with both devices stalled no frame comes to end the
// file at (armed); with the encoder wedged the end-of-stream sent into the
// sources never comes through, and the file stays open until the main thread
// ends the branch (draining).
struct StopMoment {
  const char *name;
  std::vector<std::string> environment;
  const char *waitFor; // in standard output (or the debug log when it starts with "log:")
  double delay;
};

class StopDuringRotation : public testing::TestWithParam<StopMoment> {};

TEST_P(StopDuringRotation, LastFileIsTheOneBeingClosed)
{
  const StopMoment &m = GetParam();
  RecorderRun run(program, rotatingWithLog(m.environment));
  const std::string marker = m.waitFor;
  if (marker.rfind("log:", 0) == 0) {
    ASSERT_TRUE(run.waitForLog(marker.substr(4), 15)) << run.err();
  } else {
    ASSERT_TRUE(run.waitForOutput(marker, 15)) << run.out() << run.err();
  }
  sleepSeconds(m.delay);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.out() << run.err();
  ASSERT_NO_FATAL_FAILURE(expectNoRotationAfterStop(run.out()));
  // Every file holds both streams, the last one too: a stop right after a
  // swap waits for the new file's first picture.
  EXPECT_GE(expectAllComplete(run, recorder(program)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, StopDuringRotation,
    testing::Values(
        StopMoment{"RightAfterTick", {}, " timeout_cb: ", 0},
        StopMoment{"Armed", {"ZELVO_STANDIN_CAMERA=stall-after=1", "ZELVO_STANDIN_MIC=stall-after=1"},
                   "log:" ZELVO_LOG_TICK, 0.5},
        StopMoment{"Draining", {"ZELVO_STANDIN_ENCODER=hang-after=1"}, "log:" ZELVO_LOG_SOURCE_ENDED, 0},
        StopMoment{"DrainingLate", {"ZELVO_STANDIN_ENCODER=hang-after=1"}, "log:" ZELVO_LOG_SOURCE_ENDED, 2},
        StopMoment{"JustAfterSwap", {}, "EOS from element", 0},
        StopMoment{"100msAfterSwap", {}, "EOS from element", 0.1},
        StopMoment{"200msAfterSwap", {}, "EOS from element", 0.2},
        StopMoment{"300msAfterSwap", {}, "EOS from element", 0.3}),
    [](const testing::TestParamInfo<StopMoment> &info) { return std::string(info.param.name); });

// A camera that gives nothing more: no frame comes to end the file at, so
// the main thread ends its stream and its branch; every rotation still
// finishes its file, sound and the pictures it got.
TEST(Rotation, StalledCameraStillRotates)
{
  RecorderRun run(program, rotatingWithLog({"ZELVO_STANDIN_CAMERA=stall-after=0.8"}));
  ASSERT_TRUE(run.waitForOutput("EOS from element", 25, 2)) << run.out() << run.err();
  EXPECT_GE(countOf(run.err(), "no frame since the tick: " ZELVO_LOG_SOURCE_ENDED), 2) << run.err();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  EXPECT_GE(expectAllComplete(run, recorder(program)).size(), 2u);
}

// A stop during a rotation whose devices deliver nothing at all still ends,
// and the file is finished.
TEST(Rotation, StopWithBothDevicesStalledEnds)
{
  RecorderRun run(program, rotatingWithLog({"ZELVO_STANDIN_CAMERA=stall-after=1", "ZELVO_STANDIN_MIC=stall-after=1"}));
  sleepSeconds(1.5);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  EXPECT_GE(expectAllComplete(run, recorder(program)).size(), 1u);
}
