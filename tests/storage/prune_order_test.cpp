// The order prune deletes in is the order the recordings were made, whatever
// the clock said meanwhile, and one file that resists stops nothing. The
// recorders' numbers are set here as a recorder sets them; the clock's state
// is systemd-timesyncd's flag in a /run of the test's own.
#include "recorder_run.h"
#include "storage_support.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const std::string kib100(100 * 1024, 'r');

struct Made {
  std::string file;  // under the disk: "video/NAME"
  std::string when;  // its modification time, as touch -d takes it
  uint64_t sequence; // 0: made by a program that did not number its files
};

struct ClockCase {
  const char *what;
  std::vector<Made> made; // in the order they were made
  bool synchronised;
  std::vector<std::string> options; // besides the space asked for
  int deletedForSpace;              // recordings' worth of space asked for beyond what is free
  std::vector<std::string> survivors;
};

// Space for `count` more files of `size` than is free now, less half a file.
std::string freeBytesFor(const SmallDisk &disk, int count, size_t size)
{
  return std::to_string(disk.available() + uint64_t(count) * size - size / 2);
}

std::vector<std::string> survivorsOf(const SmallDisk &disk, const std::vector<Made> &made)
{
  std::vector<std::string> left;
  for (const Made &m : made) {
    if (g_file_test((disk.path() + "/" + m.file).c_str(), G_FILE_TEST_EXISTS))
      left.push_back(m.file);
  }
  return left;
}

// Sets an inode flag such as FS_IMMUTABLE_FL (chattr +i), or clears it.
void setInodeFlag(const std::string &path, int flag, bool on)
{
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  flags = on ? flags | flag : flags & ~flag;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  close(fd);
}

} // namespace

// Each case names the files that must survive; the newest always do.
TEST(PruneOrder, NewestSurviveAnyClock)
{
  const std::vector<ClockCase> cases = {
      {"boot at 1970, then the clock set",
       {{"video/2026-06-01_00-00-00.mkv", "5 days ago", 1},
        {"video/2026-06-02_00-00-00.mkv", "4 days ago", 2},
        {"video/2026-06-03_00-00-00.mkv", "3 days ago", 3},
        {"video/1970-01-01_00-00-10.mkv", "1970-01-01 00:00:10 UTC", 4},
        {"video/1970-01-01_00-00-20.mkv", "1970-01-01 00:00:20 UTC", 5},
        {"video/1970-01-01_00-00-30.mkv", "1970-01-01 00:00:30 UTC", 6},
        {"video/2026-06-06_00-00-00.mkv", "now", 7}},
       true, {}, 3,
       {"video/1970-01-01_00-00-10.mkv", "video/1970-01-01_00-00-20.mkv", "video/1970-01-01_00-00-30.mkv",
        "video/2026-06-06_00-00-00.mkv"}},
      {"the clock ahead (2027), then set back",
       {{"video/2026-06-01_00-00-00.mkv", "3 days ago", 1},
        {"video/2026-06-02_00-00-00.mkv", "2 days ago", 2},
        {"video/2027-06-01_00-00-00.mkv", "2027-06-01 00:00:00 UTC", 3},
        {"video/2027-06-01_00-00-10.mkv", "2027-06-01 00:00:10 UTC", 4},
        {"video/2027-06-01_00-00-20.mkv", "2027-06-01 00:00:20 UTC", 5},
        {"video/2026-06-03_00-00-00.mkv", "1 hour ago", 6},
        {"video/2026-06-03_01-00-00.mkv", "now", 7}},
       true, {}, 4,
       {"video/2027-06-01_00-00-20.mkv", "video/2026-06-03_00-00-00.mkv", "video/2026-06-03_01-00-00.mkv"}},
      {"--max-age before the clock is synchronised",
       {{"video/2026-06-01_00-00-00.mkv", "10 days ago", 1},
        {"video/2026-06-02_00-00-00.mkv", "5 days ago", 2},
        {"video/2026-06-03_00-00-00.mkv", "now", 3}},
       false, {"--max-age", "1"}, 0,
       {"video/2026-06-01_00-00-00.mkv", "video/2026-06-02_00-00-00.mkv", "video/2026-06-03_00-00-00.mkv"}},
      // Made after the 1970 boot, so after the 35-day-old file: younger
      // than 35 days, whatever their times say.
      {"--max-age 30 once synchronised, after a boot at 1970",
       {{"video/2026-06-01_00-00-00.mkv", "40 days ago", 1},
        {"video/2026-06-02_00-00-00.mkv", "35 days ago", 2},
        {"video/1970-01-01_00-00-10.mkv", "1970-01-01 00:00:10 UTC", 3},
        {"video/1970-01-01_00-00-20.mkv", "1970-01-01 00:00:20 UTC", 4},
        {"video/2026-06-03_00-00-00.mkv", "now", 5}},
       true, {"--max-age", "30"}, 0,
       {"video/1970-01-01_00-00-10.mkv", "video/1970-01-01_00-00-20.mkv", "video/2026-06-03_00-00-00.mkv"}},
      // Without numbers only the times are left: one before this program
      // existed, or in the future, is no age.
      {"--max-age 30 on files without numbers",
       {{"video/2026-06-01_00-00-00.mkv", "40 days ago", 0},
        {"video/1970-01-01_00-00-10.mkv", "1970-01-01 00:00:10 UTC", 0},
        {"video/2027-06-01_00-00-00.mkv", "2027-06-01 00:00:00 UTC", 0}},
       true, {"--max-age", "30"}, 0,
       {"video/1970-01-01_00-00-10.mkv", "video/2027-06-01_00-00-00.mkv"}},
      {"files without numbers are older than numbered ones (an upgrade)",
       {{"video/2026-06-01_00-00-00.mkv", "2 days ago", 0},
        {"video/2026-06-02_00-00-00.mkv", "1 day ago", 0},
        {"video/1970-01-01_00-00-10.mkv", "1970-01-01 00:00:10 UTC", 1},
        {"video/2026-06-03_00-00-00.mkv", "now", 2}},
       true, {}, 2, {"video/1970-01-01_00-00-10.mkv", "video/2026-06-03_00-00-00.mkv"}},
      // Each directory counts on its own: between them the times decide.
      {"two directories of one card",
       {{"video/2026-06-01_00-00-00.mkv", "5 days ago", 7},
        {"audio/2026-06-01_00-00-00.mka", "4 days ago", 1},
        {"video/2026-06-02_00-00-00.mkv", "3 days ago", 8},
        {"audio/2026-06-02_00-00-00.mka", "2 days ago", 2},
        {"video/2026-06-03_00-00-00.mkv", "1 day ago", 9}},
       true, {}, 3, {"audio/2026-06-02_00-00-00.mka", "video/2026-06-03_00-00-00.mkv"}},
  };
  for (const ClockCase &c : cases) {
    SCOPED_TRACE(c.what);
    const TimesyncFlag clock(c.synchronised);
    SmallDisk disk = SmallDisk::withAttributes(16);
    g_mkdir((disk.path() + "/video").c_str(), 0755);
    g_mkdir((disk.path() + "/audio").c_str(), 0755);
    for (const Made &m : c.made) {
      const std::string path = disk.path() + "/" + m.file;
      writeFile(path, kib100);
      if (m.sequence != 0)
        setSequence(path, m.sequence);
      touchDate(path, m.when);
    }
    std::vector<std::string> arguments = {"prune"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    if (c.deletedForSpace > 0)
      arguments.insert(arguments.end(), {"--keep-free-bytes", freeBytesFor(disk, c.deletedForSpace, kib100.size())});
    else
      arguments.insert(arguments.end(), {"--keep-free", "0"});
    arguments.insert(arguments.end(), {disk.path() + "/video", disk.path() + "/audio"});
    const ToolRun run = runRecordingsTool(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(survivorsOf(disk, c.made), c.survivors) << run.out << run.err;
    if (!c.synchronised) {
      EXPECT_NE(run.out.find("the clock is not synchronised: no recording of " + disk.path() + "/video"),
                std::string::npos)
          << run.out;
    }
  }
}

// The oldest cannot be deleted (immutable): it is reported, the next oldest
// go in its place, and the run fails.
TEST(PruneOrder, UndeletableOldestStopsNothing)
{
  SmallDisk disk = SmallDisk::withAttributes(16);
  const std::vector<std::string> names = {"2026-06-01_00-00-00.mkv", "2026-06-02_00-00-00.mkv",
                                          "2026-06-03_00-00-00.mkv", "2026-06-04_00-00-00.mkv"};
  for (size_t k = 0; k < names.size(); k++) {
    writeFile(disk.path() + "/" + names[k], kib100);
    setSequence(disk.path() + "/" + names[k], k + 1);
  }
  const std::string oldest = disk.path() + "/" + names[0];
  ASSERT_NO_FATAL_FAILURE(setInodeFlag(oldest, FS_IMMUTABLE_FL, true));
  const ToolRun run = runRecordingsTool({"prune", "--keep-free-bytes", freeBytesFor(disk, 2, kib100.size()),
                                         disk.path()});
  setInodeFlag(oldest, FS_IMMUTABLE_FL, false);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot delete " + oldest + ": Operation not permitted"), std::string::npos) << run.err;
  std::vector<std::string> left = namesIn(disk.path());
  left.erase(std::remove(left.begin(), left.end(), "lost+found"), left.end()); // ext4's own
  EXPECT_EQ(left, (std::vector<std::string>{names[0], names[3]})) << run.out;
}

// A recording this user cannot read (another user's, mode 0600) is named
// and counted, by prune and by repair; prune goes on with the next oldest.
TEST(PruneOrder, UnreadableRecordingIsReported)
{
  const uid_t user = 4243, other = 4242;
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string dir = disk.path() + "/video";
  g_mkdir(dir.c_str(), 0755);
  ASSERT_EQ(chown(dir.c_str(), user, user), 0);
  const std::vector<std::string> names = {"2026-06-01_00-00-00.mkv", "2026-06-02_00-00-00.mkv",
                                          "2026-06-03_00-00-00.mkv"};
  // Finished Matroska files (an empty header and segment): repair only
  // looks at them.
  const std::string finished = std::string("\x1A\x45\xDF\xA3\x80\x18\x53\x80\x67\x80", 10) + kib100;
  for (size_t k = 0; k < names.size(); k++) {
    const std::string path = dir + "/" + names[k];
    writeFile(path, finished);
    touchDate(path, std::to_string(3 - k) + " days ago");
    ASSERT_EQ(chown(path.c_str(), k == 0 ? other : user, k == 0 ? other : user), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  const std::string unreadable = dir + "/" + names[0];

  const ToolRun repair = runRecordingsTool({"repair", dir}, user);
  EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
  EXPECT_NE(repair.err.find("skipped " + unreadable + ": cannot read it: Permission denied"), std::string::npos)
      << repair.err;
  EXPECT_NE(repair.out.find("1 left as they were"), std::string::npos) << repair.out;

  const ToolRun prune =
      runRecordingsTool({"prune", "--keep-free-bytes", freeBytesFor(disk, 1, finished.size()), dir}, user);
  EXPECT_EQ(prune.status, 1) << prune.out << prune.err;
  EXPECT_NE(prune.err.find("skipped " + unreadable + ": cannot read it: Permission denied"), std::string::npos)
      << prune.err;
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{names[0], names[2]})) << prune.out;
}

// A mended recording keeps its place: the copy that replaces it carries its
// number, as it carries its time.
TEST(PruneOrder, RepairKeepsTheNumber)
{
  SmallDisk disk = SmallDisk::withAttributes(16);
  const std::string cut = disk.path() + "/2026-06-01_00-00-00.mkv";
  recordThenKill("zelvo-rec-video", 150000, cut);
  setSequence(cut, 41);
  const ToolRun run = runRecordingsTool({"repair", disk.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("repaired " + cut), std::string::npos) << run.out;
  EXPECT_EQ(sequenceOf(cut), 41u);
}
