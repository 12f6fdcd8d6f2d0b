// What zelvo-rec-av-c270 does when something it needs is missing or fails:
// a clear error, the failure status, and no empty or broken file left behind.
#include "recorder_run.h"
#include "recording_assertions.h"

#include <gtest/gtest.h>

static const char program[] = "zelvo-rec-av-c270";
static const char videoDir[] = "/home/pi/camera/video/";

struct StartFailure {
  const char *name;
  std::vector<std::string> environment;
  bool makeOutputDirectories;
  std::string withoutPlugins;
  const char *errorText; // what standard error must say
};

class C270StartFailure : public testing::TestWithParam<StartFailure> {};

TEST_P(C270StartFailure, ReportsAndExitsWithFailureLeavingNoFile)
{
  const StartFailure &c = GetParam();
  RecorderRun::Options options;
  options.environment = c.environment;
  options.makeOutputDirectories = c.makeOutputDirectories;
  options.withoutPlugins = c.withoutPlugins;
  RecorderRun run(program, options);
  EXPECT_EQ(run.wait(20), 1) << run.err();
  EXPECT_NE(run.err().find(c.errorText), std::string::npos) << run.err();
  EXPECT_TRUE(run.files(videoDir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    C270Run, C270StartFailure,
    testing::Values(
        StartFailure{"CameraAbsent", {"ZELVO_STANDIN_CAMERA=absent"}, true, "", "/dev/video0"},
        StartFailure{"MicrophoneAbsent", {"ZELVO_STANDIN_MIC=absent"}, true, "", "plughw:1,0"},
        StartFailure{"OutputDirectoryMissing", {}, false, "", "/home/pi/camera/video/gstreamer-av-"},
        StartFailure{"GraphCannotBeLinked", {"ZELVO_STANDIN_CAMERA=mjpeg-only"}, true, "",
                     "Failed to link elements"},
        StartFailure{"ElementNotInstalled", {}, true, "pango", "\"clockoverlay\""},
        // A box with neither the Pi's V4L2 encoder nor x264.
        StartFailure{"NoH264EncoderOfTheList", {"ZELVO_STANDIN_ENCODER=unregistered"}, true, "x264",
                     ": the GStreamer elements \"v4l2h264enc\" and \"x264enc\" are not installed; nothing was recorded\n"}),
    [](const testing::TestParamInfo<StartFailure> &info) { return std::string(info.param.name); });

TEST(C270Run, LinkFailureStopsBeforeAnyNotice)
{
  RecorderRun::Options options;
  options.environment = {"ZELVO_STANDIN_CAMERA=mjpeg-only"};
  RecorderRun run(program, options);
  ASSERT_EQ(run.wait(20), 1);
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(countOf(run.err(), "Failed to link elements"), 1) << run.err();
}

// A camera unplugged while recording: the error is reported at once, the
// file recorded so far is finished through the muxer and stays playable.
TEST(C270Run, CameraLostMidRunFinishesTheFile)
{
  RecorderRun::Options options;
  options.environment = {"ZELVO_STANDIN_CAMERA=lost-after=3"};
  RecorderRun run(program, options);
  ASSERT_EQ(run.wait(20), 1) << run.err();
  EXPECT_NE(run.err().find("/dev/video0"), std::string::npos) << run.err();
  const auto files = run.files(videoDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(isCompleteRecording(files[0], Streams::VideoAndAudio));
  EXPECT_GT(inspectRecording(files[0]).seconds, 2.0);
}
