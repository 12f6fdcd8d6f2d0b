// Each H.264 encoder a box may end up with, end to end: the recorder takes
// the one its build and the registry give, and with every one of them each
// file starts with a key frame, is 4:2:0, decodes to its end and holds the
// program's bit rate.
#include "log_lines.h"
#include "recorder_run.h"
#include "recording_assertions.h"
#include "run_helpers.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>

namespace {

struct EncoderRunCase {
  const char *name;
  const char *program, *directory;
  Streams streams;
  bool busterEncoders;                  // buster's build, else the build's own list
  std::vector<std::string> environment; // what the stand-in box lacks
  const char *encoder;                  // what the recorder must take
  double bitrate;                       // bits per second the files must hold, 0: unchecked
};

// The bytes of every video frame of a file.
double videoBytes(const std::string &path)
{
  std::istringstream sizes(ffprobe("-select_streams v:0 -show_entries packet=size", path));
  double total = 0;
  for (std::string line; std::getline(sizes, line);)
    total += std::stod(line);
  return total;
}

class EncoderRun : public testing::TestWithParam<EncoderRunCase> {};

TEST_P(EncoderRun, EveryFileStartsWithAKeyFrameAtTheProgramsBitRate)
{
  const EncoderRunCase &c = GetParam();
  RecorderRun::Options options;
  options.fastRotation = true;
  options.busterEncoders = c.busterEncoders;
  options.environment = c.environment;
  options.environment.push_back("GST_DEBUG=zelvo:4");
  options.environment.push_back("GST_DEBUG_NO_COLOR=1");
  RecorderRun run(c.program, options);
  // Three whole files of the 2 s period, then the stop.
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 3)) << run.out() << run.err();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  EXPECT_EQ(countOf(run.err(), std::string(ZELVO_LOG_H264_ENCODER) + c.encoder + "\n"), 1) << run.err();

  const auto files = run.files(c.directory);
  ASSERT_GE(files.size(), 4u);
  double bytes = 0, seconds = 0;
  for (size_t k = 0; k < files.size(); k++) {
    const std::string &file = files[k];
    EXPECT_TRUE(isCompleteRecording(file, c.streams));
    const std::string first =
        ffprobe("-select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame,pict_type", file);
    EXPECT_EQ(first.substr(0, 4), "1,I,") << file << ": the first frame is " << first;
    const std::string format = inspectRecording(file).ffprobeVideoFormat;
    EXPECT_NE(format.find(",yuv420p"), std::string::npos) << file << ": " << format;
    // The last file is cut short by the stop.
    if (k + 1 < files.size()) {
      bytes += videoBytes(file);
      seconds += inspectRecording(file).seconds;
    }
  }
  if (c.bitrate > 0) {
    const double bitrate = bytes * 8 / seconds;
    EXPECT_NEAR(bitrate, c.bitrate, c.bitrate * 0.2) << "bits per second of video over " << seconds << " s";
  }
}

const char c910[] = "zelvo-rec-av-c910-2", c910Directory[] = "/home/pi/camera/video/";
const char video[] = "zelvo-rec-video", videoDirectory[] = "/home/www/scripts/";
const char pi5[] = "ZELVO_STANDIN_ENCODER=unregistered";

const EncoderRunCase encoderRuns[] = {
    {"C910OmxOnBuster", c910, c910Directory, Streams::VideoAndAudio, true, {}, "omxh264enc", 400000},
    {"C910V4l2OnAPi4", c910, c910Directory, Streams::VideoAndAudio, false, {}, "v4l2h264enc", 400000},
    {"C910X264OnAPi5", c910, c910Directory, Streams::VideoAndAudio, false, {pi5}, "x264enc", 400000},
    // The program sets no bit rate: the box's OpenMAX default, 2 Mbit/s from the others.
    {"VideoOmxOnBuster", video, videoDirectory, Streams::VideoOnly, true, {}, "omxh264enc", 0},
    {"VideoV4l2OnAPi4", video, videoDirectory, Streams::VideoOnly, false, {}, "v4l2h264enc", 2000000},
    {"VideoX264OnAPi5", video, videoDirectory, Streams::VideoOnly, false, {pi5}, "x264enc", 2000000},
};

INSTANTIATE_TEST_SUITE_P(Programs, EncoderRun, testing::ValuesIn(encoderRuns),
                         [](const testing::TestParamInfo<EncoderRunCase> &info) { return std::string(info.param.name); });

} // namespace
