// Nothing captured is thrown away at a rotation: where one file ends the next
// begins, but for the time the swap itself takes. Judged from the files'
// time stamps as FFmpeg reads them, placed on one clock by the debug log.
#include "log_lines.h"
#include "media_check.h"
#include "recorder_table.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

namespace {

// The first time stamp and the end of the last packet of one stream of a
// file, in seconds of its own running time.
struct Span {
  double first = 0, end = 0;
  double longestPacket = 0;
  bool found = false;
};

Span streamSpan(const std::string &path, char stream)
{
  Span span;
  std::istringstream lines(
      ffprobe(std::string("-select_streams ") + stream + ":0 -show_entries packet=pts_time,duration_time", path));
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, length = 0;
    if (sscanf(line.c_str(), "%lf,%lf", &pts, &length) != 2)
      continue;
    span.first = span.found ? std::min(span.first, pts) : pts;
    span.end = span.found ? std::max(span.end, pts + length) : pts + length;
    span.longestPacket = std::max(span.longestPacket, length);
    span.found = true;
  }
  return span;
}

double seconds(const std::string &h, const std::string &m, const std::string &s)
{
  return std::stod(h) * 3600 + std::stod(m) * 60 + std::stod(s);
}

// What the debug log says of each recording bin: the file it wrote and the
// log time of its running time zero; and, rotation by rotation, when the
// frame the file ends at left the camera (or the microphone).
struct Timeline {
  struct File {
    std::string path;
    double zero = -1;
  };
  std::vector<File> files;
  std::vector<double> lastFrames;
};

Timeline readTimeline(const std::string &log)
{
  static const std::string stamp = R"(^(\d+):(\d\d):(\d\d\.\d+) .*)";
  static const std::regex made(stamp + "<(deneme\\d+\\.mkv)> " ZELVO_LOG_NEW_BIN "(\\S+)$");
  static const std::regex playing(stamp + "<(deneme\\d+\\.mkv)> " ZELVO_LOG_PLAYING R"((\d+):(\d\d):(\d\d\.\d+)$)");
  static const std::regex ended(stamp + ZELVO_LOG_LAST_FRAME "$");
  Timeline t;
  std::map<std::string, size_t> byBin;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, made)) {
      byBin[m[4]] = t.files.size();
      t.files.push_back({m[5], -1});
    } else if (std::regex_match(line, m, playing) && byBin.count(m[4])) {
      t.files[byBin[m[4]]].zero = seconds(m[1], m[2], m[3]) - seconds(m[5], m[6], m[7]);
    } else if (std::regex_match(line, m, ended)) {
      t.lastFrames.push_back(seconds(m[1], m[2], m[3]));
    }
  }
  return t;
}

// One picture of the file's video stream, in seconds, as FFmpeg reads its rate.
double framePeriod(const std::string &path)
{
  const std::string rate = ffprobe("-select_streams v:0 -show_entries stream=r_frame_rate", path);
  int num = 0, den = 0;
  if (sscanf(rate.c_str(), "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0)
    return -1;
  return double(den) / num;
}

class Continuity : public testing::TestWithParam<const char *> {};

TEST_P(Continuity, ConsecutiveFilesLeaveOnlyTheSwapBetweenThem)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun run(r.name, rotatingWithLog());
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 3)) << run.out() << run.err();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();

  const Timeline t = readTimeline(run.err());
  ASSERT_GE(t.files.size(), 4u) << run.err();
  ASSERT_GE(t.lastFrames.size(), 3u) << "no rotation ended its file at a frame\n" << run.err();
  std::vector<char> streams;
  if (r.streams != Streams::AudioOnly)
    streams.push_back('v');
  if (r.streams != Streams::VideoOnly)
    streams.push_back('a');

  // Rotation k ends file k and starts file k + 1; the file the stop ended
  // is the last one.
  for (size_t k = 0; k + 1 < t.files.size() && k < 3; k++) {
    const Timeline::File &before = t.files[k], &after = t.files[k + 1];
    SCOPED_TRACE(before.path + " -> " + after.path);
    ASSERT_GE(before.zero, 0);
    ASSERT_GE(after.zero, 0);
    // Everything the rotation itself takes from the frame the file ends at:
    // draining the graph, the finished file's swap for a new one and the
    // pipeline's restart.
    const double swap = after.zero - t.lastFrames[k];
    ASSERT_GT(swap, 0);
    for (char stream : streams) {
      SCOPED_TRACE(std::string("stream ") + stream);
      const Span old = streamSpan(run.hostPath(before.path), stream);
      const Span next = streamSpan(run.hostPath(after.path), stream);
      ASSERT_TRUE(old.found && next.found);
      // The file ends at a camera frame (time stamps on a grid of whole
      // frames may put its end up to half a frame early); the microphone
      // alone ends after one of its own packets.
      const double period = r.streams == Streams::AudioOnly ? std::max(old.longestPacket, next.longestPacket)
                                                            : framePeriod(run.hostPath(before.path));
      ASSERT_GT(period, 0);
      const double gap = (after.zero + next.first) - (before.zero + old.end);
      EXPECT_LE(gap, period + swap) << "lost between the files: " << gap - swap << " s beyond the swap of "
                                    << swap << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, Continuity,
                         testing::Values("zelvo-rec-av-c270", "zelvo-rec-av-c910-2", "zelvo-rec-video",
                                         "zelvo-rec-audio"),
                         programCaseName);

} // namespace
