// zelvo-rec-video end to end with its real 8-second period: three rotations,
// the third through NULL, after which the camera is opened again.
#include "log_lines.h"
#include "recorder_run.h"
#include "recording_assertions.h"
#include "run_helpers.h"

#include <csignal>
#include <gtest/gtest.h>

static const char captureStart[] = "video/x-raw,format=YV12,width=640,height=480,framerate=25/1\n"
                                   "video/x-h264,stream-format=byte-stream,framerate=25/1\n"
                                   " MAIN si.buff 0 \n"
                                   " CREATEBIN si.buff 0 \n";

TEST(VideoRun, RealPeriodThirdRotationRestartsThroughNull)
{
  const auto start = std::chrono::steady_clock::now();
  RecorderRun::Options options;
  // The core's steps, and the state changes that show the camera opened.
  options.environment = {"GST_DEBUG=zelvo:5,GST_STATES:4", "GST_DEBUG_NO_COLOR=1"};
  RecorderRun run("zelvo-rec-video", options);
  sleepSeconds(1.5);
  run.type("p\n");
  ASSERT_TRUE(run.waitForOutput("EOS from element", 35, 3)) << run.out();
  const double thirdRotation = secondsSince(start);
  sleepSeconds(2.5);
  run.signal(SIGINT);
  const double lastFile = secondsSince(start) - thirdRotation;
  ASSERT_EQ(run.wait(15), 0) << run.err().substr(0, 4000);

  // "EOS message is got": the pipeline's own end-of-stream, optional after each
  // rotation and at the stop (see the C910 run).
  const std::string path = pathPattern("/home/www/scripts/", "", ".mkv");
  const std::string out = run.out();
  ASSERT_EQ(out.compare(0, sizeof captureStart - 1, captureStart), 0) << out;
  EXPECT_TRUE(matchesWhole(out.substr(sizeof captureStart - 1),
                           "P button pressed-----------------\n"
                           "(Timeout: EOS from element " +
                               path + "\n CREATEBIN si.buff 0 \n(EOS message is got)?){3}"
                                      "You ctrl-c-ed! Sending EoS\n(EOS message is got)?"))
      << out;
  const auto finished = capturesOf(out, "EOS from element (" + path + ")\n");
  ASSERT_EQ(finished.size(), 3u);

  const std::string log = run.err();
  EXPECT_EQ(capturesOf(log, ZELVO_LOG_RESTARTING "(READY|NULL)"), (std::vector<std::string>{"READY", "READY", "NULL"}));
  // The camera opens on its way from NULL to READY: at the start and after the third rotation.
  EXPECT_EQ(capturesOf(log, "<(v4l2src0)> notifying about state-changed NULL to READY").size(), 2u);

  const auto files = run.files("/home/www/scripts/");
  ASSERT_EQ(files.size(), 4u);
  for (size_t k = 0; k < finished.size(); k++)
    EXPECT_EQ(run.hostPath(finished[k]), files[k]);
  for (size_t k = 0; k < files.size(); k++) {
    // The last file is the one after the restart through NULL.
    EXPECT_TRUE(isCompleteRecording(files[k], Streams::VideoOnly));
    const Recording r = inspectRecording(files[k]);
    EXPECT_EQ(r.width, 640) << files[k];
    EXPECT_EQ(r.height, 480) << files[k];
    EXPECT_EQ(r.frameRateNum, 25) << files[k];
    EXPECT_EQ(r.frameRateDen, 1) << files[k];
    EXPECT_NEAR(r.seconds, k < 3 ? 8.0 : lastFile, 1.5) << files[k];
  }
}
