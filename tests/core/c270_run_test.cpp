// zelvo-rec-av-c270 run end to end on the stand-in camera box: what a user
// types and sees, and the one file it leaves.
#include "recorder_run.h"
#include "recording_assertions.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

static const char program[] = "zelvo-rec-av-c270";
static const char videoDir[] = "/home/pi/camera/video/";

// The pipeline's own end-of-stream may or may not be handled before the loop
// quits at the stop, so "EOS message is got" is optional at the very end.
static std::string withoutTrailingPipelineEos(std::string out)
{
  const std::string eos = "EOS message is got";
  if (out.size() >= eos.size() && out.compare(out.size() - eos.size(), eos.size(), eos) == 0)
    out.resize(out.size() - eos.size());
  return out;
}

TEST(C270Run, KeyLinesNoticesAndOneCompleteFile)
{
  RecorderRun run(program);
  // Recording starts when the file is made, however long the start-up took.
  for (int k = 0; k < 1500 && run.files(videoDir).empty(); k++)
    sleepSeconds(0.01);
  ASSERT_FALSE(run.files(videoDir).empty()) << run.err();
  const auto start = std::chrono::steady_clock::now();
  sleepSeconds(1.5);
  // Only a line whose first character is p or P counts.
  run.type("p\nP and more\nx\n\n p\n");
  ASSERT_TRUE(run.waitForOutput("P button pressed\n", 5, 2)) << run.out() << run.err();
  sleepSeconds(3);
  run.signal(SIGINT);
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.wait(15), 0) << run.err();

  EXPECT_EQ(withoutTrailingPipelineEos(run.out()),
            "P button pressed\nP button pressed\nYou ctrl-c-ed! Sending EoS\n");
  const auto files = run.files(videoDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(".*/home/pi/camera/video/gstreamer-av-"
                                                    "\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.mkv")))
      << files[0];
  EXPECT_TRUE(isCompleteRecording(files[0], Streams::VideoAndAudio));
  const Recording r = inspectRecording(files[0]);
  EXPECT_EQ(r.frameRateNum, 5);
  EXPECT_EQ(r.frameRateDen, 1);
  EXPECT_NEAR(r.seconds, recorded, 1.0);
}

// A service stop, a lost ssh session and Ctrl-C all finish the file.
class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, FinishesTheFileAndExitsZero)
{
  RecorderRun run(program);
  sleepSeconds(2.5);
  run.signal(GetParam());
  ASSERT_EQ(run.wait(15), 0) << run.err();
  EXPECT_EQ(withoutTrailingPipelineEos(run.out()), "You ctrl-c-ed! Sending EoS\n");
  const auto files = run.files(videoDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(isCompleteRecording(files[0], Streams::VideoAndAudio));
}

INSTANTIATE_TEST_SUITE_P(C270Run, StopSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &info) { return std::string(sigabbrev_np(info.param)); });

// Standard input at its end (a service's /dev/null, a closed descriptor)
// must not keep the main loop busy; a spinning loop takes a whole core.
class EndedInput : public testing::TestWithParam<RecorderRun::Input> {};

TEST_P(EndedInput, LeavesTheRecorderIdle)
{
  RecorderRun::Options options;
  options.input = GetParam();
  RecorderRun run(program, options);
  sleepSeconds(1);
  const double cpuBefore = mainThreadCpuSeconds(run.pid());
  sleepSeconds(4);
  const double used = mainThreadCpuSeconds(run.pid()) - cpuBefore;
  EXPECT_LT(used, 0.6 * 4) << "the main loop used " << used << " s of CPU in 4 s";
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  ASSERT_EQ(run.files(videoDir).size(), 1u);
  EXPECT_TRUE(isCompleteRecording(run.files(videoDir)[0], Streams::VideoAndAudio));
}

INSTANTIATE_TEST_SUITE_P(C270Run, EndedInput,
                         testing::Values(RecorderRun::Input::DevNull, RecorderRun::Input::Closed),
                         [](const testing::TestParamInfo<RecorderRun::Input> &info) {
                           return info.param == RecorderRun::Input::DevNull ? "DevNull" : "Closed";
                         });

TEST(C270Run, KeyLineAfterInvalidBytesIsNoticed)
{
  RecorderRun run(program);
  sleepSeconds(1);
  run.type(std::string("\xff\xfe\x80 not text\n\0\0p\n", 17));
  run.type(std::string(1 << 20, 'x'));
  run.type("\np\n");
  ASSERT_TRUE(run.waitForOutput("P button pressed\n", 10, 1)) << run.out();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  // The NUL-started line does not count; the last line does, once.
  EXPECT_EQ(countOf(run.out(), "P button pressed\n"), 1);
}

TEST(C270Run, ClosedStandardOutputDoesNotStopTheRecording)
{
  RecorderRun::Options options;
  options.outputClosed = true;
  RecorderRun run(program, options);
  sleepSeconds(1.5);
  run.type("p\n");
  sleepSeconds(1);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  ASSERT_EQ(run.files(videoDir).size(), 1u);
  EXPECT_TRUE(isCompleteRecording(run.files(videoDir)[0], Streams::VideoAndAudio));
}

// Names taken by files of earlier runs (a clock stepped back, the repeated
// autumn hour) are never overwritten: the new file gets "_1".
TEST(C270Run, ExistingFileAtTheNextPathIsLeftUntouched)
{
  // Every name of the next seconds is taken before the recorder starts.
  std::vector<std::string> taken;
  const time_t now = time(nullptr);
  for (int k = 0; k < 15; k++) {
    const time_t at = now + k;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", gmtime(&at));
    taken.push_back(std::string(videoDir) + "gstreamer-av-" + stamp + ".mkv");
  }
  RecorderRun::Options options;
  options.beforeStart = [&](const std::string &root) {
    for (const auto &path : taken)
      std::ofstream(root + path) << "an earlier recording";
  };
  RecorderRun run(program, options);
  sleepSeconds(2.5);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  for (const auto &path : taken) {
    std::ifstream in(run.root() + path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "an earlier recording") << path;
  }
  std::vector<std::string> recorded;
  for (const auto &file : run.files(videoDir))
    if (file.size() > 6 && file.compare(file.size() - 6, 6, "_1.mkv") == 0)
      recorded.push_back(file);
  ASSERT_EQ(recorded.size(), 1u) << "no file with the _1 suffix";
  EXPECT_TRUE(isCompleteRecording(recorded[0], Streams::VideoAndAudio));
}

// A stop always ends: with the encoder wedged the stop's end-of-stream never
// reaches the muxer, so the branches are ended from the main thread and the
// file is finished all the same.
TEST(C270Run, StopWithAHungEncoderStillFinishesTheFile)
{
  RecorderRun::Options options;
  options.environment = {"ZELVO_STANDIN_ENCODER=hang-after=1.5"};
  RecorderRun run(program, options);
  sleepSeconds(3);
  const auto stop = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(20), 0) << run.err();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  EXPECT_GT(took, 4.0) << "ended before the deadline: the hang was not a hang";
  const auto files = run.files(videoDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(isCompleteRecording(files[0], Streams::VideoAndAudio));
}
