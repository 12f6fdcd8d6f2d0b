// The recorder's side of keeping the recordings in bounds: the file being
// written is locked from its creation until it is finished, and a start on a
// full disk leaves no file behind, however often a service manager restarts
// the recorder.
#include "log_lines.h"
#include "recording_sequence.h"
#include "recorder_table.h"
#include "storage_support.h"
#include "test_files.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Whether another process holds an advisory lock on the file.
static bool lockedByOther(const std::string &path)
{
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// A finished file is let go once it is on the card, which the recorder's
// sync thread does in its own time: within `seconds`.
static bool unlockedWithin(const std::string &path, double seconds)
{
  for (double waited = 0; waited < seconds; waited += 0.05) {
    if (!lockedByOther(path))
      return true;
    sleepSeconds(0.05);
  }
  return !lockedByOther(path);
}

class RecorderLock : public testing::TestWithParam<const char *> {};

// Two rotations: while the third file is written, only it is locked; after
// the stop nothing is.
TEST_P(RecorderLock, HeldOnTheFileBeingWrittenOnly)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun run(r.name, rotatingWithLog());
  ASSERT_TRUE(run.waitForOutput("EOS from element", 20, 2)) << run.out() << run.err();
  // The third file's bin is made, and its file with it.
  ASSERT_TRUE(run.waitForLog(ZELVO_LOG_NEW_BIN, 10, 3)) << run.err();
  const auto files = run.files(r.outputDirectory);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(unlockedWithin(files[0], 5)) << files[0];
  EXPECT_TRUE(unlockedWithin(files[1], 5)) << files[1];
  EXPECT_TRUE(lockedByOther(files[2])) << files[2] << " is being written but not locked";

  run.signal(SIGINT);
  ASSERT_EQ(run.wait(20), 0) << run.err();
  for (const auto &file : expectAllComplete(run, r))
    EXPECT_FALSE(lockedByOther(file)) << file;
}

// A full disk, and the recorder started again and again as systemd does:
// every start fails with the cause, and none leaves a file.
TEST_P(RecorderLock, RestartsOnAFullDiskLeaveNoFile)
{
  const Recorder &r = recorder(GetParam());
  const TemporaryDirectory dir("zelvo-full-XXXXXX");
  const std::string &disk = dir.path();
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << "mount tmpfs (needs root)";
  Unmount unmount{disk};
  g_mkdir_with_parents((disk + r.outputDirectory).c_str(), 0755);
  const std::string filler = disk + r.outputDirectory + "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), block.size()))
      ;
  }

  for (int start = 1; start <= 3; start++) {
    RecorderRun::Options options = rotatingWithLog();
    options.beforeStart = [&](const std::string &root) {
      ASSERT_EQ(mount(disk.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
    };
    RecorderRun run(r.name, options);
    Unmount unbind{run.root()};
    EXPECT_EQ(run.wait(30), 1) << "start " << start << ": " << run.err();
    EXPECT_NE(run.err().find("No space left"), std::string::npos) << run.err();
    EXPECT_EQ(run.files(r.outputDirectory), std::vector<std::string>{run.root() + r.outputDirectory + "filler"})
        << "start " << start;
  }
}

// Each file a recorder makes gets its directory's next number, which the
// directory keeps: a second run goes on from there, and so does a run whose
// directory lost its count (copied without it). In the order the files were
// finished, the numbers only grow.
TEST(RecorderNumbering, FilesAreNumberedInTheOrderMade)
{
  const Recorder &r = recorder("zelvo-rec-video");
  SmallDisk disk = SmallDisk::withAttributes(32);
  disk.makeOutputDirectories();
  const std::string dir = disk.path() + r.outputDirectory;
  for (int start = 1; start <= 3; start++) {
    if (start == 3) {
      ASSERT_EQ(removexattr(dir.c_str(), ZELVO_SEQUENCE_XATTR), 0) << "the directory kept no count";
    }
    RecorderRun::Options options = rotatingWithLog();
    options.beforeStart = [&](const std::string &root) {
      ASSERT_EQ(mount(disk.path().c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
    };
    RecorderRun run(r.name, options);
    Unmount unbind{run.root()};
    ASSERT_TRUE(run.waitForLog(ZELVO_LOG_NEW_BIN, 20, 3)) << run.err();
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(20), 0) << run.err();
  }
  std::vector<std::pair<struct timespec, std::string>> finished;
  for (const std::string &name : namesIn(dir)) {
    struct stat info {};
    ASSERT_EQ(stat((dir + name).c_str(), &info), 0);
    finished.push_back({info.st_mtim, name});
  }
  std::sort(finished.begin(), finished.end(), [](const auto &a, const auto &b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  ASSERT_GE(finished.size(), 9u);
  uint64_t last = 0;
  for (const auto &[when, name] : finished) {
    const uint64_t number = sequenceOf(dir + name);
    EXPECT_GT(number, last) << name;
    last = number;
  }
  EXPECT_EQ(sequenceOf(dir), last) << "the directory's count is not its last file's";
}

INSTANTIATE_TEST_SUITE_P(Storage, RecorderLock,
                         testing::ValuesIn(recorderNames()), programCaseName);
