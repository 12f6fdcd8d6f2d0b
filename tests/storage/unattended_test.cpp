// A recorder and zelvo-recordings side by side, as the units run them: the
// file being written is never touched, a file cut by SIGKILL (the closest to
// a power cut) is mended with every frame, and pruning keeps a small disk
// recording for good, above the space reserved for root.
#include "log_lines.h"
#include "recorder_table.h"
#include "storage_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

static ino_t inodeOf(const std::string &path)
{
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Options of a recorder run whose prefix is the given small disk.
static RecorderRun::Options onDisk(const SmallDisk &disk, RecorderRun::Options options)
{
  disk.makeOutputDirectories();
  const std::string source = disk.path();
  options.beforeStart = [source](const std::string &root) {
    ASSERT_EQ(mount(source.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
  };
  return options;
}

// The recorder's first file, written for 10 s, is the oldest recording and
// the only unfinished one: neither command touches it.
TEST(Unattended, FileBeingWrittenIsNeverTouched)
{
  SmallDisk disk = SmallDisk::tmpfs("16m");
  RecorderRun::Options options = rotatingWithLog();
  options.fastRotation = false;
  RecorderRun run("zelvo-rec-av-c910-2", onDisk(disk, options));
  Unmount unbind{run.root()};
  ASSERT_TRUE(run.waitForLog(ZELVO_LOG_NEW_BIN, 20)) << run.err();
  sleepSeconds(1);
  const std::string dir = disk.path() + "/home/pi/camera/video";
  const auto names = namesIn(dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string current = dir + "/" + names[0];
  const ino_t inode = inodeOf(current);
  const std::string newer = dir + "/gstreamer-av-2099-01-01_00-00-00.mkv";

  const ToolRun repair = runRecordingsTool({"repair", dir});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_NE(repair.out.find("0 repaired, 0 removed, 0 left as they were, 1 in use"), std::string::npos)
      << repair.out;
  writeFile(newer, std::string(100000, 'n'));
  // Space in use that nothing can free.
  writeFile(dir + "/notes.txt", std::string(100000, 't'));
  touchDate(newer, "tomorrow");
  const ToolRun prune = runRecordingsTool({"prune", "--keep-free", "100", dir});
  EXPECT_EQ(prune.status, 1) << "no file system is ever all free";
  EXPECT_NE(prune.out.find("kept " + current + ": it is being written"), std::string::npos) << prune.out;
  EXPECT_NE(prune.out.find("deleted " + newer), std::string::npos) << prune.out;
  EXPECT_EQ(inodeOf(current), inode) << "replaced or deleted while written";

  run.signal(SIGINT);
  ASSERT_EQ(run.wait(20), 0) << run.err();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{names[0], "notes.txt"}));
  EXPECT_TRUE(isCompleteRecording(current, Streams::VideoAndAudio));
}

// Where in a recorder's run SIGKILL comes, as seen in its debug log.
struct KillCase {
  const char *program;
  const char *moment;
  const char *logLine; // the line it comes at
  int lineCount;
  double after;        // seconds after that line
  bool alwaysCut;      // at a rotation the old file may be finished in time
};

void PrintTo(const KillCase &c, std::ostream *out)
{
  *out << c.program << " " << c.moment;
}

static std::string killCaseName(const testing::TestParamInfo<KillCase> &info)
{
  std::string name = std::string(info.param.program + strlen("zelvo-rec-")) + "_" + info.param.moment;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

class KilledThenRepaired : public testing::TestWithParam<KillCase> {};

// Every file keeps every frame (counted by ffprobe, a demuxer that is not
// GStreamer's): the cut one is mended, gains its duration and plays to its
// end, one cut before its first frame is removed, the finished ones are
// left byte for byte as they were.
TEST_P(KilledThenRepaired, EveryFrameIsKept)
{
  const KillCase &c = GetParam();
  const Recorder &r = recorder(c.program);
  RecorderRun run(r.name, rotatingWithLog());
  ASSERT_TRUE(run.waitForLog(c.logLine, 30, c.lineCount)) << run.err();
  sleepSeconds(c.after);
  run.signal(SIGKILL);
  ASSERT_EQ(run.wait(10), 128 + SIGKILL);

  const auto files = run.files(r.outputDirectory);
  ASSERT_GE(files.size(), 1u);
  std::vector<std::map<std::string, long>> packets;
  std::vector<std::string> contents;
  for (const auto &file : files) {
    packets.push_back(ffprobePackets(file));
    contents.push_back(readFile(file));
  }

  const ToolRun repair = runRecordingsTool({"repair", run.root() + r.outputDirectory});
  ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
  if (c.alwaysCut) {
    EXPECT_EQ(countOf(repair.out, "repaired " + run.root()) + countOf(repair.out, "removed " + run.root()), 1)
        << repair.out;
  }
  for (size_t k = 0; k < files.size(); k++) {
    SCOPED_TRACE(files[k] + "\n" + repair.out);
    long frames = 0;
    for (const auto &[type, count] : packets[k])
      frames += count;
    if (frames == 0) {
      EXPECT_NE(repair.out.find("removed " + files[k] + ": it holds no frame"), std::string::npos);
      EXPECT_FALSE(g_file_test(files[k].c_str(), G_FILE_TEST_EXISTS));
      continue;
    }
    if (repair.out.find("repaired " + files[k]) == std::string::npos) {
      EXPECT_TRUE(readFile(files[k]) == contents[k]) << "changed, not repaired";
    }
    EXPECT_EQ(ffprobePackets(files[k]), packets[k]);
    EXPECT_NE(ffprobeDuration(files[k]), "N/A");
    EXPECT_TRUE(isCompleteRecording(files[k], r.streams));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, KilledThenRepaired,
    testing::Values(KillCase{"zelvo-rec-av-c270", "mid_file", ZELVO_LOG_NEW_BIN, 1, 1.5, true},
                    KillCase{"zelvo-rec-av-c910-2", "just_opened", ZELVO_LOG_NEW_BIN, 2, 0, true},
                    KillCase{"zelvo-rec-av-c910-2", "during_rotation", ZELVO_LOG_TICK, 2, 0, false},
                    KillCase{"zelvo-rec-video", "mid_file", ZELVO_LOG_NEW_BIN, 2, 1.0, true},
                    KillCase{"zelvo-rec-video", "during_rotation", ZELVO_LOG_TICK, 2, 0, false},
                    KillCase{"zelvo-rec-audio", "just_opened", ZELVO_LOG_NEW_BIN, 2, 0, true},
                    KillCase{"zelvo-rec-audio", "mid_file", ZELVO_LOG_NEW_BIN, 2, 1.0, true}),
    killCaseName);

// The video recorder, rotating every second, on a small disk that a file
// nothing deletes (anything that is not a recording) mostly fills; prune runs
// every 2 s as the timer does. ZELVO_STORAGE_RUN_SECONDS and
// ZELVO_STORAGE_ROOM_MB give the long form (bench/storage-long-run).
struct PrunedRun {
  int recorderStatus = -1;
  std::vector<std::string> pruneFailures;
  uint64_t lowestAvailable = UINT64_MAX;
  uint64_t largestFile = 0;
  std::vector<std::string> left;
  std::string firstFile;
  int deleted = 0;
};

static double setting(const char *name, double fallback)
{
  const char *text = getenv(name);
  return text ? atof(text) : fallback;
}

static PrunedRun recordWithPrune(SmallDisk &disk, const std::string &keepFreeBytes)
{
  const double seconds = setting("ZELVO_STORAGE_RUN_SECONDS", 40);
  const double roomBytes = setting("ZELVO_STORAGE_ROOM_MB", 3.5) * 1024 * 1024;
  disk.makeOutputDirectories();
  if (double(disk.available()) > roomBytes)
    writeFile(disk.path() + "/filler", std::string(size_t(double(disk.available()) - roomBytes), 'f'));

  RecorderRun::Options options = rotatingWithLog();
  // The one-second build beside the fast one.
  RecorderRun run("../../fast-1s/bin/zelvo-rec-video", onDisk(disk, options));
  Unmount unbind{run.root()};
  const std::string dir = disk.path() + "/home/www/scripts";
  PrunedRun result;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (double nextPrune = 2; elapsed() < seconds;) {
    sleepSeconds(0.1);
    result.lowestAvailable = std::min(result.lowestAvailable, disk.available());
    if (result.firstFile.empty() && !namesIn(dir).empty())
      result.firstFile = namesIn(dir)[0];
    if (elapsed() >= nextPrune) {
      const ToolRun prune = runRecordingsTool({"prune", "--keep-free-bytes", keepFreeBytes, dir});
      if (prune.status != 0)
        result.pruneFailures.push_back(prune.out + prune.err);
      result.deleted += countOf(prune.out, "deleted " + dir);
      nextPrune = elapsed() + 2;
    }
  }
  run.signal(SIGINT);
  result.recorderStatus = run.wait(20);
  if (result.recorderStatus != 0)
    ADD_FAILURE() << run.err();
  for (const auto &name : namesIn(dir)) {
    result.left.push_back(dir + "/" + name);
    result.largestFile = std::max<uint64_t>(result.largestFile, readFile(dir + "/" + name).size());
  }
  return result;
}

// What one prune interval of recording may take below the limit: the files
// of those 2 s and the one being written, each at most the largest seen.
static void expectKeptInBounds(const PrunedRun &run, uint64_t keepFree)
{
  EXPECT_EQ(run.recorderStatus, 0);
  EXPECT_TRUE(run.pruneFailures.empty()) << run.pruneFailures.front();
  ASSERT_FALSE(run.firstFile.empty());
  ASSERT_FALSE(run.left.empty());
  g_autofree gchar *oldestLeft = g_path_get_basename(run.left.front().c_str());
  EXPECT_GT(std::string(oldestLeft), run.firstFile) << "the oldest files were not deleted";
  EXPECT_GE(run.lowestAvailable + 3 * run.largestFile, keepFree)
      << "free space went " << keepFree - run.lowestAvailable << " bytes below the limit; largest file "
      << run.largestFile;
  for (const auto &file : run.left)
    EXPECT_TRUE(isCompleteRecording(file, Streams::VideoOnly));
  printf("%zu files left, %d deleted by prune, lowest free space %llu bytes (limit %llu), largest file %llu\n",
         run.left.size(), run.deleted, static_cast<unsigned long long>(run.lowestAvailable),
         static_cast<unsigned long long>(keepFree), static_cast<unsigned long long>(run.largestFile));
}

TEST(Unattended, PruneKeepsASmallDiskRecording)
{
  SmallDisk disk = SmallDisk::tmpfs(std::to_string(int(setting("ZELVO_STORAGE_DISK_MB", 20))) + "m");
  const PrunedRun run = recordWithPrune(disk, "1M");
  expectKeptInBounds(run, 1024 * 1024);
}

// ext4 keeps 5 % of its blocks for root, and the recorder runs as root: the
// free space prune keeps is counted without them, so the recorder never
// writes into them.
TEST(Unattended, RootRecorderStaysOutOfTheReservedBlocks)
{
  if (!g_file_test("/dev/loop-control", G_FILE_TEST_EXISTS))
    GTEST_SKIP() << "no loop devices here";
  SmallDisk disk = SmallDisk::ext4(int(setting("ZELVO_STORAGE_DISK_MB", 20)), 5);
  const uint64_t reserved = disk.freeForRoot() - disk.available();
  ASSERT_GT(reserved, 900u * 1024);
  const PrunedRun run = recordWithPrune(disk, "1M");
  expectKeptInBounds(run, 1024 * 1024);
  EXPECT_GT(run.lowestAvailable, 0u) << "the recorder wrote into root's reserve";
}
