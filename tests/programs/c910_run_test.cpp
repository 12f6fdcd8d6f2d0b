// zelvo-rec-av-c910-2 end to end with its real 10-second period: two
// rotations, then Ctrl-C; one complete file per period.
#include "recorder_run.h"
#include "recording_assertions.h"
#include "run_helpers.h"

#include <csignal>
#include <gtest/gtest.h>

TEST(C910Run, RealPeriodRotatesIntoCompleteTenSecondFiles)
{
  const auto start = std::chrono::steady_clock::now();
  RecorderRun run("zelvo-rec-av-c910-2");
  ASSERT_TRUE(run.waitForOutput("EOS from element", 30, 2)) << run.out() << run.err();
  const double secondRotation = secondsSince(start);
  sleepSeconds(3);
  run.signal(SIGINT);
  const double lastFile = secondsSince(start) - secondRotation;
  ASSERT_EQ(run.wait(15), 0) << run.err();

  // The pipeline's own end-of-stream, posted after the bin's forwarded one,
  // may be handled after a rotation or at the stop, or not before the loop
  // quits: "EOS message is got" is optional at each of those places.
  const std::string path = pathPattern("/home/pi/camera/video/", "gstreamer-av-", ".mkv");
  const std::string out = run.out();
  EXPECT_TRUE(matchesWhole(out, "( timeout_cb: EOS from element " + path + "\n(EOS message is got)?){2}"
                                "You ctrl-c-ed! Sending EoS\n(EOS message is got)?"))
      << out;
  const auto finished = capturesOf(out, "EOS from element (" + path + ")\n");
  ASSERT_EQ(finished.size(), 2u) << out;

  const auto files = run.files("/home/pi/camera/video/");
  ASSERT_EQ(files.size(), 3u) << "one file per period and the last one";
  for (size_t k = 0; k < finished.size(); k++)
    EXPECT_EQ(run.hostPath(finished[k]), files[k]) << "the notice names the file just finished";
  for (size_t k = 0; k < files.size(); k++) {
    EXPECT_TRUE(isCompleteRecording(files[k], Streams::VideoAndAudio));
    const Recording r = inspectRecording(files[k]);
    EXPECT_EQ(r.frameRateNum, 5) << files[k];
    EXPECT_EQ(r.frameRateDen, 1) << files[k];
    EXPECT_NEAR(r.seconds, k < 2 ? 10.0 : lastFile, 1.5) << files[k];
  }
}
