// Storage that fails: the output directory missing, not writable (a
// read-only file system, since root may write anywhere else) and full (a
// small tmpfs). A clear error naming the file or the cause, the failure
// status, no empty file, and nothing that was there before damaged.
#include "log_lines.h"
#include "recorder_list.h"
#include "recorder_table.h"
#include "test_files.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

static const char earlierText[] = "a recording of an earlier day\n";

// A tmpfs standing in for the recorder's whole prefix, with the output
// directories and one earlier file; read-only once filled when asked. The
// test process has a mount namespace of its own, so nothing leaks out.
static void mountSmallDisk(const std::string &root, const std::string &size, const Recorder &r, bool readOnly)
{
  const std::string options = "size=" + size + ",mode=0755";
  ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()), 0) << "mount tmpfs (needs root)";
  for (const char *sub : outputDirectories)
    g_mkdir_with_parents((root + sub).c_str(), 0755);
  std::ofstream(root + r.outputDirectory + "earlier.mkv") << earlierText;
  if (readOnly) {
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()), 0);
  }
}

class Storage : public testing::TestWithParam<const char *> {};

TEST_P(Storage, OutputDirectoryMissing)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun::Options options;
  options.makeOutputDirectories = false;
  RecorderRun run(r.name, options);
  EXPECT_EQ(run.wait(20), 1) << run.err();
  EXPECT_NE(run.err().find(std::string(r.outputDirectory)), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("for writing"), std::string::npos) << run.err();
  EXPECT_FALSE(g_file_test((run.root() + r.outputDirectory).c_str(), G_FILE_TEST_EXISTS))
      << "the recorder makes no directory";
}

TEST_P(Storage, OutputDirectoryNotWritable)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun::Options options;
  options.beforeStart = [&](const std::string &root) { mountSmallDisk(root, "1m", r, true); };
  RecorderRun run(r.name, options);
  Unmount disk{run.root()};
  ASSERT_FALSE(HasFatalFailure()) << "no small disk for the run";
  EXPECT_EQ(run.wait(20), 1) << run.err();
  EXPECT_NE(run.err().find(std::string(r.outputDirectory)), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("Read-only file system"), std::string::npos) << run.err();
  EXPECT_EQ(run.files(r.outputDirectory), std::vector<std::string>{run.root() + r.outputDirectory + "earlier.mkv"});
  EXPECT_EQ(readFile(run.root() + r.outputDirectory + "earlier.mkv"), earlierText);
}

// Writes to `path` until the file system holding it has no room left.
static void fillDisk(const std::string &path)
{
  const int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  const int error = errno;
  close(fd);
  ASSERT_EQ(error, ENOSPC) << g_strerror(error);
}

// The disk fills once a rotation has finished a file: the files finished
// before are complete, the earlier file is untouched, the run ends with the
// failure status. The file being written when the space ran out is cut short,
// or removed when the space ran out before it got a frame.
TEST_P(Storage, DiskFullAfterSomeFiles)
{
  const Recorder &r = recorder(GetParam());
  RecorderRun::Options options = rotatingWithLog();
  // Room for many files of the 2 s variant: the space runs out when the test fills it.
  options.beforeStart = [&](const std::string &root) { mountSmallDisk(root, "16m", r, false); };
  RecorderRun run(r.name, options);
  Unmount disk{run.root()};
  ASSERT_FALSE(HasFatalFailure()) << "no small disk for the run";
  ASSERT_TRUE(run.waitForOutput("EOS from element", 30)) << run.out() << run.err();
  fillDisk(run.root() + "/filler");
  EXPECT_EQ(run.wait(60), 1) << run.out() << run.err();
  EXPECT_NE(run.err().find("No space left"), std::string::npos) << run.err();

  const std::string earlier = run.root() + r.outputDirectory + "earlier.mkv";
  EXPECT_EQ(readFile(earlier), earlierText);
  std::vector<std::string> files;
  for (const auto &file : run.files(r.outputDirectory))
    if (file != earlier)
      files.push_back(file);
  const auto finished = finishedPaths(run.out());
  ASSERT_GE(finished.size(), 1u) << run.out();
  const size_t removed = size_t(countOf(run.err(), ZELVO_LOG_NO_FRAME));
  ASSERT_EQ(files.size() + removed, finished.size() + 1) << run.out();
  for (size_t k = 0; k < finished.size(); k++) {
    EXPECT_EQ(run.hostPath(finished[k]), files[k]);
    EXPECT_TRUE(isCompleteRecording(files[k], r.streams));
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, Storage,
                         testing::ValuesIn(recorderNames()), programCaseName);
