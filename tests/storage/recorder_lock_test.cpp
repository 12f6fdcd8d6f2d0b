// The recorder's side of keeping the recordings in bounds: the file being
// written is locked from its creation until it is finished, and a start on a
// full disk leaves no file behind, however often a service manager restarts
// the recorder.
#include "log_lines.h"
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
  EXPECT_FALSE(lockedByOther(files[0]));
  EXPECT_FALSE(lockedByOther(files[1]));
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

INSTANTIATE_TEST_SUITE_P(Storage, RecorderLock,
                         testing::ValuesIn(recorderNames()), programCaseName);
