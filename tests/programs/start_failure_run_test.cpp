// A recorder whose devices cannot start: a camera that gives nothing the graph
// links to stops with "Failed to link elements" after the start notices; a
// device missing at start ends through the bus with GStreamer's report.
// Either way: a failure status and no file.
#include "recorder_run.h"
#include "run_helpers.h"

#include <gtest/gtest.h>
#include <ostream>

static const char startNotices[] = "video/x-raw,format=YV12,width=640,height=480,framerate=25/1\n"
                                   "video/x-h264,stream-format=byte-stream,framerate=25/1\n";
static const char startToFirstBin[] = "video/x-raw,format=YV12,width=640,height=480,framerate=25/1\n"
                                      "video/x-h264,stream-format=byte-stream,framerate=25/1\n"
                                      " MAIN si.buff 0 \n"
                                      " CREATEBIN si.buff 0 \n";

struct StartFailureCase {
  const char *program, *fault, *outputDirectory;
  const char *out;       // all of standard output
  const char *reportBy;  // the element GStreamer's report names, or null for the link failure
};

static std::ostream &operator<<(std::ostream &os, const StartFailureCase &c)
{
  return os << c.program << " " << c.fault;
}

class StartFailure : public testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailure, FailureStatusAndNoFile)
{
  const StartFailureCase &c = GetParam();
  RecorderRun::Options options;
  options.environment = {c.fault}; // the real period: no tick before the end
  RecorderRun run(c.program, options);
  EXPECT_EQ(run.wait(15), 1) << run.err();
  EXPECT_EQ(run.out(), c.out);
  const std::string err = run.err();
  if (c.reportBy == nullptr) {
    EXPECT_EQ(countOf(err, "Failed to link elements"), 1) << err;
  } else {
    EXPECT_EQ(countOf(err, "Failed to link elements"), 0) << err;
    EXPECT_NE(err.find(std::string("ERROR: from element /GstPipeline:pipeline/") + c.reportBy), std::string::npos)
        << err;
  }
  EXPECT_EQ(run.files(c.outputDirectory), std::vector<std::string>{}) << "no empty recording is left";
}

static const StartFailureCase startFailures[] = {
    {"zelvo-rec-av-c910-2", "ZELVO_STANDIN_CAMERA=mjpeg-only", "/home/pi/camera/video/", "", nullptr},
    {"zelvo-rec-video", "ZELVO_STANDIN_CAMERA=mjpeg-only", "/home/www/scripts/", startNotices, nullptr},
    {"zelvo-rec-video", "ZELVO_STANDIN_CAMERA=absent", "/home/www/scripts/", startToFirstBin, "GstV4l2Src:v4l2src0"},
    {"zelvo-rec-audio", "ZELVO_STANDIN_MIC=absent", "/home/pi/camera/audio/", startToFirstBin, "GstAlsaSrc:alsasrc0"},
};

static std::string caseName(const testing::TestParamInfo<StartFailureCase> &info)
{
  static const char *const names[] = {"C910CameraMjpegOnly", "VideoCameraMjpegOnly", "VideoCameraAbsent",
                                      "AudioMicrophoneAbsent"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Programs, StartFailure, testing::ValuesIn(startFailures), caseName);
