// A slow card: the recorder's writes to it are throttled (a blkio cgroup) so
// that every sync takes most of a second. Capture, rotations and the stop go
// on as on a fast card: the syncs wait on a thread of their own.
#include "log_lines.h"
#include "recorder_table.h"
#include "recording_assertions.h"
#include "storage_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Twice what zelvo-rec-av-c270 records: the card keeps up, but a sync of a
// 2 s file takes about a second.
static const long throttledBytesPerSecond = 256 * 1024;

// A cgroup whose writes to one device are throttled; the processes put in
// it leave with it.
class Throttle {
public:
  Throttle(dev_t device, long bytesPerSecond)
  {
    const std::string rule =
        std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " " + std::to_string(bytesPerSecond);
    const std::string name = "zelvo-slow-card-" + std::to_string(getpid());
    if (access("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device", F_OK) == 0) {
      dir = "/sys/fs/cgroup/blkio/" + name;
      g_mkdir(dir.c_str(), 0755);
      ok = write("blkio.throttle.write_bps_device", rule);
    } else if (readFile("/sys/fs/cgroup/cgroup.subtree_control").find("io") != std::string::npos) {
      dir = "/sys/fs/cgroup/" + name;
      g_mkdir(dir.c_str(), 0755);
      ok = write("io.max", std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                               " wbps=" + std::to_string(bytesPerSecond));
    }
  }
  ~Throttle()
  {
    if (!dir.empty())
      g_rmdir(dir.c_str());
  }
  bool made() const { return ok; }
  bool add(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }

  // Seconds that a process in the cgroup takes to put `bytes` into a file
  // in `directory` and sync it: whether the throttle bites here.
  double timeToWrite(const std::string &directory, long bytes) const
  {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      add(getpid());
      const int fd = open((directory + "/throttle-probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const std::string block(size_t(bytes), 'x');
      _exit(fd >= 0 && ::write(fd, block.data(), block.size()) == ssize_t(block.size()) && fdatasync(fd) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    g_unlink((directory + "/throttle-probe").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

private:
  bool write(const std::string &file, const std::string &text) const
  {
    std::ofstream out(dir + "/" + file);
    out << text;
    out.flush();
    return bool(out);
  }
  std::string dir;
  bool ok = false;
};

// Every sync the run logged: microseconds, and whether it was a finished file's.
static std::vector<std::pair<long, bool>> syncsIn(const std::string &log)
{
  std::vector<std::pair<long, bool>> syncs;
  const std::regex line(ZELVO_LOG_SYNCED "([0-9]+) us \\((open|finished) file\\)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    syncs.emplace_back(std::stol((*it)[1]), (*it)[2] == "finished");
  return syncs;
}

// The seconds from the first picture of the file to the end of its last.
static double pictureSeconds(const std::string &path)
{
  std::istringstream lines(ffprobe("-select_streams v:0 -show_entries packet=pts_time,duration_time", path));
  double first = -1, end = 0;
  for (std::string line; std::getline(lines, line);) {
    const double pts = g_ascii_strtod(line.c_str(), nullptr);
    const size_t comma = line.find(',');
    const double duration = comma == std::string::npos ? 0 : g_ascii_strtod(line.c_str() + comma + 1, nullptr);
    if (first < 0 || pts < first)
      first = pts;
    end = std::max(end, pts + duration);
  }
  return first < 0 ? 0 : end - first;
}

// zelvo-rec-av-c270 rotating every 2 s for 13 s on the slow card: every
// finished file holds its whole period of pictures (a sync that held up the
// swap would start the next file late and shorten it), and the stop ends the
// run at once with every file complete.
TEST(SlowCard, CaptureGoesOnWhileTheCardIsSlow)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (a loop device, a cgroup)";
  std::optional<SmallDisk> made;
  try {
    made.emplace(SmallDisk::ext4(128, 5));
  } catch (const std::runtime_error &e) {
    GTEST_SKIP() << "no loop-mounted card here (a container?): " << e.what();
  }
  SmallDisk &disk = *made;
  struct stat card {};
  ASSERT_EQ(stat(disk.path().c_str(), &card), 0);
  Throttle throttle(card.st_dev, throttledBytesPerSecond);
  if (!throttle.made())
    GTEST_SKIP() << "no blkio (cgroup v1) or io (v2) controller to throttle the card with";
  const double probe = throttle.timeToWrite(disk.path(), throttledBytesPerSecond);
  if (probe < 0.5)
    GTEST_SKIP() << "the throttle does not slow the card here (a second's worth written in " << probe << " s)";

  disk.makeOutputDirectories();
  RecorderRun::Options options = rotatingWithLog();
  const std::string source = disk.path();
  options.beforeStart = [source](const std::string &root) {
    ASSERT_EQ(mount(source.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
  };
  RecorderRun run("zelvo-rec-av-c270", options);
  Unmount unbind{run.root()};
  ASSERT_TRUE(throttle.add(run.pid()));
  sleepSeconds(13);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(15), 0) << run.err().substr(0, 3000);

  long slowest = 0;
  int finished = 0;
  for (const auto &[microseconds, whole] : syncsIn(run.err())) {
    slowest = std::max(slowest, microseconds);
    finished += whole;
  }
  RecordProperty("slowest_sync_ms", std::to_string(slowest / 1000));

  const std::vector<std::string> files = run.files("/home/pi/camera/video/");
  ASSERT_GE(files.size(), 5u) << "rotations were held up";
  EXPECT_GE(finished, int(files.size()) - 1) << "a finished file was not synced";
  for (size_t k = 0; k < files.size(); k++) {
    SCOPED_TRACE(files[k]);
    EXPECT_TRUE(isCompleteRecording(files[k], Streams::VideoAndAudio));
    if (k + 1 < files.size()) {
      EXPECT_GE(pictureSeconds(files[k]), 1.6) << "pictures lost at the swap";
    }
  }
  std::cout << files.size() << " files, slowest sync " << slowest / 1000 << " ms\n";
}
