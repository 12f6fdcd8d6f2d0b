// A power cut as the card sees it: the card is an ext4 image on a loop device
// whose backing file lies on XFS. The recorder is killed and, a millisecond
// later, the image is cloned (FICLONE, what `cp --reflink=always` does): the
// clone holds exactly what the card had been given, nothing of what was
// still in the page cache. The clone is mounted (its journal replays),
// repaired and pruned as the recorder's unit does, and what it holds is
// compared with what was recorded.
#include "log_lines.h"
#include "media_check.h"
#include "recording_assertions.h"
#include "recorder_list.h"
#include "recorder_table.h"
#include "storage_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

static const char videoDir[] = "/home/pi/camera/video";
// How often the recorders sync the file being written, and what a cut may
// cost beyond that: the sink's page, the muxer's and encoder's latency.
static const double syncSeconds = 5, slackSeconds = 2;

static bool run(const std::string &command)
{
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Why a card image of this kind cannot be made here; "" when it can.
static std::string whyNoCard()
{
  if (geteuid() != 0)
    return "needs root (loop devices and mounts)";
  if (access("/dev/loop-control", F_OK) != 0)
    return "no loop devices (/dev/loop-control)";
  std::ifstream filesystems("/proc/filesystems");
  std::string all((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
  if (all.find("\txfs\n") == std::string::npos && !run("modprobe xfs"))
    return "the kernel has no XFS";
  if (!run("command -v mkfs.xfs"))
    return "mkfs.xfs is missing (Debian's xfsprogs)";
  return "";
}

// XFS on a loop device, holding the card's image, itself on a loop device.
class Card {
public:
  Card() : scratch("zelvo-card-XXXXXX")
  {
    g_mkdir(xfs().c_str(), 0755);
    g_mkdir(mounted().c_str(), 0755);
    g_mkdir(cutMounted().c_str(), 0755);
    // XFS wants 300 MB at least; the files are sparse.
    for (const std::string &command :
         {"truncate -s 512M " + scratch / "xfs.img", "mkfs.xfs -q -m reflink=1 " + scratch / "xfs.img",
          "mount -o loop " + scratch / "xfs.img " + xfs(), "truncate -s 256M " + image(), "mkfs.ext4 -q -F " + image(),
          "mount -o loop " + image() + " " + mounted()}) {
      if (!run(command)) {
        failed = command;
        return;
      }
    }
  }
  ~Card()
  {
    for (const std::string &at : {cutMounted(), mounted(), xfs()})
      umount2(at.c_str(), MNT_DETACH);
  }
  // The command that could not make the card ("" when it was made): where
  // loop devices cannot be attached (a container), the mounts fail.
  const std::string &failure() const { return failed; }
  std::string mounted() const { return scratch / "card"; }
  std::string cutMounted() const { return scratch / "cut"; }

  // The cut, right after the recorder's death: what the card has, as a
  // card of its own. Returns how long after `killedAt` the clone was made.
  double cloneAndMount(std::chrono::steady_clock::time_point killedAt)
  {
    const int from = open(image().c_str(), O_RDONLY | O_CLOEXEC);
    const int to = open(cutImage().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool cloned = from >= 0 && to >= 0 && ioctl(to, FICLONE, from) == 0;
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    close(from);
    close(to);
    if (!cloned) {
      ADD_FAILURE() << "cannot clone the card's image: " << g_strerror(errno);
      return after;
    }
    EXPECT_TRUE(run("mount -o loop " + cutImage() + " " + cutMounted())) << "the cut card does not mount";
    return after;
  }

private:
  std::string xfs() const { return scratch / "xfs"; }
  std::string image() const { return xfs() + "/card.img"; }
  std::string cutImage() const { return xfs() + "/cut.img"; }
  TemporaryDirectory scratch;
  std::string failed;
};

// A recorder writing onto the card, with its debug log.
static std::unique_ptr<RecorderRun> recordOnto(const Card &card, const std::string &program, bool fastRotation)
{
  RecorderRun::Options options = rotatingWithLog();
  options.fastRotation = fastRotation;
  const std::string source = card.mounted();
  for (const char *sub : outputDirectories)
    g_mkdir_with_parents((source + sub).c_str(), 0755);
  options.beforeStart = [source](const std::string &root) {
    ASSERT_EQ(mount(source.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
  };
  return std::make_unique<RecorderRun>(program, options);
}

static std::chrono::steady_clock::time_point kill(RecorderRun &recorder)
{
  recorder.signal(SIGKILL);
  return std::chrono::steady_clock::now();
}

// The seconds of each stream ("video", "audio") from its first packet to the
// end of its last, as ffprobe reads them.
static std::map<std::string, double> streamSeconds(const std::string &path)
{
  std::istringstream lines(ffprobe("-show_entries packet=codec_type,pts_time,duration_time", path));
  std::map<std::string, std::pair<double, double>> spans;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, pts, duration;
    if (!std::getline(fields, type, ',') || !std::getline(fields, pts, ',') || pts == "N/A")
      continue;
    std::getline(fields, duration, ',');
    const double start = g_ascii_strtod(pts.c_str(), nullptr);
    const double end = start + (duration == "N/A" ? 0 : g_ascii_strtod(duration.c_str(), nullptr));
    auto found = spans.find(type);
    if (found == spans.end())
      spans[type] = {start, end};
    else
      found->second = {std::min(found->second.first, start), std::max(found->second.second, end)};
  }
  std::map<std::string, double> seconds;
  for (const auto &[type, span] : spans)
    seconds[type] = span.second - span.first;
  return seconds;
}

// What the recorder's unit runs before it starts again.
static void repairAndPrune(const std::string &dir)
{
  const ToolRun repair = runRecordingsTool({"repair", dir});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  const ToolRun prune = runRecordingsTool({"prune", "--keep-free", "10", dir});
  EXPECT_EQ(prune.status, 0) << prune.out << prune.err;
}

// Each case on a card of its own; skipped where none can be made.
class PowerCut : public testing::Test {
protected:
  void SetUp() override
  {
    const std::string why = whyNoCard();
    if (!why.empty())
      GTEST_SKIP() << "no card image on XFS here: " << why;
    card = std::make_unique<Card>();
    if (!card->failure().empty())
      GTEST_SKIP() << "no card image on XFS here: " << card->failure() << " failed";
  }
  std::unique_ptr<Card> card;
};

// An hour file cut after 37.5 s, half-way between two syncs: the repaired
// file holds all but the seconds since the last sync, of pictures and of
// sound.
TEST_F(PowerCut, OpenFileKeepsAllButTheLastSeconds)
{
  auto recorder = recordOnto(*card, "zelvo-rec-av-c270", false);
  Unmount unbind{recorder->root()};
  ASSERT_TRUE(recorder->waitForLog(ZELVO_LOG_FIRST_BUFFER, 20, 2)) << recorder->err();
  const auto firstFrames = std::chrono::steady_clock::now();
  sleepSeconds(37.5);
  const auto killedAt = kill(*recorder);
  const double recorded = std::chrono::duration<double>(killedAt - firstFrames).count();
  const double cloneDelay = card->cloneAndMount(killedAt);
  RecordProperty("clone_after_kill_ms", std::to_string(int(cloneDelay * 1000)));
  EXPECT_LT(cloneDelay, 0.1) << "the clone came late: more of the page cache may have reached the card";
  recorder->wait(10);

  const std::string dir = card->cutMounted() + videoDir;
  repairAndPrune(dir);
  const auto names = namesIn(dir);
  ASSERT_EQ(names.size(), 1u) << "the cut file is gone:\n" << recorder->err().substr(0, 2000);
  const std::string cut = dir + "/" + names[0];
  EXPECT_NE(ffprobeDuration(cut), "N/A") << "not repaired";
  const auto seconds = streamSeconds(cut);
  for (const char *stream : {"video", "audio"}) {
    ASSERT_TRUE(seconds.count(stream)) << stream;
    EXPECT_GE(seconds.at(stream), recorded - syncSeconds - slackSeconds) << stream << " of " << recorded << " s";
    EXPECT_LE(seconds.at(stream), recorded + 1) << stream;
  }
  std::cout << "recorded " << recorded << " s, after the cut " << seconds.at("video") << " s of video, "
            << seconds.at("audio") << " s of sound; cloned " << cloneDelay * 1000 << " ms after the kill\n";
}

// Cut the moment a rotation's finished file is on the card (its sync is
// logged): that file is on the cut card byte for byte as the recorder wrote
// it and needs no repair, while the next one, just begun, is mended or removed.
TEST_F(PowerCut, FileFinishedJustBeforeTheCutIsWhole)
{
  auto recorder = recordOnto(*card, "zelvo-rec-av-c270", true);
  Unmount unbind{recorder->root()};
  ASSERT_TRUE(recorder->waitForLog(" us (finished file): ", 20)) << recorder->err();
  const auto killedAt = kill(*recorder);
  card->cloneAndMount(killedAt);
  recorder->wait(10);

  const std::string dir = card->cutMounted() + videoDir;
  // The next file may not be made yet: the kill follows the sync at once.
  const auto written = namesIn(card->mounted() + videoDir);
  ASSERT_GE(written.size(), 1u);
  const std::string finished = written[0];
  const std::string original = readFile(card->mounted() + videoDir + "/" + finished);
  ASSERT_NE(ffprobeDuration(card->mounted() + videoDir + "/" + finished), "N/A") << "not finished";
  const ToolRun repair = runRecordingsTool({"repair", dir});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(repair.out.find(finished), std::string::npos) << "the finished file needed a repair:\n" << repair.out;
  EXPECT_TRUE(readFile(dir + "/" + finished) == original)
      << finished << ": " << readFile(dir + "/" + finished).size() << " bytes on the cut card, " << original.size()
      << " written";
  EXPECT_TRUE(isCompleteRecording(dir + "/" + finished, Streams::VideoAndAudio));
}
