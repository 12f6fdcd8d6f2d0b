// zelvo-rec-audio end to end with the 2-second variant: Matroska audio files
// of one Vorbis stream, written by bins still named as video files.
#include "log_lines.h"
#include "recorder_run.h"
#include "recording_assertions.h"
#include "run_helpers.h"

#include <csignal>
#include <gtest/gtest.h>

// Runs the recorder as its own process, lets it rotate three times, interrupts it and requires a
// zero exit status. Three records of the run are then matched with each other: the notices on
// standard output, the files left on disk, and the new-bin lines of the debug log on standard
// error.
static const char audioStart[] = "video/x-raw,format=YV12,width=640,height=480,framerate=25/1\n"
                                 "video/x-h264,stream-format=byte-stream,framerate=25/1\n"
                                 " MAIN si.buff 0 \n"
                                 " CREATEBIN si.buff 0 \n";

TEST(AudioRun, RotatesIntoMkaFilesOfOneVorbisStream)
{
  RecorderRun::Options options;
  options.fastRotation = true;
  // Level 5 lets the zelvo debug lines through to standard error, and without colour codes they
  // match as plain text below.
  options.environment = {"GST_DEBUG=zelvo:5", "GST_DEBUG_NO_COLOR=1"};
  RecorderRun run("zelvo-rec-audio", options);
  ASSERT_TRUE(run.waitForOutput("EOS from element", 15, 3)) << run.out();
  sleepSeconds(1);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err().substr(0, 4000);

  const std::string path = pathPattern("/home/pi/camera/audio/", "", ".mka");
  const std::string out = run.out();
  // The -1 leaves out the array's terminating null, so just the printed text is compared.
  ASSERT_EQ(out.compare(0, sizeof audioStart - 1, audioStart), 0) << out;
  // A slow machine may see one tick more before the stop.
  EXPECT_TRUE(matchesWhole(out.substr(sizeof audioStart - 1),
                           "(Timeout: EOS from element " + path +
                               "\n CREATEBIN si.buff 0 \n(EOS message is got)?){3,4}"
                               "You ctrl-c-ed! Sending EoS\n(EOS message is got)?"))
      << out;
  const auto finished = capturesOf(out, "EOS from element (" + path + ")\n");

  const auto files = run.files("/home/pi/camera/audio/");
  // A notice names a file finished by a rotation; the one open at SIGINT gets none, so three
  // notices mean four files.
  ASSERT_EQ(files.size(), finished.size() + 1);
  const std::string log = run.err();
  for (size_t k = 0; k < files.size(); k++) {
    if (k < finished.size()) {
      EXPECT_EQ(run.hostPath(finished[k]), files[k]);
    }
    EXPECT_TRUE(isCompleteRecording(files[k], Streams::AudioOnly));
    const std::string bin = "<deneme" + std::to_string(k) + ".mkv> " ZELVO_LOG_NEW_BIN;
    const auto written = capturesOf(log, bin + "(\\S+)");
    ASSERT_EQ(written.size(), 1u) << bin;
    EXPECT_EQ(run.hostPath(written[0]), files[k]);
  }
}
